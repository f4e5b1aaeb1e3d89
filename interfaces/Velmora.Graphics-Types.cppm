module;
#include <chrono>
#include <cstdint>
export module Velmora.Graphics:Types;

export namespace Velmora {
    // The number of frame slots. Command buffers, descriptor heaps and top-level structures
    // exist once per slot, and a frame uses the slot of the swapchain image it acquired;
    // everything sized or counted per frame uses this one value (Window::numFrames names it).
    inline constexpr std::uint8_t frameCount = 3;

    // Rounds value up to a multiple of the power of two alignment.
    constexpr std::uint32_t AlignUp(std::uint32_t value, std::uint32_t alignment) {
        return (value + alignment - 1) & ~(alignment - 1);
    }
    constexpr std::uint64_t AlignUp(std::uint64_t value, std::uint32_t alignment) {
        return (value + alignment - 1) & ~(static_cast<std::uint64_t>(alignment) - 1);
    }

    struct FrameTime {
        std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds> now;
        std::chrono::duration<double> delta;
    };

    enum class VelmoraKeys : int {
        A,
        B,
        C,
        D,
        E,
        F,
        G,
        H,
        I,
        J,
        K,
        L,
        M,
        N,
        O,
        P,
        Q,
        R,
        S,
        T,
        U,
        V,
        W,
        X,
        Y,
        Z,
        _0,
        _1,
        _2,
        _3,
        _4,
        _5,
        _6,
        _7,
        _8,
        _9,
        F1,
        F2,
        F3,
        F4,
        F5,
        F6,
        F7,
        F8,
        F9,
        F10,
        F11,
        F12,
        Escape,
        Tab,
        Enter,
        Space,
        Backspace,
        Delete,
        Insert,
        Home,
        End,
        PageUp,
        PageDown,
        CapsLock,
        NumLock,
        ScrollLock,
        LeftShift,
        RightShift,
        LeftCtrl,
        RightCtrl,
        LeftAlt,
        RightAlt,
        LeftSuper,
        RightSuper,
        Up,
        Down,
        Left,
        Right,
        keypad_0,
        keypad_1,
        keypad_2,
        keypad_3,
        keypad_4,
        keypad_5,
        keypad_6,
        keypad_7,
        keypad_8,
        keypad_9,
        keypad_enter,
        keypad_plus,
        keypad_minus,
        keypad_multiply,
        keypad_divide,
        keypad_decimal,
        grave,
        minus,
        equal,
        bracket_left,
        bracket_right,
        backslash,
        semicolon,
        quote,
        comma,
        period,
        slash,
        print_screen,
        pause,
        menu,
        volume_up,
        volume_down,
        volume_mute,
        media_play,
        media_stop,
        media_prev,
        media_next,
        browser_back,
        browser_forward,
        browser_refresh,
        browser_stop,
        browser_search,
        browser_home,
        launch_mail,
        launch_calculator,
        launch_media_player,
        VelmoraKeysMax
    };
    static_assert(static_cast<int>(VelmoraKeys::VelmoraKeysMax) == 120);
} // namespace Velmora

module;
#include <cstdint>
#include <string_view>
export module Velmora.Graphics:Input;

export namespace Velmora {
    // The modifiers in effect on the keyboard: held, latched or locked, as the compositor's
    // keyboard state reports them.
    struct KeyModifiers {
        bool shift = false;
        bool ctrl = false;
        bool alt = false;
        bool super = false;
        bool capsLock = false;
        bool numLock = false;

        bool operator==(const KeyModifiers&) const = default;
    };

    // The text a key press produced with the current layout, modifiers and compose sequence.
    struct TextInput {
        // UTF-8; valid while the event's listeners run.
        std::string_view text;
        // True when the key was held long enough to repeat.
        bool repeat = false;
    };

    // Key repeat as the compositor asks for it: repeats per second (0: none) after a delay in
    // milliseconds.
    struct KeyRepeatSettings {
        std::int32_t rate = 0;
        std::int32_t delay = 0;
    };

    enum class ScrollAxis : std::uint8_t { Vertical, Horizontal };

    // One scroll on one axis.
    struct ScrollInput {
        ScrollAxis axis = ScrollAxis::Vertical;
        // In surface units, as the compositor reports them: positive scrolls down or right.
        double value = 0.0;
        // High-resolution wheel steps, 120 per notch, signed like value; 0 for scrolling
        // without a wheel (a touchpad) and from compositors that report no steps.
        std::int32_t value120 = 0;
    };

    // The standard cursor shapes a compositor draws from its own cursor theme.
    enum class CursorShape : std::uint8_t {
        Default,
        Pointer,
        Text,
        Crosshair,
        Grab,
        Grabbing,
        Move,
        NotAllowed,
        NResize,
        SResize,
        EResize,
        WResize,
        NeResize,
        NwResize,
        SeResize,
        SwResize,
        EwResize,
        NsResize,
    };
} // namespace Velmora

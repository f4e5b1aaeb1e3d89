module;
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <cursor-shape-v1-client-protocol.h>
module Velmora.Graphics:DeviceSeat_impl;
import Velmora.Math;
import :Types;
import :Device;
import :Window;
import :Transform2D;
import :KeyMapping;
import :Input;

// The seat half of Device: it translates the compositor's seat, pointer and keyboard events
// into calls of the window they belong to, which applies them (Velmora.Graphics-WindowInput).
namespace Velmora {
    namespace {
        // Scrolling of one axis gathered over a pointer frame: a wheel notch arrives as an
        // axis event with its steps in an event of its own, and both belong together.
        struct PendingScroll {
            bool scrolled = false;
            double value = 0.0;
            std::int32_t value120 = 0;
        };

        // The pointer and keyboard a seat currently has: one of each, so that a repeated
        // capabilities event does not create a second object whose events would arrive twice.
        struct SeatDevices {
            wl_seat* seat = nullptr;
            wl_pointer* pointer = nullptr;
            wl_keyboard* keyboard = nullptr;
            PendingScroll scroll[2] = {}; // by wl_pointer axis: vertical, horizontal
            // The pointer's cursor-shape device, made when a shape is first shown.
            wp_cursor_shape_device_v1* shapeDevice = nullptr;
            // The serial of the pointer's last enter, which cursor requests must name.
            std::uint32_t enterSerial = 0;
        };
        std::vector<SeatDevices> seats;

        // The window whose held keys are set: keys go to one window at a time, and a window
        // that loses them gets its held keys released.
        Window* keysWindow = nullptr;

        // The key that repeats while it is held, and how far its repeats have come.
        struct KeyRepeat {
            Window* window = nullptr; // null: no key repeats
            xkb_keycode_t code = 0;
            std::optional<VelmoraKeys> key;
            std::string text; // what the press produced, repeated as it was
            std::chrono::steady_clock::time_point pressed;
            std::uint64_t fired = 0;
        };
        KeyRepeat repeat;

        // Compose sequences (dead keys and the like) of the user's locale; null when the locale
        // has no compose table, and then every key gives its own text.
        xkb_compose_table* composeTable = nullptr;
        xkb_compose_state* composeState = nullptr;
        // The locale the table was looked up for; empty before the first keymap.
        std::string composeLocale;

        void StopKeyRepeat() {
            repeat = KeyRepeat{};
        }

        std::chrono::nanoseconds RepeatInterval(KeyRepeatSettings settings) {
            return std::chrono::nanoseconds(std::chrono::seconds(1)) / settings.rate;
        }

        void ReleaseCompose() {
            xkb_compose_state_unref(composeState);
            xkb_compose_table_unref(composeTable);
            composeState = nullptr;
            composeTable = nullptr;
            composeLocale.clear();
        }

        // Looked up again only when the locale changed: a table takes a while to read.
        void LoadComposeTable(::xkb_context* context) {
            const std::string locale = Device::ComposeLocale();
            if (composeLocale == locale) {
                return;
            }
            ReleaseCompose();
            composeLocale = locale;
            composeTable = xkb_compose_table_new_from_locale(context, locale.c_str(),
                                                             XKB_COMPOSE_COMPILE_NO_FLAGS);
            composeState = composeTable
                               ? xkb_compose_state_new(composeTable, XKB_COMPOSE_STATE_NO_FLAGS)
                               : nullptr;
        }

        // The key's name comes from its unshifted keysym of the first layout, whatever the
        // modifiers: Shift+A is key A.
        std::optional<VelmoraKeys> NamedKeyOf(xkb_keycode_t code) {
            const xkb_keysym_t* syms = nullptr;
            const int count =
                xkb_keymap_key_get_syms_by_level(Device::xkb_keymap, code, 0, 0, &syms);
            try {
                return keysym_to_velmora_key(count == 1 ? syms[0] : XKB_KEY_NoSymbol);
            } catch (const std::runtime_error&) {
                return std::nullopt; // a key the framework has no name for
            }
        }

        // Text for text entry: control characters (Enter, Tab, Escape, Backspace, Delete,
        // Ctrl with a letter) are left to the key events.
        std::string Printable(std::string text) {
            const bool control =
                text.size() == 1 && (static_cast<unsigned char>(text[0]) < 0x20 || text[0] == 0x7f);
            return control ? std::string() : text;
        }

        std::string Utf8Of(xkb_keycode_t code) {
            const int size = xkb_state_key_get_utf8(Device::xkb_state, code, nullptr, 0);
            if (size <= 0) {
                return {};
            }
            std::string text(static_cast<std::size_t>(size) + 1, '\0');
            xkb_state_key_get_utf8(Device::xkb_state, code, text.data(), text.size());
            text.resize(static_cast<std::size_t>(size));
            return text;
        }

        std::string ComposedUtf8() {
            const int size = xkb_compose_state_get_utf8(composeState, nullptr, 0);
            std::string text(static_cast<std::size_t>(std::max(size, 0)) + 1, '\0');
            xkb_compose_state_get_utf8(composeState, text.data(), text.size());
            text.resize(static_cast<std::size_t>(std::max(size, 0)));
            return text;
        }

        // The text of a key press with the current modifiers and layout, through the compose
        // sequence it takes part in: none while a sequence is under way or was cancelled.
        std::string PressText(xkb_keycode_t code) {
            const xkb_keysym_t sym = xkb_state_key_get_one_sym(Device::xkb_state, code);
            if (composeState &&
                xkb_compose_state_feed(composeState, sym) == XKB_COMPOSE_FEED_ACCEPTED) {
                switch (xkb_compose_state_get_status(composeState)) {
                case XKB_COMPOSE_COMPOSING:
                    return {};
                case XKB_COMPOSE_CANCELLED:
                    xkb_compose_state_reset(composeState);
                    return {};
                case XKB_COMPOSE_COMPOSED: {
                    std::string text = ComposedUtf8();
                    xkb_compose_state_reset(composeState);
                    return Printable(std::move(text));
                }
                case XKB_COMPOSE_NOTHING:
                    break;
                }
            }
            return Printable(Utf8Of(code));
        }

        // Objects of versions that have a release request are released, so that the
        // compositor frees its side too; older ones can only be forgotten.
        template <typename T>
        void ReleaseProxy(T*& proxy, std::uint32_t releaseSince, void (*release)(T*)) {
            if (!proxy) {
                return;
            }
            if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(proxy)) >= releaseSince) {
                release(proxy);
            } else {
                wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
            }
            proxy = nullptr;
        }
        void ReleasePointer(SeatDevices& devices) {
            if (devices.shapeDevice) {
                wp_cursor_shape_device_v1_destroy(devices.shapeDevice);
                devices.shapeDevice = nullptr;
            }
            ReleaseProxy(devices.pointer, WL_POINTER_RELEASE_SINCE_VERSION, &wl_pointer_release);
        }
        void ReleaseKeyboard(wl_keyboard*& keyboard) {
            ReleaseProxy(keyboard, WL_KEYBOARD_RELEASE_SINCE_VERSION, &wl_keyboard_release);
        }
        void ReleaseSeat(wl_seat*& seat) {
            ReleaseProxy(seat, WL_SEAT_RELEASE_SINCE_VERSION, &wl_seat_release);
        }

        SeatDevices* DevicesOfPointer(wl_pointer* pointer) {
            for (SeatDevices& devices : seats) {
                if (devices.pointer == pointer) {
                    return &devices;
                }
            }
            return nullptr;
        }

        // Cursor requests go to the pointer that entered last.
        SeatDevices* CurrentPointer() {
            return Device::wlPointer ? DevicesOfPointer(Device::wlPointer) : nullptr;
        }

        void SetShape(SeatDevices& devices, CursorShape shape) {
            if (!devices.shapeDevice) {
                devices.shapeDevice = wp_cursor_shape_manager_v1_get_pointer(
                    Device::cursorShapeManager, devices.pointer);
            }
            wp_cursor_shape_device_v1_set_shape(devices.shapeDevice, devices.enterSerial,
                                                Device::ProtocolCursorShape(shape));
        }

        // Hands the scrolling gathered so far to the pointer's window.
        void DeliverScroll(SeatDevices& devices) {
            for (std::uint32_t axis = 0; axis < 2; axis++) {
                const PendingScroll pending = std::exchange(devices.scroll[axis], PendingScroll{});
                Window* window = Device::focusedWindow;
                if (pending.scrolled && window) {
                    window->ApplyScroll(ScrollInput{axis == WL_POINTER_AXIS_VERTICAL_SCROLL
                                                        ? ScrollAxis::Vertical
                                                        : ScrollAxis::Horizontal,
                                                    pending.value, pending.value120});
                }
            }
        }

        void PointerFrame(void*, wl_pointer* pointer) {
            if (SeatDevices* devices = DevicesOfPointer(pointer)) {
                DeliverScroll(*devices);
            }
        }

        // Wheel steps: value120 from version 8 on, whole notches (axis_discrete) before.
        void AddSteps(wl_pointer* pointer, std::uint32_t axis, std::int32_t value120) {
            SeatDevices* devices = DevicesOfPointer(pointer);
            if (devices && axis < 2) {
                devices->scroll[axis].value120 += value120;
            }
        }
        void PointerAxisDiscrete(void*, wl_pointer* pointer, std::uint32_t axis,
                                 std::int32_t discrete) {
            AddSteps(pointer, axis, discrete * 120);
        }
        void PointerAxisValue120(void*, wl_pointer* pointer, std::uint32_t axis,
                                 std::int32_t value120) {
            AddSteps(pointer, axis, value120);
        }

        // Where the scroll came from, when it stopped and which way the device moves are of
        // no use to the scroll events.
        void PointerAxisSource(void*, wl_pointer*, std::uint32_t) {}
        void PointerAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
        void PointerAxisRelativeDirection(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
        void SeatName(void*, wl_seat*, const char*) {}

        SeatDevices& DevicesOf(wl_seat* seat) {
            for (SeatDevices& devices : seats) {
                if (devices.seat == seat) {
                    return devices;
                }
            }
            return seats.emplace_back(SeatDevices{seat});
        }

        Window* WindowOf(wl_surface* surface) {
            for (Window* window : Device::windows) {
                if (window->surface == surface) {
                    return window;
                }
            }
            return nullptr;
        }

        // Keys go to the window with the keyboard focus; the pointer's window takes them only
        // from a compositor that sends keys without a keyboard focus.
        Window* KeyTarget() {
            return Device::keyboardFocusedWindow ? Device::keyboardFocusedWindow
                                                 : Device::focusedWindow;
        }

        // Keys now go to target: the window that held keys until now releases them.
        void MoveKeysTo(Window* target) {
            Window* previous = keysWindow;
            keysWindow = target;
            if (previous && previous != target) {
                previous->ApplyKeyboardFocusLost();
            }
        }

        // Surface coordinates (24.8 fixed point) in the window's swapchain pixels.
        Vector<float, 2, 0> PointerPosition(wl_fixed_t surfaceX, wl_fixed_t surfaceY, float scale) {
            return Vector<float, 2, 0>(static_cast<float>(wl_fixed_to_double(surfaceX)) * scale,
                                       static_cast<float>(wl_fixed_to_double(surfaceY)) * scale);
        }

        void Release(::xkb_context*& context, ::xkb_keymap*& keymap, ::xkb_state*& state) {
            xkb_state_unref(state);
            xkb_keymap_unref(keymap);
            xkb_context_unref(context);
            state = nullptr;
            keymap = nullptr;
            context = nullptr;
        }
    } // namespace

    KeyRepeatSettings Device::keyRepeat;
    std::chrono::steady_clock::time_point (*Device::inputClock)() = &std::chrono::steady_clock::now;

    const wl_seat_listener Device::seat_listener = {
        .capabilities = Guarded<seat_handle_capabilities>,
        .name = Guarded<SeatName>,
    };

    // Every event up to seatVersion has its entry: libwayland aborts on an event without one.
    // Built member by member: events of later versions (which the seat never sends at the
    // version bound) stay null, whichever libwayland declares them.
    const wl_pointer_listener Device::pointer_listener = [] {
        wl_pointer_listener listener{};
        listener.enter = Guarded<PointerListenerHandleEnter>;
        listener.leave = Guarded<PointerListenerHandleLeave>;
        listener.motion = Guarded<PointerListenerHandleMotion>;
        listener.button = Guarded<pointer_handle_button>;
        listener.axis = Guarded<PointerListenerHandleAxis>;
        listener.frame = Guarded<PointerFrame>;
        listener.axis_source = Guarded<PointerAxisSource>;
        listener.axis_stop = Guarded<PointerAxisStop>;
        listener.axis_discrete = Guarded<PointerAxisDiscrete>;
        listener.axis_value120 = Guarded<PointerAxisValue120>;
        listener.axis_relative_direction = Guarded<PointerAxisRelativeDirection>;
        return listener;
    }();

    const wl_keyboard_listener Device::keyboard_listener = {
        .keymap = Guarded<keyboard_keymap>,
        .enter = Guarded<keyboard_enter>,
        .leave = Guarded<keyboard_leave>,
        .key = Guarded<keyboard_key>,
        .modifiers = Guarded<keyboard_modifiers>,
        .repeat_info = Guarded<keyboard_repeat_info>,
    };

    void Device::AddSeat(wl_seat* seat) {
        wl_seat_add_listener(seat, &seat_listener, nullptr);
        DevicesOf(seat);
    }

    void Device::ReleaseSeats() {
        for (SeatDevices& devices : seats) {
            ReleasePointer(devices);
            ReleaseKeyboard(devices.keyboard);
            ReleaseSeat(devices.seat);
        }
        seats.clear();
        focusedWindow = nullptr;
        keyboardFocusedWindow = nullptr;
        keysWindow = nullptr;
        wlPointer = nullptr;
        StopKeyRepeat();
        ReleaseCompose();
    }

    void Device::ForgetWindow(Window* window) {
        std::erase(windows, window);
        if (focusedWindow == window) {
            focusedWindow = nullptr;
        }
        if (keyboardFocusedWindow == window) {
            keyboardFocusedWindow = nullptr;
        }
        if (keysWindow == window) {
            keysWindow = nullptr;
        }
        if (repeat.window == window) {
            StopKeyRepeat();
        }
    }

    bool Device::HasWindow(const Window* window) {
        return std::find(windows.begin(), windows.end(), window) != windows.end();
    }

    bool Device::HitTest(const ScaleData2D& rect, float x, float y) {
        // The sums are taken in 32 bits so that an element reaching past 65535 does not wrap.
        const std::int32_t right = std::int32_t(rect.x) + std::int32_t(rect.width);
        const std::int32_t bottom = std::int32_t(rect.y) + std::int32_t(rect.height);
        return x >= static_cast<float>(rect.x) && x <= static_cast<float>(right) &&
               y > static_cast<float>(rect.y) && y < static_cast<float>(bottom);
    }

    void Device::seat_handle_capabilities(void*, wl_seat* seat, std::uint32_t capabilities) {
        SeatDevices& devices = DevicesOf(seat);
        if (capabilities & WL_SEAT_CAPABILITY_POINTER) {
            if (!devices.pointer) {
                devices.pointer = wl_seat_get_pointer(seat);
                wl_pointer_add_listener(devices.pointer, &pointer_listener, nullptr);
            }
        } else if (devices.pointer) {
            const bool current = wlPointer == devices.pointer;
            if (current) {
                wlPointer = nullptr;
            }
            ReleasePointer(devices);
            devices.scroll[0] = devices.scroll[1] = PendingScroll{};
            // No leave comes for a pointer that is gone: its window is left now, and its
            // held buttons go with it.
            if (current) {
                PointerListenerHandleLeave(nullptr, nullptr, 0, nullptr);
            }
        }
        if (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) {
            if (!devices.keyboard) {
                devices.keyboard = wl_seat_get_keyboard(seat);
                wl_keyboard_add_listener(devices.keyboard, &keyboard_listener, nullptr);
            }
        } else if (devices.keyboard) {
            ReleaseKeyboard(devices.keyboard);
            // No leave comes for a keyboard that is gone: its keys go now.
            keyboardFocusedWindow = nullptr;
            StopKeyRepeat();
            MoveKeysTo(nullptr);
        }
    }

    void Device::PointerListenerHandleEnter(void*, wl_pointer* wl_pointer, std::uint32_t serial,
                                            wl_surface* surface, wl_fixed_t, wl_fixed_t) {
        // A surface the client destroyed meanwhile arrives as null.
        if (!surface) {
            return;
        }
        wlPointer = wl_pointer;
        SeatDevices* devices = DevicesOfPointer(wl_pointer);
        if (devices) {
            devices->enterSerial = serial;
        }
        Window* window = WindowOf(surface);
        if (!window) {
            return;
        }
        // A standard shape, while chosen, takes the place of the cursor image.
        if (window->cursorShape && cursorShapeManager && devices) {
            SetShape(*devices, *window->cursorShape);
        } else if (window->cursorSurface) {
            wl_pointer_set_cursor(wl_pointer, serial, window->cursorSurface, 0, 0);
        }
        focusedWindow = window;
        window->ApplyPointerEnter();
    }

    void Device::ShowCursorShape(CursorShape shape) {
        if (SeatDevices* devices = CurrentPointer(); devices && cursorShapeManager) {
            SetShape(*devices, shape);
        }
    }

    void Device::ShowCursorImage(const Window& window) {
        SeatDevices* devices = CurrentPointer();
        if (!devices) {
            return;
        }
        if (window.cursorSurface) {
            wl_pointer_set_cursor(devices->pointer, devices->enterSerial, window.cursorSurface, 0,
                                  0);
        } else if (cursorShapeManager) {
            SetShape(*devices, CursorShape::Default);
        }
    }

    std::uint32_t Device::ProtocolCursorShape(CursorShape shape) {
        switch (shape) {
        case CursorShape::Default:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_DEFAULT;
        case CursorShape::Pointer:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_POINTER;
        case CursorShape::Text:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_TEXT;
        case CursorShape::Crosshair:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_CROSSHAIR;
        case CursorShape::Grab:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_GRAB;
        case CursorShape::Grabbing:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_GRABBING;
        case CursorShape::Move:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_MOVE;
        case CursorShape::NotAllowed:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_NOT_ALLOWED;
        case CursorShape::NResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_N_RESIZE;
        case CursorShape::SResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_S_RESIZE;
        case CursorShape::EResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_E_RESIZE;
        case CursorShape::WResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_W_RESIZE;
        case CursorShape::NeResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_NE_RESIZE;
        case CursorShape::NwResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_NW_RESIZE;
        case CursorShape::SeResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_SE_RESIZE;
        case CursorShape::SwResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_SW_RESIZE;
        case CursorShape::EwResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_EW_RESIZE;
        case CursorShape::NsResize:
            return WP_CURSOR_SHAPE_DEVICE_V1_SHAPE_NS_RESIZE;
        }
        throw std::runtime_error("Unknown cursor shape " + std::to_string(static_cast<int>(shape)));
    }

    void Device::PointerListenerHandleLeave(void*, wl_pointer*, std::uint32_t, wl_surface*) {
        Window* window = focusedWindow;
        if (!window) {
            return;
        }
        window->ApplyPointerLeave();
        focusedWindow = nullptr;
    }

    void Device::PointerListenerHandleMotion(void*, wl_pointer*, std::uint32_t,
                                             wl_fixed_t surface_x, wl_fixed_t surface_y) {
        if (Window* window = focusedWindow) {
            window->ApplyPointerMotion(
                PointerPosition(surface_x, surface_y, window->viewportScale));
        }
    }

    void Device::pointer_handle_button(void*, wl_pointer*, std::uint32_t, std::uint32_t,
                                       std::uint32_t button, std::uint32_t state) {
        if (Window* window = focusedWindow) {
            window->ApplyPointerButton(button, state == WL_POINTER_BUTTON_STATE_PRESSED);
        }
    }

    void Device::PointerListenerHandleAxis(void*, wl_pointer* pointer, std::uint32_t,
                                           std::uint32_t axis, wl_fixed_t value) {
        SeatDevices* devices = DevicesOfPointer(pointer);
        if (!devices || axis > WL_POINTER_AXIS_HORIZONTAL_SCROLL) {
            return;
        }
        devices->scroll[axis].scrolled = true;
        devices->scroll[axis].value += wl_fixed_to_double(value);
        // Before version 5 no frame event closes the group: each axis event stands alone.
        if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(pointer)) <
            WL_POINTER_FRAME_SINCE_VERSION) {
            DeliverScroll(*devices);
        }
    }

    void Device::keyboard_keymap(void*, wl_keyboard*, std::uint32_t format, int fd,
                                 std::uint32_t size) {
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
            close(fd);
            std::fputs("Unsupported keymap format\n", stderr);
            return;
        }
        // Pages past the end of the file cannot be read (SIGBUS): map no more than it holds.
        struct stat file{};
        if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) &&
            static_cast<std::uint64_t>(file.st_size) < size) {
            size = static_cast<std::uint32_t>(file.st_size);
        }
        // Private and read-only: the compositor may hand every client the same file.
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (text == MAP_FAILED) {
            std::perror("mmap");
            close(fd);
            return;
        }
        ::xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        // The text is bounded by the mapping, terminated or not.
        ::xkb_keymap* keymap =
            context
                ? xkb_keymap_new_from_buffer(context, static_cast<const char*>(text),
                                             strnlen(static_cast<const char*>(text), size),
                                             XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
                : nullptr;
        munmap(text, size);
        close(fd);
        ::xkb_state* state = keymap ? xkb_state_new(keymap) : nullptr;
        if (!state) {
            // A keymap that does not compile leaves the previous one in use.
            Release(context, keymap, state);
            return;
        }
        Release(xkb_context, xkb_keymap, xkb_state);
        xkb_context = context;
        xkb_keymap = keymap;
        xkb_state = state;
        LoadComposeTable(context);
    }

    void Device::keyboard_enter(void*, wl_keyboard*, std::uint32_t, wl_surface* surface,
                                wl_array* keys) {
        if (!surface) {
            return;
        }
        keyboardFocusedWindow = WindowOf(surface);
        MoveKeysTo(KeyTarget());
        Window* window = keyboardFocusedWindow;
        if (!window || !HasWindow(window) || !xkb_state) {
            return;
        }
        // Keys already down when the focus came: held from now on, without a press.
        std::vector<VelmoraKeys> held;
        const auto* codes = static_cast<const std::uint32_t*>(keys ? keys->data : nullptr);
        for (std::size_t i = 0; keys && i < keys->size / sizeof(std::uint32_t); i++) {
            if (std::optional<VelmoraKeys> named = NamedKeyOf(codes[i] + 8)) {
                held.push_back(*named);
            }
        }
        window->ApplyKeysHeldAtEnter(held);
        window->ApplyModifiers(ModifiersOf(xkb_state));
    }

    void Device::keyboard_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {
        keyboardFocusedWindow = nullptr;
        StopKeyRepeat();
        if (composeState) {
            xkb_compose_state_reset(composeState);
        }
        // The keys held went away with the focus, whichever window they went to.
        MoveKeysTo(nullptr);
    }

    void Device::keyboard_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t time,
                              std::uint32_t key, std::uint32_t state) {
        Window* window = KeyTarget();
        if (!window || !xkb_state) {
            return;
        }
        const xkb_keycode_t code = key + 8;
        const bool pressed = state == WL_KEYBOARD_KEY_STATE_PRESSED;
        MoveKeysTo(window);
        if (!pressed && repeat.window && repeat.code == code) {
            StopKeyRepeat();
        }
        const std::optional<VelmoraKeys> named = NamedKeyOf(code);
        if (named && HasWindow(window)) {
            window->keyTime = time;
            window->ApplyKey(*named, pressed);
        }
        if (!pressed || !HasWindow(window)) {
            return;
        }
        const std::string text = PressText(code);
        if (!text.empty()) {
            window->ApplyText(TextInput{text, false});
        }
        if (HasWindow(window) && keyRepeat.rate > 0 && xkb_keymap_key_repeats(xkb_keymap, code) &&
            (named || !text.empty())) {
            repeat = KeyRepeat{window, code, named, text, inputClock(), 0};
        }
    }

    void Device::keyboard_modifiers(void*, wl_keyboard*, std::uint32_t,
                                    std::uint32_t mods_depressed, std::uint32_t mods_latched,
                                    std::uint32_t mods_locked, std::uint32_t group) {
        if (!xkb_state) {
            return;
        }
        xkb_state_update_mask(xkb_state, mods_depressed, mods_latched, mods_locked, 0, 0, group);
        Window* window = KeyTarget();
        MoveKeysTo(window);
        if (window && HasWindow(window)) {
            window->ApplyModifiers(ModifiersOf(xkb_state));
        }
    }

    void Device::keyboard_repeat_info(void*, wl_keyboard*, std::int32_t rate, std::int32_t delay) {
        keyRepeat = ClampKeyRepeat(rate, delay);
        if (keyRepeat.rate == 0) {
            StopKeyRepeat();
        }
    }

    KeyModifiers Device::ModifiersOf(::xkb_state* state) {
        // Alt, Super and NumLock are virtual modifiers; keymaps older than their names carry
        // them on the conventional real modifiers.
        auto active = [state](const char* name, const char* fallback = nullptr) {
            int is = xkb_state_mod_name_is_active(state, name, XKB_STATE_MODS_EFFECTIVE);
            if (is < 0 && fallback) {
                is = xkb_state_mod_name_is_active(state, fallback, XKB_STATE_MODS_EFFECTIVE);
            }
            return is > 0;
        };
        KeyModifiers modifiers;
        modifiers.shift = active(XKB_MOD_NAME_SHIFT);
        modifiers.ctrl = active(XKB_MOD_NAME_CTRL);
        modifiers.alt = active("Alt", XKB_MOD_NAME_ALT);
        modifiers.super = active("Super", XKB_MOD_NAME_LOGO);
        modifiers.capsLock = active(XKB_MOD_NAME_CAPS);
        modifiers.numLock = active("NumLock", XKB_MOD_NAME_NUM);
        return modifiers;
    }

    const char* Device::ComposeLocale() {
        // The order in which the C library decides the character type.
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value && *value) {
                return value;
            }
        }
        return "C";
    }

    KeyRepeatSettings Device::ClampKeyRepeat(std::int32_t rate, std::int32_t delay) {
        return KeyRepeatSettings{std::clamp(rate, 0, maxKeyRepeatRate),
                                 std::clamp(delay, 0, maxKeyRepeatDelay)};
    }

    std::uint64_t Device::KeyRepeatsDue(std::chrono::nanoseconds held, KeyRepeatSettings settings) {
        const std::chrono::nanoseconds delay = std::chrono::milliseconds(settings.delay);
        if (settings.rate <= 0 || held < delay) {
            return 0;
        }
        return static_cast<std::uint64_t>((held - delay) / RepeatInterval(settings)) + 1;
    }

    int Device::KeyRepeatTimeout() {
        if (!repeat.window) {
            return -1; // nothing repeats: sleep until the compositor has something
        }
        const auto due = repeat.pressed + std::chrono::milliseconds(keyRepeat.delay) +
                         RepeatInterval(keyRepeat) * static_cast<std::int64_t>(repeat.fired);
        const auto left = due - inputClock();
        if (left <= std::chrono::nanoseconds::zero()) {
            return 0;
        }
        // Rounded up: a wake-up before the repeat is due would only go back to sleep.
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    void Device::FireDueKeyRepeats() {
        if (!repeat.window || callbackFailure) {
            return;
        }
        const std::uint64_t due = KeyRepeatsDue(inputClock() - repeat.pressed, keyRepeat);
        try {
            // A listener may release the key, move the focus or close the window.
            while (repeat.window && repeat.fired < due) {
                repeat.fired++;
                Window* window = repeat.window;
                if (repeat.key) {
                    window->ApplyKeyRepeat(*repeat.key);
                }
                if (HasWindow(window) && repeat.window == window && !repeat.text.empty()) {
                    const std::string text = repeat.text;
                    window->ApplyText(TextInput{text, true});
                }
            }
        } catch (...) {
            ParkCallbackFailure(std::current_exception());
        }
    }
} // namespace Velmora

module;
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>
module Velmora.Graphics:DeviceSeat_impl;
import Velmora.Math;
import :Types;
import :Device;
import :Window;
import :Transform2D;
import :KeyMapping;

// The seat half of Device: it translates the compositor's seat, pointer and keyboard events
// into calls of the window they belong to, which applies them (Velmora.Graphics-WindowInput).
namespace Velmora {
    namespace {
        // The pointer and keyboard a seat currently has: one of each, so that a repeated
        // capabilities event does not create a second object whose events would arrive twice.
        struct SeatDevices {
            wl_seat* seat;
            wl_pointer* pointer;
            wl_keyboard* keyboard;
        };
        std::vector<SeatDevices> seats;

        // The window whose held keys are set: keys go to one window at a time, and a window
        // that loses them gets its held keys released.
        Window* keysHolder = nullptr;

        template <typename T> void DestroyProxy(T*& proxy) {
            if (proxy) {
                wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
                proxy = nullptr;
            }
        }

        SeatDevices& DevicesOf(wl_seat* seat) {
            for (SeatDevices& devices : seats) {
                if (devices.seat == seat) {
                    return devices;
                }
            }
            return seats.emplace_back(SeatDevices{seat, nullptr, nullptr});
        }

        Window* WindowOf(wl_surface* surface) {
            for (Window* window : Device::windows) {
                if (window->surface == surface) {
                    return window;
                }
            }
            return nullptr;
        }

        // Pointer focus first; a window with only the keyboard focus still gets its keys.
        Window* KeyTarget() {
            return Device::focusedWindow ? Device::focusedWindow : Device::keyboardFocusedWindow;
        }

        // Keys now go to target: the window that held keys until now releases them.
        void MoveKeysTo(Window* target) {
            Window* previous = keysHolder;
            keysHolder = target;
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

    const wl_seat_listener Device::seat_listener = {
        .capabilities = Guarded<seat_handle_capabilities>,
        .name = nullptr,
    };

    // Built member by member: the events this version-1 pointer never receives (frame, axis
    // details and whatever later protocol versions add) stay null.
    const wl_pointer_listener Device::pointer_listener = [] {
        wl_pointer_listener listener{};
        listener.enter = Guarded<PointerListenerHandleEnter>;
        listener.leave = Guarded<PointerListenerHandleLeave>;
        listener.motion = Guarded<PointerListenerHandleMotion>;
        listener.button = Guarded<pointer_handle_button>;
        listener.axis = Guarded<PointerListenerHandleAxis>;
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
            DestroyProxy(devices.pointer);
            DestroyProxy(devices.keyboard);
            DestroyProxy(devices.seat);
        }
        seats.clear();
        focusedWindow = nullptr;
        keyboardFocusedWindow = nullptr;
        keysHolder = nullptr;
        wlPointer = nullptr;
    }

    void Device::ForgetWindow(Window* window) {
        std::erase(windows, window);
        if (focusedWindow == window) {
            focusedWindow = nullptr;
        }
        if (keyboardFocusedWindow == window) {
            keyboardFocusedWindow = nullptr;
        }
        if (keysHolder == window) {
            keysHolder = nullptr;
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
            if (wlPointer == devices.pointer) {
                wlPointer = nullptr;
            }
            wl_pointer_destroy(devices.pointer);
            devices.pointer = nullptr;
        }
        if (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) {
            if (!devices.keyboard) {
                devices.keyboard = wl_seat_get_keyboard(seat);
                wl_keyboard_add_listener(devices.keyboard, &keyboard_listener, nullptr);
            }
        } else if (devices.keyboard) {
            wl_keyboard_destroy(devices.keyboard);
            devices.keyboard = nullptr;
        }
    }

    void Device::PointerListenerHandleEnter(void*, wl_pointer* wl_pointer, std::uint32_t serial,
                                            wl_surface* surface, wl_fixed_t, wl_fixed_t) {
        // A surface the client destroyed meanwhile arrives as null.
        if (!surface) {
            return;
        }
        wlPointer = wl_pointer;
        Window* window = WindowOf(surface);
        if (!window) {
            return;
        }
        if (window->cursorSurface) {
            wl_pointer_set_cursor(wl_pointer, serial, window->cursorSurface, 0, 0);
        }
        focusedWindow = window;
        window->ApplyPointerEnter();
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
            window->ApplyPointerMotion(PointerPosition(surface_x, surface_y, window->scale));
        }
    }

    void Device::pointer_handle_button(void*, wl_pointer*, std::uint32_t, std::uint32_t,
                                       std::uint32_t button, std::uint32_t state) {
        if (Window* window = focusedWindow) {
            window->ApplyPointerButton(button, state == WL_POINTER_BUTTON_STATE_PRESSED);
        }
    }

    void Device::PointerListenerHandleAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t,
                                           wl_fixed_t) {}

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
    }

    void Device::keyboard_enter(void*, wl_keyboard*, std::uint32_t, wl_surface* surface,
                                wl_array*) {
        if (surface) {
            keyboardFocusedWindow = WindowOf(surface);
            MoveKeysTo(KeyTarget());
        }
    }

    void Device::keyboard_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {
        keyboardFocusedWindow = nullptr;
        // The keys held went away with the focus, whichever window they went to.
        MoveKeysTo(nullptr);
    }

    void Device::keyboard_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                              std::uint32_t state) {
        Window* window = KeyTarget();
        if (!window || !xkb_state) {
            return;
        }
        const xkb_keysym_t keysym = xkb_state_key_get_one_sym(xkb_state, key + 8);
        VelmoraKeys velmoraKey;
        try {
            velmoraKey = keysym_to_velmora_key(keysym);
        } catch (const std::runtime_error&) {
            return; // a key the framework has no name for
        }
        MoveKeysTo(window);
        if (!Device::HasWindow(window)) {
            return;
        }
        window->ApplyKey(velmoraKey, state == WL_KEYBOARD_KEY_STATE_PRESSED);
    }

    void Device::keyboard_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t,
                                    std::uint32_t, std::uint32_t, std::uint32_t) {}

    void Device::keyboard_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
} // namespace Velmora

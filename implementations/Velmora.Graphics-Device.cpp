// Connects to the Wayland compositor, binds the globals the program uses, and turns pointer and
// keyboard events into events on windows and their mouse elements. Initialize opens the
// connection; the registry then reports globals to handle_global, a seat's capabilities create its
// pointer and keyboard, and their listeners run whenever the display is dispatched. Enter and
// leave events maintain the focused windows, which the motion, button and key handlers use as
// their target, because those events carry no surface. Since listeners may close windows or
// withdraw elements, each handler rechecks the window list before touching a window again.
// DisconnectCompositor undoes the connection and leaves the shared pointers null.
module;
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
#include <wayland-xdg-decoration-unstable-v1-client-protocol.h>
#include <viewporter-client-protocol.h>
#include <fractional-scale-v1-client-protocol.h>
#include <xkbcommon/xkbcommon.h>
module Velmora.Graphics:Device_impl;
import Velmora.Math;
import :Types;
import :Device;
import :Window;
import :MouseElement;
import :Transform2D;
import :KeyMapping;

namespace Velmora {
    namespace {
        constexpr std::uint32_t buttonLeft = 272;  // BTN_LEFT
        constexpr std::uint32_t buttonRight = 273; // BTN_RIGHT

        // The pointer and keyboard a seat currently has: one of each, so that a repeated
        // capabilities event does not create a second object whose events would arrive twice.
        struct SeatDevices {
            // Identifies the entry: DevicesOf searches by this pointer.
            wl_seat* seat;
            // Null while the seat offers no pointer; seat_handle_capabilities creates and destroys
            // it, and the keyboard below follows the same rule.
            wl_pointer* pointer;
            wl_keyboard* keyboard;
        };
        std::vector<SeatDevices> seats;

        // Held only so that the registry stays reachable for the life of the connection.
        wl_registry* registry = nullptr;
        // Globals announced again replace the stored object; the earlier one stays bound (a
        // shell object must keep answering pings) and is kept here.
        std::vector<wl_proxy*> replaced;

        // Stores a newly bound object, keeping the one it replaces.
        template <typename T> void Store(T*& member, void* bound) {
            // On the first announcement the member is still null and there is nothing to keep.
            if (member) {
                replaced.push_back(reinterpret_cast<wl_proxy*>(member));
            }
            member = static_cast<T*>(bound);
        }

        // Takes the pointer by reference so that it can be nulled, which makes a second call do
        // nothing. wl_proxy_destroy frees only the client's object and sends no request, which is
        // enough when the connection itself is about to close.
        template <typename T> void DestroyProxy(T*& proxy) {
            if (proxy) {
                wl_proxy_destroy(reinterpret_cast<wl_proxy*>(proxy));
                proxy = nullptr;
            }
        }

        // Finds the seat's entry or appends an empty one. The reference points into the vector, so
        // it holds only until another seat is added.
        SeatDevices& DevicesOf(wl_seat* seat) {
            for (SeatDevices& devices : seats) {
                if (devices.seat == seat) {
                    return devices;
                }
            }
            return seats.emplace_back(SeatDevices{seat, nullptr, nullptr});
        }

        // Only surfaces of listed windows are found; callers must handle a null result.
        Window* WindowOf(wl_surface* surface) {
            for (Window* window : Device::windows) {
                if (window->surface == surface) {
                    return window;
                }
            }
            return nullptr;
        }

        // A listener may destroy the window whose event it handles; the handlers stop
        // touching a window once it has left the list.
        bool StillOpen(Window* window) {
            // Compares addresses without dereferencing, so it may be asked about a window that has
            // already been freed.
            return std::find(Device::windows.begin(), Device::windows.end(), window) !=
                   Device::windows.end();
        }

        // Erasing shifts the indices of the elements behind, so this belongs after a loop over the
        // list, not inside it.
        void Compact(std::vector<MouseElement*>& elements) {
            std::erase(elements, nullptr);
        }

        // Invokes event on every non-null element of the window that the pointer hits.
        void DispatchToHitElements(Window* window, Event<void> MouseElement::* event) {
            // Walks by index and rereads the size on each pass, because a listener may change the
            // list and so invalidate iterators.
            for (std::size_t i = 0; i < window->mouseElements.size(); i++) {
                MouseElement* element = window->mouseElements[i];
                if (element && Device::HitTest(element->scaled, window->currentMousePos.x,
                                               window->currentMousePos.y)) {
                    (element->*event).Invoke();
                    // The element is not touched after its listener has run, since that listener
                    // may have freed it; only the window is needed for the next pass.
                    if (!StillOpen(window)) {
                        return;
                    }
                }
            }
        }

        // The pointer's hover pass over the window's elements after a motion.
        void UpdateHover(Window* window) {
            for (std::size_t i = 0; i < window->mouseElements.size(); i++) {
                MouseElement* element = window->mouseElements[i];
                if (!element) {
                    continue;
                }
                // Uses the position that the motion handler stored just before, in the same scaled
                // pixels as the element's rectangle.
                const bool hit = Device::HitTest(element->scaled, window->currentMousePos.x,
                                                 window->currentMousePos.y);
                if (hit) {
                    // The move event fires on each motion over the element, so on the first one it
                    // comes before the enter event.
                    element->onMouseMove.Invoke();
                    if (!StillOpen(window)) {
                        return;
                    }
                    // The move listener may have withdrawn (and freed) the element.
                    if (i >= window->mouseElements.size() || window->mouseElements[i] != element) {
                        // Only the address is compared, so a freed element is not read. Its enter
                        // event is skipped, and the loop goes on with the next index.
                        continue;
                    }
                    // The flag reduces a run of hits to one enter event: for hit, hit, miss the
                    // element gets move and enter, then move, then leave.
                    if (!element->mouseInside) {
                        element->mouseInside = true;
                        element->onMouseEnter.Invoke();
                    }
                } else if (element->mouseInside) {
                    // Cleared before the listener runs, because the element may no longer exist
                    // afterwards.
                    element->mouseInside = false;
                    element->onMouseLeave.Invoke();
                }
                if (!StillOpen(window)) {
                    return;
                }
            }
            Compact(window->mouseElements);
        }

        // Surface coordinates (24.8 fixed point) in the window's swapchain pixels.
        Vector<float, 2, 0> PointerPosition(wl_fixed_t surfaceX, wl_fixed_t surfaceY, float scale) {
            // The low 8 bits of a wl_fixed_t are the fraction: a raw 2560 is 10.0, and with a
            // scale of 1.5 it becomes pixel 15.
            return Vector<float, 2, 0>(static_cast<float>(wl_fixed_to_double(surfaceX)) * scale,
                                       static_cast<float>(wl_fixed_to_double(surfaceY)) * scale);
        }

        // Accepts any mix of null and valid pointers, since the xkb unref functions ignore null.
        // keyboard_keymap relies on this when only some of the objects could be created, and when
        // there is no earlier keymap to drop.
        void Release(::xkb_context*& context, ::xkb_keymap*& keymap, ::xkb_state*& state) {
            xkb_state_unref(state);
            xkb_keymap_unref(keymap);
            xkb_context_unref(context);
            state = nullptr;
            keymap = nullptr;
            context = nullptr;
        }
    } // namespace

    // libwayland keeps the address of a listener table rather than a copy, so these tables must
    // outlive the objects they are attached to; static members do.
    const wl_registry_listener Device::registry_listener = {
        .global = handle_global,
        .global_remove = handle_global_remove,
    };

    const xdg_wm_base_listener Device::xdgWmBaseListener = {
        .ping = xdg_wm_base_handle_ping,
    };

    // The name event exists only from seat version 2 on, and handle_global binds version 1, so the
    // null entry is not reached. Binding a higher version needs a handler here first, because
    // libwayland aborts on an event whose entry is null.
    const wl_seat_listener Device::seat_listener = {
        .capabilities = seat_handle_capabilities,
        .name = nullptr,
    };

    // Built member by member: the events this version-1 pointer never receives (frame, axis
    // details and whatever later protocol versions add) stay null.
    const wl_pointer_listener Device::pointer_listener = [] {
        wl_pointer_listener listener{};
        listener.enter = PointerListenerHandleEnter;
        listener.leave = PointerListenerHandleLeave;
        listener.motion = PointerListenerHandleMotion;
        listener.button = pointer_handle_button;
        listener.axis = PointerListenerHandleAxis;
        return listener;
    }();

    const wl_keyboard_listener Device::keyboard_listener = {
        .keymap = keyboard_keymap,
        .enter = keyboard_enter,
        .leave = keyboard_leave,
        .key = keyboard_key,
        .modifiers = keyboard_modifiers,
        .repeat_info = keyboard_repeat_info,
    };

    void Device::Initialize() {
        // The connection comes first, so a missing compositor throws before any Vulkan setup
        // starts.
        InitializeCompositor();
        InitializeVulkan();
    }

    void Device::InitializeCompositor() {
        // With a null name, libwayland takes the display from the environment, falling back to its
        // default socket name.
        display = wl_display_connect(nullptr);
        if (!display) {
            throw std::runtime_error("Could not connect to wayland display");
        }
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &registry_listener, nullptr);
        // The compositor answers the registry request with all current globals before it answers
        // the roundtrip, so handle_global has seen each of them when this returns. Replies to the
        // binds made meanwhile, such as a seat's capabilities, may only come with a later
        // dispatch.
        if (wl_display_roundtrip(display) == -1) {
            std::exit(1);
        }
        // Only these three are required. The decoration manager, viewporter and fractional scale
        // manager may stay null, and a session without a seat is accepted too.
        if (!shm || !compositor || !xdgWmBase) {
            throw std::runtime_error("No wl_shm, wl_compositor or xdg_wm_base support");
        }
    }

    void Device::DisconnectCompositor() {
        // All proxies go before the display is disconnected, because they belong to its
        // connection. As each pointer is nulled, calling this again does nothing harmful.
        for (SeatDevices& devices : seats) {
            DestroyProxy(devices.pointer);
            DestroyProxy(devices.keyboard);
            DestroyProxy(devices.seat);
        }
        seats.clear();
        for (wl_proxy* proxy : replaced) {
            wl_proxy_destroy(proxy);
        }
        replaced.clear();
        DestroyProxy(compositor);
        DestroyProxy(shm);
        DestroyProxy(xdgWmBase);
        DestroyProxy(manager);
        DestroyProxy(wpViewporter);
        DestroyProxy(fractionalScaleManager);
        DestroyProxy(registry);
        if (display) {
            wl_display_disconnect(display);
            display = nullptr;
        }
        // The windows are left alone, but no focus or pointer of the closed connection may carry
        // over to a new one.
        focusedWindow = nullptr;
        keyboardFocusedWindow = nullptr;
        wlPointer = nullptr;
    }

    // Binding a version above the announced one is a protocol error, and one above the supported
    // one could bring events without a handler. With 3 supported, an announced 5 gives 3 and an
    // announced 1 gives 1.
    std::uint32_t Device::BindVersion(std::uint32_t supported, std::uint32_t announced) {
        return std::min(supported, announced);
    }

    // After this StillOpen is false for the window, which makes a handler in progress stop.
    // Clearing both focus pointers keeps later events, which rely on them alone, from reaching it.
    void Device::ForgetWindow(Window* window) {
        std::erase(windows, window);
        if (focusedWindow == window) {
            focusedWindow = nullptr;
        }
        if (keyboardFocusedWindow == window) {
            keyboardFocusedWindow = nullptr;
        }
    }

    // The left and right edges count as hits, the top and bottom edges do not. For x 10 and width
    // 20, x from 10 to 30 hits, both included; for y 10 and height 20, y must lie strictly between
    // 10 and 30.
    bool Device::HitTest(const ScaleData2D& rect, float x, float y) {
        // The sums are taken in 32 bits so that an element reaching past 65535 does not wrap.
        const std::int32_t right = std::int32_t(rect.x) + std::int32_t(rect.width);
        const std::int32_t bottom = std::int32_t(rect.y) + std::int32_t(rect.height);
        return x >= static_cast<float>(rect.x) && x <= static_cast<float>(right) &&
               y > static_cast<float>(rect.y) && y < static_cast<float>(bottom);
    }

    void Device::handle_global(void*, wl_registry* registry, std::uint32_t name,
                               const char* interface, std::uint32_t version) {
        // As a string_view, == compares the text; comparing the two char pointers would test only
        // their addresses.
        const std::string_view kind = interface;
        auto bind = [&](const wl_interface* type, std::uint32_t supported) {
            return wl_registry_bind(registry, name, type, BindVersion(supported, version));
        };
        if (kind == wl_shm_interface.name) {
            Store(shm, bind(&wl_shm_interface, 1));
        } else if (kind == wl_seat_interface.name) {
            // The pointer and keyboard later obtained from the seat inherit version 1, which
            // limits the events their listener tables must cover.
            auto* seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
            wl_seat_add_listener(seat, &seat_listener, nullptr);
            DevicesOf(seat);
        } else if (kind == wl_compositor_interface.name) {
            // The first compositor is kept and a later announcement is not even bound, unlike the
            // globals that go through Store.
            if (!compositor) {
                compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 3));
            }
        } else if (kind == xdg_wm_base_interface.name) {
            Store(xdgWmBase, bind(&xdg_wm_base_interface, 1));
            // The listener belongs to the object just bound; a replaced one keeps its own and goes
            // on answering pings.
            xdg_wm_base_add_listener(xdgWmBase, &xdgWmBaseListener, nullptr);
        } else if (kind == zxdg_decoration_manager_v1_interface.name) {
            Store(manager, bind(&zxdg_decoration_manager_v1_interface, 1));
        } else if (kind == wp_viewporter_interface.name) {
            Store(wpViewporter, bind(&wp_viewporter_interface, 1));
        } else if (kind == wp_fractional_scale_manager_v1_interface.name) {
            Store(fractionalScaleManager, bind(&wp_fractional_scale_manager_v1_interface, 1));
        }
    }

    // Removal changes nothing here, but the table entry still has to be filled, since the registry
    // does send this event.
    void Device::handle_global_remove(void*, wl_registry*, std::uint32_t) {}

    void Device::xdg_wm_base_handle_ping(void*, xdg_wm_base* xdg_wm_base, std::uint32_t serial) {
        // The serial must be returned unchanged, as it tells the compositor which ping is
        // answered.
        xdg_wm_base_pong(xdg_wm_base, serial);
    }

    void Device::seat_handle_capabilities(void*, wl_seat* seat, std::uint32_t capabilities) {
        // The event carries the complete current set, not a change, so a missing bit means that
        // the device is gone.
        SeatDevices& devices = DevicesOf(seat);
        if (capabilities & WL_SEAT_CAPABILITY_POINTER) {
            if (!devices.pointer) {
                devices.pointer = wl_seat_get_pointer(seat);
                wl_pointer_add_listener(devices.pointer, &pointer_listener, nullptr);
            }
        } else if (devices.pointer) {
            // Cleared before the object is destroyed so that wlPointer does not dangle; if another
            // seat's pointer was used last, it stays.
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
        // Recorded even when the surface belongs to no listed window, so it names the pointer that
        // last entered any live surface.
        wlPointer = wl_pointer;
        Window* window = WindowOf(surface);
        if (!window) {
            return;
        }
        if (window->cursorSurface) {
            // The compositor accepts a cursor only with the serial of the latest enter event, and
            // the image is undefined until one is set, so this is repeated on each entry.
            wl_pointer_set_cursor(wl_pointer, serial, window->cursorSurface, 0, 0);
        }
        // Set before the listener runs, so that a ForgetWindow called from within it can clear the
        // focus again. Setting it afterwards could leave a pointer to a freed window.
        focusedWindow = window;
        window->onMouseEnter.Invoke();
    }

    void Device::PointerListenerHandleLeave(void*, wl_pointer*, std::uint32_t, wl_surface*) {
        Window* window = focusedWindow;
        if (!window) {
            return;
        }
        window->onMouseLeave.Invoke();
        // Touches only the static pointer, so it is harmless if the listener closed the window.
        focusedWindow = nullptr;
    }

    void Device::PointerListenerHandleMotion(void*, wl_pointer*, std::uint32_t,
                                             wl_fixed_t surface_x, wl_fixed_t surface_y) {
        Window* window = focusedWindow;
        if (!window) {
            return;
        }
        // Stored before any listener runs, so both the window's listener and the hover pass see
        // the new position.
        window->currentMousePos = PointerPosition(surface_x, surface_y, window->viewportScale);
        window->onMouseMove.Invoke();
        if (StillOpen(window)) {
            UpdateHover(window);
        }
    }

    void Device::pointer_handle_button(void*, wl_pointer*, std::uint32_t, std::uint32_t,
                                       std::uint32_t button, std::uint32_t state) {
        Window* window = focusedWindow;
        if (!window) {
            return;
        }
        const bool pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
        if (button == buttonLeft || button == buttonRight) {
            const bool left = button == buttonLeft;
            (left ? window->mouseLeftHeld : window->mouseRightHeld) = pressed;
            // Picks a reference to the window's own event: a right button release, for example,
            // selects onMouseRightRelease here and its counterpart of the same name below.
            Event<void>& windowEvent =
                left ? (pressed ? window->onMouseLeftClick : window->onMouseLeftRelease)
                     : (pressed ? window->onMouseRightClick : window->onMouseRightRelease);
            // A pointer to member is chosen once and applied to each hit element, so one dispatch
            // function serves all four events.
            Event<void> MouseElement::* elementEvent =
                left ? (pressed ? &MouseElement::onMouseLeftClick
                                : &MouseElement::onMouseLeftRelease)
                     : (pressed ? &MouseElement::onMouseRightClick
                                : &MouseElement::onMouseRightRelease);
            // The window's listener comes before those of its elements.
            windowEvent.Invoke();
            if (!StillOpen(window)) {
                return;
            }
            DispatchToHitElements(window, elementEvent);
            if (!StillOpen(window)) {
                return;
            }
        }
        // Runs for other buttons as well. Waiting elements join only after the dispatch, so one
        // queued by a click listener does not receive the same click.
        Compact(window->mouseElements);
        window->mouseElements.insert(window->mouseElements.end(),
                                     window->pendingMouseElements.begin(),
                                     window->pendingMouseElements.end());
        window->pendingMouseElements.clear();
    }

    void Device::PointerListenerHandleAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t,
                                           wl_fixed_t) {}

    void Device::keyboard_keymap(void*, wl_keyboard*, std::uint32_t format, int fd,
                                 std::uint32_t size) {
        // The descriptor belongs to the client once it arrives, so each way out of this function
        // has to close it.
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
            close(fd);
            std::fputs("Unsupported keymap format\n", stderr);
            return;
        }
        // Pages past the end of the file cannot be read (SIGBUS): map no more than it holds.
        struct stat file{};
        // If 4096 bytes are announced but the file holds 1000, only 1000 are mapped. Other kinds
        // of file give no usable st_size, so the announced size stands for them. A size of zero
        // makes mmap fail and ends in the branch below.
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
        // The compiled keymap does not refer to the text, so the mapping can go before the state
        // is created.
        munmap(text, size);
        close(fd);
        ::xkb_state* state = keymap ? xkb_state_new(keymap) : nullptr;
        // A failure at any of the three steps ends here, because each later object is null when an
        // earlier one is.
        if (!state) {
            // A keymap that does not compile leaves the previous one in use.
            Release(context, keymap, state);
            return;
        }
        // The old objects are dropped only now that the new set is complete, and all three are
        // replaced together so that the state always matches its keymap.
        Release(xkb_context, xkb_keymap, xkb_state);
        xkb_context = context;
        xkb_keymap = keymap;
        xkb_state = state;
    }

    void Device::keyboard_enter(void*, wl_keyboard*, std::uint32_t, wl_surface* surface,
                                wl_array*) {
        if (surface) {
            // Becomes null when the surface belongs to no listed window, which then gets no keys
            // by this route.
            keyboardFocusedWindow = WindowOf(surface);
        }
    }

    void Device::keyboard_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {
        keyboardFocusedWindow = nullptr;
    }

    void Device::keyboard_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                              std::uint32_t state) {
        // Pointer focus first; a window with only the keyboard focus still gets its keys.
        Window* window = focusedWindow ? focusedWindow : keyboardFocusedWindow;
        // Keys that arrive before a usable keymap are dropped, since they cannot be translated.
        if (!window || !xkb_state) {
            return;
        }
        // Wayland sends evdev codes, and XKB keycodes lie 8 higher: evdev 30 is looked up as 38.
        // The modifiers handler does not update this state, so pressing Shift between a key's
        // press and its release does not by itself change the key reported.
        const xkb_keysym_t keysym = xkb_state_key_get_one_sym(xkb_state, key + 8);
        VelmoraKeys velmoraKey;
        try {
            velmoraKey = keysym_to_velmora_key(keysym);
        } catch (const std::runtime_error&) {
            return; // a key the framework has no name for
        }
        // The same index selects the held flag and the down, hold and up events of the key.
        const int k = static_cast<int>(velmoraKey);
        if (state == WL_KEYBOARD_KEY_STATE_PRESSED) {
            // A press of a key already marked as held counts as a hold: press, press, release
            // gives down, hold, up. The flag is written before the listener runs, because the
            // window may be gone afterwards.
            if (!window->heldkeys[k]) {
                window->heldkeys[k] = true;
                window->onKeyDown[k].Invoke();
                if (StillOpen(window)) {
                    window->onAnyKeyDown.Invoke(velmoraKey);
                }
            } else {
                window->onKeyHold[k].Invoke();
                if (StillOpen(window)) {
                    window->onAnyKeyHold.Invoke(velmoraKey);
                }
            }
        } else {
            // Done without checking the flag, so a key pressed before this window had focus still
            // gives it an up event on release.
            window->heldkeys[k] = false;
            window->onKeyUp[k].Invoke();
            if (StillOpen(window)) {
                window->onAnyKeyUp.Invoke(velmoraKey);
            }
        }
    }

    // This and the repeat handler below do nothing, but their table entries must not be null for
    // events the compositor may send.
    void Device::keyboard_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t,
                                    std::uint32_t, std::uint32_t, std::uint32_t) {}

    void Device::keyboard_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
} // namespace Velmora

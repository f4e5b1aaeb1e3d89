// A virtual keyboard on the compositor's seat that lives while its program runs, with the
// default (us) keymap, driven by words read from standard input as they come:
//   press CODE, release CODE   a key by its evdev code (KEY_D = 32)
//   wait MS                    milliseconds, serving the compositor
// Unlike wtype's, its key events carry real time stamps (milliseconds of the monotonic clock),
// as a real keyboard's do. Status 0 at the end of its input, 1 on any failure.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace {
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;

    void Global(void*, wl_registry* registry, std::uint32_t name, const char* interface,
                std::uint32_t) {
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
            seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    }
    void GlobalRemove(void*, wl_registry*, std::uint32_t) {}
    const wl_registry_listener registryListener{Global, GlobalRemove};

    std::uint32_t Now() {
        using namespace std::chrono;
        return static_cast<std::uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    bool Wait(wl_display* display, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (wl_display_roundtrip(display) < 0) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The default keymap as text in a file the compositor can map.
    bool SendKeymap(zwp_virtual_keyboard_v1* keyboard) {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_keymap* keymap =
            context ? xkb_keymap_new_from_names(context, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS)
                    : nullptr;
        char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
        const int fd = memfd_create("velmora-keymap", MFD_CLOEXEC);
        const std::size_t size = text ? std::strlen(text) + 1 : 0;
        const bool written = text && fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
        if (written) {
            zwp_virtual_keyboard_v1_keymap(keyboard, XKB_KEYMAP_FORMAT_TEXT_V1, fd,
                                           static_cast<std::uint32_t>(size));
        }
        if (fd >= 0) {
            close(fd);
        }
        std::free(text);
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        return written;
    }
} // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fputs("VirtualKeyboard: no compositor\n", stderr);
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    if (wl_display_roundtrip(display) < 0 || !seat || !manager) {
        std::fputs("VirtualKeyboard: the compositor offers no virtual keyboards\n", stderr);
        return 1;
    }
    zwp_virtual_keyboard_v1* keyboard =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    bool ok = SendKeymap(keyboard) && wl_display_roundtrip(display) >= 0;
    for (std::string word; ok && std::cin >> word;) {
        std::string number;
        std::cin >> number;
        if (word == "press" || word == "release") {
            zwp_virtual_keyboard_v1_key(keyboard, Now(),
                                        static_cast<std::uint32_t>(std::atoi(number.c_str())),
                                        word == "press" ? 1 : 0);
            ok = wl_display_roundtrip(display) >= 0;
        } else if (word == "wait") {
            ok = Wait(display, std::atoi(number.c_str()));
        } else {
            std::fprintf(stderr, "VirtualKeyboard: unknown word %s\n", word.c_str());
            return 1;
        }
    }
    zwp_virtual_keyboard_v1_destroy(keyboard);
    zwp_virtual_keyboard_manager_v1_destroy(manager);
    wl_seat_destroy(seat);
    wl_registry_destroy(registry);
    ok = ok && wl_display_roundtrip(display) >= 0;
    wl_display_disconnect(display);
    return ok ? 0 : 1;
}

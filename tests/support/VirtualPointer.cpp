// A virtual pointer on the compositor's seat that lives while its program runs, driven by the
// words of its command line:
//   move X Y      the pointer to (X, Y) of an output of WIDTH x HEIGHT (see "extent")
//   extent W H    the output size that "move" positions are taken against (default 1280 720)
//   press, release   the left button
//   scroll N      N wheel notches, positive downwards (15 units and 120 steps each)
//   wait MS       milliseconds, dispatching the compositor's events
// It waits a moment before the first word, so that the windows on the seat hear of the new
// pointer and bind it before anything is sent. With the single argument "-" it reads the
// words from standard input instead, as they come, until its end, and waits for nothing
// first: a test that drives it so waits for the window to bind the pointer itself. Status 0
// when done, 1 on any failure.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <wayland-client.h>
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {
    wl_seat* seat = nullptr;
    zwlr_virtual_pointer_manager_v1* manager = nullptr;

    void Global(void*, wl_registry* registry, std::uint32_t name, const char* interface,
                std::uint32_t) {
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
            seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
            manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
        }
    }
    void GlobalRemove(void*, wl_registry*, std::uint32_t) {}
    const wl_registry_listener registryListener{Global, GlobalRemove};

    std::uint32_t Now() {
        using namespace std::chrono;
        return static_cast<std::uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }

    // Serves the compositor for `ms` milliseconds.
    bool Wait(wl_display* display, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (wl_display_flush(display) < 0 || wl_display_roundtrip(display) < 0) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    constexpr std::uint32_t leftButton = 272; // BTN_LEFT
    constexpr std::uint32_t verticalScroll = 0;
    constexpr std::uint32_t wheelSource = 0;
} // namespace

int main(int argc, char** argv) {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fputs("VirtualPointer: no compositor\n", stderr);
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, nullptr);
    if (wl_display_roundtrip(display) < 0 || !seat || !manager) {
        std::fputs("VirtualPointer: the compositor offers no virtual pointers\n", stderr);
        return 1;
    }
    zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    const bool fromInput = argc == 2 && std::string(argv[1]) == "-";
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::size_t next = 0;
    // The next word, or "" at the end.
    auto word = [&]() -> std::string {
        if (!fromInput) {
            return next < arguments.size() ? arguments[next++] : std::string();
        }
        wl_display_flush(display);
        std::string read;
        return std::cin >> read ? read : std::string();
    };
    auto number = [&] { return std::atoi(word().c_str()); };
    bool ok = fromInput ? wl_display_roundtrip(display) >= 0 : Wait(display, 1000);
    std::uint32_t width = 1280, height = 720;
    for (std::string current = word(); ok && !current.empty(); current = word()) {
        if (current == "extent") {
            width = static_cast<std::uint32_t>(number());
            height = static_cast<std::uint32_t>(number());
        } else if (current == "move") {
            const auto x = static_cast<std::uint32_t>(number());
            const auto y = static_cast<std::uint32_t>(number());
            zwlr_virtual_pointer_v1_motion_absolute(pointer, Now(), x, y, width, height);
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (current == "press" || current == "release") {
            zwlr_virtual_pointer_v1_button(pointer, Now(), leftButton, current == "press" ? 1 : 0);
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (current == "scroll") {
            const int notches = number();
            zwlr_virtual_pointer_v1_axis_source(pointer, wheelSource);
            zwlr_virtual_pointer_v1_axis_discrete(pointer, Now(), verticalScroll,
                                                  wl_fixed_from_int(15 * notches), notches);
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (current == "wait") {
            ok = Wait(display, number());
            continue;
        } else {
            std::fprintf(stderr, "VirtualPointer: unknown word %s\n", current.c_str());
            return 1;
        }
        ok = Wait(display, 50);
    }
    zwlr_virtual_pointer_v1_destroy(pointer);
    zwlr_virtual_pointer_manager_v1_destroy(manager);
    wl_seat_destroy(seat);
    wl_registry_destroy(registry);
    ok = ok && wl_display_roundtrip(display) >= 0;
    wl_display_disconnect(display);
    return ok ? 0 : 1;
}

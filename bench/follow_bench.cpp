// The follow path of a window on the project's scripted compositor, drawing the sample's
// scene through lavapipe (validation as the environment sets it): a burst of N configures
// queued at once (swapchain re-creations, frames presented and the time until the newest size
// is committed), and the time from one configure to the first commit of its size. A timed
// program printing a table; run it by hand: build/<dir>/bench/FollowBench [--rounds N].
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/ScriptedCompositor.h"
#include "support/window_scene.h"

import Velmora.Event;
import Velmora.Graphics;

using namespace Velmora;

namespace {
    using Clock = std::chrono::steady_clock;

    struct Burst {
        int recreations = 0;
        std::uint64_t presented = 0;
        double milliseconds = 0.0;
        bool committed = false;
    };

    // Sends `count` configures of growing sizes at once and dispatches until the newest size
    // is committed.
    Burst RunBurst(VelmoraTest::ScriptedCompositor& compositor, Window& window, int count,
                   int round) {
        int recreations = 0;
        EventListener<void> recreated(&window.onSwapchainRecreated, [&] { recreations++; }, 0);
        const std::uint64_t presentedBefore = Device::framesPresented;
        const std::int32_t base = 600 + (round % 2) * 100;
        std::int32_t width = 0, height = 0;
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < count; i++) {
            width = base + i * 4;
            height = 400 + i * 2;
            compositor.Configure(0, width, height);
        }
        (void)compositor.Binds(); // runs after the flush of the configures
        Burst burst;
        while (Clock::now() - start < std::chrono::seconds(30)) {
            if (Device::Roundtrip() < 0) {
                break;
            }
            if (window.width == static_cast<std::uint32_t>(width) &&
                window.height == static_cast<std::uint32_t>(height) && !window.configureDue) {
                burst.committed = true;
                break;
            }
        }
        burst.milliseconds =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        burst.recreations = recreations;
        burst.presented = Device::framesPresented - presentedBefore;
        return burst;
    }
} // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i++) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    setenv("VELMORA_SHADER_DIR", VELMORA_SHADER_DIR, 0);
    VelmoraTest::ScriptedCompositor compositor;
    Device::Initialize();
    VelmoraTest::SceneWindow scene(640, 480);
    Window& window = scene.window;
    window.Render();
    window.FollowCompositor(true);
    (void)Device::Roundtrip();

    std::printf("%-28s %8s %12s %10s %10s %10s\n", "configures queued at once", "rounds",
                "re-creations", "presents", "ms median", "ms max");
    for (int count : {1, 10, 30}) {
        std::vector<double> times;
        int recreations = 0;
        std::uint64_t presents = 0;
        int failed = 0;
        for (int round = 0; round < rounds; round++) {
            const Burst burst = RunBurst(compositor, window, count, round);
            times.push_back(burst.milliseconds);
            recreations = std::max(recreations, burst.recreations);
            presents = std::max(presents, burst.presented);
            failed += burst.committed ? 0 : 1;
        }
        std::sort(times.begin(), times.end());
        std::printf("%-28d %8d %12d %10llu %10.1f %10.1f%s\n", count, rounds, recreations,
                    static_cast<unsigned long long>(presents), times[times.size() / 2],
                    times.back(), failed ? "  (some never committed)" : "");
    }
    std::printf("(1 configure: the time from the configure to the first commit of its size; "
                "re-creations and presents: the most in one round)\n");
    return 0;
}

// A window drawing the sample's scene on headless sway, as a program that opts in to a live
// window uses it: following the compositor through floating, resized, fullscreen and scaled
// states with the picture filling the window each time, and continuous frames that stop
// while the window is hidden on another workspace and resume when it is shown again.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>
#include <sys/resource.h>
#include <wayland-client.h>
#include "support/HeadlessSway.h"
#include "support/sway_view.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_scene.h"

using namespace std::chrono_literals;
using namespace Velmora;
using VelmoraTest::HeadlessCompositor;
using VelmoraTest::Json;

namespace {
    // Dispatches the compositor's events as they arrive, without blocking longer than a
    // moment, until `done` holds or the time is up; returns whether it holds. Chained frames
    // are drawn after each dispatch, as StartSync draws them.
    bool DispatchUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            Window::deferFrames = true;
            while (wl_display_prepare_read(Device::display) != 0) {
                wl_display_dispatch_pending(Device::display);
            }
            wl_display_flush(Device::display);
            pollfd descriptor{wl_display_get_fd(Device::display), POLLIN, 0};
            if (poll(&descriptor, 1, 20) == 1) {
                wl_display_read_events(Device::display);
            } else {
                wl_display_cancel_read(Device::display);
            }
            wl_display_dispatch_pending(Device::display);
            Window::deferFrames = false;
            Window::DrawDueFrames();
        }
        return true;
    }

    void DispatchFor(std::chrono::milliseconds time) {
        DispatchUntil([] { return false; }, time);
    }

    // CPU time of the whole process (every thread, the driver's included).
    std::chrono::microseconds CpuTime() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }

    // Ends the process with a message when the loop it guards has not returned in time: a
    // loop that never returns cannot report anything itself.
    class Watchdog {
    public:
        Watchdog(std::chrono::seconds limit, const char* what)
            : thread([this, limit, what] {
                  std::unique_lock lock(mutex);
                  if (!wake.wait_for(lock, limit, [this] { return done; })) {
                      std::fprintf(stderr, "%s did not end within %lld s\n", what,
                                   static_cast<long long>(limit.count()));
                      std::abort();
                  }
              }) {}
        ~Watchdog() {
            {
                const std::lock_guard lock(mutex);
                done = true;
            }
            wake.notify_one();
            thread.join();
        }
        Watchdog(const Watchdog&) = delete;
        Watchdog& operator=(const Watchdog&) = delete;

    private:
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
        std::thread thread;
    };

    double OutputScale(const HeadlessCompositor& sway) {
        const std::optional<Json> outputs =
            VelmoraTest::ParseJson(sway.Run("swaymsg -r -t get_outputs"));
        if (!outputs || outputs->items.empty()) {
            return 1.0;
        }
        return outputs->items[0].Number("scale");
    }

    class WindowOnSway : public testing::Test {
    protected:
        std::unique_ptr<HeadlessCompositor> sway;
        std::unique_ptr<VelmoraTest::SceneWindow> scene;

        void SetUp() override {
            if (Device::display != nullptr) {
                GTEST_SKIP() << "needs a process of its own (run it through ctest)";
            }
            // The window follows sway's layout, and lavapipe traces every pixel of it on the
            // CPU: a small output is room enough for every state.
            sway = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::Sway,
                                                        HeadlessCompositor::OutputSize{640, 360});
            VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
            scene = std::make_unique<VelmoraTest::SceneWindow>(640, 360);
        }

        void TearDown() override {
            scene.reset();
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
            sway.reset();
        }

        // Runs a sway command; its reply reports success.
        void Command(const std::string& command) {
            int status = -1;
            const std::string reply = sway->Run("swaymsg '" + command + "' 2>&1", &status);
            ASSERT_EQ(status, 0) << command << ": " << reply;
        }
    };

    struct Step {
        const char* name;
        const char* command;
    };

    // Each state the compositor puts the window in gives a configure the window follows: the
    // swapchain takes the window's logical size times the output's scale, the viewport shows
    // it at the logical size, and the screen shows the scene traced at that size, unscaled.
    TEST_F(WindowOnSway, FollowsTheCompositorThroughEveryState) {
        Window& window = scene->window;
        window.FollowCompositor(true);
        window.Render();
        const Step steps[] = {
            {"tiled", nullptr},
            {"floating at 400 x 300", "[title=HelloVulkan] floating enable, resize set 400 300"},
            {"fullscreen", "[title=HelloVulkan] fullscreen enable"},
            {"fullscreen off", "[title=HelloVulkan] fullscreen disable"},
            {"output scale 2", "output HEADLESS-1 scale 2"},
            {"output scale 1.5", "output HEADLESS-1 scale 1.5"},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            if (step.command) {
                Command(step.command);
            }
            VelmoraTest::Rect content;
            double scale = 1.0;
            // The window has followed once its pixels are the content's logical size times
            // the output's scale.
            const bool followed = DispatchUntil(
                [&] {
                    const std::optional<Json> view = VelmoraTest::FindView(*sway);
                    if (!view) {
                        return false;
                    }
                    content = VelmoraTest::ContentOf(*view);
                    scale = OutputScale(*sway);
                    return window.logicalWidth == content.width &&
                           window.logicalHeight == content.height &&
                           window.width == std::lround(content.width * scale) &&
                           window.height == std::lround(content.height * scale);
                },
                120s);
            EXPECT_TRUE(followed) << "window " << window.width << " x " << window.height
                                  << " (logical " << window.logicalWidth << " x "
                                  << window.logicalHeight << "), content " << content.width << " x "
                                  << content.height << " at scale " << scale;
            EXPECT_FLOAT_EQ(window.viewportScale, static_cast<float>(scale));
            EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::ScreenProblems(
                          *sway, VelmoraTest::InPixels(content, scale),
                          static_cast<int>(window.width), static_cast<int>(window.height))),
                      "");
        }
    }

    // The output's scale changes while the following window is hidden: whatever the compositor
    // sends meanwhile is followed without blocking, and once shown the window draws the scene
    // at the new scale.
    TEST_F(WindowOnSway, ScaleChangedWhileHiddenIsFollowedOnceShown) {
        Window& window = scene->window;
        window.FollowCompositor(true);
        window.Render();
        ASSERT_TRUE(DispatchUntil([&] { return VelmoraTest::FindView(*sway).has_value(); }, 120s));
        Command("workspace 2");
        DispatchFor(300ms);
        Command("output HEADLESS-1 scale 2");
        DispatchFor(1s);
        Command("workspace 1");
        VelmoraTest::Rect content;
        EXPECT_TRUE(DispatchUntil(
            [&] {
                const std::optional<Json> view = VelmoraTest::FindView(*sway);
                content = view ? VelmoraTest::ContentOf(*view) : VelmoraTest::Rect{};
                return view && window.logicalWidth == content.width &&
                       window.width == static_cast<std::uint32_t>(2 * content.width);
            },
            120s));
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::ScreenProblems(
                      *sway, VelmoraTest::InPixels(content, 2.0), static_cast<int>(window.width),
                      static_cast<int>(window.height))),
                  "");
    }

    // Continuous frames run on the compositor's frame callbacks: a hidden window gets none, so
    // it draws nothing and spends (almost) no CPU time, and it draws again once shown.
    TEST_F(WindowOnSway, ContinuousFramesStopWhileHiddenAndResumeWhenShown) {
        Window& window = scene->window;
        int frames = 0;
        EventListener<FrameTime> counter(&window.onUpdate, [&](FrameTime) { frames++; }, 0);
        window.StartUpdate();
        window.Render();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(DispatchUntil([&] { return frames >= 5; }, 120s)) << frames << " frames";
        const auto frameTime = (std::chrono::steady_clock::now() - start) / 5;

        Command("workspace 2");
        // A frame callback already on its way may still arrive, and its frame be drawn: the
        // window is hidden once no frame came for a few frames' time.
        const auto quiet = std::max<std::chrono::steady_clock::duration>(500ms, 4 * frameTime);
        int framesSeen = frames;
        auto lastFrame = std::chrono::steady_clock::now();
        EXPECT_TRUE(DispatchUntil(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                if (frames != framesSeen) {
                    framesSeen = frames;
                    lastFrame = now;
                }
                return now - lastFrame >= quiet;
            },
            120s))
            << "frames go on while hidden";
        const int framesWhenHidden = frames;
        const auto cpuWhenHidden = CpuTime();
        DispatchFor(3s);
        EXPECT_EQ(frames, framesWhenHidden) << "frames were drawn while hidden";
        const auto cpuWhileHidden = CpuTime() - cpuWhenHidden;
        // Idle waiting costs next to nothing; drawing for 3 s would cost seconds.
        EXPECT_LT(cpuWhileHidden, 300ms) << cpuWhileHidden.count() << " us of CPU time";

        Command("workspace 1");
        EXPECT_TRUE(DispatchUntil([&] { return frames >= framesWhenHidden + 5; }, 120s))
            << frames - framesWhenHidden << " frames after showing the window again";
        window.StopUpdate();
        DispatchFor(100ms);
    }

    // Following the compositor with continuous frames, run by the framework's own loop: after
    // a floating resize and after a scale change the window's frames keep coming at the new
    // size, and the close the compositor sends afterwards ends the loop. The frame a configure
    // or a preferred scale makes the window present is presented inside the dispatch; the
    // driver's presentation reads the socket meanwhile, and sway answers a floating window's
    // commit of a new size with a configure of its own. Whatever arrives behind a presenting
    // callback waits for the next dispatch, so that each dispatch presents at most once and
    // frames and the close are served between them.
    TEST_F(WindowOnSway, FollowingWithContinuousFramesKeepsDrawingAfterAFloatingResize) {
        Window& window = scene->window;
        enum class Phase { Tiled, Floating, Scaled, Closing } phase = Phase::Tiled;
        int frames = 0;
        int framesFollowed = 0; // loop rounds at the content's size in the current phase
        int presentsThisDispatch = 0;
        int mostPresentsInADispatch = 0;
        VelmoraTest::Rect content;
        // Frames of a heavy scene, so that the driver reads the socket while one is made.
        EventListener<FrameTime> counter(
            &window.onUpdate,
            [&](FrameTime) {
                frames++;
                // StartSync defers frames only while it dispatches.
                presentsThisDispatch += Window::deferFrames ? 1 : 0;
                std::this_thread::sleep_for(50ms);
            },
            0);
        auto followed = [&] {
            const std::optional<Json> view = VelmoraTest::FindView(*sway);
            if (!view || view->String("type") != "floating_con") {
                return false;
            }
            content = VelmoraTest::ContentOf(*view);
            const double scale = phase == Phase::Scaled ? 2.0 : 1.0;
            return window.logicalWidth == content.width && window.logicalHeight == content.height &&
                   window.width == std::lround(content.width * scale) &&
                   window.height == std::lround(content.height * scale);
        };
        EventListener<void> steps(
            &window.onBeforeUpdate,
            [&] {
                mostPresentsInADispatch = std::max(mostPresentsInADispatch, presentsThisDispatch);
                presentsThisDispatch = 0;
                if (phase == Phase::Tiled && frames >= 5) {
                    phase = Phase::Floating;
                    Command("[title=HelloVulkan] floating enable, resize set 400 300");
                } else if (phase == Phase::Floating && followed() && ++framesFollowed == 10) {
                    phase = Phase::Scaled;
                    framesFollowed = 0;
                    Command("output HEADLESS-1 scale 2");
                } else if (phase == Phase::Scaled && followed() && ++framesFollowed == 10) {
                    phase = Phase::Closing;
                    Command("[title=HelloVulkan] kill");
                }
            },
            0);
        window.StartUpdate();
        window.FollowCompositor(true);
        window.Render();
        {
            const Watchdog watchdog(180s, "StartSync after a floating resize");
            window.StartSync();
        }
        EXPECT_EQ(phase, Phase::Closing) << framesFollowed << " rounds at the size followed";
        EXPECT_FALSE(window.open) << "the loop ended without the close";
        EXPECT_LE(mostPresentsInADispatch, 1);
        window.StopUpdate();
    }
} // namespace

// A window's own listeners destroying the window or failing, on the scripted compositor with
// the sample's scene, presenting through lavapipe with the validation layer. A listener may
// destroy its window from any of the window's events, after which nothing touches it (the
// sanitize preset turns a touch into a failure); a listener's exception reaches the program
// with the window left consistent and usable: what was acknowledged is applied, the frame's
// recording has ended and its image is presented.
#include <gtest/gtest.h>
// Among these, the standard headers of the support headers below: GCC takes them only before
// those headers' imports.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_scene.h"

using namespace Velmora;
using VelmoraTest::Message;
using VelmoraTest::ScriptedCompositor;

namespace {
    std::uint32_t IdOf(const void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(const_cast<void*>(proxy)));
    }

    // The window event whose listener acts.
    enum class Hook {
        Configure,
        Close,
        Resize,
        SwapchainRecreated,
        FrameImageChanged,
        Update,
        BeforeUpdate,
    };

    // What makes the event happen.
    enum class Trigger {
        Configure,       // a configure of 800 x 600
        PreferredScale,  // a preferred scale of 2
        Close,           // the compositor closes the toplevel
        Resize,          // Resize(800, 600)
        Render,          // Render()
        FrameCallback,   // the next frame callback of a window drawing continuously
        EventLoopClose,  // StartSync, then the compositor closes the toplevel
        EventLoopFrames, // StartSync on a window drawing continuously
        // Render(), while whose frame the compositor sends a maximized, activated configure
        // of 800 x 600, or closes the toplevel: the window reads them before presenting it
        ConfigureWhileDrawn,
        CloseWhileDrawn,
    };

    bool Configures(Trigger trigger) {
        return trigger == Trigger::Configure || trigger == Trigger::ConfigureWhileDrawn;
    }

    bool Closes(Trigger trigger) {
        return trigger == Trigger::Close || trigger == Trigger::CloseWhileDrawn;
    }

    // Every listener kind of a window, one of which is attached.
    struct Listeners {
        EventListener<void> plain;
        EventListener<ToplevelConfigure> configure;
        EventListener<WindowSize> resize;
        EventListener<FrameImage> image;
        EventListener<FrameTime> update;

        // The listener runs before the scene's own (priority -1), so that a failure also
        // keeps the scene from answering the event.
        void Attach(Window& window, Hook hook, const std::function<void()>& act) {
            constexpr int first = -1;
            switch (hook) {
            case Hook::Configure:
                configure.SetEvent(&window.onConfigure, [act](ToplevelConfigure) { act(); }, first);
                break;
            case Hook::Close:
                plain.SetEvent(&window.onClose, act, first);
                break;
            case Hook::Resize:
                resize.SetEvent(&window.onResize, [act](WindowSize) { act(); }, first);
                break;
            case Hook::SwapchainRecreated:
                plain.SetEvent(&window.onSwapchainRecreated, act, first);
                break;
            case Hook::FrameImageChanged:
                image.SetEvent(&window.onFrameImageChanged, [act](FrameImage) { act(); }, first);
                break;
            case Hook::Update:
                update.SetEvent(&window.onUpdate, [act](FrameTime) { act(); }, first);
                break;
            case Hook::BeforeUpdate:
                plain.SetEvent(&window.onBeforeUpdate, act, first);
                break;
            }
        }
    };

    struct Case {
        const char* name;
        Hook hook;
        Trigger trigger;
        bool follow = false; // the window follows the compositor
    };

    std::ostream& operator<<(std::ostream& out, const Case& c) {
        return out << c.name;
    }

    std::string NameOf(const testing::TestParamInfo<Case>& info) {
        return info.param.name;
    }

    // Each case runs in a process of its own (ctest): Device connects once per process.
    class WindowLifetime : public testing::TestWithParam<Case> {
    protected:
        std::unique_ptr<ScriptedCompositor> compositor;
        std::unique_ptr<VelmoraTest::SceneWindow> scene;
        Listeners listeners;
        bool fired = false;

        void Attach(const std::function<void()>& act) {
            listeners.Attach(scene->window, GetParam().hook, [this, act] {
                fired = true;
                act();
            });
        }

        void SetUp() override {
            if (Device::display != nullptr) {
                GTEST_SKIP() << "needs a process of its own (run it through ctest)";
            }
            compositor = std::make_unique<ScriptedCompositor>();
            VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
            scene = std::make_unique<VelmoraTest::SceneWindow>(640, 480);
            Window& window = scene->window;
            window.Render();
            if (GetParam().follow) {
                window.FollowCompositor(true);
            }
            const Trigger trigger = GetParam().trigger;
            if (trigger == Trigger::FrameCallback || trigger == Trigger::EventLoopFrames) {
                window.StartUpdate();
                window.Render();
            }
            ASSERT_NO_THROW(Device::Roundtrip());
        }

        void TearDown() override {
            if (scene) {
                scene->window.StopUpdate();
            }
            scene.reset();
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }

        // Makes the event happen; an exception a listener threw reaches this call, from the
        // framework call itself or from the dispatch after the compositor's event.
        void Fire(Trigger trigger) {
            Window& window = scene->window;
            switch (trigger) {
            case Trigger::Configure:
                compositor->Configure(0, 800, 600);
                Device::Roundtrip();
                break;
            case Trigger::PreferredScale:
                compositor->PreferredScale(IdOf(window.surface), 240);
                Device::Roundtrip();
                break;
            case Trigger::Close:
                compositor->Close();
                Device::Roundtrip();
                break;
            case Trigger::Resize:
                window.Resize(800, 600);
                break;
            case Trigger::Render:
                window.Render();
                break;
            case Trigger::FrameCallback: {
                // The compositor sends a frame callback when it next repaints, which can be
                // after the roundtrip that follows the commit.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!fired && std::chrono::steady_clock::now() < limit) {
                    Device::Roundtrip();
                }
                break;
            }
            case Trigger::EventLoopClose:
                compositor->Close();
                window.StartSync();
                break;
            case Trigger::EventLoopFrames:
                window.StartSync();
                break;
            case Trigger::ConfigureWhileDrawn:
            case Trigger::CloseWhileDrawn: {
                // Sent from the frame's onUpdate and flushed to the client before the
                // listener returns, so the socket holds it when the frame is presented.
                bool sent = false;
                const EventListener<FrameTime> sender(
                    &window.onUpdate,
                    [&](FrameTime) {
                        if (!sent) {
                            sent = true;
                            if (trigger == Trigger::ConfigureWhileDrawn) {
                                compositor->Configure(0, 800, 600, {1, 4});
                            } else {
                                compositor->Close();
                            }
                            (void)compositor->Binds();
                        }
                    },
                    0);
                window.Render();
                break;
            }
            }
        }

        std::string FrameProblems() const {
            return VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor));
        }
    };

    // ---- A listener destroys its window ----
    class WindowDestroyedByItsListener : public WindowLifetime {};

    TEST_P(WindowDestroyedByItsListener, NothingTouchesItAfterwards) {
        bool destroyed = false;
        Attach([&] {
            scene.reset();
            destroyed = true;
        });
        EXPECT_NO_THROW(Fire(GetParam().trigger));
        EXPECT_TRUE(destroyed);
        EXPECT_TRUE(Device::windows.empty());
        // The connection is intact: nothing was sent on the destroyed objects.
        EXPECT_NO_THROW(EXPECT_EQ(Device::Roundtrip(), 0));
    }

    INSTANTIATE_TEST_SUITE_P(
        WindowLifetime, WindowDestroyedByItsListener,
        testing::Values(
            Case{"ConfigureOfAFixedWindow", Hook::Configure, Trigger::Configure},
            Case{"ConfigureWhileFollowing", Hook::Configure, Trigger::Configure, true},
            Case{"SwapchainRecreatedForAConfigure", Hook::SwapchainRecreated, Trigger::Configure,
                 true},
            Case{"ResizeForAConfigure", Hook::Resize, Trigger::Configure, true},
            Case{"ResizeForAScale", Hook::Resize, Trigger::PreferredScale, true},
            Case{"UpdateOfAConfiguresFrame", Hook::Update, Trigger::Configure, true},
            Case{"Close", Hook::Close, Trigger::Close},
            Case{"CloseInTheEventLoop", Hook::Close, Trigger::EventLoopClose},
            Case{"SwapchainRecreatedByResize", Hook::SwapchainRecreated, Trigger::Resize},
            Case{"ResizeByResize", Hook::Resize, Trigger::Resize},
            Case{"FrameImageChanged", Hook::FrameImageChanged, Trigger::Render},
            Case{"Update", Hook::Update, Trigger::Render},
            Case{"UpdateOfAFrameCallback", Hook::Update, Trigger::FrameCallback},
            Case{"UpdateInTheEventLoop", Hook::Update, Trigger::EventLoopFrames},
            Case{"BeforeUpdate", Hook::BeforeUpdate, Trigger::EventLoopFrames},
            Case{"ConfigureWhileDrawn", Hook::Configure, Trigger::ConfigureWhileDrawn, true},
            Case{"CloseWhileDrawn", Hook::Close, Trigger::CloseWhileDrawn, true}),
        NameOf);

    // ---- A listener fails once ----
    class WindowAfterAListenersFailure : public WindowLifetime {};

    TEST_P(WindowAfterAListenersFailure, IsConsistentAndUsable) {
        int failures = 0;
        Attach([&] {
            if (failures++ == 0) {
                throw std::runtime_error("listener failed");
            }
        });
        const std::uint64_t before = compositor->Log().back().sequence;
        EXPECT_THROW(Fire(GetParam().trigger), std::runtime_error);
        ASSERT_EQ(failures, 1);
        Window& window = scene->window;
        EXPECT_FALSE(window.recordingFrame);
        if (GetParam().trigger == Trigger::FrameCallback) {
            // The failed frame was presented: the chain goes on, and the next frame's time
            // and pointer motion are measured from it.
            EXPECT_FALSE(window.frameCallbacks.empty());
            EXPECT_EQ(window.lastFrameBegin, window.currentFrameTime.now);
        }

        // What the compositor asked for took effect, and the acknowledgement, if any, was
        // committed with it. A configure still due (the failed frame was dropped for it) is
        // drawn inside the roundtrip, after its sync: a second one confirms its requests.
        const bool due = window.configureDue;
        EXPECT_NO_THROW(Device::Roundtrip());
        if (due) {
            EXPECT_NO_THROW(Device::Roundtrip());
        }
        if (Closes(GetParam().trigger)) {
            EXPECT_FALSE(window.open);
        }
        if (Configures(GetParam().trigger)) {
            bool acknowledged = false;
            bool committed = false;
            for (const Message& request : compositor->Requests()) {
                if (request.sequence > before && request.interface == "xdg_surface" &&
                    request.name == "ack_configure") {
                    acknowledged = true;
                } else if (acknowledged && request.interface == "wl_surface" &&
                           request.name == "commit" && request.object == IdOf(window.surface)) {
                    committed = true;
                }
            }
            EXPECT_TRUE(acknowledged && committed) << "the acknowledgement was not committed";
        }
        if (GetParam().follow && Configures(GetParam().trigger)) {
            EXPECT_EQ(window.width, 800u);
            EXPECT_EQ(window.height, 600u);
            const std::optional<VelmoraTest::ShmContent> shown =
                compositor->CommittedContent(IdOf(window.surface));
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->width, 800);
            EXPECT_EQ(shown->height, 600);
        }

        // Frames go on as before: each of them, on every image of the swapchain, shows the
        // scene, and the validation layer (TearDown) has nothing to say.
        window.StopUpdate();
        for (std::uint32_t frame = 0; frame < window.imageCount + 1; frame++) {
            ASSERT_NO_THROW(window.Render());
            EXPECT_EQ(FrameProblems(), "") << "frame " << frame << " after the failure";
        }
    }

    INSTANTIATE_TEST_SUITE_P(
        WindowLifetime, WindowAfterAListenersFailure,
        testing::Values(Case{"ConfigureOfAFixedWindow", Hook::Configure, Trigger::Configure},
                        Case{"ConfigureWhileFollowing", Hook::Configure, Trigger::Configure, true},
                        Case{"UpdateOfAConfiguresFrame", Hook::Update, Trigger::Configure, true},
                        Case{"Close", Hook::Close, Trigger::Close},
                        Case{"FrameImageChanged", Hook::FrameImageChanged, Trigger::Render},
                        Case{"Update", Hook::Update, Trigger::Render},
                        Case{"UpdateOfAFrameCallback", Hook::Update, Trigger::FrameCallback},
                        Case{"ConfigureWhileDrawn", Hook::Configure, Trigger::ConfigureWhileDrawn,
                             true},
                        Case{"CloseWhileDrawn", Hook::Close, Trigger::CloseWhileDrawn, true}),
        NameOf);

    // ---- A configure or close that arrives while a following window's frame is drawn ----
    // The window reads it before presenting the frame; its listener runs once, when the frame
    // is over (presented, or dropped for the configure's new size), with the event's values.
    class WindowShellEventsOfADrawnFrame : public WindowLifetime {};

    TEST_P(WindowShellEventsOfADrawnFrame, ReachTheirListenersOnceAfterTheFrame) {
        Window& window = scene->window;
        const auto framesOver = [&] { return Device::framesPresented + window.framesDropped; };
        const std::uint64_t before = framesOver();
        int heard = 0;
        Attach([&] {
            heard++;
            EXPECT_FALSE(window.recordingFrame) << "heard while the frame was recorded";
            EXPECT_EQ(framesOver(), before + 1) << "heard before the frame was over";
        });
        std::vector<ToplevelConfigure> configures;
        const EventListener<ToplevelConfigure> values(
            &window.onConfigure,
            [&](const ToplevelConfigure& configure) { configures.push_back(configure); }, 0);
        ASSERT_NO_THROW(Fire(GetParam().trigger));
        EXPECT_EQ(heard, 1);

        // Applying the configure invokes nothing again.
        ASSERT_NO_THROW(EXPECT_EQ(Device::Roundtrip(), 0));
        ASSERT_NO_THROW(window.Render());
        EXPECT_EQ(heard, 1);
        if (Configures(GetParam().trigger)) {
            ASSERT_EQ(configures.size(), 1u);
            EXPECT_EQ(configures[0].width, 800);
            EXPECT_EQ(configures[0].height, 600);
            EXPECT_TRUE(configures[0].maximized);
            EXPECT_TRUE(configures[0].activated);
            EXPECT_FALSE(configures[0].fullscreen);
            EXPECT_EQ(window.width, 800u);
            EXPECT_EQ(window.height, 600u);
        } else {
            EXPECT_TRUE(configures.empty());
            EXPECT_FALSE(window.open);
        }
        EXPECT_EQ(FrameProblems(), "");
    }

    INSTANTIATE_TEST_SUITE_P(WindowLifetime, WindowShellEventsOfADrawnFrame,
                             testing::Values(Case{"ConfigureWhileDrawn", Hook::Configure,
                                                  Trigger::ConfigureWhileDrawn, true},
                                             Case{"CloseWhileDrawn", Hook::Close,
                                                  Trigger::CloseWhileDrawn, true}),
                             NameOf);
} // namespace

// Frames in flight on the scripted compositor, presenting through lavapipe with the validation
// layer and its synchronization checks: a scene is handed only slots whose fence has signalled,
// and writes them (its top-level structure, its heap) in every frame; frames go on through a
// resize, re-created swapchains and a followed configure burst, and through 300 frames with
// resizes in between, none of which waits for the whole queue or device.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
#include "support/queue_waits.h"
#include "support/swapchain_faults.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_scene.h"

using namespace Velmora;
using VelmoraTest::CompositorOptions;
using VelmoraTest::ScriptedCompositor;

namespace {
    std::uint32_t IdOf(const void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(const_cast<void*>(proxy)));
    }

    struct Extent {
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool operator==(const Extent&) const = default;
    };

    // What the scene saw of the slots it was handed.
    struct SlotLog {
        std::vector<std::uint32_t> slots;
        // Slots handed over (in onUpdate or onFrameImageChanged) whose fence had not
        // signalled.
        int busyHandedOver = 0;
    };

    // Each test runs in a process of its own (ctest): the process-wide Device connects to the
    // compositor of the test once.
    class FramesInFlight : public testing::Test {
    protected:
        std::unique_ptr<ScriptedCompositor> compositor;
        std::unique_ptr<VelmoraTest::SceneWindow> scene;
        SlotLog log;
        std::unique_ptr<EventListener<FrameTime>> writer;
        std::unique_ptr<EventListener<FrameImage>> imageSpy;

        void SetUp() override {
            if (Device::display != nullptr) {
                GTEST_SKIP() << "needs a process of its own (run it through ctest)";
            }
        }

        void TearDown() override {
            writer.reset();
            imageSpy.reset();
            scene.reset();
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }

        // The sample's scene on a window keeping `frames` frames in flight, whose frames
        // rebuild their slot's top-level structure and rewrite its descriptor: host writes
        // into the slot's instance buffer and heap that would race the device on a busy slot.
        Window& Start(std::uint32_t frames, CompositorOptions options = {},
                      Extent size = {640, 480}) {
            compositor = std::make_unique<ScriptedCompositor>(std::move(options));
            VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
            VelmoraTest::CountWaitsOn(Device::device);
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
            scene = std::make_unique<VelmoraTest::SceneWindow>(
                static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height));
            RoundTrip();
            Window& window = scene->window;
            window.KeepFramesInFlight(frames);
            writer = std::make_unique<EventListener<FrameTime>>(
                &window.onUpdate,
                [this, &window](FrameTime) {
                    const std::uint32_t slot = window.currentFrame;
                    Spy(window, slot);
                    log.slots.push_back(slot);
                    RenderingElement3D::BuildTLAS(window.drawCmdBuffers[slot], slot);
                    RenderingElement3D::WriteStructureDescriptor(slot);
                },
                0);
            imageSpy = std::make_unique<EventListener<FrameImage>>(
                &window.onFrameImageChanged,
                [this, &window](const FrameImage& changed) { Spy(window, changed.slot); }, -1);
            return window;
        }

        void Spy(const Window& window, std::uint32_t slot) {
            if (window.slotFences[slot] == VK_NULL_HANDLE ||
                vkGetFenceStatus(Device::device, window.slotFences[slot]) != VK_SUCCESS) {
                log.busyHandedOver++;
            }
        }

        static void RoundTrip() {
            ASSERT_GE(wl_display_roundtrip(Device::display), 0);
            ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        }

        Extent Committed() const {
            const std::optional<VelmoraTest::ShmContent> content =
                compositor->CommittedContent(IdOf(scene->window.surface));
            return content ? Extent{content->width, content->height} : Extent{};
        }

        std::string FrameProblems() const {
            return VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor));
        }
    };

    class SlotDiscipline : public FramesInFlight,
                           public testing::WithParamInterface<std::uint32_t> {};

    // The slots take turns, each handed over only once its fence has signalled, and no frame
    // waits for the queue to be idle.
    TEST_P(SlotDiscipline, EverySlotHandedToTheSceneHasSignalledAndTheSlotsTakeTurns) {
        const std::uint32_t frames = GetParam();
        Window& window = Start(frames);
        const int waitsBefore = VelmoraTest::QueueWaitIdleCount();
        for (int frame = 0; frame < 12; frame++) {
            window.Render();
        }
        EXPECT_EQ(VelmoraTest::QueueWaitIdleCount(), waitsBefore);
        ASSERT_EQ(log.slots.size(), 12u);
        for (std::size_t i = 0; i < log.slots.size(); i++) {
            EXPECT_EQ(log.slots[i], i % frames) << "frame " << i;
        }
        EXPECT_EQ(log.busyHandedOver, 0);
        EXPECT_EQ(FrameProblems(), "");
    }

    INSTANTIATE_TEST_SUITE_P(Frames, SlotDiscipline, testing::Values(2u, 3u));

    // A resize and swapchains replaced for a suboptimal or out-of-date report: the frames after
    // them are drawn at the new size from the new images. No frame waits for the queue, and a
    // re-creation waits for it once (the old swapchain's presentations have no fence), never
    // for the device.
    TEST_F(FramesInFlight, GoOnThroughAResizeAndReCreatedSwapchains) {
        Window& window = Start(3);
        for (int frame = 0; frame < 4; frame++) {
            window.Render();
        }
        int recreations = 0;
        EventListener<void> recreated(&window.onSwapchainRecreated, [&] { recreations++; }, 0);
        const int queueWaits = VelmoraTest::QueueWaitIdleCount();
        const int deviceWaits = VelmoraTest::DeviceWaitIdleCount();
        window.Resize(800, 600);
        window.Render();
        EXPECT_EQ(Committed(), (Extent{800, 600}));
        EXPECT_EQ(FrameProblems(), "");
        for (const VkResult reported : {VK_SUBOPTIMAL_KHR, VK_ERROR_OUT_OF_DATE_KHR}) {
            for (const bool onAcquire : {false, true}) {
                SCOPED_TRACE(testing::Message() << reported << (onAcquire ? " acquired" : ""));
                const VkSwapchainKHR before = window.swapChain;
                if (onAcquire) {
                    VelmoraTest::ReportOnNextAcquire(reported);
                } else {
                    VelmoraTest::ReportOnNextPresent(reported);
                }
                window.Render();
                window.Render();
                EXPECT_NE(window.swapChain, before);
                EXPECT_EQ(FrameProblems(), "");
            }
        }
        EXPECT_EQ(recreations, 5);
        EXPECT_EQ(VelmoraTest::QueueWaitIdleCount() - queueWaits, recreations);
        EXPECT_EQ(VelmoraTest::DeviceWaitIdleCount(), deviceWaits);
        EXPECT_EQ(log.busyHandedOver, 0);
    }

    // A following window with frames in flight still applies only the newest configure of a
    // burst, including one that arrives while the frame answering the burst is drawn: that
    // frame is dropped, and the one committed with the acknowledgement has the newest size.
    TEST_F(FramesInFlight, SettleOnTheNewestConfigure) {
        Window& window = Start(3);
        window.Render();
        window.FollowCompositor(true);
        RoundTrip();
        bool sentWhileDrawn = false;
        std::uint32_t newest = 0;
        EventListener<FrameTime> drawn(
            &window.onUpdate,
            [&](FrameTime) {
                if (!sentWhileDrawn) {
                    sentWhileDrawn = true;
                    newest = compositor->Configure(0, 900, 700);
                    (void)compositor->Binds(); // flushed to the client
                }
            },
            1);
        compositor->Configure(0, 800, 600);
        compositor->Configure(0, 760, 560);
        (void)compositor->Binds();
        ASSERT_EQ(Device::Roundtrip(), 0);
        ASSERT_EQ(Device::Roundtrip(), 0);
        EXPECT_EQ(window.framesDropped, 1u);
        EXPECT_EQ(Committed(), (Extent{900, 700}));
        std::vector<std::uint32_t> acknowledged;
        for (const VelmoraTest::Message& ack :
             compositor->Requests("xdg_surface", "ack_configure")) {
            acknowledged.push_back(ack.Uint(0));
        }
        ASSERT_FALSE(acknowledged.empty());
        EXPECT_EQ(acknowledged.back(), newest);
        EXPECT_EQ(FrameProblems(), "");
        EXPECT_EQ(log.busyHandedOver, 0);
    }

    // 300 frames drawn on frame callbacks in the event loop, resized every 50 frames between
    // two of them, stay clean under validation with its synchronization checks. The sizes are
    // small, for the frames' sake: what is checked does not depend on them.
    TEST_F(FramesInFlight, ThreeHundredFramesWithResizesStayClean) {
        Window& window = Start(3, {}, {320, 240});
        constexpr int total = 300;
        int drawn = 0;
        EventListener<FrameTime> counter(&window.onUpdate, [&](FrameTime) { drawn++; }, 1);
        int resizedAt = 0;
        EventListener<void> between(
            &window.onBeforeUpdate,
            [&] {
                if (drawn >= total) {
                    window.Close();
                } else if (drawn / 50 != resizedAt / 50) {
                    resizedAt = drawn;
                    const bool wide = (drawn / 50) % 2 == 1;
                    window.Resize(wide ? 360u : 320u, wide ? 200u : 240u);
                }
            },
            0);
        window.StartUpdate();
        window.Render();
        window.StartSync();
        EXPECT_GE(drawn, total);
        EXPECT_EQ(log.busyHandedOver, 0);
        EXPECT_EQ(FrameProblems(), "");
    }
} // namespace

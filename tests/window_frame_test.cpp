// Frames of a window drawing the sample's scene on the scripted compositor, presenting
// through lavapipe with the validation layer: swapchain re-creation when the surface reports
// a changed swapchain, the frame-callback chain, and a swapchain of fewer images than frame
// slots. What the compositor receives is read back and compared with the scene.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <cstring>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/ScriptedCompositor.h"
#include "support/swapchain_faults.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_scene.h"

using namespace Velmora;
using VelmoraTest::CompositorOptions;
using VelmoraTest::Message;
using VelmoraTest::ScriptedCompositor;

namespace {
    std::uint32_t IdOf(const void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(const_cast<void*>(proxy)));
    }

    // Each test runs in a process of its own (ctest), since the process-wide Device connects
    // to the compositor of the test once.
    class WindowFrames : public testing::Test {
    protected:
        std::unique_ptr<ScriptedCompositor> compositor;
        std::unique_ptr<VelmoraTest::SceneWindow> scene;

        void SetUp() override {
            if (Device::display != nullptr) {
                GTEST_SKIP() << "needs a process of its own (run it through ctest)";
            }
        }

        void Connect(CompositorOptions options = {}) {
            compositor = std::make_unique<ScriptedCompositor>(std::move(options));
            VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
        }

        Window& Start(CompositorOptions options = {}, std::uint32_t width = 640,
                      std::uint32_t height = 480) {
            Connect(std::move(options));
            scene = std::make_unique<VelmoraTest::SceneWindow>(width, height);
            RoundTrip();
            return scene->window;
        }

        void TearDown() override {
            scene.reset();
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }

        // The first roundtrip delivers the compositor's events, the second carries the
        // requests their handlers made.
        static void RoundTrip() {
            ASSERT_GE(wl_display_roundtrip(Device::display), 0);
            ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        }

        std::uint64_t LastSequence() const {
            const std::vector<Message> log = compositor->Log();
            return log.empty() ? 0 : log.back().sequence;
        }

        // Buffers attached to the window's surface after the given point.
        std::vector<Message> AttachedAfter(std::uint64_t after) const {
            std::vector<Message> attached;
            for (const Message& attach : compositor->Requests("wl_surface", "attach")) {
                if (attach.sequence > after && attach.object == IdOf(scene->window.surface) &&
                    !attach.args[0].null) {
                    attached.push_back(attach);
                }
            }
            return attached;
        }

        // Whether the buffer of an attach was created after the given point (ids are reused,
        // so it is the latest creation of that id before the attach that counts).
        bool CreatedAfter(const Message& attach, std::uint64_t after) const {
            std::uint64_t created = 0;
            for (const Message& create : compositor->Requests("wl_shm_pool", "create_buffer")) {
                if (create.sequence < attach.sequence && create.Uint(0) == attach.Object(0)) {
                    created = create.sequence;
                }
            }
            return created > after;
        }
    };

    struct ReportedChange {
        const char* name;
        bool onAcquire;
        VkResult result;
    };

    // A swapchain the surface reports as suboptimal or out of date is replaced, and the frames
    // after it are drawn into the new swapchain's images and reach the compositor.
    TEST_F(WindowFrames, ReportedSwapchainChangesReplaceTheSwapchain) {
        Window& window = Start();
        window.Render();
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor)), "");

        const ReportedChange changes[] = {
            {"present suboptimal", false, VK_SUBOPTIMAL_KHR},
            {"present out of date", false, VK_ERROR_OUT_OF_DATE_KHR},
            {"acquire suboptimal", true, VK_SUBOPTIMAL_KHR},
            {"acquire out of date", true, VK_ERROR_OUT_OF_DATE_KHR},
        };
        for (const ReportedChange& change : changes) {
            SCOPED_TRACE(change.name);
            RoundTrip();
            const VkSwapchainKHR before = window.swapChain;
            const std::uint64_t beforeChange = LastSequence();
            if (change.onAcquire) {
                VelmoraTest::ReportOnNextAcquire(change.result);
            } else {
                VelmoraTest::ReportOnNextPresent(change.result);
            }
            window.Render();
            EXPECT_NE(window.swapChain, before);
            // The frame after the change is presented from the new swapchain.
            window.Render();
            RoundTrip();
            const std::vector<Message> attached = AttachedAfter(beforeChange);
            ASSERT_FALSE(attached.empty());
            EXPECT_TRUE(CreatedAfter(attached.back(), beforeChange))
                << "the last frame was not drawn into an image of the new swapchain";
            EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor)), "");
        }
    }

    // StartUpdate and one Render begin the chain; every frame callback then renders the next
    // frame and asks for the one after it, until StopUpdate.
    TEST_F(WindowFrames, EachFrameCallbackRendersOneFrameUntilStopUpdate) {
        CompositorOptions options;
        options.autoFrameDone = false;
        Window& window = Start(options);
        int updates = 0;
        EventListener<FrameTime> counter(&window.onUpdate, [&](FrameTime) { updates++; }, 0);
        const std::uint64_t before = LastSequence();

        window.StartUpdate();
        window.Render();
        RoundTrip();
        updates = 0;
        constexpr std::size_t callbacks = 5;
        for (std::size_t done = 0; done < callbacks; done++) {
            compositor->FrameDone();
            RoundTrip();
        }
        EXPECT_EQ(AttachedAfter(before).size(), callbacks + 1);
        EXPECT_EQ(updates, static_cast<int>(callbacks));
        EXPECT_EQ(window.frameCallbacks.size(), 1u) << "the next frame is asked for";
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor)), "");

        window.StopUpdate();
        compositor->FrameDone();
        RoundTrip();
        compositor->FrameDone();
        RoundTrip();
        EXPECT_EQ(AttachedAfter(before).size(), callbacks + 1);
        EXPECT_EQ(updates, static_cast<int>(callbacks));
        EXPECT_TRUE(window.frameCallbacks.empty());
    }

    // On a surface whose swapchain has fewer images than there are frame slots, the slot
    // without an image gets no storage-image descriptor (one for an image that does not exist
    // would be invalid), and frames still show the scene.
    TEST_F(WindowFrames, SlotsWithoutAnImageGetNoImageDescriptor) {
        Connect();
        VelmoraTest::InShaderDirectory inShaders;
        Window window(640, 480, "HelloVulkan");
        TriangleScene scene(window, window.StartInit());
        window.FinishInit();
        // As a swapchain of two images leaves them: lavapipe itself never makes fewer than four.
        window.images = window.images.first(2);
        window.imageViews = window.imageViews.first(2);
        const std::size_t size = Device::descriptorHeapProperties.imageDescriptorSize;
        std::uint8_t* spare = DescriptorHeapVulkan::resourceHeap[2].value;
        std::fill_n(spare, size, std::uint8_t{0xAB});

        scene.WriteDescriptors();
        EXPECT_TRUE(std::all_of(spare, spare + size, [](std::uint8_t b) { return b == 0xAB; }))
            << "an image descriptor was written into the slot that has no image";
        for (std::uint32_t slot = 0; slot < 2; slot++) {
            const std::uint8_t* written = DescriptorHeapVulkan::resourceHeap[slot].value;
            EXPECT_FALSE(
                std::all_of(written, written + size, [](std::uint8_t b) { return b == 0; }))
                << "slot " << slot;
        }
        window.pipeline = &scene.pipeline;
        window.descriptorHeap = &scene.descriptorHeap;
        for (int frame = 0; frame < 6; frame++) {
            window.Render();
            EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(*compositor)), "")
                << "frame " << frame;
        }
        std::erase(RenderingElement3D::elements, &scene.element);
    }
} // namespace

// Once the first frame is drawn, frames touch the heap no more: the sample's whole scene is
// built on the scripted compositor and many frames are drawn through Render and Update while
// the global allocation functions count. The compositor releases every buffer at once, so the
// driver cycles through all of its swapchain images, more of them than there are frame slots;
// the frame of every image is compared with the scene, which shows that the slots' storage-image
// descriptors follow the images.
//
// The replaced allocation functions count on the drawing thread only (the compositor serves on
// a thread of its own), and leave out what the Vulkan loader, the validation layer and the
// driver allocate for their own bookkeeping while the frame calls them: they are told apart by
// the libraries on the allocation's call stack.
#include <gtest/gtest.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>
#include <filesystem>
#include <optional>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/e2e_image.h"
#include "support/FrameAllocations.h"
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_scene.h"

using namespace Velmora;
using VelmoraTest::ScriptedCompositor;

namespace {
    // Allocations do not depend on the window's size: small windows keep the many frames cheap
    // on a software device, and the triangle still covers part of each and the sky the rest.
    constexpr std::uint32_t windowWidth = 320;
    constexpr std::uint32_t windowHeight = 180;
    // The size a resize goes to: another size and another aspect.
    constexpr int resizedWidth = 240;
    constexpr int resizedHeight = 200;

    struct FramePlan {
        bool compositorReleasesAtOnce;
        int frames;
        // Frames compared with the scene besides the first on each image.
        int comparedFrames;
        // Frames chained to the compositor's frame callbacks (StartUpdate), each counted over
        // the dispatch that delivers its callback, instead of direct Render and Update calls.
        bool continuous = false;
        // The window is resized before the counted frames, the first of which is the first
        // one at the new size.
        bool resizeFirst = false;
        // Frames the window keeps in flight from the first counted frame on.
        std::uint32_t framesInFlight = 1;
    };

    // Draws one counted frame: directly, or by dispatching until the next frame callback has
    // drawn one.
    void DrawCountedFrame(Window& window, const FramePlan& plan, int frame, const int& updates) {
        VelmoraTest::FrameAllocations::Start();
        if (plan.continuous) {
            const int before = updates;
            while (updates == before && wl_display_dispatch(Device::display) >= 0) {
            }
        } else if (frame % 2 == 0) {
            window.Render();
        } else {
            window.Update();
        }
        VelmoraTest::FrameAllocations::Stop();
    }

    // Builds the sample's scene as HelloVulkan does, draws its first frame, then draws the
    // planned frames through Render and Update alternately while counting allocations. When the
    // compositor holds the buffers, it releases them only once every swapchain image is
    // presented, so the driver has to hand out each of its images in turn.
    void DrawCountedFrames(const FramePlan& plan) {
        VelmoraTest::CompositorOptions options;
        options.autoReleaseBuffers = plan.compositorReleasesAtOnce;
        ScriptedCompositor compositor(options);
        ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
        for (const std::string& problem : VelmoraTest::InitializationProblems()) {
            ADD_FAILURE() << problem;
        }
        VelmoraTest::SceneWindow sceneWindow(windowWidth, windowHeight);
        Window& window = sceneWindow.window;
        window.Render();
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(compositor)), "")
            << "first frame";
        ASSERT_GT(window.imageCount, Window::numFrames)
            << "the driver made no more images than frame slots: the shared slots go untested";
        // A chained window's frames are counted by onUpdate; the frame that starts the chain
        // also builds the event's dispatch plan for the new listener, uncounted. A resize
        // comes after it, so the first counted frame is the first one at the new size.
        window.KeepFramesInFlight(plan.framesInFlight);
        int updates = 0;
        EventListener<FrameTime> counter;
        if (plan.continuous) {
            counter.SetEvent(&window.onUpdate, [&updates](FrameTime) { updates++; }, 0);
            window.StartUpdate();
            window.Render();
        }
        if (plan.resizeFirst) {
            window.Resize(resizedWidth, resizedHeight);
        }

        std::vector<std::uint32_t> acquired;
        acquired.reserve(static_cast<std::size_t>(plan.frames));
        std::set<std::uint32_t> seen{window.currentBuffer};
        std::uint32_t presentedSinceRelease = 1;
        for (int frame = 0; frame < plan.frames; frame++) {
            DrawCountedFrame(window, plan, frame, updates);
            acquired.push_back(window.currentBuffer);
            // A descriptor left on another image spoils the first frame on an image, and the
            // first frame back on an image whose slot served another one in between.
            // (The comparison's own roundtrip lets a chained window draw frames uncounted.)
            if (seen.insert(window.currentBuffer).second || frame < plan.comparedFrames) {
                EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(compositor)), "")
                    << "frame " << frame + 1 << " after the first, on swapchain image "
                    << window.currentBuffer << " (slot " << window.currentFrame << ")";
            }
            if (!plan.compositorReleasesAtOnce && ++presentedSinceRelease == window.imageCount) {
                compositor.ReleaseBuffers();
                presentedSinceRelease = 0;
            }
        }
        EXPECT_EQ(VelmoraTest::FrameAllocations::Own(), 0u)
            << VelmoraTest::FrameAllocations::OwnTraces();
        testing::Test::RecordProperty(
            "VulkanStackAllocations",
            static_cast<int>(VelmoraTest::FrameAllocations::InVulkanStack()));
        std::printf("allocations in %d frames: %zu by the frame, %zu inside the Vulkan stack\n",
                    plan.frames, VelmoraTest::FrameAllocations::Own(),
                    VelmoraTest::FrameAllocations::InVulkanStack());

        std::string order;
        for (std::uint32_t index : acquired) {
            order += std::to_string(index) + " ";
        }
        std::printf("acquired images: %s\n", order.c_str());
        if (!plan.compositorReleasesAtOnce) {
            EXPECT_EQ(seen.size(), window.imageCount) << "acquired images: " << order;
        }
        window.StopUpdate();
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(compositor)), "")
            << "last frame";
        if (plan.resizeFirst) {
            const std::optional<VelmoraTest::ShmContent> content = compositor.CommittedContent(0);
            ASSERT_TRUE(content.has_value());
            EXPECT_EQ(content->width, resizedWidth);
            EXPECT_EQ(content->height, resizedHeight);
        }

        for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
            ADD_FAILURE() << "Vulkan validation " << message;
        }
    }
} // namespace

TEST(RenderAllocation, FramesAllocateNothingWhileTheCompositorReleasesEachBufferAtOnce) {
    DrawCountedFrames({.compositorReleasesAtOnce = true, .frames = 200, .comparedFrames = 4});
}

TEST(RenderAllocation, FramesAllocateNothingWhileEverySwapchainImageTakesItsTurn) {
    DrawCountedFrames({.compositorReleasesAtOnce = false, .frames = 200, .comparedFrames = 12});
}

TEST(RenderAllocation, ContinuousFramesAllocateNothing) {
    DrawCountedFrames(
        {.compositorReleasesAtOnce = true, .frames = 200, .comparedFrames = 4, .continuous = true});
}

TEST(RenderAllocation, FramesAfterAResizeAllocateNothing) {
    DrawCountedFrames({.compositorReleasesAtOnce = true,
                       .frames = 100,
                       .comparedFrames = 4,
                       .continuous = true,
                       .resizeFirst = true});
}

TEST(RenderAllocation, FramesInFlightAllocateNothingWhileEverySwapchainImageTakesItsTurn) {
    DrawCountedFrames({.compositorReleasesAtOnce = false,
                       .frames = 200,
                       .comparedFrames = 12,
                       .framesInFlight = 3});
}

TEST(RenderAllocation, ContinuousFramesInFlightAllocateNothingAfterAResize) {
    DrawCountedFrames({.compositorReleasesAtOnce = true,
                       .frames = 100,
                       .comparedFrames = 4,
                       .continuous = true,
                       .resizeFirst = true,
                       .framesInFlight = 3});
}

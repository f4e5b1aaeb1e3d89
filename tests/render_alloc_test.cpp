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
#include <dlfcn.h>
#include <execinfo.h>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/e2e_image.h"
#include "support/CountingNew.h"
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_scene.h"

namespace {
    constexpr int traceDepth = 48;
    constexpr int keptTraces = 4;

    struct AllocationCount {
        std::size_t own = 0;         // made by the project's code (or the standard library for it)
        std::size_t vulkanStack = 0; // made inside the loader, the layer or the driver
        void* traces[keptTraces][traceDepth] = {};
        int depths[keptTraces] = {};
    };

    AllocationCount count;
    thread_local bool counting = false;
    thread_local bool insideHook = false;

    // Libraries whose allocations are their own bookkeeping, not the frame's. libwayland-client
    // allocates the messages it reads and the protocol's per-frame objects (each frame
    // callback is a new wl_callback).
    bool InVulkanStack(void* address) {
        Dl_info info{};
        if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
            return false;
        }
        const char* slash = std::strrchr(info.dli_fname, '/');
        const char* name = slash ? slash + 1 : info.dli_fname;
        for (const char* library :
             {"libvulkan", "libVkLayer", "libLLVM", "libgallium", "libwayland-client"}) {
            if (std::strncmp(name, library, std::strlen(library)) == 0) {
                return true;
            }
        }
        return false;
    }

} // namespace

void VelmoraTest::NoteAllocation() {
    if (!counting || insideHook) {
        return;
    }
    insideHook = true;
    void* frames[traceDepth];
    const int depth = backtrace(frames, traceDepth);
    bool vulkan = false;
    for (int i = 0; i < depth && !vulkan; i++) {
        vulkan = InVulkanStack(frames[i]);
    }
    if (vulkan) {
        count.vulkanStack++;
    } else {
        if (count.own < keptTraces) {
            std::memcpy(count.traces[count.own], frames, sizeof frames);
            count.depths[count.own] = depth;
        }
        count.own++;
    }
    insideHook = false;
}

using namespace Velmora;
using VelmoraTest::ScriptedCompositor;

namespace {
    // Where the first allocations counted as the project's were made.
    std::string OwnAllocationTraces() {
        std::string text;
        for (std::size_t t = 0; t < count.own && t < keptTraces; t++) {
            text += "allocation " + std::to_string(t + 1) + ":\n";
            char** symbols = backtrace_symbols(count.traces[t], count.depths[t]);
            for (int i = 0; symbols && i < count.depths[t]; i++) {
                text += std::string("    ") + symbols[i] + "\n";
            }
            std::free(symbols);
        }
        return text;
    }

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
    };

    // Draws one counted frame: directly, or by dispatching until the next frame callback has
    // drawn one.
    void DrawCountedFrame(Window& window, const FramePlan& plan, int frame, const int& updates) {
        counting = true;
        if (plan.continuous) {
            const int before = updates;
            while (updates == before && wl_display_dispatch(Device::display) >= 0) {
            }
        } else if (frame % 2 == 0) {
            window.Render();
        } else {
            window.Update();
        }
        counting = false;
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
        VelmoraTest::SceneWindow sceneWindow(1280, 720);
        Window& window = sceneWindow.window;
        window.Render();
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::CommittedFrameProblems(compositor)), "")
            << "first frame";
        ASSERT_GT(window.imageCount, Window::numFrames)
            << "the driver made no more images than frame slots: the shared slots go untested";
        // A chained window's frames are counted by onUpdate; the frame that starts the chain
        // also builds the event's dispatch plan for the new listener, uncounted. A resize
        // comes after it, so the first counted frame is the first one at the new size.
        int updates = 0;
        EventListener<FrameTime> counter;
        if (plan.continuous) {
            counter.SetEvent(&window.onUpdate, [&updates](FrameTime) { updates++; }, 0);
            window.StartUpdate();
            window.Render();
        }
        if (plan.resizeFirst) {
            window.Resize(800, 600);
        }

        // The unwinder loads itself on its first use; that is not the frame's doing.
        void* warmUp[4];
        backtrace(warmUp, 4);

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
        EXPECT_EQ(count.own, 0u) << OwnAllocationTraces();
        testing::Test::RecordProperty("VulkanStackAllocations",
                                      static_cast<int>(count.vulkanStack));
        std::printf("allocations in %d frames: %zu by the frame, %zu inside the Vulkan stack\n",
                    plan.frames, count.own, count.vulkanStack);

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
            EXPECT_EQ(content->width, 800);
            EXPECT_EQ(content->height, 600);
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

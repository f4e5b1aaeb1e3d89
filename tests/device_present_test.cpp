// A window presents through lavapipe's Wayland layer on the scripted compositor: the swapchain
// images arrive as shm buffers, are released again, and FIFO pacing runs on frame callbacks.
#include <gtest/gtest.h>
#include <cstdint>
#include <memory>
#include <set>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_support.h"

using namespace Velmora;
using VelmoraTest::ScriptedCompositor;

namespace {
    std::uint32_t IdOf(void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(proxy));
    }

    class Present : public VelmoraTest::VulkanTest {
    protected:
        // Brought up in the first test rather than in SetUpTestSuite: a failure there would
        // only mark the tests skipped.
        static void StartSession() {
            if (!compositor) {
                compositor = new ScriptedCompositor();
            }
            if (ready) {
                return;
            }
            VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
            ready = true;
        }
        // Replaces the device-only start-up of VulkanTest: the compositor half comes first.
        static void SetUpTestSuite() {}
        static void TearDownTestSuite() {
            delete compositor;
            compositor = nullptr;
        }

        void SetUp() override {
            StartSession();
            VulkanTest::SetUp();
        }

        static inline ScriptedCompositor* compositor = nullptr;
        static inline bool ready = false;
    };

    TEST_F(Present, LavapipePresentsShmBuffersOfTheWindowSize) {
        Window window(64, 48);
        // More presents than images: each needs an earlier buffer released and, in FIFO
        // mode, the previous frame callback done.
        for (int frame = 0; frame < 6; frame++) {
            VelmoraTest::PresentOnce(window);
        }
        ASSERT_NE(wl_display_roundtrip(Device::display), -1);

        const std::uint32_t surface = IdOf(window.surface);
        std::set<std::uint32_t> attached;
        for (const auto& attach : compositor->Requests("wl_surface", "attach")) {
            if (attach.object == surface && !attach.args[0].null) {
                attached.insert(attach.Object(0));
            }
        }
        EXPECT_GE(attached.size(), 2u);
        EXPECT_GE(compositor->Events("wl_buffer", "release").size(), 5u);

        const auto content = compositor->CommittedContent(surface);
        ASSERT_TRUE(content.has_value());
        EXPECT_EQ(content->width, 64);
        EXPECT_EQ(content->height, 48);
        EXPECT_GE(content->stride, 64 * 4);
        EXPECT_EQ(content->bytes.size(), static_cast<std::size_t>(content->stride) * 48);
        // lavapipe draws into ARGB8888 or XRGB8888 shm buffers.
        EXPECT_LE(content->format, 1u);
    }
} // namespace

// What frames see of the input: the sample's scene drawn on the scripted compositor through
// lavapipe with the validation layer, the pointer moved between frames, and listeners of the
// frame that fail inside the compositor's frame callback.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/InShaderDirectory.h"
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
#include "TriangleScene.h"

using namespace Velmora;
using VelmoraTest::ScriptedCompositor;

namespace {
    // One window showing the sample's scene, its first frame drawn, the pointer on it. Each
    // test runs in a process of its own (ctest), with a compositor of its own.
    class FrameInput : public testing::Test {
    protected:
        void SetUp() override {
            if (Device::display != nullptr) {
                GTEST_SKIP() << "needs a process of its own (run it through ctest)";
            }
            compositor = std::make_unique<ScriptedCompositor>();
            ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
            ASSERT_NE(wl_display_roundtrip(Device::display), -1); // the seat's devices
            VelmoraTest::InShaderDirectory inShaders;
            window = std::make_unique<Window>(64, 48);
            scene = std::make_unique<WindowScene<TriangleScene>>(*window);
            window->Render();
            compositor->PointerEnter(0, 0, 0); // the window's surface, the latest toplevel
            ASSERT_NE(wl_display_roundtrip(Device::display), -1);
            ASSERT_EQ(Device::focusedWindow, window.get());
        }

        void TearDown() override {
            scene.reset();
            window.reset();
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }

        std::unique_ptr<ScriptedCompositor> compositor;
        std::unique_ptr<Window> window;
        std::unique_ptr<WindowScene<TriangleScene>> scene;
    };

    TEST_F(FrameInput, MouseDeltaIsThePointerMotionSinceThePreviousUpdate) {
        struct Step {
            std::optional<std::pair<double, double>> motion; // surface position, scale 1
            float dx, dy;
        };
        const Step steps[] = {
            {{{10, 20}}, 10, 20}, {{{15, 22}}, 5, 2},   {std::nullopt, 0, 0}, // no motion: no delta
            {{{3, 4}}, -12, -18}, {{{7.5, 4}}, 4.5, 0},
        };
        std::vector<Vector<float, 2, 0>> seenByTheFrame;
        EventListener<FrameTime> reader(
            &window->onUpdate, [&](FrameTime) { seenByTheFrame.push_back(window->mouseDelta); }, 0);
        for (const Step& step : steps) {
            if (step.motion) {
                compositor->PointerMotion(step.motion->first, step.motion->second);
                ASSERT_NE(wl_display_roundtrip(Device::display), -1);
            }
            seenByTheFrame.clear();
            window->Update();
            ASSERT_EQ(seenByTheFrame.size(), 1u);
            EXPECT_FLOAT_EQ(seenByTheFrame[0].x, step.dx) << "delta seen by the frame";
            EXPECT_FLOAT_EQ(seenByTheFrame[0].y, step.dy) << "delta seen by the frame";
            EXPECT_FLOAT_EQ(window->mouseDelta.x, step.dx);
            EXPECT_FLOAT_EQ(window->mouseDelta.y, step.dy);
            EXPECT_FLOAT_EQ(window->lastMousePos.x, window->currentMousePos.x);
            EXPECT_FLOAT_EQ(window->lastMousePos.y, window->currentMousePos.y);
        }
    }

    // A frame drawn from the compositor's frame callback fails: the exception leaves the
    // event loop, not libwayland's dispatch.
    TEST_F(FrameInput, AnExceptionOfAnUpdateListenerLeavesStartSync) {
        int updates = 0;
        bool armed = false;
        EventListener<FrameTime> thrower(
            &window->onUpdate,
            [&](FrameTime) {
                updates++;
                if (armed) {
                    throw std::runtime_error("update listener failed");
                }
            },
            0);
        window->StartUpdate();
        // The presentation commits the frame request; its callback draws the next frame.
        window->Render();
        updates = 0;
        armed = true;
        EXPECT_THAT([&] { window->StartSync(); },
                    testing::ThrowsMessage<std::runtime_error>("update listener failed"));
        EXPECT_EQ(updates, 1);
        EXPECT_EQ(Device::callbackFailure, nullptr);
        EXPECT_TRUE(window->open);
    }
} // namespace

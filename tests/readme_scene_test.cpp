// The README's scene examples, run on a window of the scripted compositor, traced through the
// camera shaders of tests/shaders with the validation layer: a box of Assimp's test models in a
// row of copies, moved and the structures updated in every frame; and the lit scene, whose box
// circles above a lit ground.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/ScriptedCompositor.h"
#include "support/e2e_image.h"
// Last: they import the module, and headers must come before imports; the example's own
// headers are all included above.
#include "support/OffscreenScene.h"
#include "support/VulkanTestEnvironment.h"
#include "readme_scene.cpp"
#include "readme_lit_scene.cpp"

TEST(ReadmeScene, ShowsTheRowOfModelsWhileItMoves) {
    VelmoraTest::ScriptedCompositor compositor;
    ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
    for (const std::string& problem : VelmoraTest::InitializationProblems()) {
        ADD_FAILURE() << problem;
    }
    DescriptorHeapVulkan().Initialize(1, 2, 0);
    {
        Window window(320, 240, "Scene");
        VkCommandBuffer cmd = window.StartInit();
        VelmoraTest::ScenePipeline camera("camera.spv", "background.spv", "shaded.spv");
        camera.Init(cmd);
        ModelRow row(std::filesystem::path(VELMORA_ASSIMP_MODELS) /
                         "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb",
                     3, cmd);
        window.FinishInit();
        row.WriteDescriptors();
        EventListener<FrameImage> images(
            &window.onFrameImageChanged,
            [](const FrameImage& changed) {
                VelmoraTest::WriteStorageImageDescriptor(changed.slot, changed.view);
            },
            0);
        int frames = 0;
        EventListener<FrameTime> update(
            &window.onUpdate,
            [&](FrameTime time) {
                row.Frame(window, time);
                frames++;
            },
            0);
        window.pipeline = &camera.pipeline;
        for (int frame = 0; frame < 2 * frameCount; ++frame) {
            window.Render();
        }
        EXPECT_EQ(frames, 2 * frameCount);

        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        const std::optional<VelmoraTest::ShmContent> content = compositor.CommittedContent(0);
        ASSERT_TRUE(content);
        const VelmoraTest::Image image = VelmoraTest::FromShm(
            content->width, content->height, content->stride, content->format, content->bytes);
        // The first copy stands in front of the camera (its motion never takes it off the
        // centre), in its record's orange; the corners show the background.
        const VelmoraTest::Rgb middle = image.At(image.width / 2, image.height / 2);
        EXPECT_FALSE(VelmoraTest::Near(middle, VelmoraTest::missColour, 8))
            << VelmoraTest::ToString(middle);
        EXPECT_GT(middle.r, middle.g);
        EXPECT_GT(middle.g, middle.b);
        for (auto [x, y] : {std::array<int, 2>{0, 0},
                            {image.width - 1, 0},
                            {0, image.height - 1},
                            {image.width - 1, image.height - 1}}) {
            EXPECT_TRUE(VelmoraTest::Near(image.At(x, y), VelmoraTest::missColour, 2))
                << x << ", " << y << ": " << VelmoraTest::ToString(image.At(x, y));
        }
        window.pipeline = nullptr;
    }
    for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
        ADD_FAILURE() << "Vulkan validation " << message;
    }
}

// The box circles the origin with the frames' time since the scene was made: at time 0 it
// stands at +x, on the right of the picture; half a turn (pi seconds) later on the left. The
// frames are given those times, so the machine's speed changes nothing.
TEST(ReadmeScene, LitSceneShowsTheLitGroundAndTheMovingBox) {
    VelmoraTest::ScriptedCompositor compositor;
    ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
    {
        Window window(320, 240, "Lit");
        VkCommandBuffer cmd = window.StartInit();
        LitScene scene(VELMORA_SHADER_DIR, cmd);
        window.FinishInit();
        scene.WriteDescriptors(window);
        std::chrono::duration<double> since{0.0};
        EventListener<FrameTime> update(
            &window.onUpdate,
            [&](FrameTime time) {
                time.now = scene.frameData.created +
                           std::chrono::duration_cast<std::chrono::nanoseconds>(since);
                scene.Frame(window, time);
            },
            0);
        window.pipeline = &scene.pipeline;
        // Every slot's structure moved, then the picture the compositor was given.
        auto shown = [&]() -> std::optional<VelmoraTest::Image> {
            for (int frame = 0; frame < 2 * frameCount; ++frame) {
                window.Render();
            }
            if (wl_display_roundtrip(Device::display) < 0) {
                return std::nullopt;
            }
            const std::optional<VelmoraTest::ShmContent> content = compositor.CommittedContent(0);
            if (!content) {
                return std::nullopt;
            }
            return VelmoraTest::FromShm(content->width, content->height, content->stride,
                                        content->format, content->bytes);
        };
        // The box: orange pixels (red over green over blue), and the mean column of them.
        struct Orange {
            int pixels = 0;
            double column = 0.0;
        };
        auto orangeOf = [](const VelmoraTest::Image& image) {
            Orange orange;
            for (int y = 0; y < image.height; ++y) {
                for (int x = 0; x < image.width; ++x) {
                    const VelmoraTest::Rgb p = image.At(x, y);
                    if (p.r > p.g + 20 && p.g > p.b + 10) {
                        orange.pixels++;
                        orange.column += x;
                    }
                }
            }
            orange.column /= std::max(orange.pixels, 1);
            return orange;
        };

        const std::optional<VelmoraTest::Image> image = shown();
        ASSERT_TRUE(image);
        // Above the horizon the background; below the middle the ground, green and lit by more
        // than its ambient share (0.2 of 0.7 green: 36).
        for (auto [x, y] : {std::array<int, 2>{0, 0}, {image->width - 1, 0}}) {
            EXPECT_TRUE(VelmoraTest::Near(image->At(x, y), VelmoraTest::missColour, 2))
                << x << ", " << y << ": " << VelmoraTest::ToString(image->At(x, y));
        }
        const VelmoraTest::Rgb ground = image->At(image->width / 4, image->height * 7 / 8);
        EXPECT_GT(ground.g, ground.r) << VelmoraTest::ToString(ground);
        EXPECT_GT(ground.g, ground.b) << VelmoraTest::ToString(ground);
        EXPECT_GT(ground.g, 100) << VelmoraTest::ToString(ground);
        // At the start of its circle the box is at +x.
        const Orange first = orangeOf(*image);
        EXPECT_GT(first.pixels, 50);
        EXPECT_GT(first.column, image->width / 2.0);

        since = std::chrono::duration<double>(3.14159265);
        const std::optional<VelmoraTest::Image> turned = shown();
        ASSERT_TRUE(turned);
        const Orange second = orangeOf(*turned);
        EXPECT_GT(second.pixels, 50);
        EXPECT_LT(second.column, turned->width / 2.0) << "it was at column " << first.column;
        window.pipeline = nullptr;
    }
    for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
        ADD_FAILURE() << "Vulkan validation " << message;
    }
}

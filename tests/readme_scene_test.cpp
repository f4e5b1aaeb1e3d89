// The README's scene examples, run on a window of the scripted compositor, traced through the
// camera shaders of tests/shaders with the validation layer: a box of Assimp's test models in a
// row of copies, moved and the structures updated in every frame; and the lit scene, whose box
// circles above a lit ground.
#include <gtest/gtest.h>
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

TEST(ReadmeScene, LitSceneShowsTheLitGroundAndTheMovingBox) {
    VelmoraTest::ScriptedCompositor compositor;
    ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
    {
        Window window(320, 240, "Lit");
        VkCommandBuffer cmd = window.StartInit();
        LitScene scene(VELMORA_SHADER_DIR, cmd);
        window.FinishInit();
        scene.WriteDescriptors(window);
        EventListener<FrameTime> update(
            &window.onUpdate, [&](FrameTime time) { scene.Frame(window, time); }, 0);
        window.pipeline = &scene.pipeline;
        for (int frame = 0; frame < 2 * frameCount; ++frame) {
            window.Render();
        }

        ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        const std::optional<VelmoraTest::ShmContent> content = compositor.CommittedContent(0);
        ASSERT_TRUE(content);
        const VelmoraTest::Image image = VelmoraTest::FromShm(
            content->width, content->height, content->stride, content->format, content->bytes);
        // Above the horizon the background; below the middle the ground, green and lit by more
        // than its ambient share (0.2 of 0.7 green: 36).
        for (auto [x, y] : {std::array<int, 2>{0, 0}, {image.width - 1, 0}}) {
            EXPECT_TRUE(VelmoraTest::Near(image.At(x, y), VelmoraTest::missColour, 2))
                << x << ", " << y << ": " << VelmoraTest::ToString(image.At(x, y));
        }
        const VelmoraTest::Rgb ground = image.At(image.width / 4, image.height * 7 / 8);
        EXPECT_GT(ground.g, ground.r) << VelmoraTest::ToString(ground);
        EXPECT_GT(ground.g, ground.b) << VelmoraTest::ToString(ground);
        EXPECT_GT(ground.g, 100) << VelmoraTest::ToString(ground);
        // The box: orange pixels (red over green over blue) somewhere in the picture.
        int orange = 0;
        for (int y = 0; y < image.height; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const VelmoraTest::Rgb p = image.At(x, y);
                orange += p.r > p.g + 20 && p.g > p.b + 10;
            }
        }
        EXPECT_GT(orange, 50);
        window.pipeline = nullptr;
    }
    for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
        ADD_FAILURE() << "Vulkan validation " << message;
    }
}

// The sample's scene on a window, built as HelloVulkan builds it, and the frame a scripted
// compositor holds for the window compared with that scene.
//
// Include it after every other header: it imports Velmora.Graphics (through TriangleScene.h),
// and GCC rejects headers included after an import.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <wayland-client.h>
#include "support/InShaderDirectory.h"
#include "support/ScriptedCompositor.h"
#include "support/e2e_image.h"
#include "TriangleScene.h"

namespace VelmoraTest {
    // The buffer the compositor holds for the surface (0: the latest toplevel), compared with
    // the scene traced at that buffer's own size. Empty when it shows the scene.
    inline std::vector<std::string> CommittedFrameProblems(const ScriptedCompositor& compositor,
                                                           std::uint32_t surface = 0) {
        if (wl_display_roundtrip(Velmora::Device::display) < 0) {
            return {"the connection to the compositor failed"};
        }
        const std::optional<ShmContent> content = compositor.CommittedContent(surface);
        if (!content) {
            return {"no buffer is committed"};
        }
        const Image image = FromShm(content->width, content->height, content->stride,
                                    content->format, content->bytes);
        return TriangleProblems(image, 0, 0, image.width, image.height, image.width, image.height);
    }

    // HelloVulkan's start-up on a window of its own: the scene is built into the start-up
    // command buffer, its descriptors written and the window pointed at the pipeline. No frame
    // is rendered yet.
    struct SceneWindow {
        InShaderDirectory inShaders;
        Velmora::Window window;
        Velmora::WindowScene<Velmora::TriangleScene> scene;

        SceneWindow(std::uint32_t width, std::uint32_t height)
            : window(width, height, "HelloVulkan"), scene(window) {}
        ~SceneWindow() { std::erase(Velmora::RenderingElement3D::elements, &scene.element); }
        SceneWindow(const SceneWindow&) = delete;
        SceneWindow& operator=(const SceneWindow&) = delete;
    };
} // namespace VelmoraTest

// One frame of a scene rendered without a window or compositor and written as a PNG file:
// SceneViewer --output. The scene is traced as the window traces it (ViewerScene) into the
// framework's offscreen image, whose bytes are those the window would present.
//
// Include it after every other header: it imports Velmora.Graphics and Velmora.Asset.
#pragma once

#include <filesystem>
#include "ViewerScene.h"
#include "OrbitCamera.h"
#include "ViewerOptions.h"

namespace SceneViewer {
    // Renders `scene` seen from `camera` at `size` and writes the picture to `path`. The
    // device's Vulkan half must be up. Raises std::runtime_error for a size past the device's
    // limits and for a picture that cannot be written.
    void RenderToFile(const SceneDescription& scene, const OrbitCamera& camera, PictureSize size,
                      const std::filesystem::path& shaderDirectory,
                      const std::filesystem::path& path);
} // namespace SceneViewer

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>
#include <vulkan/vulkan.h>
#include "OffscreenRender.h"
#include "ViewerCamera.h"

using namespace Velmora;

namespace SceneViewer {
    void RenderToFile(const SceneDescription& scene, const OrbitCamera& camera, PictureSize size,
                      const std::filesystem::path& shaderDirectory,
                      const std::filesystem::path& path) {
        // The window's images are UNORM and the shaders write display-ready values, so the
        // picture is UNORM too: its bytes are those the window presents.
        OffscreenImage picture(size.width, size.height, VK_FORMAT_R8G8B8A8_UNORM);
        std::unique_ptr<ViewerScene> traced;
        SubmitAndWait([&](VkCommandBuffer cmd) {
            traced = std::make_unique<ViewerScene>(cmd, scene, shaderDirectory);
        });
        traced->WriteSceneDescriptors();
        picture.WriteDescriptors();
        // Scene time 0, where the window's first frame shows the moving instances.
        traced->frameData.Write(0, ViewOf(camera), {size.width, size.height},
                                {traced->frameData.created, {}});
        SubmitAndWait([&](VkCommandBuffer cmd) { picture.Trace(cmd, traced->pipeline, 0); });
        const std::vector<std::uint8_t> rgba = picture.Rgba8();
        WritePng(path, size.width, size.height, rgba);
    }
} // namespace SceneViewer

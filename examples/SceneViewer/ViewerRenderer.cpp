/*
 * Keeps a ray-traced scene up to date in a window's frames. Descriptors are written once the
 * start-up work is done, and a listener then follows changes of the window's images. Each frame
 * places the moving instances, rebuilds its own slot's structure if the scene time differs, and
 * writes the camera. Structures and build times are kept per slot, but the instance transforms are
 * shared, so they are set again before each rebuild.
 */
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <vulkan/vulkan.h>
#include "ViewerRenderer.h"

using namespace Velmora;

namespace SceneViewer {
    namespace {
        void WriteOutputImage(std::uint32_t frame, const VkImageViewCreateInfo& view) {
            DescriptorWrites writes;
            writes.StorageImage(frame, 0, view);
            writes.Write();
        }

        VkTransformMatrixKHR ToVulkan(const std::array<float, 12>& transform) {
            VkTransformMatrixKHR matrix{};
            // The Vulkan matrix is 3 rows of 4 floats, 48 bytes, so the source has to be in row
            // order.
            std::memcpy(matrix.matrix, transform.data(), sizeof matrix.matrix);
            return matrix;
        }
    } // namespace

    ViewerRenderer::ViewerRenderer(Window& window, VkCommandBuffer cmd,
                                   const SceneDescription& scene,
                                   const std::filesystem::path& shaderDirectory,
                                   const BuildSteps& steps, std::unique_ptr<ViewerTracing> kept)
        : ViewerScene(cmd, scene, shaderDirectory, steps, std::move(kept)), window(window) {
        // Decided once here: a scene in which nothing moves never rebuilds a structure in `Frame`.
        for (const SceneInstance& instance : scene.instances) {
            anyMoving = anyMoving || instance.motion != Motion::Still;
        }
    }

    void ViewerRenderer::WriteDescriptors() {
        WriteSceneDescriptors();
        DescriptorWrites writes;
        for (std::uint32_t i = 0; i < frames && i < window.imageViews.size(); i++) {
            writes.StorageImage(i, 0, window.imageViews[i]);
        }
        writes.Write();
        followImage.SetEvent(
            &window.onFrameImageChanged,
            [](const FrameImage& changed) { WriteOutputImage(changed.slot, changed.view); }, 0);
    }

    void ViewerRenderer::Frame(VkCommandBuffer cmd, std::uint32_t slot, double t,
                               const OrbitCamera& camera) {
        // `builtAt` starts at 0, the time the constructor built for, so a first frame at 0
        // rebuilds nothing. Exact comparison suffices: while paused at 2.5, each slot is rebuilt
        // at most once more.
        if (anyMoving && builtAt[slot] != t) {
            for (std::size_t i = 0; i < elements.size(); i++) {
                const SceneInstance& instance = scene.instances[i];
                if (instance.motion != Motion::Still) {
                    elements[i]->instance.transform = ToVulkan(PlacedTransform(scene, instance, t));
                }
            }
            // A full build rather than an update: for a few dozen instances it costs little,
            // and the structure never degrades as instances travel.
            const VkDeviceAddress before = RenderingElement3D::tlases[slot].address;
            RenderingElement3D::BuildTLAS(cmd, slot, structureBuildFlags);
            // The descriptor refers to the structure by address, so it needs rewriting only when
            // the build moved it.
            if (RenderingElement3D::tlases[slot].address != before) {
                RenderingElement3D::WriteStructureDescriptor(slot);
            }
            builtAt[slot] = t;
        }
        // The frame data's time is the scene's, which stands still while paused.
        const auto sceneTime =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t));
        frameData.Write(slot, ViewOf(camera), {window.width, window.height},
                        {frameData.created + sceneTime, {}});
    }
} // namespace SceneViewer

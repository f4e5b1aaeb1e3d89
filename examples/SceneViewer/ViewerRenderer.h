// SceneViewer's ray-traced picture of a scene: one bottom-level structure per mesh, one
// instance per scene instance, and per frame slot the framework's frame data (camera and
// light) and shading records, all reached through the slot's resource heap. Shading: the
// vertex normals of the surface hit and a directional light, with a shadow ray towards it.
//
// Include it after every other header: it imports Velmora.Graphics and Velmora.Asset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>
#include <vulkan/vulkan.h>
#include "OrbitCamera.h"
#include "BuiltInScene.h"
#include "ViewerCamera.h"

namespace SceneViewer {
    // The light: from above, slightly from the side and from the front.
    inline const Velmora::Lighting viewerLighting{
        {0.4472136f, 0.8366600f, 0.3162278f}, {0.7f, 0.7f, 0.7f}, {0.3f, 0.3f, 0.3f}};

    struct ViewerRenderer {
        static constexpr std::uint32_t frames = Velmora::Window::numFrames;

        // Reads the four shaders from `shaderDirectory`, builds the pipeline, every mesh's
        // structure and each slot's top-level structure (at time 0), recording the GPU work
        // into the start-up command buffer `cmd`. `scene` must outlive the renderer.
        ViewerRenderer(Velmora::Window& window, VkCommandBuffer cmd, const SceneDescription& scene,
                       const std::filesystem::path& shaderDirectory);
        ViewerRenderer(const ViewerRenderer&) = delete;
        ViewerRenderer& operator=(const ViewerRenderer&) = delete;

        // Once the start-up work has completed: writes every slot's descriptors, and from then
        // on keeps the storage-image descriptors on the images the slots draw into.
        void WriteDescriptors();

        // Inside a frame's recording (the window's onUpdate; the device is done with slot
        // `slot`, the window's currentFrame): places the moving
        // instances at scene time `t`, rebuilds slot `slot`'s structure when its instances
        // moved since it was last built, and writes the slot's camera.
        void Frame(VkCommandBuffer cmd, std::uint32_t slot, double t, const OrbitCamera& camera);

        Velmora::Window& window;
        const SceneDescription& scene;
        Velmora::DescriptorHeapVulkan descriptorHeap;
        VkSpecializationMapEntry heapSlotEntry{0, 0, 2};
        VkSpecializationInfo heapSlot{};
        Velmora::VulkanShader shaders[4];
        Velmora::PipelineRTVulkan pipeline;
        std::vector<std::unique_ptr<Velmora::Mesh>> meshes;
        Velmora::FrameDataVulkan frameData;
        std::vector<std::unique_ptr<Velmora::RenderingElement3D>> elements;
        // The scene time each slot's structure was built for; moving instances are placed
        // again only for a slot built at another time.
        double builtAt[frames] = {};
        bool anyMoving = false;
        Velmora::EventListener<Velmora::FrameImage> followImage;
    };
} // namespace SceneViewer

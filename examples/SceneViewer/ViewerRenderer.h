// SceneViewer's ray-traced picture of a scene: one bottom-level structure per mesh, one
// instance per scene instance, and per frame slot a camera-and-light buffer, all reached
// through the slot's resource heap. Shading: the vertex normals of the surface hit and a
// directional light, with a shadow ray towards it.
//
// Include it after every other header: it imports Velmora.Graphics and Velmora.Asset.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>
#include <vulkan/vulkan.h>
#include "OrbitCamera.h"
#include "BuiltInScene.h"
import Velmora.Graphics;

namespace SceneViewer {
    // What the shaders read per frame slot (std430): the camera and the light.
    struct FrameRecord {
        std::array<float, 4> position; // w: tan(vertical field of view / 2)
        std::array<float, 4> forward;
        std::array<float, 4> right;
        std::array<float, 4> up;
        std::array<float, 4> light; // unit direction towards the light; w: ambient share
    };

    // What the closest-hit shader reads per instance (std430), at the instance's custom index.
    struct InstanceRecord {
        VkDeviceAddress normals;
        VkDeviceAddress indices;
        std::array<float, 4> colour;
    };

    // Buffer descriptors of a resource heap, from its buffer start on.
    enum HeapSlot : std::uint16_t {
        SceneSlot = 0,
        FrameSlot = 1,
        InstanceSlot = 2,
        BufferSlots = 3
    };

    inline constexpr std::array<float, 3> towardsLight{0.4472136f, 0.8366600f, 0.3162278f};
    inline constexpr float ambientShare = 0.3f;

    // The frame record for a camera pose.
    FrameRecord DescribeFrame(const CameraPose& pose, float verticalFov);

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

        // Inside a frame's recording (the window's onUpdate, GPU idle): places the moving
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
        Velmora::VulkanBuffer<InstanceRecord, true, true> instanceTable;
        Velmora::VulkanBuffer<FrameRecord, true, true> frameRecords[frames];
        std::vector<std::unique_ptr<Velmora::RenderingElement3D>> elements;
        // The scene time each slot's structure was built for; moving instances are placed
        // again only for a slot built at another time.
        double builtAt[frames] = {};
        bool anyMoving = false;
        Velmora::EventListener<Velmora::FrameImage> followImage;
    };
} // namespace SceneViewer

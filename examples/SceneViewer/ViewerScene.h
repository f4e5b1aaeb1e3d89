// The device side of a scene as SceneViewer traces it, without a window: the pipeline and its
// shaders, one bottom-level structure per mesh with its vertex lists, a sampled image per
// scene image and a sampler descriptor per distinct sampling state, the material and surface
// records, the frame data and each slot's top-level structure. The shaders find, in every
// slot's resource heap, the output image at image element 0, the scene's images from element 1,
// the structure, frame data and record addresses at buffer elements 0, 1, 2, and the samplers
// in the slot's sampler heap. Used by the viewer's renderer and by the device tests.
//
// Include it after every other header: it imports Velmora.Graphics and Velmora.Asset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <vulkan/vulkan.h>
#include "ViewerMaterials.h"
#include "BuiltInScene.h"

namespace SceneViewer {
    // Both levels prefer fast builds. On lavapipe (bench/RaytracingBench) the meshes then build
    // in a quarter to a third of the time, which shortens the start with a large model, and
    // trace no slower than with a preference for fast traces or none; the top-level structure,
    // rebuilt every frame while anything moves, costs the same with either preference.
    inline constexpr VkBuildAccelerationStructureFlagsKHR structureBuildFlags =
        VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;

    // The light: from above, slightly from the side and from the front.
    inline const Velmora::Lighting viewerLighting{
        {0.4472136f, 0.8366600f, 0.3162278f}, {0.7f, 0.7f, 0.7f}, {0.3f, 0.3f, 0.3f}};

    // Where the shaders find the surface and material records (std140, 16 bytes).
    struct SceneRecords {
        std::uint64_t surfaces;
        std::uint64_t materials;
    };

    // Image, buffer and sampler descriptors a scene needs in each slot's heaps.
    struct HeapNeeds {
        std::uint16_t images = 0;
        std::uint16_t buffers = 0;
        std::uint16_t samplers = 0;
    };
    HeapNeeds HeapNeedsOf(std::size_t sceneImages, std::size_t samplers);

    // Whether the heaps exist with room for `needs`: a scene that needs more makes them anew,
    // which is refused while heaps of another layout exist.
    bool HeapsHold(const HeapNeeds& needs);

    // What `scene` needs in the heaps; raises what building its material table raises.
    HeapNeeds SceneHeapNeeds(const SceneDescription& scene);

    // Told the name of each step of a scene's build as it begins.
    using BuildSteps = std::function<void(std::string_view step)>;

    // The shaders read from `shaderDirectory` and the pipeline tracing with them, specialised
    // for the heaps' layout as it is when they are made (its first buffer slot); its binding
    // table's barrier is recorded into `cmd`. A scene that replaces another keeps them while
    // the layout stays, so that the pipeline is not made again.
    struct ViewerTracing {
        ViewerTracing(VkCommandBuffer cmd, const std::filesystem::path& shaderDirectory);
        ViewerTracing(const ViewerTracing&) = delete;
        ViewerTracing& operator=(const ViewerTracing&) = delete;

        std::uint16_t bufferStartElement;
        VkSpecializationMapEntry heapSlotEntry{0, 0, 2};
        VkSpecializationInfo heapSlot{};
        Velmora::VulkanShader shaders[5];
        Velmora::PipelineRTVulkan pipeline;
    };

    struct ViewerScene {
        static constexpr std::uint32_t frames = Velmora::frameCount;

        // Records the scene's one-time GPU work (structure builds, image uploads and mip
        // chains) into `cmd`. The heaps are made for the scene's needs, or kept when they exist
        // and have room; `kept` (a replaced scene's tracing) is used where it suits their
        // layout, the pipeline made anew otherwise. `scene` must outlive it. `steps` hears when
        // the recording of the structures begins, the long part of a large model's build after
        // the pipeline's.
        ViewerScene(VkCommandBuffer cmd, const SceneDescription& scene,
                    const std::filesystem::path& shaderDirectory, const BuildSteps& steps = {},
                    std::unique_ptr<ViewerTracing> kept = {});
        ViewerScene(const ViewerScene&) = delete;
        ViewerScene& operator=(const ViewerScene&) = delete;
        ~ViewerScene();

        // Once the start-up work has completed: frees the images' staging buffers and writes
        // every slot's descriptors but the output image's.
        void WriteSceneDescriptors();

        const SceneDescription& scene;
        MaterialTable materials;
        Velmora::DescriptorHeapVulkan descriptorHeap;
        std::unique_ptr<ViewerTracing> tracing;
        Velmora::PipelineRTVulkan& pipeline;
        std::vector<std::unique_ptr<Velmora::Mesh>> meshes;
        std::vector<std::unique_ptr<Velmora::SampledImage>> images;
        Velmora::VulkanBuffer<MaterialRecord, true, true> materialBuffer;
        Velmora::VulkanBuffer<SurfaceRecord, true, true> surfaceBuffer;
        Velmora::VulkanBuffer<SceneRecords, true, true> recordsBuffer;
        Velmora::FrameDataVulkan frameData;
        std::vector<std::unique_ptr<Velmora::RenderingElement3D>> elements;
    };
} // namespace SceneViewer

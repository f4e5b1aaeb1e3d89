#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>
#include <vulkan/vulkan.h>
#include "ViewerRenderer.h"

using namespace Velmora;

namespace SceneViewer {
    namespace {
        // Buffer descriptors of a resource heap, from its buffer start on.
        enum HeapSlot : std::uint16_t { SceneSlot = 0, FrameSlot = 1, BufferSlots = 2 };

        // One image descriptor and two buffer descriptors per resource heap (structure, frame
        // data), no samplers; the heaps exist before the shaders are specialised with their
        // layout.
        VkSpecializationInfo ReserveHeaps(DescriptorHeapVulkan& heap,
                                          const VkSpecializationMapEntry& entry) {
            heap.Initialize(1, BufferSlots, 0);
            return VkSpecializationInfo{1, &entry, 2, &DescriptorHeapVulkan::bufferStartElement};
        }

        void WriteOutputImage(std::uint32_t frame, const VkImageViewCreateInfo& view) {
            DescriptorWrites writes;
            writes.StorageImage(frame, 0, view);
            writes.Write();
        }

        // Both levels prefer fast builds. On lavapipe (bench/RaytracingBench) the meshes then
        // build in a quarter to a third of the time, which shortens the start with a large
        // model, and trace no slower than with a preference for fast traces or none; the
        // top-level structure, rebuilt every frame while anything moves, costs the same with
        // either preference.
        constexpr VkBuildAccelerationStructureFlagsKHR meshFlags =
            VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;
        constexpr VkBuildAccelerationStructureFlagsKHR sceneFlags =
            VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;

        VkTransformMatrixKHR ToVulkan(const std::array<float, 12>& transform) {
            VkTransformMatrixKHR matrix{};
            std::memcpy(matrix.matrix, transform.data(), sizeof matrix.matrix);
            return matrix;
        }
    } // namespace

    ViewerRenderer::ViewerRenderer(Window& window, VkCommandBuffer cmd,
                                   const SceneDescription& scene,
                                   const std::filesystem::path& shaderDirectory)
        : window(window), scene(scene), heapSlot(ReserveHeaps(descriptorHeap, heapSlotEntry)),
          shaders{VulkanShader(shaderDirectory / "viewer_raygen.spv", "main",
                               VK_SHADER_STAGE_RAYGEN_BIT_KHR, &heapSlot),
                  VulkanShader(shaderDirectory / "viewer_sky.spv", "main",
                               VK_SHADER_STAGE_MISS_BIT_KHR, nullptr),
                  VulkanShader(shaderDirectory / "viewer_shadow.spv", "main",
                               VK_SHADER_STAGE_MISS_BIT_KHR, nullptr),
                  VulkanShader(shaderDirectory / "viewer_closesthit.spv", "main",
                               VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, &heapSlot)} {
        // Miss 0 draws the sky for primary rays, miss 1 marks a shadow ray as unblocked.
        pipeline.Init(cmd, {.raygen = {&shaders[0]},
                            .miss = {&shaders[1], &shaders[2]},
                            .hitGroups = {{.closestHit = &shaders[3]}}});

        // Every mesh's structure in one build, with its normals (made from its triangles
        // where the file has none), which the closest-hit shader reads by address.
        std::vector<Mesh*> built;
        std::vector<MeshGeometry> geometries;
        for (const Velmora::MeshData& data : scene.meshes) {
            built.push_back(meshes.emplace_back(std::make_unique<Mesh>()).get());
            geometries.push_back({data.positions, data.indices, data.normals});
        }
        Mesh::BuildTogether(built, geometries, cmd, meshFlags);

        frameData.Create(static_cast<std::uint32_t>(scene.instances.size()));
        frameData.lighting = viewerLighting;
        for (std::uint32_t i = 0; i < scene.instances.size(); i++) {
            const SceneInstance& instance = scene.instances[i];
            const Mesh& mesh = *meshes[instance.mesh];
            const InstanceShading shading{
                {instance.colour[0], instance.colour[1], instance.colour[2], 1.0f},
                mesh.normalBuffer.address,
                mesh.indexBuffer.address};
            for (std::uint32_t slot = 0; slot < frames; slot++) {
                frameData.WriteShading(slot, i, shading);
            }
            auto& element = elements.emplace_back(std::make_unique<RenderingElement3D>());
            element->instance.transform = ToVulkan(PlacedTransform(scene, instance, 0.0));
            element->instance.instanceCustomIndex = i;
            element->instance.mask = 0xFF;
            element->instance.instanceShaderBindingTableRecordOffset = 0;
            element->instance.flags = VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR;
            element->instance.accelerationStructureReference = meshes[instance.mesh]->blasAddr;
            RenderingElement3D::elements.push_back(element.get());
            anyMoving = anyMoving || instance.motion != Motion::Still;
        }
        for (std::uint32_t i = 0; i < frames; i++) {
            RenderingElement3D::BuildTLAS(cmd, i, sceneFlags);
        }
    }

    void ViewerRenderer::WriteDescriptors() {
        DescriptorWrites writes;
        for (std::uint32_t i = 0; i < frames; i++) {
            writes.AccelerationStructure(i, SceneSlot, RenderingElement3D::tlases[i].address);
            writes.UniformBuffer(i, FrameSlot, frameData.frames[i].address, sizeof(FrameData));
            if (i < window.imageViews.size()) {
                writes.StorageImage(i, 0, window.imageViews[i]);
            }
        }
        writes.Write();
        followImage.SetEvent(
            &window.onFrameImageChanged,
            [](const FrameImage& changed) { WriteOutputImage(changed.slot, changed.view); }, 0);
    }

    void ViewerRenderer::Frame(VkCommandBuffer cmd, std::uint32_t slot, double t,
                               const OrbitCamera& camera) {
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
            RenderingElement3D::BuildTLAS(cmd, slot, sceneFlags);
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

#include <array>
#include <cmath>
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
        constexpr VkBufferUsageFlags shaderBufferUsage =
            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        constexpr VkMemoryPropertyFlags hostMemory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;

        // One image descriptor and three buffer descriptors per resource heap (structure,
        // frame record, instance table), no samplers; the heaps exist before the shaders are
        // specialised with their layout.
        VkSpecializationInfo ReserveHeaps(DescriptorHeapVulkan& heap,
                                          const VkSpecializationMapEntry& entry) {
            heap.Initialize(1, BufferSlots, 0);
            return VkSpecializationInfo{1, &entry, 2, &DescriptorHeapVulkan::bufferStartElement};
        }

        // A general group (ray generation, miss) of shader `general`, or, with `closestHit`,
        // a triangles hit group of that closest-hit shader.
        VkRayTracingShaderGroupCreateInfoKHR
        Group(std::uint32_t general, std::uint32_t closestHit = VK_SHADER_UNUSED_KHR) {
            return {VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR,
                    nullptr,
                    closestHit == VK_SHADER_UNUSED_KHR
                        ? VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR
                        : VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR,
                    general,
                    closestHit,
                    VK_SHADER_UNUSED_KHR,
                    VK_SHADER_UNUSED_KHR,
                    nullptr};
        }

        VkHostAddressRangeEXT BufferSlot(std::uint32_t frame, std::uint32_t slot) {
            const std::uint32_t size = Device::descriptorHeapProperties.bufferDescriptorSize;
            return {DescriptorHeapVulkan::resourceHeap[frame].value +
                        DescriptorHeapVulkan::bufferStartOffset + slot * size,
                    static_cast<std::size_t>(size)};
        }

        // The descriptors of one write call: each description points into the arrays kept
        // here until the call.
        struct DescriptorWrites {
            std::vector<VkDeviceAddressRangeEXT> ranges;
            std::vector<VkImageDescriptorInfoEXT> images;
            std::vector<VkResourceDescriptorInfoEXT> resources;
            std::vector<VkHostAddressRangeEXT> destinations;

            explicit DescriptorWrites(std::size_t capacity) {
                // Reserved, so that the descriptions' pointers stay valid.
                ranges.reserve(capacity);
                images.reserve(capacity);
                resources.reserve(capacity);
                destinations.reserve(capacity);
            }

            void Address(VkDescriptorType type, VkDeviceAddress address, VkDeviceSize size,
                         VkHostAddressRangeEXT destination) {
                ranges.push_back({address, size});
                VkResourceDescriptorInfoEXT& resource = resources.emplace_back();
                resource.sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
                resource.type = type;
                resource.data.pAddressRange = &ranges.back();
                destinations.push_back(destination);
            }

            void Image(std::uint32_t frame, const VkImageViewCreateInfo& view) {
                VkImageDescriptorInfoEXT& image = images.emplace_back();
                image.sType = VK_STRUCTURE_TYPE_IMAGE_DESCRIPTOR_INFO_EXT;
                image.pView = &view;
                image.layout = VK_IMAGE_LAYOUT_GENERAL;
                VkResourceDescriptorInfoEXT& resource = resources.emplace_back();
                resource.sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
                resource.type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
                resource.data.pImage = &image;
                destinations.push_back({DescriptorHeapVulkan::resourceHeap[frame].value,
                                        static_cast<std::size_t>(
                                            Device::descriptorHeapProperties.imageDescriptorSize)});
            }

            void Write() {
                Device::vkWriteResourceDescriptorsEXT(Device::device,
                                                      static_cast<std::uint32_t>(resources.size()),
                                                      resources.data(), destinations.data());
            }
        };

        void WriteOutputImage(std::uint32_t frame, const VkImageViewCreateInfo& view) {
            DescriptorWrites writes(1);
            writes.Image(frame, view);
            writes.Write();
            DescriptorHeapVulkan::resourceHeap[frame].FlushDevice();
        }

        VkTransformMatrixKHR ToVulkan(const std::array<float, 12>& transform) {
            VkTransformMatrixKHR matrix{};
            std::memcpy(matrix.matrix, transform.data(), sizeof matrix.matrix);
            return matrix;
        }

        std::array<float, 4> Padded(const Vec3& v, float w) {
            return {v[0], v[1], v[2], w};
        }
    } // namespace

    FrameRecord DescribeFrame(const CameraPose& pose, float verticalFov) {
        return {Padded(pose.position, std::tan(0.5f * verticalFov)), Padded(pose.forward, 0),
                Padded(pose.right, 0), Padded(pose.up, 0), Padded(towardsLight, ambientShare)};
    }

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
        shaderTable.Init(shaders);
        VkRayTracingShaderGroupCreateInfoKHR raygen = Group(0);
        // Miss 0 draws the sky for primary rays, miss 1 marks a shadow ray as unblocked.
        VkRayTracingShaderGroupCreateInfoKHR misses[] = {Group(1), Group(2)};
        VkRayTracingShaderGroupCreateInfoKHR hit = Group(VK_SHADER_UNUSED_KHR, 3);
        pipeline.Init(cmd, {&raygen, 1}, misses, {&hit, 1}, shaderTable);

        // Every mesh's structure in one build; the normals go into buffers of their own,
        // which the closest-hit shader reads by address.
        std::vector<Mesh*> built;
        std::vector<MeshGeometry> geometries;
        for (const Velmora::MeshData& data : scene.meshes) {
            built.push_back(meshes.emplace_back(std::make_unique<Mesh>()).get());
            geometries.push_back({data.positions, data.indices});
            auto& normal = normals.emplace_back();
            normal.Create(shaderBufferUsage, hostMemory,
                          static_cast<std::uint32_t>(data.normals.size()));
            std::memcpy(normal.value, data.normals.data(), data.normals.size() * sizeof(float));
            normal.FlushDevice();
        }
        Mesh::BuildTogether(built, geometries, cmd);

        instanceTable.Create(shaderBufferUsage, hostMemory,
                             static_cast<std::uint32_t>(scene.instances.size()));
        for (std::uint32_t i = 0; i < scene.instances.size(); i++) {
            const SceneInstance& instance = scene.instances[i];
            instanceTable.value[i] = {normals[instance.mesh].address,
                                      meshes[instance.mesh]->indexBuffer.address,
                                      Padded(instance.colour, 1.0f)};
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
        instanceTable.FlushDevice();

        for (std::uint32_t i = 0; i < frames; i++) {
            frameRecords[i].Create(shaderBufferUsage, hostMemory, 1);
            RenderingElement3D::BuildTLAS(cmd, i);
        }
    }

    void ViewerRenderer::WriteDescriptors() {
        DescriptorWrites writes(4 * frames);
        for (std::uint32_t i = 0; i < frames; i++) {
            writes.Address(VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR,
                           RenderingElement3D::tlases[i].address, 0, BufferSlot(i, SceneSlot));
            writes.Address(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, frameRecords[i].address,
                           sizeof(FrameRecord), BufferSlot(i, FrameSlot));
            writes.Address(VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, instanceTable.address,
                           instanceTable.descriptor.range, BufferSlot(i, InstanceSlot));
            if (i < window.imageViews.size()) {
                writes.Image(i, window.imageViews[i]);
            }
        }
        writes.Write();
        for (std::uint32_t i = 0; i < frames; i++) {
            DescriptorHeapVulkan::resourceHeap[i].FlushDevice();
        }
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
            RenderingElement3D::BuildTLAS(cmd, slot);
            if (RenderingElement3D::tlases[slot].address != before) {
                RenderingElement3D::WriteStructureDescriptor(slot);
            }
            builtAt[slot] = t;
        }
        frameRecords[slot].value[0] = DescribeFrame(Pose(camera), camera.verticalFov);
        frameRecords[slot].FlushDevice();
    }
} // namespace SceneViewer

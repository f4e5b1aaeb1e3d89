#include <array>
#include <cstddef>
#include <cstdint>
#include <vulkan/vulkan.h>
#include "TriangleScene.h"

namespace Velmora {
    namespace {
        constexpr std::uint32_t frames = TriangleScene::frames;

        // One image descriptor and one buffer descriptor per resource heap, no samplers; the
        // heaps must exist before the ray-generation shader is specialised with their layout.
        VkSpecializationInfo ReserveHeaps(DescriptorHeapVulkan& heap,
                                          const VkSpecializationMapEntry& entry) {
            heap.Initialize(1, 1, 0);
            return VkSpecializationInfo{1, &entry, 2, &DescriptorHeapVulkan::bufferStartElement};
        }

        VkResourceDescriptorInfoEXT StorageImage(const VkImageDescriptorInfoEXT& image) {
            VkResourceDescriptorInfoEXT resource{};
            resource.sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
            resource.type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            resource.data.pImage = &image;
            return resource;
        }

        VkImageDescriptorInfoEXT OutputImage(const VkImageViewCreateInfo& view) {
            VkImageDescriptorInfoEXT image{};
            image.sType = VK_STRUCTURE_TYPE_IMAGE_DESCRIPTOR_INFO_EXT;
            image.pView = &view;
            image.layout = VK_IMAGE_LAYOUT_GENERAL;
            return image;
        }

        VkHostAddressRangeEXT ImageSlot(std::uint32_t frame) {
            return {DescriptorHeapVulkan::resourceHeap[frame].value,
                    static_cast<std::size_t>(Device::descriptorHeapProperties.imageDescriptorSize)};
        }

        // Frame i's heap gets the storage image of swapchain image i at byte 0 and top-level
        // structure i at the buffer-descriptor start, all in one write. A slot without an
        // image (a swapchain of fewer images than slots) gets no image descriptor: no frame
        // draws in it before an image is announced for it.
        void WriteSceneDescriptors(const Window& window) {
            std::array<VkDeviceAddressRangeEXT, frames> scenes{};
            std::array<VkImageDescriptorInfoEXT, frames> outputs{};
            std::array<VkResourceDescriptorInfoEXT, 2 * frames> resources{};
            std::array<VkHostAddressRangeEXT, 2 * frames> destinations{};
            std::uint32_t count = 0;
            for (std::uint32_t i = 0; i < frames; i++) {
                scenes[i] = {RenderingElement3D::tlases[i].address, 0};
                VkResourceDescriptorInfoEXT& scene = resources[count];
                scene.sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
                scene.type = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
                scene.data.pAddressRange = &scenes[i];
                destinations[count++] = {
                    DescriptorHeapVulkan::resourceHeap[i].value +
                        DescriptorHeapVulkan::bufferStartOffset,
                    static_cast<std::size_t>(
                        Device::descriptorHeapProperties.bufferDescriptorSize)};
                if (i < window.imageViews.size()) {
                    outputs[i] = OutputImage(window.imageViews[i]);
                    resources[count] = StorageImage(outputs[i]);
                    destinations[count++] = ImageSlot(i);
                }
            }
            Device::vkWriteResourceDescriptorsEXT(Device::device, count, resources.data(),
                                                  destinations.data());
            for (std::uint32_t i = 0; i < frames; i++) {
                DescriptorHeapVulkan::resourceHeap[i].FlushDevice();
            }
        }

        // Points frame slot's storage-image descriptor at another swapchain image.
        void WriteOutputImage(std::uint32_t frame, const VkImageViewCreateInfo& view) {
            VkImageDescriptorInfoEXT output = OutputImage(view);
            VkResourceDescriptorInfoEXT resource = StorageImage(output);
            VkHostAddressRangeEXT destination = ImageSlot(frame);
            Device::vkWriteResourceDescriptorsEXT(Device::device, 1, &resource, &destination);
            DescriptorHeapVulkan::resourceHeap[frame].FlushDevice();
        }

        VkRayTracingShaderGroupCreateInfoKHR ShaderGroup(VkRayTracingShaderGroupTypeKHR type,
                                                         std::uint32_t general,
                                                         std::uint32_t closestHit) {
            VkRayTracingShaderGroupCreateInfoKHR group{};
            group.sType = VK_STRUCTURE_TYPE_RAY_TRACING_SHADER_GROUP_CREATE_INFO_KHR;
            group.type = type;
            group.generalShader = general;
            group.closestHitShader = closestHit;
            group.anyHitShader = VK_SHADER_UNUSED_KHR;
            group.intersectionShader = VK_SHADER_UNUSED_KHR;
            return group;
        }
    } // namespace

    TriangleScene::TriangleScene(Window& window, VkCommandBuffer cmd)
        : window(window), heapSlot(ReserveHeaps(descriptorHeap, heapSlotEntry)),
          shaders{VulkanShader("raygen.spv", "main", VK_SHADER_STAGE_RAYGEN_BIT_KHR, &heapSlot),
                  VulkanShader("miss.spv", "main", VK_SHADER_STAGE_MISS_BIT_KHR, nullptr),
                  VulkanShader("closesthit.spv", "main", VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR,
                               nullptr)} {
        shaderTable.Init(shaders);

        VkRayTracingShaderGroupCreateInfoKHR raygenGroup =
            ShaderGroup(VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 0, VK_SHADER_UNUSED_KHR);
        VkRayTracingShaderGroupCreateInfoKHR missGroup =
            ShaderGroup(VK_RAY_TRACING_SHADER_GROUP_TYPE_GENERAL_KHR, 1, VK_SHADER_UNUSED_KHR);
        VkRayTracingShaderGroupCreateInfoKHR hitGroup = ShaderGroup(
            VK_RAY_TRACING_SHADER_GROUP_TYPE_TRIANGLES_HIT_GROUP_KHR, VK_SHADER_UNUSED_KHR, 2);
        pipeline.Init(cmd, {&raygenGroup, 1}, {&missGroup, 1}, {&hitGroup, 1}, shaderTable);

        Vector<float, 3, 3> vertices[] = {
            {-150.0f, -150.0f, 100.0f}, {0.0f, 150.0f, 100.0f}, {150.0f, -150.0f, 100.0f}};
        std::uint32_t indices[] = {2, 1, 0};
        mesh.Build(vertices, indices, cmd);

        element.instance.transform = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        element.instance.instanceCustomIndex = 0;
        element.instance.mask = 0xFF;
        element.instance.instanceShaderBindingTableRecordOffset = 0;
        element.instance.flags = VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR;
        element.instance.accelerationStructureReference = mesh.blasAddr;
        RenderingElement3D::elements.push_back(&element);
        for (std::uint32_t i = 0; i < frames; i++) {
            RenderingElement3D::BuildTLAS(cmd, i);
        }
    }

    void TriangleScene::WriteDescriptors() {
        WriteSceneDescriptors(window);
        // Storage-image descriptors follow the swapchain: the window announces every frame
        // slot's image on the slot's first frame after each (re)creation, and whenever a slot
        // meets another image because the driver made more than three.
        followImage.SetEvent(
            &window.onFrameImageChanged,
            [](const FrameImage& changed) { WriteOutputImage(changed.slot, changed.view); }, 0);
    }
} // namespace Velmora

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

        // Frame i's heap gets the storage image of swapchain image i at byte 0 and top-level
        // structure i at the buffer-descriptor start, all in one write. A slot without an
        // image (a swapchain of fewer images than slots) gets no image descriptor: no frame
        // draws in it before an image is announced for it.
        void WriteSceneDescriptors(const Window& window) {
            DescriptorWrites writes;
            for (std::uint32_t i = 0; i < frames; i++) {
                writes.AccelerationStructure(i, 0, RenderingElement3D::tlases[i].address);
                if (i < window.imageViews.size()) {
                    writes.StorageImage(i, 0, window.imageViews[i]);
                }
            }
            writes.Write();
        }

        // Points frame slot's storage-image descriptor at another swapchain image.
        void WriteOutputImage(std::uint32_t frame, const VkImageViewCreateInfo& view) {
            DescriptorWrites writes;
            writes.StorageImage(frame, 0, view);
            writes.Write();
        }
    } // namespace

    TriangleScene::TriangleScene(Window& window, VkCommandBuffer cmd)
        : window(window), heapSlot(ReserveHeaps(descriptorHeap, heapSlotEntry)),
          shaders{VulkanShader("raygen.spv", "main", VK_SHADER_STAGE_RAYGEN_BIT_KHR, &heapSlot),
                  VulkanShader("miss.spv", "main", VK_SHADER_STAGE_MISS_BIT_KHR, nullptr),
                  VulkanShader("closesthit.spv", "main", VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR,
                               nullptr)} {
        pipeline.Init(cmd, {.raygen = {&shaders[0]},
                            .miss = {&shaders[1]},
                            .hitGroups = {{.closestHit = &shaders[2]}}});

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

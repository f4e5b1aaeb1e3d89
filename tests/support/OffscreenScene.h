// The sample's ray-tracing scene without a window: its shaders, groups and pipeline, an
// offscreen storage image the rays write and the host buffer it is copied into, the frame's
// commands, and the camera's mapping from scene points to pixels. VELMORA_SHADER_DIR names the
// directory of the compiled shaders. Shared by the tests and the benchmarks.
//
// Include it after every other header: it imports Velmora.Graphics, and GCC rejects headers
// included after an import.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
import Velmora.Graphics;

namespace VelmoraTest {
    using namespace Velmora;

    inline std::filesystem::path ShaderPath(const char* name) {
        return std::filesystem::path(VELMORA_SHADER_DIR) / name;
    }

    // The heaps as the sample makes them, once per process.
    inline void EnsureHeaps() {
        if (DescriptorHeapVulkan::resourceHeap[0].buffer == VK_NULL_HANDLE) {
            DescriptorHeapVulkan().Initialize(1, 1, 0);
        }
    }

    // The sample's three shaders (or others with the same groups: ray generation specialised with
    // the buffer-descriptor start, miss, closest hit), groups and pipeline.
    struct ScenePipeline {
        explicit ScenePipeline(const char* raygen = "raygen.spv", const char* miss = "miss.spv",
                               const char* closestHit = "closesthit.spv")
            : shaders{VulkanShader(ShaderPath(raygen), "main", VK_SHADER_STAGE_RAYGEN_BIT_KHR,
                                   &specialisation),
                      VulkanShader(ShaderPath(miss), "main", VK_SHADER_STAGE_MISS_BIT_KHR, nullptr),
                      VulkanShader(ShaderPath(closestHit), "main",
                                   VK_SHADER_STAGE_CLOSEST_HIT_BIT_KHR, nullptr)} {}
        ScenePipeline(const ScenePipeline&) = delete;
        ScenePipeline& operator=(const ScenePipeline&) = delete;

        VkSpecializationMapEntry entry{0, 0, 2};
        VkSpecializationInfo specialisation{1, &entry, 2,
                                            &DescriptorHeapVulkan::bufferStartElement};
        VulkanShader shaders[3];
        PipelineRTVulkan pipeline;

        void Init(VkCommandBuffer cmd) {
            pipeline.Init(cmd, {.raygen = {&shaders[0]},
                                .miss = {&shaders[1]},
                                .hitGroups = {{.closestHit = &shaders[2]}}});
        }
    };

    // An opaque instance of the mesh with the identity transform, as the sample places it.
    inline VkAccelerationStructureInstanceKHR InstanceOf(const Mesh& mesh) {
        VkAccelerationStructureInstanceKHR instance{};
        instance.transform = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        instance.instanceCustomIndex = 0;
        instance.mask = 0xFF;
        instance.instanceShaderBindingTableRecordOffset = 0;
        instance.flags = VK_GEOMETRY_INSTANCE_FORCE_OPAQUE_BIT_KHR;
        instance.accelerationStructureReference = mesh.blasAddr;
        return instance;
    }

    // Registers elements for one test and leaves the registry empty again.
    class Registered {
    public:
        explicit Registered(std::vector<RenderingElement3D*> elements) {
            RenderingElement3D::elements = std::move(elements);
        }
        ~Registered() { RenderingElement3D::elements.clear(); }
    };

    // A storage image the rays write and a host buffer it is copied into.
    struct OffscreenTarget {
        VkFormat format;
        std::uint32_t width;
        std::uint32_t height;
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VulkanBuffer<std::uint8_t, true, false> pixels;

        explicit OffscreenTarget(VkFormat format, std::uint32_t width = 1280,
                                 std::uint32_t height = 720, VkImageUsageFlags moreUsage = 0)
            : format(format), width(width), height(height) {
            VkImageCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = format;
            info.extent = {width, height, 1};
            info.mipLevels = 1;
            info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            info.tiling = VK_IMAGE_TILING_OPTIMAL;
            info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | moreUsage;
            info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
            info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            Device::CheckVkResult(vkCreateImage(Device::device, &info, nullptr, &image));
            VkMemoryRequirements requirements{};
            vkGetImageMemoryRequirements(Device::device, image, &requirements);
            VkMemoryAllocateInfo allocate{};
            allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            allocate.allocationSize = requirements.size;
            allocate.memoryTypeIndex = Device::GetMemoryType(requirements.memoryTypeBits,
                                                             VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            Device::CheckVkResult(vkAllocateMemory(Device::device, &allocate, nullptr, &memory));
            Device::CheckVkResult(vkBindImageMemory(Device::device, image, memory, 0));
            pixels.Create(VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                          width * height * 4);
        }
        OffscreenTarget(const OffscreenTarget&) = delete;
        OffscreenTarget& operator=(const OffscreenTarget&) = delete;
        ~OffscreenTarget() {
            vkDestroyImage(Device::device, image, nullptr);
            vkFreeMemory(Device::device, memory, nullptr);
        }

        VkImageViewCreateInfo View() const {
            VkImageViewCreateInfo view{};
            view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
            view.image = image;
            view.viewType = VK_IMAGE_VIEW_TYPE_2D;
            view.format = format;
            view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            return view;
        }

        // Red, green, blue, alpha of a pixel, whatever the byte order of the format.
        std::array<int, 4> Rgba(std::uint32_t x, std::uint32_t y) const {
            const std::uint8_t* p = pixels.value + (std::size_t{y} * width + x) * 4;
            if (format == VK_FORMAT_B8G8R8A8_UNORM) {
                return {p[2], p[1], p[0], p[3]};
            }
            return {p[0], p[1], p[2], p[3]};
        }
    };

    inline void ImageBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from,
                             VkImageLayout to, VkAccessFlags srcAccess, VkAccessFlags dstAccess,
                             VkPipelineStageFlags srcStage, VkPipelineStageFlags dstStage) {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = srcAccess;
        barrier.dstAccessMask = dstAccess;
        barrier.oldLayout = from;
        barrier.newLayout = to;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(cmd, srcStage, dstStage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    }

    // The scene's descriptor writes: heap i gets the image and top-level structure i.
    inline void WriteSceneDescriptors(const VkImageViewCreateInfo& view) {
        DescriptorWrites writes;
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            writes.AccelerationStructure(i, 0, RenderingElement3D::tlases[i].address);
            writes.StorageImage(i, 0, view);
        }
        writes.Write();
    }

    inline void TraceFrame(VkCommandBuffer cmd, const PipelineRTVulkan& pipeline,
                           const OffscreenTarget& target, std::uint32_t frame) {
        ImageBarrier(cmd, target.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, 0,
                     VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                     VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, pipeline.pipeline);
        const VkBindHeapInfoEXT resourceHeap = DescriptorHeapVulkan::ResourceHeapBindInfo(frame);
        const VkBindHeapInfoEXT samplerHeap = DescriptorHeapVulkan::SamplerHeapBindInfo(frame);
        Device::vkCmdBindResourceHeapEXT(cmd, &resourceHeap);
        Device::vkCmdBindSamplerHeapEXT(cmd, &samplerHeap);
        Device::vkCmdTraceRaysKHR(cmd, &pipeline.raygenRegion, &pipeline.missRegion,
                                  &pipeline.hitRegion, &pipeline.callableRegion, target.width,
                                  target.height, 1);
        ImageBarrier(cmd, target.image, VK_IMAGE_LAYOUT_GENERAL,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_WRITE_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR,
                     VK_PIPELINE_STAGE_TRANSFER_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {target.width, target.height, 1};
        vkCmdCopyImageToBuffer(cmd, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               target.pixels.buffer, 1, &region);
        VkMemoryBarrier toHost{};
        toHost.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &toHost, 0, nullptr, 0, nullptr);
    }

    // The pixel of a width x height image that shows the scene point (x, y): the camera's
    // mapping, 400 scene units over 720 pixels, centred.
    inline std::array<std::uint32_t, 2> PixelOf(std::uint32_t width, std::uint32_t height, float x,
                                                float y) {
        const float unitsPerPixel = 400.0f / 720.0f;
        return {static_cast<std::uint32_t>(width / 2.0f + x / unitsPerPixel),
                static_cast<std::uint32_t>(height / 2.0f - y / unitsPerPixel)};
    }

    // The colour components closest to what the shaders write for the miss.
    inline constexpr std::array<int, 4> missRgba = {26, 51, 102, 255};
} // namespace VelmoraTest

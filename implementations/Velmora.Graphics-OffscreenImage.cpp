// Creates a device-local image that ray tracing shaders can store to, and a host-visible buffer
// through which its pixels are read back. The constructor checks size and format before creating
// anything, and WriteDescriptors then enters the image in the descriptor heap of each frame slot.
// Trace records the ray dispatch and the copy into the buffer but submits nothing. Rgba8 reads
// that buffer, so the commands recorded by Trace must have been submitted and have finished before
// it is called.
module;
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:OffscreenImage_impl;
import :OffscreenImage;
import :Device;
import :Types;
import :DescriptorHeapVulkan;
import :DescriptorWrites;
import :PipelineRTVulkan;
import :VulkanBuffer;
import :VulkanTransition;

namespace Velmora {
    namespace {
        // True for the accepted formats whose bytes lie in memory as blue, green, red, alpha;
        // CheckFormat lets them through and Rgba8 reorders them.
        bool BlueFirst(VkFormat format) {
            return format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
        }

        void CheckSize(std::uint32_t width, std::uint32_t height) {
            VkPhysicalDeviceProperties properties{};
            vkGetPhysicalDeviceProperties(Device::physDevice, &properties);
            const std::uint32_t largest = properties.limits.maxImageDimension2D;
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            if (width == 0 || height == 0) {
                throw std::runtime_error("OffscreenImage: an image of " + size + " is empty");
            }
            // Each side is tested alone and the limit itself is allowed: with a limit of 16384,
            // 16384x10 passes and 16385x10 throws.
            if (width > largest || height > largest) {
                throw std::runtime_error("the picture size " + size +
                                         " is past the device's largest image side of " +
                                         std::to_string(largest) + " pixels");
            }
        }

        void CheckFormat(VkFormat format) {
            // The readback buffer size and the channel swap in Rgba8 both assume four bytes per
            // pixel, so a wider format is refused even if the device could store to it.
            const bool fourBytes = format == VK_FORMAT_R8G8B8A8_UNORM ||
                                   format == VK_FORMAT_R8G8B8A8_SRGB || BlueFirst(format);
            VkFormatProperties properties{};
            vkGetPhysicalDeviceFormatProperties(Device::physDevice, format, &properties);
            if (!fourBytes ||
                (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) == 0) {
                throw std::runtime_error("OffscreenImage: the device cannot store to format " +
                                         std::to_string(format));
            }
        }
    } // namespace

    OffscreenImage::OffscreenImage(std::uint32_t width, std::uint32_t height, VkFormat format)
        : width(width), height(height), format(format) {
        // Both checks stand outside the try block because nothing exists yet that Release would
        // have to free.
        CheckSize(width, height);
        CheckFormat(format);
        try {
            VkImageCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
            info.imageType = VK_IMAGE_TYPE_2D;
            info.format = format;
            info.extent = {width, height, 1};
            info.mipLevels = 1;
            info.arrayLayers = 1;
            info.samples = VK_SAMPLE_COUNT_1_BIT;
            info.tiling = VK_IMAGE_TILING_OPTIMAL;
            // Storage usage is for the writes of the ray tracing shaders, transfer source for the
            // copy at the end of Trace.
            info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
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
                          std::size_t{width} * height * 4);
        } catch (...) {
            // A constructor that throws gets no destructor call, so the image and memory made so
            // far are freed here before the exception goes on.
            Release();
            throw;
        }
    }

    OffscreenImage::~OffscreenImage() {
        Release();
    }

    void OffscreenImage::Release() {
        // The image may still be written by a trace that was recorded and submitted.
        if (image != VK_NULL_HANDLE) {
            vkQueueWaitIdle(Device::queue);
        }
        // Vulkan ignores null handles in both calls, so this also works when construction stopped
        // halfway. The image goes before the memory it is bound to.
        vkDestroyImage(Device::device, image, nullptr);
        vkFreeMemory(Device::device, memory, nullptr);
        // With the handles reset, another Release neither waits nor frees anything twice.
        image = VK_NULL_HANDLE;
        memory = VK_NULL_HANDLE;
    }

    // Returns only the description of a view; no VkImageView is created, so there is none to
    // destroy. The description holds the raw image handle and is useless once Release has run.
    VkImageViewCreateInfo OffscreenImage::View() const {
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        return view;
    }

    void OffscreenImage::WriteDescriptors() const {
        DescriptorWrites writes;
        // The same image goes to binding 0 of every slot, so Trace can be recorded with whichever
        // slot's heaps the caller chooses.
        for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
            writes.StorageImage(slot, 0, View());
        }
        writes.Write();
    }

    void OffscreenImage::Trace(VkCommandBuffer cmd, const PipelineRTVulkan& pipeline,
                               std::uint32_t slot) const {
        // The image must be in a layout that shaders can store to before the dispatch, and it
        // starts out undefined after construction.
        offscreen_image_to_storage(cmd, image);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, pipeline.pipeline);
        const VkBindHeapInfoEXT resourceHeap = DescriptorHeapVulkan::ResourceHeapBindInfo(slot);
        const VkBindHeapInfoEXT samplerHeap = DescriptorHeapVulkan::SamplerHeapBindInfo(slot);
        Device::vkCmdBindResourceHeapEXT(cmd, &resourceHeap);
        Device::vkCmdBindSamplerHeapEXT(cmd, &samplerHeap);
        // One ray generation invocation runs per pixel, since the dispatch has the same width and
        // height as the image.
        Device::vkCmdTraceRaysKHR(cmd, &pipeline.raygenRegion, &pipeline.missRegion,
                                  &pipeline.hitRegion, &pipeline.callableRegion, width, height, 1);
        offscreen_image_to_transfer_source(cmd, image);
        // Row length and image height stay zero, which makes Vulkan pack the rows tightly. Pixel
        // (1, 2) of an image 4 wide therefore starts at byte (2 * 4 + 1) * 4 = 36, the packing
        // Rgba8 relies on.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, pixels.buffer, 1,
                               &region);
        transfer_to_host_barrier(cmd);
    }

    std::vector<std::uint8_t> OffscreenImage::Rgba8() {
        // The buffer was requested as host visible but not as coherent, so this comes before the
        // first read of the mapped bytes.
        pixels.FlushHost();
        std::vector<std::uint8_t> rgba(pixels.value,
                                       pixels.value + std::size_t{width} * height * 4);
        if (BlueFirst(format)) {
            // Bytes 0 and 2 of each pixel change places while green and alpha stay: 10, 20, 30,
            // 255 becomes 30, 20, 10, 255.
            for (std::size_t i = 0; i < rgba.size(); i += 4) {
                std::swap(rgba[i], rgba[i + 2]);
            }
        }
        return rgba;
    }
} // namespace Velmora

// Turns tightly packed RGBA pixels into a device-local 2D image with a mip chain that shaders can
// sample. Upload checks the pixels and the format, makes the image and its memory, fills a staging
// buffer, and records the layout changes, the copy into level 0 and the blits between levels into
// the caller's command buffer. Nothing is submitted here, so the staging buffer has to outlive the
// execution of those commands, and ReleaseStaging belongs after it. View reads the handle and
// level count that Upload stored, so it is meaningful only after Upload.
module;
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:SampledImage_impl;
import :SampledImage;
import :Device;
import :VulkanBuffer;
import :VulkanTransition;

namespace Velmora {
    namespace {
        void CheckPixels(std::uint32_t width, std::uint32_t height,
                         std::span<const std::byte> rgba) {
            if (width == 0 || height == 0) {
                throw std::runtime_error("SampledImage: an image of " + std::to_string(width) +
                                         " x " + std::to_string(height) + " pixels is empty");
            }
            // Widened to 64 bits before multiplying: 65536 x 65536 x 4 is 2^34, which 32-bit
            // arithmetic would wrap to 0.
            const std::uint64_t expected = std::uint64_t{width} * height * 4;
            // The upper limit exists because Upload narrows the byte count to 32 bits for the
            // staging buffer.
            if (rgba.size() != expected || expected > UINT32_MAX) {
                throw std::runtime_error("SampledImage: " + std::to_string(rgba.size()) +
                                         " bytes for a " + std::to_string(width) + " x " +
                                         std::to_string(height) + " RGBA image, which needs " +
                                         std::to_string(expected));
            }
        }

        // Rounds down but never reaches 0, as Vulkan sizes mip levels: 5 gives 2, then 1, then 1
        // again.
        std::int32_t Half(std::int32_t size) {
            return std::max(size / 2, 1);
        }

        // Level k + 1 from level k, each made a blit source once it is complete.
        void BlitMipChain(VkCommandBuffer cmd, VkImage image, std::uint32_t width,
                          std::uint32_t height, std::uint32_t levels, VkFilter filter) {
            auto w = static_cast<std::int32_t>(width);
            auto h = static_cast<std::int32_t>(height);
            // Expects every level in the transfer destination layout. A 5 x 3 image with three
            // levels is blitted to 2 x 1 and then 1 x 1; with one level the loop does not run and
            // the filter goes unused. Afterwards only the last level is still a transfer
            // destination, which is the state sampled_image_to_shader_read relies on.
            for (std::uint32_t level = 1; level < levels; ++level) {
                // The barrier also makes the blit wait for the write that filled this level.
                mip_level_to_blit_source(cmd, image, level - 1);
                VkImageBlit blit{};
                blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level - 1, 0, 1};
                // The zeroed first offsets make each region span its whole level.
                blit.srcOffsets[1] = {w, h, 1};
                blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
                blit.dstOffsets[1] = {Half(w), Half(h), 1};
                vkCmdBlitImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, filter);
                w = Half(w);
                h = Half(h);
            }
        }
    } // namespace

    MipGeneration MipGenerationFor(VkFormatFeatureFlags features) {
        constexpr VkFormatFeatureFlags blit =
            VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
        // A level in the middle of the chain is written by one blit and read by the next, so both
        // features are required.
        if ((features & blit) != blit) {
            return MipGeneration::None;
        }
        return (features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0
                   ? MipGeneration::LinearBlit
                   : MipGeneration::NearestBlit;
    }

    std::uint32_t MipLevelCount(std::uint32_t width, std::uint32_t height) {
        const std::uint32_t largest = std::max({width, height, 1u});
        // The bit width is floor(log2) + 1: 800 x 600 gives 10 levels, from 800 wide down to 1.
        // The 1u keeps a zero size at one level.
        return static_cast<std::uint32_t>(std::bit_width(largest));
    }

    SampledImage::~SampledImage() {
        if (image != VK_NULL_HANDLE) {
            // Submitted commands may still use the image, and Vulkan forbids destroying it before
            // they finish.
            vkQueueWaitIdle(Device::queue);
            vkDestroyImage(Device::device, image, nullptr);
        }
        if (memory != VK_NULL_HANDLE) {
            vkFreeMemory(Device::device, memory, nullptr);
        }
    }

    void SampledImage::Upload(std::uint32_t w, std::uint32_t h, std::span<const std::byte> rgba,
                              VkCommandBuffer cmd) {
        // An object takes one upload; an attempt that failed after vkCreateImage also leaves the
        // handle set and is refused here.
        if (image != VK_NULL_HANDLE) {
            throw std::logic_error("SampledImage::Upload: the image is already made");
        }
        CheckPixels(w, h, rgba);
        VkFormatProperties properties{};
        vkGetPhysicalDeviceFormatProperties(Device::physDevice, format, &properties);
        if ((properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT) == 0) {
            throw std::runtime_error("SampledImage: the device cannot sample R8G8B8A8_SRGB images");
        }
        const MipGeneration generation = MipGenerationFor(properties.optimalTilingFeatures);
        width = w;
        height = h;
        levels = generation == MipGeneration::None ? 1 : MipLevelCount(w, h);

        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {w, h, 1};
        info.mipLevels = levels;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Blits read from the image itself, so the source usage is added only when there is more
        // than one level.
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     (levels > 1 ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        // Handles are stored only once they exist, so the destructor releases what a failure
        // left behind.
        VkImage created = VK_NULL_HANDLE;
        Device::CheckVkResult(vkCreateImage(Device::device, &info, nullptr, &created));
        image = created;
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(Device::device, image, &requirements);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex =
            Device::GetMemoryType(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        VkDeviceMemory allocated = VK_NULL_HANDLE;
        Device::CheckVkResult(vkAllocateMemory(Device::device, &allocate, nullptr, &allocated));
        memory = allocated;
        Device::CheckVkResult(vkBindImageMemory(Device::device, image, memory, 0));

        staging.Create(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                       static_cast<std::uint32_t>(rgba.size()));
        std::memcpy(staging.value, rgba.data(), rgba.size());
        staging.FlushDevice(cmd, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);

        sampled_image_to_transfer_destination(cmd, image, levels);
        // Zero row length and image height in the region mean tightly packed rows, matching the
        // size CheckPixels demands.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vkCmdCopyBufferToImage(cmd, staging.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
        BlitMipChain(cmd, image, w, h, levels,
                     generation == MipGeneration::LinearBlit ? VK_FILTER_LINEAR
                                                             : VK_FILTER_NEAREST);
        sampled_image_to_shader_read(cmd, image, levels);
    }

    void SampledImage::ReleaseStaging() {
        if (staging.buffer != VK_NULL_HANDLE) {
            staging.Clear();
        }
    }

    VkImageViewCreateInfo SampledImage::View() const {
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.image = image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
        return view;
    }
} // namespace Velmora

module;
#include <cstddef>
#include <cstdint>
#include <span>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:SampledImage;
import Velmora.Asset;
import :VulkanBuffer;

export namespace Velmora {
    // How a sampled image's mip chain is made on this device for `format`: blits with the
    // linear filter where the format can be filtered and blitted from and to, nearest blits
    // where it can be blitted but not filtered, and no chain (level 0 alone) where it cannot be
    // blitted at all.
    enum class MipGeneration : std::uint8_t { LinearBlit, NearestBlit, None };
    MipGeneration MipGenerationFor(VkFormatFeatureFlags optimalTilingFeatures);

    // The levels of a full mip chain for an image of width x height: down to 1 x 1.
    std::uint32_t MipLevelCount(std::uint32_t width, std::uint32_t height);

    // An image the shaders sample: 8-bit RGBA pixels (rows from the top, no padding) copied
    // through a staging buffer into level 0, the rest of the mip chain made on the device from
    // it, and every level left in the shader-read layout for the ray-tracing shaders. Colour
    // is sRGB-encoded, so the format is VK_FORMAT_R8G8B8A8_SRGB and the sampler decodes it.
    struct SampledImage {
        static constexpr VkFormat format = VK_FORMAT_R8G8B8A8_SRGB;

        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t levels = 0;
        // Holds the pixels until the upload recorded into the command buffer has run.
        VulkanBuffer<std::byte, true, false> staging;

        SampledImage() = default;
        SampledImage(const SampledImage&) = delete;
        SampledImage& operator=(const SampledImage&) = delete;
        // Waits for the queue to finish the work that may read the image, then destroys it.
        ~SampledImage();

        // Creates the image and the staging buffer, and records the copy, the mip chain and the
        // layout transitions into `cmd`. Once per image. Raises an error before anything is
        // created for an empty image or a pixel count that does not match the size.
        void Upload(std::uint32_t width, std::uint32_t height, std::span<const std::byte> rgba,
                    VkCommandBuffer cmd);
        void Upload(const ImageData& data, VkCommandBuffer cmd) {
            Upload(data.width, data.height, data.pixels, cmd);
        }

        // Once the work recorded by Upload has completed: frees the staging buffer.
        void ReleaseStaging();

        // The view a sampled-image descriptor describes: every level.
        VkImageViewCreateInfo View() const;
    };
} // namespace Velmora

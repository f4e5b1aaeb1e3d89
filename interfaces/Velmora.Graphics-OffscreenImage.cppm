module;
#include <cstdint>
#include <vector>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:OffscreenImage;
import :PipelineRTVulkan;
import :VulkanBuffer;

export namespace Velmora {
    // A colour image that the ray-generation shader writes as image descriptor 0, outside any
    // window, and the host buffer it is read back into: for a picture rendered to a file.
    class OffscreenImage {
    public:
        // A storage image of width x height pixels in `format` (four bytes a pixel: R8G8B8A8
        // or B8G8R8A8, UNORM or sRGB). Raises std::runtime_error for an empty size, one past
        // the device's largest 2D image, or a format the device cannot store to.
        OffscreenImage(std::uint32_t width, std::uint32_t height,
                       VkFormat format = VK_FORMAT_R8G8B8A8_UNORM);
        OffscreenImage(const OffscreenImage&) = delete;
        OffscreenImage& operator=(const OffscreenImage&) = delete;
        ~OffscreenImage();

        // Points image descriptor 0 of every frame slot's resource heap at the image.
        void WriteDescriptors() const;

        // Records a trace of width x height rays into the image with `pipeline` and slot
        // `slot`'s heaps bound, and the image's copy into the host buffer.
        void Trace(VkCommandBuffer cmd, const PipelineRTVulkan& pipeline, std::uint32_t slot) const;

        // Once the recorded trace has completed: the pixels, row by row from the top, as red,
        // green, blue and alpha bytes whatever the image's byte order.
        std::vector<std::uint8_t> Rgba8();

        const std::uint32_t width;
        const std::uint32_t height;
        const VkFormat format;

    private:
        VkImage image = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        VulkanBuffer<std::uint8_t, true, false> pixels;

        VkImageViewCreateInfo View() const;
        void Release();
    };
} // namespace Velmora

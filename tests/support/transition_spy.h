// Records every vkCmdPipelineBarrier the program makes. The test executable's own definition of
// the command takes the place of the loader's; with forwarding on (the default), each call then
// goes on to the real command of Device::device, so the driver and the validation layer still
// see it.
#pragma once

#include <cstdint>
#include <vector>
#include <vulkan/vulkan.h>

namespace VelmoraTest {
    struct RecordedBarrierCommand {
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        VkPipelineStageFlags srcStageMask = 0;
        VkPipelineStageFlags dstStageMask = 0;
        VkDependencyFlags dependencyFlags = 0;
        std::uint32_t memoryBarrierCount = 0;
        std::uint32_t bufferMemoryBarrierCount = 0;
        std::vector<VkMemoryBarrier> memoryBarriers;
        std::vector<VkBufferMemoryBarrier> bufferBarriers;
        std::vector<VkImageMemoryBarrier> imageBarriers;
        // Whether the image barrier pointer was null (allowed only with a count of zero).
        bool imageBarrierPointerNull = false;
    };

    struct BarrierSpy {
        // Commands recorded since the last Clear().
        static std::vector<RecordedBarrierCommand>& Recorded();
        static void Clear();
        // Off: nothing reaches a driver (for fake command buffers). On: forwarded to the
        // real command of Velmora::Device::device.
        static void Forward(bool on);
    };
} // namespace VelmoraTest

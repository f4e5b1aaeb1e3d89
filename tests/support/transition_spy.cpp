/*
 * Keeps a copy of the arguments of each vkCmdPipelineBarrier call in one list for the whole
 * process, then passes the call on if forwarding is on. Tests clear the list, run the code that
 * records barriers and read the list in call order. The list and the switch have no lock, so
 * barriers must be recorded from one thread at a time.
 */
#include "support/transition_spy.h"

#include <cstdint>
#include <vector>
#include <vulkan/vulkan.h>
import Velmora.Graphics;

namespace VelmoraTest {
    namespace {
        bool forwarding = true;
    }

    std::vector<RecordedBarrierCommand>& BarrierSpy::Recorded() {
        // Built on first use and shared by all callers. The next recorded command may move the
        // elements, so don't hold a reference to one across further barriers.
        static std::vector<RecordedBarrierCommand> recorded;
        return recorded;
    }

    void BarrierSpy::Clear() {
        Recorded().clear();
    }

    void BarrierSpy::Forward(bool on) {
        forwarding = on;
    }
} // namespace VelmoraTest

// Has the C linkage of its declaration in vulkan_core.h.
VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier(
    VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStageMask,
    VkPipelineStageFlags dstStageMask, VkDependencyFlags dependencyFlags,
    uint32_t memoryBarrierCount, const VkMemoryBarrier* pMemoryBarriers,
    uint32_t bufferMemoryBarrierCount, const VkBufferMemoryBarrier* pBufferMemoryBarriers,
    uint32_t imageMemoryBarrierCount, const VkImageMemoryBarrier* pImageMemoryBarriers) {
    // The caller's arrays need only live for the duration of the call, so their elements are
    // copied. A pNext inside them is copied as a pointer only.
    VelmoraTest::RecordedBarrierCommand command;
    command.commandBuffer = commandBuffer;
    command.srcStageMask = srcStageMask;
    command.dstStageMask = dstStageMask;
    command.dependencyFlags = dependencyFlags;
    command.memoryBarrierCount = memoryBarrierCount;
    command.bufferMemoryBarrierCount = bufferMemoryBarrierCount;
    command.imageBarrierPointerNull = pImageMemoryBarriers == nullptr;
    // A null array leaves the vector empty while the count keeps what was passed, so a mismatch
    // between the two stays visible.
    if (pMemoryBarriers) {
        command.memoryBarriers.assign(pMemoryBarriers, pMemoryBarriers + memoryBarrierCount);
    }
    if (pBufferMemoryBarriers) {
        command.bufferBarriers.assign(pBufferMemoryBarriers,
                                      pBufferMemoryBarriers + bufferMemoryBarrierCount);
    }
    if (pImageMemoryBarriers) {
        command.imageBarriers.assign(pImageMemoryBarriers,
                                     pImageMemoryBarriers + imageMemoryBarrierCount);
    }
    VelmoraTest::BarrierSpy::Recorded().push_back(command);

    if (VelmoraTest::forwarding) {
        // Looked up once, at the first forwarded call, so Device::device must be set by then.
        // Asking the device also avoids calling this definition again.
        static const auto real = reinterpret_cast<PFN_vkCmdPipelineBarrier>(
            vkGetDeviceProcAddr(Velmora::Device::device, "vkCmdPipelineBarrier"));
        real(commandBuffer, srcStageMask, dstStageMask, dependencyFlags, memoryBarrierCount,
             pMemoryBarriers, bufferMemoryBarrierCount, pBufferMemoryBarriers,
             imageMemoryBarrierCount, pImageMemoryBarriers);
    }
}

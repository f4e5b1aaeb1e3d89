/*
 * Replaces vkQueueWaitIdle and vkDeviceWaitIdle with versions that add to a counter and then call
 * the device's own command through a pointer that CountWaitsOn stores. While no pointer is stored
 * they return VK_SUCCESS at once, but the counter still rises. Nothing resets the counters, so a
 * test compares the count before and after a step.
 */
#include <vulkan/vulkan.h>
#include "support/queue_waits.h"

namespace VelmoraTest {
    namespace {
        int queueWaits = 0;
        int deviceWaits = 0;
        PFN_vkQueueWaitIdle realQueueWait = nullptr;
        PFN_vkDeviceWaitIdle realDeviceWait = nullptr;
    } // namespace

    void CountWaitsOn(VkDevice device) {
        // Asked of the device, since calling the command by its plain name would end in the
        // definition below again.
        realQueueWait =
            reinterpret_cast<PFN_vkQueueWaitIdle>(vkGetDeviceProcAddr(device, "vkQueueWaitIdle"));
        realDeviceWait =
            reinterpret_cast<PFN_vkDeviceWaitIdle>(vkGetDeviceProcAddr(device, "vkDeviceWaitIdle"));
    }

    int QueueWaitIdleCount() {
        return queueWaits;
    }

    int DeviceWaitIdleCount() {
        return deviceWaits;
    }
} // namespace VelmoraTest

// Before CountWaitsOn there is nothing to wait for.
VKAPI_ATTR VkResult VKAPI_CALL vkQueueWaitIdle(VkQueue queue) {
    VelmoraTest::queueWaits++;
    return VelmoraTest::realQueueWait ? VelmoraTest::realQueueWait(queue) : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL vkDeviceWaitIdle(VkDevice device) {
    VelmoraTest::deviceWaits++;
    return VelmoraTest::realDeviceWait ? VelmoraTest::realDeviceWait(device) : VK_SUCCESS;
}

// Counts of the waits for a whole queue or device: the commands take the place of the loader's
// in the executable that links this file, count, and go on to the device's own commands (those
// vkGetDeviceProcAddr gives, so that the layers see the waits as usual).
#pragma once

#include <vulkan/vulkan.h>

namespace VelmoraTest {
    // From now on the waits on `device` and its queues are counted.
    void CountWaitsOn(VkDevice device);
    int QueueWaitIdleCount();
    int DeviceWaitIdleCount();
} // namespace VelmoraTest

module;
#include <functional>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:OneTimeSubmit;

export namespace Velmora {
    // Records commands into a fresh command buffer of the device's pool, submits it and waits
    // for the queue to finish it: for one-time work outside a window's frames. The command
    // buffer is freed on every path, also when `record` throws.
    void SubmitAndWait(const std::function<void(VkCommandBuffer)>& record);
} // namespace Velmora

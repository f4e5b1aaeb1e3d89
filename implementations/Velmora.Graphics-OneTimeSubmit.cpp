// Records commands through a callback into a fresh primary command buffer, submits them to the
// device queue and blocks until that queue is idle. A small owner object frees the command buffer
// on every way out, including an exception from the callback.
module;
#include <functional>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:OneTimeSubmit_impl;
import :OneTimeSubmit;
import :Device;

namespace Velmora {
    namespace {
        // The command buffer, freed however the recording or submission ends.
        class OneTimeCommands {
        public:
            OneTimeCommands() {
                VkCommandBufferAllocateInfo allocate{};
                allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
                allocate.commandPool = Device::commandPool;
                allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
                allocate.commandBufferCount = 1;
                Device::CheckVkResult(vkAllocateCommandBuffers(Device::device, &allocate, &cmd));
            }
            // A copy would free the same command buffer a second time.
            OneTimeCommands(const OneTimeCommands&) = delete;
            OneTimeCommands& operator=(const OneTimeCommands&) = delete;
            ~OneTimeCommands() {
                // Still set only when the callback threw, in which case the buffer is ended before
                // it is freed.
                if (recording) {
                    vkEndCommandBuffer(cmd);
                }
                // A submitted buffer is idle here: the queue was waited for, or the submission
                // failed and nothing of it runs.
                vkFreeCommandBuffers(Device::device, Device::commandPool, 1, &cmd);
            }

            VkCommandBuffer cmd = VK_NULL_HANDLE;
            bool recording = false;
        };
    } // namespace

    // The callback must only record: beginning, ending and submitting happen here. Everything it
    // refers to can be released once this returns normally.
    void SubmitAndWait(const std::function<void(VkCommandBuffer)>& record) {
        OneTimeCommands commands;
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        Device::CheckVkResult(vkBeginCommandBuffer(commands.cmd, &begin));
        commands.recording = true;
        record(commands.cmd);
        // Cleared before the call, so that a failing vkEndCommandBuffer is not followed by another
        // one in the destructor.
        commands.recording = false;
        Device::CheckVkResult(vkEndCommandBuffer(commands.cmd));

        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &commands.cmd;
        Device::CheckVkResult(vkQueueSubmit(Device::queue, 1, &submit, VK_NULL_HANDLE));
        // This waits for all work on the queue, not just this submission, so it can stall behind
        // frames submitted earlier.
        Device::CheckVkResult(vkQueueWaitIdle(Device::queue));
    }
} // namespace Velmora

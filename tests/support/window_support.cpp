// Every header before the first import: GCC rejects standard headers after one.
#include <cstdint>
#include <filesystem>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/window_support.h"

using Velmora::Device;

namespace VelmoraTest {
    namespace {
        // Calls left until the injected failure, 0 when none is armed. FailSemaphoreCreation sets
        // it and the replaced vkCreateSemaphore counts it down.
        int semaphoreCallsUntilFailure = 0;
        // Command buffers PresentOnce has submitted but not freed. Vulkan forbids freeing one that
        // is still pending, so they gather here until a call waits for the queue.
        std::vector<VkCommandBuffer> executing;
        VkResult injectedResult = VK_SUCCESS;

        void RecordRoundTrip(VkCommandBuffer cmd, VkImage image, VkImageLayout layout) {
            const VkImageSubresourceRange whole{VK_IMAGE_ASPECT_COLOR_BIT, 0,
                                                VK_REMAINING_MIP_LEVELS, 0,
                                                VK_REMAINING_ARRAY_LAYERS};
            // The old layout is the one the window has on record. If the image is really in
            // another one, validation reports this barrier.
            Velmora::image_layout_transition(cmd, image, layout, VK_IMAGE_LAYOUT_GENERAL, whole);
            Velmora::image_layout_transition(cmd, image, VK_IMAGE_LAYOUT_GENERAL,
                                             VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, whole);
        }
    } // namespace

    // Two semaphores order the frame on the GPU: acquireDone holds the submission back until the
    // image is available, renderDone holds the present back until the barriers have run.
    std::uint32_t PresentOnce(Velmora::Window& window, bool waitForQueue) {
        std::uint32_t index = 0;
        Device::CheckVkResult(vkAcquireNextImageKHR(Device::device, window.swapChain, UINT64_MAX,
                                                    window.semaphores.acquireDone, VK_NULL_HANDLE,
                                                    &index));
        VkCommandBufferAllocateInfo allocateInfo{};
        allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocateInfo.commandPool = Device::commandPool;
        allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocateInfo.commandBufferCount = 1;
        VkCommandBuffer cmd = VK_NULL_HANDLE;
        Device::CheckVkResult(vkAllocateCommandBuffers(Device::device, &allocateInfo, &cmd));
        VkCommandBufferBeginInfo beginInfo{};
        beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        Device::CheckVkResult(vkBeginCommandBuffer(cmd, &beginInfo));
        RecordRoundTrip(cmd, window.swapchainImages.at(index), window.imageLayouts.at(index));
        // Keeps the record in step with the barrier just recorded; the next call that acquires
        // this image starts its transition from here.
        window.imageLayouts[index] = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        Device::CheckVkResult(vkEndCommandBuffer(cmd));

        // The first barrier is itself work on the image, so the wait covers all stages. With a
        // narrower mask the layout change could start before the acquire has finished.
        const VkPipelineStageFlags waitStage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.waitSemaphoreCount = 1;
        submit.pWaitSemaphores = &window.semaphores.acquireDone;
        submit.pWaitDstStageMask = &waitStage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = &window.semaphores.renderDone;
        Device::CheckVkResult(vkQueueSubmit(Device::queue, 1, &submit, VK_NULL_HANDLE));

        VkPresentInfoKHR present{};
        present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = &window.semaphores.renderDone;
        present.swapchainCount = 1;
        present.pSwapchains = &window.swapChain;
        present.pImageIndices = &index;
        Device::CheckVkResult(vkQueuePresentKHR(Device::queue, &present));
        executing.push_back(cmd);
        if (waitForQueue) {
            // No fence was given to the submit, so idling the queue is what shows the buffers are
            // finished. Calls with false, false and true free three buffers here together.
            Device::CheckVkResult(vkQueueWaitIdle(Device::queue));
            vkFreeCommandBuffers(Device::device, Device::commandPool,
                                 static_cast<std::uint32_t>(executing.size()), executing.data());
            executing.clear();
        }
        return index;
    }

    // A count of 0 disarms a pending failure, because the replaced command tests for a positive
    // counter.
    void FailSemaphoreCreation(int nth, VkResult result) {
        semaphoreCallsUntilFailure = nth;
        injectedResult = result;
    }

    int OpenFileCount() {
        int count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            // The iteration holds a descriptor of its own on the directory, which is counted too.
            // Compare two counts rather than reading one as an exact figure.
            count++;
        }
        return count;
    }

    std::uint32_t ProxyId(const void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(const_cast<void*>(proxy)));
    }
} // namespace VelmoraTest

// Takes the place of the loader's command in this executable (C linkage from vulkan_core.h).
VKAPI_ATTR VkResult VKAPI_CALL vkCreateSemaphore(VkDevice device,
                                                 const VkSemaphoreCreateInfo* pCreateInfo,
                                                 const VkAllocationCallbacks* pAllocator,
                                                 VkSemaphore* pSemaphore) {
    // The counter is decremented only while positive, so the failure happens once. With nth = 2
    // the first call goes 2 to 1 and is forwarded, the second reaches 0 and returns injectedResult
    // without writing pSemaphore.
    if (VelmoraTest::semaphoreCallsUntilFailure > 0 &&
        --VelmoraTest::semaphoreCallsUntilFailure == 0) {
        return VelmoraTest::injectedResult;
    }
    // Asking the device for the command gets past this definition; calling vkCreateSemaphore by
    // name would recurse. The lookup is done once, on the first forwarded call.
    static const auto real =
        reinterpret_cast<PFN_vkCreateSemaphore>(vkGetDeviceProcAddr(device, "vkCreateSemaphore"));
    return real(device, pCreateInfo, pAllocator, pSemaphore);
}

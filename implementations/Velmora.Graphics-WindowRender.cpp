module;
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vulkan/vulkan.h>
module Velmora.Graphics:WindowRender_impl;
import :Window;
import :Device;
import :DescriptorHeapVulkan;
import :PipelineRTVulkan;
import :VulkanTransition;

namespace Velmora {
    namespace {
        // Start of the frame being updated, shared by every window of the process.
        Window::TimePoint startTime{};

        // A drawn frame that is not presented: its signal of renderDone is waited off, and its
        // image stays acquired until the swapchain that a newer configure asks for replaces
        // the one it came from (which the device no longer uses then).
        // With frames in flight the slot's fence tells when the wait is done, and nothing
        // waits for it here: the slot's next frame does.
        void DropFrame(VkSemaphore renderDone, VkFence slotFence) {
            const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
            VkSubmitInfo drain{};
            drain.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            drain.waitSemaphoreCount = 1;
            drain.pWaitSemaphores = &renderDone;
            drain.pWaitDstStageMask = &stage;
            if (slotFence != VK_NULL_HANDLE) {
                Device::CheckVkResult(vkResetFences(Device::device, 1, &slotFence));
            }
            Device::CheckVkResult(vkQueueSubmit(Device::queue, 1, &drain, slotFence));
            if (slotFence == VK_NULL_HANDLE) {
                Device::CheckVkResult(vkQueueWaitIdle(Device::queue));
            }
        }

        // Before the first measured frame there is nothing to measure from: not the epoch.
        FrameTime TimeOfFrame(Window::TimePoint start, Window::TimePoint previous) {
            return {start, previous == Window::TimePoint{} ? std::chrono::duration<double>::zero()
                                                           : start - previous};
        }
    } // namespace

    void Window::Update() {
        startTime = std::chrono::steady_clock::now();
        mouseDelta = currentMousePos - lastMousePos;
        currentFrameTime = TimeOfFrame(startTime, lastFrameBegin);
        // A failed frame is still a frame: the next one measures from this one.
        std::exception_ptr failure;
        if (!Device::RunListeners(this, failure, [this] { Render(); })) {
            Device::Rethrow(failure);
            return;
        }
        lastMousePos = currentMousePos;
        lastFrameBegin = startTime;
        Device::Rethrow(failure);
    }

    void Window::Render() {
        std::exception_ptr failure;
        if (Device::RunListeners(this, failure, [this] { RenderFrame(); })) {
            InvokeHeldShellListeners(failure);
        }
        Device::Rethrow(failure);
    }

    void Window::InvokeHeldShellListeners(std::exception_ptr& failure) {
        while (!heldConfigures.empty()) {
            const ToplevelConfigure configure = heldConfigures.front();
            heldConfigures.erase(heldConfigures.begin());
            if (!Device::RunListeners(this, failure, [&] { onConfigure.Invoke(configure); })) {
                return;
            }
        }
        if (closeHeld) {
            closeHeld = false;
            Device::RunListeners(this, failure, [this] { Close(); });
        }
    }

    void Window::RenderFrame() {
        // Without a compositor nothing can be shown, and the surface is lost: the event loop
        // reports the lost connection as such.
        if (Device::ConnectionLost()) {
            return;
        }
        // No resize may replace the swapchain while this frame is recorded and presented.
        struct Recording {
            Window* window;
            explicit Recording(Window* window) : window(window) { window->recordingFrame = true; }
            ~Recording() {
                if (Device::HasWindow(window)) {
                    window->recordingFrame = false;
                }
            }
            Recording(const Recording&) = delete;
            Recording& operator=(const Recording&) = delete;
        } recording(this);
        // With frames in flight the slots take turns, and a slot's frame begins once the
        // device is done with the slot's last one: only then are its command buffer, its
        // acquisition semaphore and the scene's resources of the slot free.
        const bool inFlight = framesInFlight > 1;
        const std::uint32_t slot = nextSlot;
        if (inFlight) {
            WaitForSlot(slot);
        }
        // An out-of-date swapchain is replaced and the acquisition tried again; a suboptimal
        // one still delivers its image, which is drawn and presented before the replacement.
        VkResult acquired = VK_ERROR_OUT_OF_DATE_KHR;
        for (int attempt = 0; attempt < 3 && acquired == VK_ERROR_OUT_OF_DATE_KHR; attempt++) {
            acquired = vkAcquireNextImageKHR(Device::device, swapChain, UINT64_MAX,
                                             inFlight ? slotAcquired[slot] : semaphores.acquireDone,
                                             VK_NULL_HANDLE, &currentBuffer);
            if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
                CreateSwapchain();
                if (!Device::HasWindow(this)) {
                    return;
                }
            }
        }
        if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
            return; // nothing to draw into until the surface settles
        }
        if (acquired != VK_SUBOPTIMAL_KHR) {
            Device::CheckVkResult(acquired);
        }
        // Once an image is acquired the frame goes on to its presentation whatever the
        // listeners do (unless one destroys the window): after a listener's failure the image
        // is presented unchanged, so that it and the acquisition's semaphore are free again,
        // and the failure is rethrown at the end.
        std::exception_ptr failure;
        // Images beyond the slots share them; the slot's descriptors are pointed at the
        // image first (the previous frame ended with the queue idle, or the slot's fence has
        // signalled, so nothing reads them). With frames in flight any image may come to any
        // slot.
        currentFrame = inFlight ? slot : currentBuffer % numFrames;
        if (frameImages[currentFrame] != currentBuffer) {
            frameImages[currentFrame] = currentBuffer;
            const FrameImage changed{currentFrame, currentBuffer,
                                     swapchainImageViews[currentBuffer]};
            if (!Device::RunListeners(this, failure,
                                      [&] { onFrameImageChanged.Invoke(changed); })) {
                Device::Rethrow(failure);
                return;
            }
            if (failure) {
                frameImages[currentFrame] = UINT32_MAX; // announced again at its next frame
            }
        }
        VkCommandBuffer cmd = drawCmdBuffers[currentFrame];
        submitInfo.commandBufferCount = 1;
        submitInfo.pCommandBuffers = &drawCmdBuffers[currentFrame];
        VkImage image = swapchainImages[currentBuffer];

        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        Device::CheckVkResult(vkBeginCommandBuffer(cmd, &begin));
        swapchain_image_to_storage(cmd, image, imageLayouts[currentBuffer]);

        if (!failure) {
            const FrameTime time = TimeOfFrame(startTime, lastFrameBegin);
            if (!Device::RunListeners(this, failure, [&] { onUpdate.Invoke(time); })) {
                Device::Rethrow(failure);
                return;
            }
        }

        // What the listeners recorded before a failure is submitted as it is; the scene they
        // left half updated is not traced.
        if (!failure) {
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_RAY_TRACING_KHR, pipeline->pipeline);
            VkBindHeapInfoEXT resourceHeapInfo =
                DescriptorHeapVulkan::ResourceHeapBindInfo(currentFrame);
            VkBindHeapInfoEXT samplerHeapInfo =
                DescriptorHeapVulkan::SamplerHeapBindInfo(currentFrame);
            Device::vkCmdBindResourceHeapEXT(cmd, &resourceHeapInfo);
            Device::vkCmdBindSamplerHeapEXT(cmd, &samplerHeapInfo);
            Device::vkCmdTraceRaysKHR(cmd, &pipeline->raygenRegion, &pipeline->missRegion,
                                      &pipeline->hitRegion, &pipeline->callableRegion, width,
                                      height, 1);
        }
        swapchain_image_to_present(cmd, image);
        imageLayouts[currentBuffer] = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        Device::CheckVkResult(vkEndCommandBuffer(cmd));
        VkSemaphore renderDone = semaphores.renderDone;
        VkFence slotFence = VK_NULL_HANDLE;
        if (inFlight) {
            // An image's semaphore is free again once the image is acquired anew.
            renderDone = imageRendered[currentBuffer];
            slotFence = slotFences[slot];
            VkSubmitInfo submit = submitInfo;
            submit.pWaitSemaphores = &slotAcquired[slot];
            submit.pSignalSemaphores = &renderDone;
            Device::CheckVkResult(vkResetFences(Device::device, 1, &slotFence));
            Device::CheckVkResult(vkQueueSubmit(Device::queue, 1, &submit, slotFence));
            nextSlot = (slot + 1) % framesInFlight;
        } else {
            Device::CheckVkResult(vkQueueSubmit(Device::queue, 1, &submitInfo, VK_NULL_HANDLE));
        }
        if (!PresentsNewestConfigure()) {
            DropFrame(renderDone, slotFence);
            return;
        }

        VkPresentInfoKHR present{};
        present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
        present.swapchainCount = 1;
        present.pSwapchains = &swapChain;
        present.pImageIndices = &currentBuffer;
        if (renderDone != VK_NULL_HANDLE) {
            present.waitSemaphoreCount = 1;
            present.pWaitSemaphores = &renderDone;
        }
        VkResult presented = vkQueuePresentKHR(Device::queue, &present);
        Device::framesPresented++;
        // A surface lost with the compositor's connection is no failure of this frame: the
        // event loop reports the lost connection as such.
        const bool connectionLost =
            presented == VK_ERROR_SURFACE_LOST_KHR && Device::ConnectionLost();
        if (presented == VK_SUBOPTIMAL_KHR || presented == VK_ERROR_OUT_OF_DATE_KHR ||
            acquired == VK_SUBOPTIMAL_KHR) {
            CreateSwapchain();
        } else if (!connectionLost) {
            Device::CheckVkResult(presented);
        }
        if (!inFlight) {
            Device::CheckVkResult(vkQueueWaitIdle(Device::queue));
        }
        Device::Rethrow(failure);
    }
} // namespace Velmora

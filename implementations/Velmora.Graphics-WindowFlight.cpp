// Lets a window record a new frame while the device still works on earlier ones, by giving each
// frame slot a fence and an acquisition semaphore and each swapchain image a semaphore for its
// presentation. KeepFramesInFlight creates them when a count above 1 is first asked for.
// RenderFrame then waits for a slot's fence, resets it and submits with it. Until they exist the
// fences are null and the waits here return at once.
module;
#include <cstdint>
#include <format>
#include <stdexcept>
#include <vector>
#include <vulkan/vulkan.h>
module Velmora.Graphics:WindowFlight_impl;
import :Window;
import :Device;

namespace Velmora {
    namespace {
        VkSemaphore NewSemaphore() {
            VkSemaphoreCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
            VkSemaphore semaphore = VK_NULL_HANDLE;
            Device::CheckVkResult(vkCreateSemaphore(Device::device, &info, nullptr, &semaphore));
            return semaphore;
        }

        // Signalled from the start, because a slot's first wait comes before its first submission
        // and would otherwise never end.
        VkFence NewSignalledFence() {
            VkFenceCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
            info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
            VkFence fence = VK_NULL_HANDLE;
            Device::CheckVkResult(vkCreateFence(Device::device, &info, nullptr, &fence));
            return fence;
        }
    } // namespace

    void Window::KeepFramesInFlight(std::uint32_t count) {
        if (count < 1 || count > numFrames) {
            throw std::runtime_error(std::format(
                "Window::KeepFramesInFlight: {} frames: a window keeps 1 to {} frames in flight",
                count, numFrames));
        }
        if (recordingFrame) {
            throw std::runtime_error("Window::KeepFramesInFlight: a frame is being recorded; "
                                     "call it between frames");
        }
        WaitForFramesInFlight();
        // Slot 0 stands for all slots: every slot is filled at once, whatever the count, so
        // raising it later creates nothing here.
        if (count > 1 && slotFences[0] == VK_NULL_HANDLE) {
            for (std::uint32_t slot = 0; slot < numFrames; slot++) {
                slotFences[slot] = NewSignalledFence();
                slotAcquired[slot] = NewSemaphore();
            }
            ProvideImageSemaphores();
        }
        framesInFlight = count;
        nextSlot = 0;
    }

    void Window::ProvideImageSemaphores() {
        // Only the shortfall is added: with 3 semaphores and 4 images, one is created.
        while (imageRendered.size() < imageCount) {
            imageRendered.push_back(NewSemaphore());
        }
    }

    void Window::WaitForSlot(std::uint32_t slot) {
        if (slot < numFrames && slotFences[slot] != VK_NULL_HANDLE) {
            Device::CheckVkResult(
                vkWaitForFences(Device::device, 1, &slotFences[slot], VK_TRUE, UINT64_MAX));
        }
    }

    std::uint32_t Window::NextFreeSlot() {
        if (framesInFlight == 1) {
            return currentFrame;
        }
        WaitForSlot(nextSlot);
        return nextSlot;
    }

    void Window::WaitForFramesInFlight() {
        // Slots beyond the current count are waited for too; their fences stay signalled while
        // unused.
        if (slotFences[0] != VK_NULL_HANDLE) {
            Device::CheckVkResult(
                vkWaitForFences(Device::device, numFrames, slotFences, VK_TRUE, UINT64_MAX));
        }
    }

    // Nothing here waits, and Vulkan forbids destroying objects in use, so the device must be done
    // with them beforehand.
    void Window::ReleaseFlightObjects() {
        for (std::uint32_t slot = 0; slot < numFrames; slot++) {
            if (slotFences[slot] != VK_NULL_HANDLE) {
                vkDestroyFence(Device::device, slotFences[slot], nullptr);
                // Null lets KeepFramesInFlight create the objects anew.
                slotFences[slot] = VK_NULL_HANDLE;
            }
            if (slotAcquired[slot] != VK_NULL_HANDLE) {
                vkDestroySemaphore(Device::device, slotAcquired[slot], nullptr);
                slotAcquired[slot] = VK_NULL_HANDLE;
            }
        }
        for (VkSemaphore semaphore : imageRendered) {
            vkDestroySemaphore(Device::device, semaphore, nullptr);
        }
        imageRendered.clear();
        framesInFlight = 1;
    }
} // namespace Velmora

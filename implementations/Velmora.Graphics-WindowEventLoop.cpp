module;
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:WindowEventLoop_impl;
import :Window;
import :Device;

namespace Velmora {
    namespace {
        void RequestFrame(Window& window) {
            wl_callback* callback = wl_surface_frame(window.surface);
            wl_callback_add_listener(callback, &Window::wl_callback_listener, &window);
            window.frameCallbacks.push_back(callback);
        }

        // The one-off recordings use the command buffer of the current frame slot.
        VkCommandBuffer CurrentCommandBuffer(const Window& window) {
            return window.drawCmdBuffers[window.currentFrame];
        }

        void BeginCurrent(VkCommandBuffer cmd) {
            VkCommandBufferBeginInfo beginInfo{};
            beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
            beginInfo.flags = 0;
            beginInfo.pInheritanceInfo = nullptr;
            Device::CheckVkResult(vkBeginCommandBuffer(cmd, &beginInfo));
        }

        // Ends, submits and waits for the one command buffer, without the frame semaphores.
        void SubmitAndWait(VkCommandBuffer cmd) {
            Device::CheckVkResult(vkEndCommandBuffer(cmd));
            VkSubmitInfo submit{};
            submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submit.commandBufferCount = 1;
            submit.pCommandBuffers = &cmd;
            Device::CheckVkResult(vkQueueSubmit(Device::queue, 1, &submit, VK_NULL_HANDLE));
            Device::CheckVkResult(vkQueueWaitIdle(Device::queue));
        }
    } // namespace

    void Window::StartSync() {
        while (open) {
            if (Device::Dispatch() == -1) {
                return;
            }
            onBeforeUpdate.Invoke();
        }
    }

    void Window::StartUpdate() {
        lastFrameBegin = std::chrono::steady_clock::now();
        updating = true;
        // Frame requests are surface state: the next presentation's commit applies it.
        RequestFrame(*this);
        cb = frameCallbacks.back();
    }

    void Window::StopUpdate() {
        updating = false;
    }

    void Window::wl_surface_frame_done(void* data, wl_callback* cb, std::uint32_t) {
        auto* window = static_cast<Window*>(data);
        wl_callback_destroy(cb);
        std::erase(window->frameCallbacks, cb);
        if (window->cb == cb) {
            window->cb = nullptr;
        }
        if (!window->updating) {
            return;
        }
        // Requested before rendering, so that this frame's presentation commits it.
        RequestFrame(*window);
        window->Update();
    }

    VkCommandBuffer Window::StartInit() {
        // The swapchain images are not touched here: using an image that has not been
        // acquired is invalid, so each frame brings its image out of the undefined layout the
        // first time (imageLayouts).
        VkCommandBuffer cmd = CurrentCommandBuffer(*this);
        BeginCurrent(cmd);
        return cmd;
    }

    void Window::FinishInit() {
        SubmitAndWait(CurrentCommandBuffer(*this));
    }

    VkCommandBuffer Window::GetCmd() {
        VkCommandBuffer cmd = CurrentCommandBuffer(*this);
        BeginCurrent(cmd);
        return cmd;
    }

    void Window::EndCmd(VkCommandBuffer) {
        SubmitAndWait(CurrentCommandBuffer(*this));
    }
} // namespace Velmora

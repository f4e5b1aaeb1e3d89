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

        // The frame of a frame callback, with the next callback requested before it, so that
        // this frame's presentation commits the request.
        void DrawFrame(Window& window) {
            RequestFrame(window);
            window.Update();
        }

        // The one-off recordings use the command buffer of the current frame slot, once the
        // slot's last frame is done with it.
        VkCommandBuffer CurrentCommandBuffer(Window& window) {
            window.WaitForSlot(window.currentFrame);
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

        struct FrameDeferral {
            FrameDeferral() { Window::deferFrames = true; }
            ~FrameDeferral() { Window::deferFrames = false; }
            FrameDeferral(const FrameDeferral&) = delete;
            FrameDeferral& operator=(const FrameDeferral&) = delete;
        };
    } // namespace

    void Window::StartSync() {
        while (open) {
            // Frame callbacks this dispatch delivers are drawn after it (DrawDueFrames), also
            // when a callback's failure leaves the dispatch early.
            int dispatched = -1;
            {
                const FrameDeferral deferral;
                dispatched = Device::Dispatch();
            }
            if (dispatched == -1) {
                return;
            }
            // A listener may destroy the window (on its close, say); the loop then ends, after
            // the frames due on the other windows.
            if (Device::HasWindow(this)) {
                onBeforeUpdate.Invoke();
            }
            DrawDueFrames();
            if (!Device::HasWindow(this)) {
                return;
            }
        }
    }

    void Window::DrawDueFrames() {
        // By index: a frame's listeners may add or remove windows.
        for (std::size_t i = 0; i < Device::windows.size(); i++) {
            Window& window = *Device::windows[i];
            if (window.frameDue) {
                window.frameDue = false;
                if (window.updating) {
                    DrawFrame(window);
                }
            }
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
        frameDue = false;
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
        if (deferFrames) {
            window->frameDue = true;
            return;
        }
        DrawFrame(*window);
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

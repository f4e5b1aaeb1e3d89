module;
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <format>
#include <stdexcept>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
#include <viewporter-client-protocol.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:WindowResize_impl;
import :Window;
import :Device;

namespace Velmora {
    namespace {
        // Destroyed: a listener destroyed the window, which must not be touched any more.
        enum class Followed { Unchanged, Resized, Presented, Destroyed };

        VkSurfaceCapabilitiesKHR SurfaceCapabilities(const Window& window) {
            VkSurfaceCapabilitiesKHR surfCaps{};
            Device::CheckVkResult(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(
                Device::physDevice, window.vulkanSurface, &surfCaps));
            return surfCaps;
        }

        void RefuseWhileRecording(const Window& window, const char* operation) {
            if (window.recordingFrame) {
                throw std::runtime_error(std::format(
                    "Window::{}: a frame is being recorded; call it between frames", operation));
            }
        }

        // New swapchain at `pixels`, shown at `logical`; the owners of descriptors learn of
        // it through the swapchain's own announcements and onResize.
        void ApplySize(Window& window, VkExtent2D pixels, VkExtent2D logical, float scale) {
            window.width = pixels.width;
            window.height = pixels.height;
            window.CreateSwapchain();
            if (!Device::HasWindow(&window)) {
                return;
            }
            const auto logicalWidth = static_cast<std::int32_t>(logical.width);
            const auto logicalHeight = static_cast<std::int32_t>(logical.height);
            window.SetViewport(logicalWidth, logicalHeight, scale);
            window.onResize.Invoke(
                WindowSize{window.width, window.height, logicalWidth, logicalHeight, scale});
        }

        // Takes the size the last configure and the preferred scale ask for. Without
        // viewports the compositor shows buffer pixels as logical ones, so the scale is 1.
        Followed Follow(Window& window) {
            const float scale = window.wpViewport ? window.scale : 1.0f;
            const VkExtent2D logical = Window::FollowedLogicalSize(
                window.lastConfigure, window.logicalWidth, window.logicalHeight);
            const VkSurfaceCapabilitiesKHR surfCaps = SurfaceCapabilities(window);
            const VkExtent2D pixels{
                std::clamp(Window::DevicePixels(static_cast<std::int32_t>(logical.width), scale),
                           surfCaps.minImageExtent.width, surfCaps.maxImageExtent.width),
                std::clamp(Window::DevicePixels(static_cast<std::int32_t>(logical.height), scale),
                           surfCaps.minImageExtent.height, surfCaps.maxImageExtent.height)};
            const bool same = pixels.width == window.width && pixels.height == window.height &&
                              static_cast<std::int32_t>(logical.width) == window.logicalWidth &&
                              static_cast<std::int32_t>(logical.height) == window.logicalHeight &&
                              scale == window.viewportScale;
            if (same) {
                return Followed::Unchanged;
            }
            ApplySize(window, pixels, logical, scale);
            if (!Device::HasWindow(&window)) {
                return Followed::Destroyed;
            }
            if (!window.pipeline || window.recordingFrame) {
                return Followed::Resized;
            }
            // The frame's presentation commits the new buffer together with the viewport
            // and any acknowledged configure.
            window.Render();
            return Device::HasWindow(&window) ? Followed::Presented : Followed::Destroyed;
        }
    } // namespace

    void Window::Resize(std::uint32_t newWidth, std::uint32_t newHeight) {
        RefuseWhileRecording(*this, "Resize");
        CheckSize(newWidth, newHeight, SurfaceCapabilities(*this));
        const float viewScale = wpViewport ? scale : 1.0f;
        ApplySize(*this, VkExtent2D{newWidth, newHeight},
                  VkExtent2D{static_cast<std::uint32_t>(LogicalSize(newWidth, viewScale)),
                             static_cast<std::uint32_t>(LogicalSize(newHeight, viewScale))},
                  viewScale);
    }

    void Window::FollowCompositor(bool follow) {
        followCompositor = follow;
        if (follow && configured && swapChain != VK_NULL_HANDLE) {
            RefuseWhileRecording(*this, "FollowCompositor");
            if (Follow(*this) == Followed::Resized) {
                wl_surface_commit(surface);
            }
        }
    }

    void Window::RequestPresentMode(VkPresentModeKHR mode) {
        RefuseWhileRecording(*this, "RequestPresentMode");
        presentModeRequest = mode;
        if (swapChain != VK_NULL_HANDLE) {
            CreateSwapchain();
        }
    }

    void Window::SetViewport(std::int32_t newLogicalWidth, std::int32_t newLogicalHeight,
                             float viewScale) {
        if (wpViewport) {
            wp_viewport_set_destination(wpViewport, newLogicalWidth, newLogicalHeight);
        }
        logicalWidth = newLogicalWidth;
        logicalHeight = newLogicalHeight;
        viewportScale = viewScale;
    }

    void Window::CommitConfigure() {
        // The configure is acknowledged already: a listener's failure must not keep its size
        // from being applied and committed.
        std::exception_ptr failure;
        if (!Device::RunListeners(this, failure, [this] { onConfigure.Invoke(lastConfigure); })) {
            Device::Rethrow(failure);
            return;
        }
        const Followed followed = followCompositor ? Follow(*this) : Followed::Unchanged;
        if (followed != Followed::Presented && followed != Followed::Destroyed) {
            wl_surface_commit(surface);
        }
        Device::Rethrow(failure);
    }

    void Window::FollowScale() {
        if (followCompositor && configured && swapChain != VK_NULL_HANDLE &&
            Follow(*this) == Followed::Resized) {
            wl_surface_commit(surface);
        }
    }

    ToplevelConfigure Window::ReadConfigure(std::int32_t width, std::int32_t height,
                                            const wl_array* states) {
        ToplevelConfigure configure;
        configure.width = std::max(width, 0);
        configure.height = std::max(height, 0);
        if (!states) {
            return configure;
        }
        const auto* state = static_cast<const std::uint32_t*>(states->data);
        for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); i++) {
            switch (state[i]) {
            case XDG_TOPLEVEL_STATE_MAXIMIZED:
                configure.maximized = true;
                break;
            case XDG_TOPLEVEL_STATE_FULLSCREEN:
                configure.fullscreen = true;
                break;
            case XDG_TOPLEVEL_STATE_RESIZING:
                configure.resizing = true;
                break;
            case XDG_TOPLEVEL_STATE_ACTIVATED:
                configure.activated = true;
                break;
            case XDG_TOPLEVEL_STATE_TILED_LEFT:
                configure.tiledLeft = true;
                break;
            case XDG_TOPLEVEL_STATE_TILED_RIGHT:
                configure.tiledRight = true;
                break;
            case XDG_TOPLEVEL_STATE_TILED_TOP:
                configure.tiledTop = true;
                break;
            case XDG_TOPLEVEL_STATE_TILED_BOTTOM:
                configure.tiledBottom = true;
                break;
            default:
                break; // states of later protocol versions
            }
        }
        return configure;
    }

    std::uint32_t Window::DevicePixels(std::int32_t logical, float scale) {
        return static_cast<std::uint32_t>(std::lround(static_cast<double>(logical) * scale));
    }

    VkExtent2D Window::FollowedLogicalSize(const ToplevelConfigure& configure,
                                           std::int32_t currentWidth, std::int32_t currentHeight) {
        return VkExtent2D{
            static_cast<std::uint32_t>(configure.width > 0 ? configure.width : currentWidth),
            static_cast<std::uint32_t>(configure.height > 0 ? configure.height : currentHeight)};
    }

    void Window::CheckSize(std::uint32_t width, std::uint32_t height,
                           const VkSurfaceCapabilitiesKHR& surfCaps) {
        if (width == 0 || height == 0) {
            throw std::runtime_error(std::format(
                "Window::Resize: {} x {} pixels: a window needs at least one pixel each way", width,
                height));
        }
        if (width > surfCaps.maxImageExtent.width || height > surfCaps.maxImageExtent.height) {
            throw std::runtime_error(std::format(
                "Window::Resize: {} x {} pixels: the surface's images are at most {} x {} pixels",
                width, height, surfCaps.maxImageExtent.width, surfCaps.maxImageExtent.height));
        }
    }
} // namespace Velmora

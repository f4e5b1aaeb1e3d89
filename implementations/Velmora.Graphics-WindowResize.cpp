module;
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <format>
#include <stdexcept>
#include <poll.h>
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

        // The size the last configure and the preferred scale ask for. Without viewports the
        // compositor shows buffer pixels as logical ones, so the scale is 1.
        struct FollowTarget {
            VkExtent2D pixels;
            VkExtent2D logical;
            float scale;
        };

        FollowTarget TargetOf(const Window& window) {
            const float scale = window.wpViewport ? window.scale : 1.0f;
            const VkExtent2D logical = Window::FollowedLogicalSize(
                window.lastConfigure, window.logicalWidth, window.logicalHeight);
            const VkSurfaceCapabilitiesKHR surfCaps = SurfaceCapabilities(window);
            const VkExtent2D pixels{
                std::clamp(Window::DevicePixels(static_cast<std::int32_t>(logical.width), scale),
                           surfCaps.minImageExtent.width, surfCaps.maxImageExtent.width),
                std::clamp(Window::DevicePixels(static_cast<std::int32_t>(logical.height), scale),
                           surfCaps.minImageExtent.height, surfCaps.maxImageExtent.height)};
            return {pixels, logical, scale};
        }

        bool HasSize(const Window& window, const FollowTarget& target) {
            return target.pixels.width == window.width && target.pixels.height == window.height &&
                   static_cast<std::int32_t>(target.logical.width) == window.logicalWidth &&
                   static_cast<std::int32_t>(target.logical.height) == window.logicalHeight &&
                   target.scale == window.viewportScale;
        }

        // Takes the size the last configure and the preferred scale ask for.
        Followed Follow(Window& window) {
            const FollowTarget target = TargetOf(window);
            if (HasSize(window, target)) {
                return Followed::Unchanged;
            }
            ApplySize(window, target.pixels, target.logical, target.scale);
            if (!Device::HasWindow(&window)) {
                return Followed::Destroyed;
            }
            if (!window.pipeline || window.recordingFrame) {
                return Followed::Resized;
            }
            // The frame's presentation commits the new buffer together with the viewport
            // and the acknowledgement of the configure. It is timed as any other frame, so
            // that its listeners measure from the frame before.
            window.Update();
            return Device::HasWindow(&window) ? Followed::Presented : Followed::Destroyed;
        }

        void AcknowledgeConfigure(Window& window) {
            if (window.unackedSerial) {
                xdg_surface_ack_configure(window.xdgSurface, *window.unackedSerial);
                window.ackedSerial = window.unackedSerial;
                window.unackedSerial.reset();
            }
        }

        void UseQueue(Window& window, wl_event_queue* queue) {
            for (void* proxy :
                 {static_cast<void*>(window.xdgSurface), static_cast<void*>(window.xdgToplevel),
                  static_cast<void*>(window.fractionalScale)}) {
                if (proxy) {
                    wl_proxy_set_queue(static_cast<wl_proxy*>(proxy), queue);
                }
            }
        }

        // The shell events the socket holds by now, read without waiting and handled on a
        // queue of the window's own; every other event stays queued for the next dispatch.
        void ReadShellEvents(Window& window) {
            wl_display* display = Device::display;
            if (!window.shellQueue) {
                window.shellQueue = wl_display_create_queue(display);
            }
            UseQueue(window, window.shellQueue);
            if (wl_display_prepare_read_queue(display, window.shellQueue) == 0) {
                (void)wl_display_flush(display);
                pollfd connection{wl_display_get_fd(display), POLLIN, 0};
                if (poll(&connection, 1, 0) > 0) {
                    (void)wl_display_read_events(display);
                } else {
                    wl_display_cancel_read(display);
                }
            }
            (void)wl_display_dispatch_queue_pending(display, window.shellQueue);
            UseQueue(window, nullptr);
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
        if (!follow && unackedSerial) {
            AcknowledgeConfigure(*this);
            wl_surface_commit(surface);
        }
        configureDue = false;
        followCompositor = follow;
        UpdateDecorationCapabilities();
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
        ResizeDecorations(newLogicalWidth, newLogicalHeight);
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
        if (followCompositor && configured && swapChain != VK_NULL_HANDLE) {
            configureDue = true;
            // Inside Device's dispatch it is applied once the dispatch ends, together with a
            // configure of the same burst.
            if (!settleAfterDispatch) {
                SettleConfigure();
            }
        }
    }

    int Window::SettleConfigures() {
        int settled = 0;
        // By index: listeners may add or remove windows.
        for (std::size_t i = 0; i < Device::windows.size(); i++) {
            settled += Device::windows[i]->SettleConfigure() ? 1 : 0;
        }
        return settled;
    }

    bool Window::SettleConfigure() {
        if (!configureDue || recordingFrame || swapChain == VK_NULL_HANDLE) {
            return false;
        }
        if (!followCompositor) {
            configureDue = false;
            return false;
        }
        // A frame dropped for a newer configure leaves that one due: each round draws at the
        // newest size known, until a frame is presented with no newer one behind it.
        while (configureDue) {
            configureDue = false;
            // A presented frame acknowledged the configure with its commit; a dropped one
            // left a newer configure due, and nothing may be committed before its frame.
            const Followed followed = Follow(*this);
            if (followed == Followed::Destroyed) {
                return true;
            }
            if (followed != Followed::Presented || (!configureDue && unackedSerial)) {
                AcknowledgeConfigure(*this);
                wl_surface_commit(surface);
            }
        }
        return true;
    }

    bool Window::PresentsNewestConfigure() {
        if (!followCompositor || !Device::display) {
            return true;
        }
        // lavapipe's WSI commits the image inside vkQueuePresentKHR, on this thread, once the
        // image is drawn, in FIFO and MAILBOX alike (it has no present thread); drawing is what
        // takes long. So a configure that arrived while this
        // frame was drawn is seen here, before the commit, and a frame of an outdated size is
        // dropped rather than committed: a floating window on sway takes a committed size as
        // its new one, and answers it with a configure of that size, so committing outdated
        // sizes makes window and compositor chase each other without end.
        // With frames in flight only this frame's own drawing is waited for.
        if (framesInFlight > 1) {
            WaitForSlot(currentFrame);
        } else {
            Device::CheckVkResult(vkQueueWaitIdle(Device::queue));
        }
        takingShellEvents = true;
        ReadShellEvents(*this);
        takingShellEvents = false;
        if (configureDue) {
            if (!HasSize(*this, TargetOf(*this))) {
                framesDropped++;
                return false;
            }
            configureDue = false;
        }
        AcknowledgeConfigure(*this);
        return true;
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

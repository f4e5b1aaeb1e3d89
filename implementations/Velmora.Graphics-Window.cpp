// Builds a Wayland window with its Vulkan swapchain, answers the compositor's configure, close and
// scale events, and takes everything down again. The constructor creates the surface and its shell
// roles, then dispatches events until the first configure sets configured, and only after that
// makes the Vulkan objects. Later size and state changes arrive in two steps:
// xdg_toplevel_configure stores them in pendingConfigure, and ReceiveConfigure acts on them when
// the surface configure follows. Depending on followCompositor it either acknowledges and commits
// at once or leaves the answer for later. Release undoes whatever exists, in dependency order, for
// both the destructor and a constructor that fails midway.
module;
#include <cassert>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
#include <wayland-xdg-decoration-unstable-v1-client-protocol.h>
#include <viewporter-client-protocol.h>
#include <fractional-scale-v1-client-protocol.h>
#include <libdecor.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:Window_impl;
import :Window;
import :Device;

namespace Velmora {
    // libwayland keeps the address of a listener table instead of copying it, so the tables in
    // this file have static storage. The last two entries stay null, and libwayland aborts when an
    // event finds no handler, so this table fits only a bound xdg_wm_base version that does not
    // send those two events.
    const ::xdg_toplevel_listener Window::xdg_toplevel_listener = {
        .configure = Guarded<Window::xdg_toplevel_configure>,
        .close = Guarded<Window::xdg_toplevel_handle_close>,
        .configure_bounds = nullptr,
        .wm_capabilities = nullptr,
    };

    const ::wl_callback_listener Window::wl_callback_listener = {
        .done = Guarded<Window::wl_surface_frame_done>,
    };

    // This event closes a group: the compositor sends the toplevel's size and states first and
    // then this configure with the serial that covers them all.
    const ::xdg_surface_listener Window::xdg_surface_listener = {
        .configure = Guarded<Window::xdg_surface_handle_configure>,
    };

    const ::wp_fractional_scale_v1_listener Window::wp_fractional_scale_v1_listener = {
        .preferred_scale = Guarded<Window::xdg_surface_handle_preferred_scale>,
    };

    // FIFO is the default because Vulkan requires each presentable surface to support it, so it
    // needs no query first.
    Window::Window(std::uint32_t width, std::uint32_t height)
        : Window(width, height, VK_PRESENT_MODE_FIFO_KHR) {}

    // Width and height are in buffer pixels; LogicalSize turns them into the surface units that
    // Wayland requests take.
    Window::Window(std::uint32_t width, std::uint32_t height, VkPresentModeKHR presentMode)
        : width(width), height(height), presentModeRequest(presentMode) {
        // This check stands before the registration and outside the try block, so its exception
        // leaves nothing to undo.
        if (!Device::display || !Device::compositor || !Device::xdgWmBase ||
            Device::device == VK_NULL_HANDLE) {
            throw std::runtime_error("A window needs Device::Initialize() to have run");
        }
        // Registered before the events below are dispatched; ReceiveConfigure asks
        // Device::HasWindow whether the window still exists. Release takes the entry out again,
        // also when construction fails.
        Device::windows.push_back(this);
        // Whatever was created before a failure is released here, since no destructor runs
        // for an object whose constructor throws.
        try {
            surface = wl_compositor_create_surface(Device::compositor);
            // Where the compositor draws no decorations, libdecor may make the shell roles.
            const bool decorated = !Device::manager && clientSideDecorations && Decorate();
            if (!decorated) {
                // Reached also when Decorate gave up: it leaves no frame behind, so the surface is
                // still free to receive its roles here.
                xdgSurface = xdg_wm_base_get_xdg_surface(Device::xdgWmBase, surface);
                xdgToplevel = xdg_surface_get_toplevel(xdgSurface);
                xdg_surface_add_listener(xdgSurface, &xdg_surface_listener, this);
                xdg_toplevel_add_listener(xdgToplevel, &xdg_toplevel_listener, this);
                // xdg-shell sends the first configure only after a commit without a buffer.
                // Without this commit the wait below would have nothing to wait for. A decorated
                // window gets the same commit from libdecor_frame_map.
                wl_surface_commit(surface);
            }

            // Each missing optional manager (GNOME and weston lack some) is skipped: the
            // window then has no preferred scale, no server-side title bar or no viewport.
            if (Device::fractionalScaleManager) {
                fractionalScale = wp_fractional_scale_manager_v1_get_fractional_scale(
                    Device::fractionalScaleManager, surface);
                wp_fractional_scale_v1_add_listener(fractionalScale,
                                                    &wp_fractional_scale_v1_listener, this);
            }
            wp_scale = fractionalScale;

            // A buffer may not be attached before the first configure is acknowledged.
            // ReceiveConfigure does that and sets configured, which ends this loop. Until then a
            // window that follows the compositor takes the immediate path as well, since the
            // deferred one requires configured.
            while (!configured) {
                if (Device::Dispatch() == -1) {
                    break;
                }
            }
            wl_surface_commit(surface);

            if (Device::manager) {
                // The decoration object has to be made while the toplevel has no buffer, which
                // holds here because nothing has been presented yet. xdgToplevel is set: with a
                // manager present Decorate is never tried, so the plain branch above created it.
                decoration = zxdg_decoration_manager_v1_get_toplevel_decoration(Device::manager,
                                                                                xdgToplevel);
                zxdg_toplevel_decoration_v1_set_mode(decoration,
                                                     ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
            }
            if (Device::wpViewporter) {
                wpViewport = wp_viewporter_get_viewport(Device::wpViewporter, surface);
            }
            // scale may already differ from its initial value, because a preferred scale event can
            // be dispatched during the wait above.
            SetViewport(LogicalSize(width, scale), LogicalSize(height, scale), scale);
            wl_surface_commit(surface);

            VkWaylandSurfaceCreateInfoKHR surfaceInfo{};
            surfaceInfo.sType = VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR;
            surfaceInfo.pNext = nullptr;
            surfaceInfo.flags = 0;
            surfaceInfo.display = Device::display;
            surfaceInfo.surface = surface;
            Device::CheckVkResult(
                vkCreateWaylandSurfaceKHR(Device::instance, &surfaceInfo, nullptr, &vulkanSurface));

            std::uint32_t formatCount = 0;
            Device::CheckVkResult(vkGetPhysicalDeviceSurfaceFormatsKHR(
                Device::physDevice, vulkanSurface, &formatCount, nullptr));
            assert(formatCount > 0);
            std::vector<VkSurfaceFormatKHR> surfaceFormats(formatCount);
            Device::CheckVkResult(vkGetPhysicalDeviceSurfaceFormatsKHR(
                Device::physDevice, vulkanSurface, &formatCount, surfaceFormats.data()));
            // The second query writes back how many entries it filled, which may be fewer than the
            // first one announced. Trimming keeps empty entries out of the choice.
            surfaceFormats.resize(formatCount);
            const VkSurfaceFormatKHR selectedFormat = ChooseSurfaceFormat(surfaceFormats);
            colorFormat = selectedFormat.format;
            colorSpace = selectedFormat.colorSpace;

            CreateSwapchain();

            VkCommandBufferAllocateInfo allocateInfo{};
            allocateInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
            allocateInfo.commandPool = Device::commandPool;
            allocateInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
            allocateInfo.commandBufferCount = numFrames;
            Device::CheckVkResult(
                vkAllocateCommandBuffers(Device::device, &allocateInfo, drawCmdBuffers));

            VkSemaphoreCreateInfo semaphoreInfo{};
            semaphoreInfo.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
            semaphoreInfo.pNext = nullptr;
            semaphoreInfo.flags = 0;
            Device::CheckVkResult(vkCreateSemaphore(Device::device, &semaphoreInfo, nullptr,
                                                    &semaphores.acquireDone));
            Device::CheckVkResult(
                vkCreateSemaphore(Device::device, &semaphoreInfo, nullptr, &semaphores.renderDone));

            // Render only sets the command buffer of each frame.
            submitInfo = {};
            submitInfo.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            submitInfo.pNext = nullptr;
            submitInfo.waitSemaphoreCount = 1;
            // submitInfo holds the addresses of members, here and in the two pointers below, so it
            // is valid only while the window stays at the same address and its semaphores exist.
            // Release clears it before destroying them.
            submitInfo.pWaitSemaphores = &semaphores.acquireDone;
            submitInfo.pWaitDstStageMask = &submitPipelineStages;
            submitInfo.signalSemaphoreCount = 1;
            submitInfo.pSignalSemaphores = &semaphores.renderDone;

            lastMousePos = {0.0f, 0.0f};
            mouseDelta = {0.0f, 0.0f};
            currentMousePos = {0.0f, 0.0f};
        } catch (...) {
            // Release tests each handle before using it, so it copes with a window that stopped at
            // any step above.
            Release();
            throw;
        }
    }

    // Once the delegated constructor has finished, the object counts as constructed. If SetTitle
    // then throws, the destructor runs and releases the window, so no handler is needed here.
    Window::Window(std::uint32_t width, std::uint32_t height, std::string_view title)
        : Window(width, height) {
        SetTitle(title);
    }

    Window::Window(std::uint32_t width, std::uint32_t height, std::string_view title,
                   VkPresentModeKHR presentMode)
        : Window(width, height, presentMode) {
        SetTitle(title);
    }

    Window::~Window() {
        Release();
    }

    void Window::SetTitle(std::string_view title) {
        // The request takes a terminated string; the view need not be one.
        const std::string text(title);
        // libdecor draws the title bar itself, so a decorated window has to hand it the title. A
        // request sent straight to the toplevel would leave the drawn bar without it.
        if (decorFrame) {
            libdecor_frame_set_title(decorFrame, text.c_str());
            return;
        }
        xdg_toplevel_set_title(xdgToplevel, text.c_str());
    }

    void Window::SetAppId(std::string_view appId) {
        const std::string text(appId);
        if (decorFrame) {
            libdecor_frame_set_app_id(decorFrame, text.c_str());
            return;
        }
        xdg_toplevel_set_app_id(xdgToplevel, text.c_str());
    }

    // The order is the rule here: first the GPU comes to rest, then the Vulkan objects go, then
    // the Wayland objects from the dependent ones down to the surface. Handles are nulled or
    // cleared as they go, so a second call finds nothing left to destroy.
    void Window::Release() {
        Device::ForgetWindow(this);

        // A constructor that failed before making any of these has nothing on the GPU, so the wait
        // is skipped. The wait covers the whole device, including work submitted for other
        // windows.
        const bool hasVulkanObjects =
            vulkanSurface != VK_NULL_HANDLE || swapChain != VK_NULL_HANDLE ||
            drawCmdBuffers[0] != VK_NULL_HANDLE || semaphores.acquireDone != VK_NULL_HANDLE ||
            semaphores.renderDone != VK_NULL_HANDLE || slotFences[0] != VK_NULL_HANDLE;
        if (hasVulkanObjects && Device::device != VK_NULL_HANDLE) {
            // A destructor cannot report a failure; a lost device releases everything anyway.
            (void)vkDeviceWaitIdle(Device::device);
        }
        // The first element speaks for the whole array, because Vulkan allocates all command
        // buffers of one call or none.
        if (drawCmdBuffers[0] != VK_NULL_HANDLE) {
            vkFreeCommandBuffers(Device::device, Device::commandPool, numFrames, drawCmdBuffers);
            for (VkCommandBuffer& buffer : drawCmdBuffers) {
                buffer = VK_NULL_HANDLE;
            }
        }
        ReleaseFlightObjects();
        // Drops the pointers to the semaphores that the next loop destroys.
        submitInfo = {};
        for (VkSemaphore* semaphore : {&semaphores.acquireDone, &semaphores.renderDone}) {
            if (*semaphore != VK_NULL_HANDLE) {
                vkDestroySemaphore(Device::device, *semaphore, nullptr);
                *semaphore = VK_NULL_HANDLE;
            }
        }
        // The swapchain lives on the Vulkan surface, and that one on the compositor surface.
        if (swapChain != VK_NULL_HANDLE) {
            vkDestroySwapchainKHR(Device::device, swapChain, nullptr);
            swapChain = VK_NULL_HANDLE;
        }
        swapchainImages.clear();
        swapchainImageViews.clear();
        imageLayouts.clear();
        imageCount = 0;
        images = {};
        imageViews = {};
        if (vulkanSurface != VK_NULL_HANDLE) {
            vkDestroySurfaceKHR(Device::instance, vulkanSurface, nullptr);
            vulkanSurface = VK_NULL_HANDLE;
        }

        // Destroying a callback that has not fired yet makes libwayland drop its done event, so
        // wl_surface_frame_done cannot run for a window that is gone.
        for (wl_callback* callback : frameCallbacks) {
            wl_callback_destroy(callback);
        }
        frameCallbacks.clear();
        cb = nullptr;
        // Gives back the cursor's surface, buffer and mapping, and returns at once if no cursor
        // image was set.
        SetCusorImageDefault();
        if (wpViewport) {
            wp_viewport_destroy(wpViewport);
            wpViewport = nullptr;
        }
        if (fractionalScale) {
            // wp_scale is a second pointer to a scale object and is cleared only if it still
            // refers to this window's own.
            if (wp_scale == fractionalScale) {
                wp_scale = nullptr;
            }
            wp_fractional_scale_v1_destroy(fractionalScale);
            fractionalScale = nullptr;
        }
        // The protocol wants the decoration object destroyed before its toplevel, so this comes
        // ahead of both ways of releasing the shell roles.
        if (decoration) {
            zxdg_toplevel_decoration_v1_destroy(decoration);
            decoration = nullptr;
        }
        // For a decorated window this also nulls xdgToplevel and xdgSurface, so the two blocks
        // below skip objects that libdecor has already destroyed. For a plain window it does
        // nothing and those blocks do the work.
        ReleaseDecorations();
        if (xdgToplevel) {
            xdg_toplevel_destroy(xdgToplevel);
            xdgToplevel = nullptr;
        }
        // xdg-shell allows this only after the toplevel is destroyed, and the wl_surface may go
        // only after its xdg_surface.
        if (xdgSurface) {
            xdg_surface_destroy(xdgSurface);
            xdgSurface = nullptr;
        }
        if (surface) {
            wl_surface_destroy(surface);
            surface = nullptr;
            // The destruction requests reach the compositor now, not at the next dispatch.
            wl_display_flush(Device::display);
        }
        // Its proxies are gone.
        if (shellQueue) {
            wl_event_queue_destroy(shellQueue);
            shellQueue = nullptr;
        }
    }

    // formats is never empty: the constructor stops on a surface without formats.
    VkSurfaceFormatKHR Window::ChooseSurfaceFormat(std::span<const VkSurfaceFormatKHR> formats) {
        // The fallback when neither preferred format is offered. For a list of B8G8R8A8_SRGB,
        // B8G8R8A8_UNORM, R8G8B8A8_UNORM the result is the second entry: it comes before the third
        // in the driver's list, although the array below names R8G8B8A8 first. The color space
        // comes along with the chosen entry and is not compared.
        VkSurfaceFormatKHR selectedFormat = formats.front();
        const VkFormat preferredImageFormats[] = {VK_FORMAT_R8G8B8A8_UNORM,
                                                  VK_FORMAT_B8G8R8A8_UNORM};
        // The driver's order decides between the preferred formats.
        for (const VkSurfaceFormatKHR& candidate : formats) {
            for (VkFormat preferred : preferredImageFormats) {
                if (candidate.format == preferred) {
                    return candidate;
                }
            }
        }
        return selectedFormat;
    }

    // Rounds up, so the logical area is never smaller than the pixels need: 1280 pixels at scale
    // 1.5 are 853.33 and give 854, while 1920 at 1.25 give exactly 1536. The scale must be above
    // zero.
    std::int32_t Window::LogicalSize(std::uint32_t pixels, float scale) {
        return static_cast<std::int32_t>(std::ceil(static_cast<float>(pixels) / scale));
    }

    // The fractional scale protocol sends the scale as a count of 120ths, so 120 means 1.0 and 180
    // means 1.5.
    float Window::PreferredScale(std::uint32_t numerator) {
        return static_cast<float>(numerator) / 120.0f;
    }

    void Window::xdg_surface_handle_configure(void* data, xdg_surface*, std::uint32_t serial) {
        static_cast<Window*>(data)->ReceiveConfigure(serial);
    }

    // Takes one complete configure whose contents already stand in pendingConfigure. An empty
    // serial means that libdecor has acknowledged it, as decor_configure does before calling. The
    // window must not be touched after a step that may have destroyed it.
    void Window::ReceiveConfigure(std::optional<std::uint32_t> serial) {
        // The signed difference orders serials correctly across the 32-bit wrap. With 4294967295
        // acknowledged, serial 2 differs by 3 and counts as newer; with 12 acknowledged, serial 10
        // differs by -2 and is dropped, as is an equal one.
        if (serial && ackedSerial && static_cast<std::int32_t>(*serial - *ackedSerial) <= 0) {
            // Read from the socket before the configure acknowledged last and left on the
            // default queue while the newer one was taken through the shell queue: it was
            // superseded, and acknowledging it now would be a protocol error.
            return;
        }
        if (followCompositor && configured) {
            // Applied after the dispatch, once for a whole burst, and acknowledged with the
            // commit that answers it.
            lastConfigure = pendingConfigure;
            unackedSerial = serial;
            configureDue = true;
            // While the shell queue is being taken, no listener runs; the configure is kept in
            // arrival order for later.
            if (takingShellEvents) {
                heldConfigures.push_back(lastConfigure);
                return;
            }
            std::exception_ptr failure;
            if (Device::RunListeners(this, failure,
                                     [this] { onConfigure.Invoke(lastConfigure); }) &&
                !settleAfterDispatch) {
                SettleConfigure();
            }
            // Comes last, so that an exception kept in failure cannot prevent the settling above.
            Device::Rethrow(failure);
            return;
        }
        // The acknowledgement has to go out before the commit that answers it. A configure without
        // a serial leaves ackedSerial as it was.
        if (serial) {
            xdg_surface_ack_configure(xdgSurface, *serial);
            ackedSerial = serial;
        }
        lastConfigure = pendingConfigure;
        // The first configure is committed by the constructor once its wait ends.
        if (configured) {
            CommitConfigure();
            // The commit can end with the window destroyed. HasWindow looks only for the address,
            // so it can be asked then, and returning here avoids writing configured into freed
            // memory.
            if (!Device::HasWindow(this)) {
                return;
            }
        }
        configured = true;
    }

    void Window::xdg_toplevel_configure(void* data, xdg_toplevel*, std::int32_t width,
                                        std::int32_t height, wl_array* states) {
        // Kept for the surface configure that completes it; only a window that follows the
        // compositor changes its size.
        static_cast<Window*>(data)->pendingConfigure = ReadConfigure(width, height, states);
    }

    void Window::xdg_toplevel_handle_close(void* data, xdg_toplevel*) {
        auto* window = static_cast<Window*>(data);
        // As with configures, a close that arrives while the shell queue is being taken is only
        // noted, so Close does not run in the middle of it.
        if (window->takingShellEvents) {
            window->closeHeld = true;
            return;
        }
        // Nothing reads the window after this call, since closing may destroy it.
        window->Close();
    }

    void Window::xdg_surface_handle_preferred_scale(void* data, wp_fractional_scale_v1*,
                                                    std::uint32_t scale) {
        auto* window = static_cast<Window*>(data);
        window->scale = PreferredScale(scale);
        window->FollowScale();
    }
} // namespace Velmora

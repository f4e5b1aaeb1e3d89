/*
 * Puts one-shot results and an extra Wayland roundtrip around the loader's vkAcquireNextImageKHR
 * and vkQueuePresentKHR. A test arms a result, the next matching call takes it and sets it back to
 * VK_SUCCESS, and the loader's command is reached through RTLD_NEXT. The state is plain globals
 * without locking, so arming and calling belong on one thread.
 */
#include <cstdint>
#include <dlfcn.h>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/swapchain_faults.h"

namespace VelmoraTest {
    namespace {
        VkResult nextAcquire = VK_SUCCESS;
        VkResult nextPresent = VK_SUCCESS;
        // Borrowed, not owned: set it back to null before the display is disconnected, because
        // each presentation uses it.
        wl_display* readingDisplay = nullptr;
        int acquisitions = 0;
        int presentations = 0;

        // The loader's own command: the next definition after this executable's.
        template <typename Function> Function Real(const char* name) {
            return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        }
    } // namespace

    void ReportOnNextAcquire(VkResult result) {
        nextAcquire = result;
    }

    void ReportOnNextPresent(VkResult result) {
        nextPresent = result;
    }

    void ReadEventsOnPresent(wl_display* display) {
        readingDisplay = display;
    }

    int AcquireCount() {
        return acquisitions;
    }

    int PresentCount() {
        return presentations;
    }
} // namespace VelmoraTest

using namespace VelmoraTest;

VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain,
                                                     std::uint64_t timeout, VkSemaphore semaphore,
                                                     VkFence fence, std::uint32_t* pImageIndex) {
    const VkResult injected = nextAcquire;
    nextAcquire = VK_SUCCESS;
    // Returns before the loader is called, so no image index is written, the semaphore and fence
    // stay unsignalled and the count does not rise.
    if (injected == VK_ERROR_OUT_OF_DATE_KHR) {
        return injected;
    }
    static const auto real = Real<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR");
    const VkResult result = real(device, swapchain, timeout, semaphore, fence, pImageIndex);
    acquisitions += result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR ? 1 : 0;
    // A real result other than VK_SUCCESS wins over the injected one, which is used up all the
    // same. Injected VK_SUBOPTIMAL_KHR with a real VK_SUCCESS gives VK_SUBOPTIMAL_KHR; with a real
    // VK_ERROR_OUT_OF_DATE_KHR the error is returned.
    return result == VK_SUCCESS && injected != VK_SUCCESS ? injected : result;
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue,
                                                 const VkPresentInfoKHR* pPresentInfo) {
    static const auto real = Real<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
    const VkResult result = real(queue, pPresentInfo);
    // Counts each call whatever its result, unlike acquisitions, which need an image.
    presentations++;
    if (readingDisplay) {
        // A roundtrip on a queue of its own: the events of other queues it reads stay queued.
        wl_event_queue* own = wl_display_create_queue(readingDisplay);
        wl_display_roundtrip_queue(readingDisplay, own);
        wl_event_queue_destroy(own);
    }
    const VkResult injected = nextPresent;
    nextPresent = VK_SUCCESS;
    return result == VK_SUCCESS && injected != VK_SUCCESS ? injected : result;
}

// Results of the swapchain's acquisition and presentation replaced, as a surface whose size
// or properties changed reports them. The functions take the place of the loader's commands in
// the executable that links this file.
#pragma once

#include <cstdint>
#include <wayland-client.h>
#include <vulkan/vulkan.h>

namespace VelmoraTest {
    // The next vkAcquireNextImageKHR returns `result`: VK_SUBOPTIMAL_KHR after acquiring an
    // image as usual, VK_ERROR_OUT_OF_DATE_KHR without acquiring one.
    void ReportOnNextAcquire(VkResult result);
    // The next vkQueuePresentKHR presents as usual and then returns `result`.
    void ReportOnNextPresent(VkResult result);
    // From now on (until called with null) every presentation also reads the compositor's
    // replies to its commit from the socket, as a presentation engine does that waits for the
    // compositor: events for the program's own queue arrive while the frame is presented.
    void ReadEventsOnPresent(wl_display* display);
    // Acquisitions and presentations made so far.
    int AcquireCount();
    int PresentCount();
} // namespace VelmoraTest

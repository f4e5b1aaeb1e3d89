// Helpers shared by the window tests: presenting one frame by hand, a fault injected into
// semaphore creation, and small probes of the process.
#pragma once

#include <cstdint>
#include <vulkan/vulkan.h>
import Velmora.Graphics;

namespace VelmoraTest {
    // Acquires an image of the window's swapchain, moves it from the layout the window
    // records for it to the storage layout and on to the present layout in a command buffer of
    // its own and presents it, with the window's semaphores, then waits for the queue: what a
    // frame does. The validation layer thereby checks the recorded layout. Returns the
    // acquired image index.
    // With waitForQueue false the frame is left executing, as Render leaves it when it
    // re-creates the swapchain; its command buffer is freed by the next waiting call.
    std::uint32_t PresentOnce(Velmora::Window& window, bool waitForQueue = true);

    // The next calls of vkCreateSemaphore succeed as usual, except call number `nth`
    // (1 = the next one), which creates nothing and returns `result`.
    void FailSemaphoreCreation(int nth, VkResult result);

    // Open file descriptors of this process.
    int OpenFileCount();

    // Object id of a compositor proxy, as the compositor sees it.
    std::uint32_t ProxyId(const void* proxy);
} // namespace VelmoraTest

// Helpers shared by the window tests: presenting one frame by hand, a fault injected into
// semaphore creation, and small probes of the process.
#pragma once

#include <cstdint>
#include <vulkan/vulkan.h>
import Velmora.Graphics;

namespace VelmoraTest {
    // Acquires an image of the window's swapchain, moves it to the storage layout and back to
    // the present layout in a command buffer of its own and presents it, with the window's
    // semaphores, then waits for the queue. The validation layer thereby checks that the
    // image was in the present layout. Returns the acquired image index.
    std::uint32_t PresentOnce(Velmora::Window& window);

    // The next calls of vkCreateSemaphore succeed as usual, except call number `nth`
    // (1 = the next one), which creates nothing and returns `result`.
    void FailSemaphoreCreation(int nth, VkResult result);

    // Open file descriptors of this process.
    int OpenFileCount();

    // Object id of a compositor proxy, as the compositor sees it.
    std::uint32_t ProxyId(const void* proxy);
}

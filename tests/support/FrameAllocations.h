// Counts the heap allocations a test thread makes between Start() and Stop(), telling the
// program's own from those the Vulkan loader, the validation layer and the driver make for their
// bookkeeping while the program calls them (AllocationOrigin.h). Add support/FrameAllocations.cpp
// and support/CountingNew.cpp to a test executable of its own: the replaced allocation functions
// affect the whole executable.
#pragma once

#include <cstddef>
#include <string>

namespace VelmoraTest {
    struct FrameAllocations {
        // Counting on the calling thread only; the first Start also loads the unwinder, which
        // is no allocation of the program.
        static void Start();
        static void Stop();
        // Made by the program's code (or the standard library for it) since the first Start.
        static std::size_t Own();
        // Made inside the loader, the layer or the driver.
        static std::size_t InVulkanStack();
        // The call stacks of the first few of the program's own.
        static std::string OwnTraces();
    };
} // namespace VelmoraTest

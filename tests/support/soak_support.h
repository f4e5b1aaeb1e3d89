// Probes of the test process for the soak tests: bytes of heap in use and open descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_SOAK_ASAN 1
#endif
#endif
#ifdef VELMORA_SOAK_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace VelmoraTest {
    // Bytes of heap blocks in use by the whole process, from the allocator that serves it
    // (AddressSanitizer's, which keeps its own books, or glibc's).
    inline std::size_t LiveHeapBytes() {
#ifdef VELMORA_SOAK_ASAN
        return __sanitizer_get_current_allocated_bytes();
#else
        // Blocks in the arenas plus the large ones glibc maps by themselves.
        const struct mallinfo2 info = mallinfo2();
        return info.uordblks + info.hblkhd;
#endif
    }

    inline int OpenDescriptorCount() {
        int count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/fd")) {
            count++;
        }
        return count;
    }

    // Open file descriptors once the driver's background work (its shader cache writes files
    // from a thread of its own) has let go of the ones it holds for a moment.
    // Without `expected`, the count once two readings apart agree.
    inline int SettledDescriptorCount(int expected = -1) {
        int count = OpenDescriptorCount();
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const int again = OpenDescriptorCount();
            if (expected < 0 ? again == count : again == expected) {
                return again;
            }
            count = again;
        }
        return count;
    }
} // namespace VelmoraTest

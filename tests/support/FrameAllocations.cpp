/*
 * Sorts one thread's heap allocations by the call stack behind them. While counting is on,
 * NoteAllocation unwinds the stack, has the frames judged one by one and raises one of two totals;
 * the first few stacks of the program's own are kept for OwnTraces. The totals are shared by all
 * threads without a lock and Start does not reset them, so only one thread at a time may count.
 */
#include "support/FrameAllocations.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <execinfo.h>
#include "support/AllocationOrigin.h"
#include "support/CountingNew.h"

namespace VelmoraTest {
    namespace {
        constexpr int traceDepth = 48;
        constexpr int shortDepth = 12;
        constexpr int keptTraces = 4;

        struct AllocationCount {
            std::size_t own = 0;
            std::size_t vulkanStack = 0;
            void* traces[keptTraces][traceDepth] = {};
            int depths[keptTraces] = {};
        };

        AllocationCount count;
        thread_local bool counting = false;
        thread_local bool insideHook = false;

        bool InVulkanStack(void* const* frames, int depth) {
            for (int i = 0; i < depth; i++) {
                if (VelmoraTest::InVulkanStack(frames[i])) {
                    return true;
                }
            }
            return false;
        }
    } // namespace

    void NoteAllocation() {
        // Unwinding may itself allocate; without insideHook that allocation would enter this
        // function again and recurse.
        if (!counting || insideHook) {
            return;
        }
        insideHook = true;
        void* frames[traceDepth];
        // Most allocations come from the layer or the driver a few frames up: a short trace
        // tells those, and only the others cost the unwinding of the whole depth.
        int depth = backtrace(frames, shortDepth);
        bool vulkan = InVulkanStack(frames, depth);
        // Only a full short trace can have cut the stack off: 12 frames are unwound again, while 7
        // mean the stack ended.
        if (!vulkan && depth == shortDepth) {
            depth = backtrace(frames, traceDepth);
            vulkan = InVulkanStack(frames, depth);
        }
        if (vulkan) {
            count.vulkanStack++;
        } else {
            if (count.own < keptTraces) {
                // The count before the increment is the slot, so allocations 1 to 4 fill slots 0
                // to 3 and later ones only raise the total.
                std::memcpy(count.traces[count.own], frames, sizeof frames);
                count.depths[count.own] = depth;
            }
            count.own++;
        }
        insideHook = false;
    }

    void FrameAllocations::Start() {
        // The unwinder loads itself on its first use; that is not the program's doing.
        static const bool warm = [] {
            void* warmUp[4];
            backtrace(warmUp, 4);
            return true;
        }();
        (void)warm;
        counting = true;
    }

    void FrameAllocations::Stop() {
        counting = false;
    }

    std::size_t FrameAllocations::Own() {
        return count.own;
    }

    std::size_t FrameAllocations::InVulkanStack() {
        return count.vulkanStack;
    }

    std::string FrameAllocations::OwnTraces() {
        std::string text;
        for (std::size_t t = 0; t < count.own && t < keptTraces; t++) {
            text += "allocation " + std::to_string(t + 1) + ":\n";
            char** symbols = backtrace_symbols(count.traces[t], count.depths[t]);
            for (int i = 0; symbols && i < count.depths[t]; i++) {
                text += std::string("    ") + symbols[i] + "\n";
            }
            // The array and its strings are one malloc block, so one free is enough; it is null on
            // failure.
            std::free(symbols);
        }
        return text;
    }
} // namespace VelmoraTest

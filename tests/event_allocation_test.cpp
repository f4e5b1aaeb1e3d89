// Dispatch runs for every input event and every frame: once an event has been invoked, later
// invocations of the same shape must not touch the heap. The global allocation functions are
// replaced here to count every allocation the process makes while counting is on.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>
import Velmora.Event;

#include "support/CountingNew.h"

namespace {
    bool counting = false;
    std::size_t allocations = 0;
} // namespace

void VelmoraTest::NoteAllocation() {
    if (counting) {
        allocations++;
    }
}

namespace {
    using Velmora::Event;
    using Velmora::EventListener;

    // Counts the allocations made by `run`.
    template <typename Run> std::size_t AllocationsDuring(Run&& run) {
        allocations = 0;
        counting = true;
        run();
        counting = false;
        return allocations;
    }

    TEST(EventAllocation, CounterSeesAllocations) {
        void* volatile sink = nullptr;
        const std::size_t counted = AllocationsDuring([&] { sink = ::operator new(64); });
        ::operator delete(sink);
        EXPECT_EQ(counted, 1u);
    }

    struct Shape {
        int listeners;
        int groups;
    };

    class SteadyInvoke : public testing::TestWithParam<Shape> {};

    TEST_P(SteadyInvoke, FlatInvokeAllocatesNothing) {
        const Shape shape = GetParam();
        Event<void> event;
        int calls = 0;
        std::vector<std::unique_ptr<EventListener<void>>> listeners;
        for (int i = 0; i < shape.listeners; i++) {
            listeners.push_back(std::make_unique<EventListener<void>>(
                &event, [&calls] { calls++; }, i % shape.groups));
        }
        event.Invoke();
        const std::size_t counted = AllocationsDuring([&] {
            for (int i = 0; i < 10; i++) {
                event.Invoke();
            }
        });
        EXPECT_EQ(counted, 0u);
        EXPECT_EQ(calls, 11 * shape.listeners);
    }

    // A listener of the middle group invokes the event again down to depth 3, and also a
    // second, typed event; every level has run once before counting starts.
    TEST_P(SteadyInvoke, NestedInvokeAllocatesNothing) {
        const Shape shape = GetParam();
        Event<void> event;
        Event<std::string> typed;
        int depth = 0;
        int calls = 0;
        std::vector<std::unique_ptr<EventListener<void>>> listeners;
        for (int i = 0; i < shape.listeners; i++) {
            listeners.push_back(std::make_unique<EventListener<void>>(
                &event, [&calls] { calls++; }, i % shape.groups));
        }
        EventListener<void> nesting(
            &event,
            [&] {
                if (depth < 3) {
                    depth++;
                    event.Invoke();
                    depth--;
                }
                typed.Invoke(std::string()); // an empty string does not allocate
            },
            shape.groups / 2);
        std::size_t typedCalls = 0;
        EventListener<std::string> typedListener(&typed, [&](std::string) { typedCalls++; }, 0);

        event.Invoke();
        const int warmCalls = calls;
        const std::size_t counted = AllocationsDuring([&] {
            for (int i = 0; i < 10; i++) {
                event.Invoke();
            }
        });
        EXPECT_EQ(counted, 0u);
        EXPECT_EQ(calls, 11 * warmCalls);
        EXPECT_EQ(warmCalls, 4 * shape.listeners);
        EXPECT_EQ(typedCalls, 11u * 4u);
    }

    // A callback that re-subscribes a listener on every dispatch leaves a null slot behind each
    // time, so every Invoke compacts and copies groups step by step; once warm, that too runs
    // in the memory it already has.
    TEST_P(SteadyInvoke, InvokeThatChangesTheRegistryAllocatesNothing) {
        const Shape shape = GetParam();
        Event<void> event;
        int calls = 0;
        std::vector<std::unique_ptr<EventListener<void>>> listeners;
        for (int i = 0; i < shape.listeners; i++) {
            listeners.push_back(std::make_unique<EventListener<void>>(
                &event, [&calls] { calls++; }, i % shape.groups));
        }
        EventListener<void> moving(&event, [&calls] { calls++; }, 0);
        int depth = 0;
        EventListener<void> resubscriber(
            &event,
            [&] {
                moving.SetEvent(&event, [&calls] { calls++; }, 0);
                if (depth < 2) {
                    depth++;
                    event.Invoke();
                    depth--;
                }
            },
            0);
        for (int i = 0; i < 3; i++) {
            event.Invoke();
        }
        const std::size_t counted = AllocationsDuring([&] {
            for (int i = 0; i < 10; i++) {
                event.Invoke();
            }
        });
        EXPECT_EQ(counted, 0u);
        EXPECT_GT(calls, 13 * shape.listeners);
    }

    INSTANTIATE_TEST_SUITE_P(Shapes, SteadyInvoke,
                             testing::Values(Shape{1, 1}, Shape{16, 1}, Shape{16, 16},
                                             Shape{256, 1}, Shape{256, 16}),
                             [](const testing::TestParamInfo<Shape>& info) {
                                 return std::to_string(info.param.listeners) + "Listeners" +
                                        std::to_string(info.param.groups) + "Groups";
                             });

} // namespace

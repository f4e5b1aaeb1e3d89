/*
 * Stands in front of the Vulkan loader and the Wayland client library by defining functions with
 * their names, so that the program's calls pass through here on their way to the real ones. Each
 * timed wrapper holds a Span while the real function runs, and the Span adds an entry to one
 * process-wide log. Extension commands are reached through pointers rather than by name, so the
 * two ProcAddr functions hand out timing wrappers for those listed in a table. Nothing is logged
 * before Start or after Write, which stops the recording, empties the log and prints it ordered by
 * start time.
 */
#include "startup_calls.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <dlfcn.h>
#include <time.h>
#include <wayland-client.h>
#include <vulkan/vulkan.h>

namespace VelmoraBench {
    namespace {
        struct Call {
            // Kept as a pointer, not copied: names come from string literals or template
            // arguments, which live as long as the process.
            const char* name;
            bool mainThread;
            // Both ends are nanoseconds from StartupCalls::Now, so they can be set directly
            // against the phase stamps of the report.
            std::int64_t begin;
            std::int64_t end;
            std::int64_t cpu; // CPU time of the whole process during the call
        };

        // Sums the time of all threads, so the difference over a call can exceed its duration:
        // four threads busy throughout a 10 ms call give about 40 ms. The seconds are widened
        // before the multiplication, so 2 s and 5 ns become 2000000005 without overflow in a
        // narrower type.
        std::int64_t ProcessCpuTime() {
            timespec time{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
            return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
        }

        struct Log {
            // Guards calls and mainThread; a Span may end on any thread.
            std::mutex mutex;
            std::vector<Call> calls;
            std::thread::id mainThread;
            // Atomic because the Span constructor reads it without taking the mutex, which keeps a
            // call cheap while nothing is recorded.
            std::atomic<bool> recording = false;
        };

        // Built on first use, so a wrapper that runs during static initialization still finds a
        // constructed log.
        Log& TheLog() {
            static Log log;
            return log;
        }

        // Times one call from construction to destruction, while the log records.
        class Span {
        public:
            // The parameter hides the member, hence this->name in the later initializers. They
            // depend on name being declared first, since members are initialized in declaration
            // order. While the log is off, neither clock is read.
            explicit Span(const char* name)
                : name(TheLog().recording ? name : nullptr),
                  begin(this->name ? StartupCalls::Now() : 0),
                  cpu(this->name ? ProcessCpuTime() : 0) {}
            ~Span() {
                if (!name) {
                    return;
                }
                // Both clocks are read before the lock, so that waiting for another thread's entry
                // does not count as part of the call.
                const std::int64_t end = StartupCalls::Now();
                const std::int64_t cpuTime = ProcessCpuTime() - cpu;
                Log& log = TheLog();
                std::lock_guard lock(log.mutex);
                // Checked again under the lock: a call that began while recording but ends after
                // Write has taken the entries is dropped instead of being left in the log.
                if (log.recording) {
                    log.calls.push_back(
                        {name, std::this_thread::get_id() == log.mainThread, begin, end, cpuTime});
                }
            }
            // A copy would log the same call a second time when it is destroyed.
            Span(const Span&) = delete;
            Span& operator=(const Span&) = delete;

        private:
            // Null marks a span begun while the log was off; it stays unlogged even if recording
            // starts before it ends.
            const char* name;
            std::int64_t begin;
            std::int64_t cpu;
        };

        // RTLD_NEXT searches the libraries after this one in the lookup order. Calling the
        // function by its plain name would reach the wrapper again and recurse without end.
        template <typename Function> Function Next(const char* name) {
            return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        }

        // A command name as a template argument, for one wrapper per extension command.
        template <std::size_t N> struct Name {
            // N counts the terminating zero, so text is a complete C string: "vkCmdTraceRaysKHR"
            // has 17 characters and N is 18.
            char text[N];
            constexpr Name(const char (&name)[N]) { std::copy_n(name, N, text); }
        };

        // Declared without a body, so a command whose type is not a plain function pointer fails
        // to compile. The specialization below takes the pointer type apart into result and
        // arguments, which gives Call the command's own signature.
        template <Name name, typename Function> struct Extension;
        template <Name name, typename R, typename... A> struct Extension<name, R (*)(A...)> {
            // One slot per command for the whole process. Each lookup of the command overwrites
            // it, and wrappers handed out earlier then use the newer pointer too.
            static inline R (*real)(A...) = nullptr;
            static R Call(A... arguments) {
                Span span(name.text);
                return real(arguments...);
            }
            // Stores the real function before the wrapper's address is given out, so Call has a
            // target by the time a caller can reach it.
            static PFN_vkVoidFunction Wrap(PFN_vkVoidFunction function) {
                real = reinterpret_cast<R (*)(A...)>(function);
                return reinterpret_cast<PFN_vkVoidFunction>(&Call);
            }
        };

// Builds a table entry from the bare command name: vkCmdTraceRaysKHR gives the key
// "vkCmdTraceRaysKHR" and the type PFN_vkCmdTraceRaysKHR. The name must therefore match its PFN
// type exactly.
#define VELMORA_EXTENSION(command) {#command, &Extension<#command, PFN_##command>::Wrap}
        // The transparent comparison lets find take the caller's C string without building a
        // std::string.
        const std::map<std::string, PFN_vkVoidFunction (*)(PFN_vkVoidFunction), std::less<>>
            extensions = {
                VELMORA_EXTENSION(vkCreateRayTracingPipelinesKHR),
                VELMORA_EXTENSION(vkGetRayTracingShaderGroupHandlesKHR),
                VELMORA_EXTENSION(vkCmdTraceRaysKHR),
                VELMORA_EXTENSION(vkCreateAccelerationStructureKHR),
                VELMORA_EXTENSION(vkGetAccelerationStructureBuildSizesKHR),
                VELMORA_EXTENSION(vkCmdBuildAccelerationStructuresKHR),
                VELMORA_EXTENSION(vkGetAccelerationStructureDeviceAddressKHR),
                VELMORA_EXTENSION(vkWriteResourceDescriptorsEXT),
                VELMORA_EXTENSION(vkCreateDebugUtilsMessengerEXT),
                VELMORA_EXTENSION(vkCreateDeferredOperationKHR),
                VELMORA_EXTENSION(vkDeferredOperationJoinKHR),
                VELMORA_EXTENSION(vkGetDeferredOperationResultKHR),
                VELMORA_EXTENSION(vkDestroyDeferredOperationKHR),
        };
#undef VELMORA_EXTENSION

        // A null function is returned as null, so the caller still sees that the command is
        // unavailable; a wrapper in its place would look usable and then call null. A null name
        // skips the search, and a command outside the table is returned untimed.
        PFN_vkVoidFunction WrapExtension(const char* name, PFN_vkVoidFunction function) {
            const auto found = name && function ? extensions.find(name) : extensions.end();
            return found == extensions.end() ? function : found->second(function);
        }
    } // namespace

    // Call it on the thread that is to count as the main one, before the first call to be
    // measured.
    void StartupCalls::Start() {
        Log& log = TheLog();
        std::lock_guard lock(log.mutex);
        log.mainThread = std::this_thread::get_id();
        log.recording = true;
    }

    void StartupCalls::Write(std::ostream& out) {
        Log& log = TheLog();
        std::vector<Call> calls;
        {
            std::lock_guard lock(log.mutex);
            // Switching off and taking the entries under one lock means that no entry can slip in
            // between. The sorting and printing then run without holding up other threads.
            log.recording = false;
            calls.swap(log.calls);
        }
        // Calls are logged when they end, so an inner call comes before the one around it: with an
        // outer call from 100 to 500 and an inner one from 200 to 300, the inner is logged first
        // and sorting puts the outer in front. Times of nested calls overlap and must not simply
        // be added up.
        std::stable_sort(calls.begin(), calls.end(),
                         [](const Call& a, const Call& b) { return a.begin < b.begin; });
        std::map<std::string, int, std::less<>> counts;
        for (const Call& call : calls) {
            // Fields are name, ordinal of that name counted from 1, thread (0 main, 1 other),
            // begin, end and CPU time. The third vkAllocateMemory on the main thread starts "call
            // vkAllocateMemory 3 0".
            out << "call " << call.name << " " << ++counts[call.name] << " "
                << (call.mainThread ? 0 : 1) << " " << call.begin << " " << call.end << " "
                << call.cpu << "\n";
        }
    }

    std::int64_t StartupCalls::Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
} // namespace VelmoraBench

using VelmoraBench::Next;
using VelmoraBench::Span;

// Each definition has the C linkage of its declaration in the Vulkan or Wayland headers.
#define VELMORA_TIMED(command, ...)                                                                \
    {                                                                                              \
        static const auto next = Next<decltype(&command)>(#command);                               \
        Span span(#command);                                                                       \
        return next(__VA_ARGS__);                                                                  \
    }

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance,
                                                               const char* name) {
    // Resolved once, on the first call. The lookup itself is not timed.
    static const auto next = Next<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    return VelmoraBench::WrapExtension(name, next(instance, name));
}

// Shares the table and the real slots with the instance lookup, so a command fetched both ways
// runs through the pointer fetched last.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
    static const auto next = Next<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
    return VelmoraBench::WrapExtension(name, next(device, name));
}

// The macro supplies the whole body here and below. It resolves the real function before the Span
// starts, so the first call's time leaves out the symbol search, and the Span ends only after the
// real function has returned.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateInstance(const VkInstanceCreateInfo* info,
                                                const VkAllocationCallbacks* allocator,
                                                VkInstance* instance)
    VELMORA_TIMED(vkCreateInstance, info, allocator, instance)

        VKAPI_ATTR VkResult VKAPI_CALL
    vkEnumeratePhysicalDevices(VkInstance instance, uint32_t* count, VkPhysicalDevice* devices)
        VELMORA_TIMED(vkEnumeratePhysicalDevices, instance, count, devices)

            VKAPI_ATTR VkResult VKAPI_CALL
    vkCreateDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* info,
                   const VkAllocationCallbacks* allocator, VkDevice* device)
        VELMORA_TIMED(vkCreateDevice, physicalDevice, info, allocator, device)

            VKAPI_ATTR VkResult VKAPI_CALL
    vkCreateWaylandSurfaceKHR(VkInstance instance, const VkWaylandSurfaceCreateInfoKHR* info,
                              const VkAllocationCallbacks* allocator, VkSurfaceKHR* surface)
        VELMORA_TIMED(vkCreateWaylandSurfaceKHR, instance, info, allocator, surface)

            VKAPI_ATTR VkResult VKAPI_CALL
    vkGetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice device, VkSurfaceKHR surface,
                                         uint32_t* count, VkSurfaceFormatKHR* formats)
        VELMORA_TIMED(vkGetPhysicalDeviceSurfaceFormatsKHR, device, surface, count, formats)

            VKAPI_ATTR VkResult VKAPI_CALL
    vkCreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* info,
                         const VkAllocationCallbacks* allocator, VkSwapchainKHR* swapchain)
        VELMORA_TIMED(vkCreateSwapchainKHR, device, info, allocator, swapchain)

            VKAPI_ATTR VkResult VKAPI_CALL
    vkCreateShaderModule(VkDevice device, const VkShaderModuleCreateInfo* info,
                         const VkAllocationCallbacks* allocator, VkShaderModule* module)
        VELMORA_TIMED(vkCreateShaderModule, device, info, allocator, module)

            VKAPI_ATTR VkResult VKAPI_CALL
    vkAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                     const VkAllocationCallbacks* allocator, VkDeviceMemory* memory)
        VELMORA_TIMED(vkAllocateMemory, device, info, allocator, memory)

            VKAPI_ATTR VkDeviceAddress VKAPI_CALL
    vkGetBufferDeviceAddress(VkDevice device, const VkBufferDeviceAddressInfo* info)
        VELMORA_TIMED(vkGetBufferDeviceAddress, device, info)

            VKAPI_ATTR void VKAPI_CALL
    vkCmdPipelineBarrier(VkCommandBuffer cmd, VkPipelineStageFlags srcStages,
                         VkPipelineStageFlags dstStages, VkDependencyFlags flags,
                         uint32_t memoryBarrierCount, const VkMemoryBarrier* memoryBarriers,
                         uint32_t bufferBarrierCount, const VkBufferMemoryBarrier* bufferBarriers,
                         uint32_t imageBarrierCount, const VkImageMemoryBarrier* imageBarriers)
        VELMORA_TIMED(vkCmdPipelineBarrier, cmd, srcStages, dstStages, flags, memoryBarrierCount,
                      memoryBarriers, bufferBarrierCount, bufferBarriers, imageBarrierCount,
                      imageBarriers)

            VKAPI_ATTR VkResult VKAPI_CALL
    vkBeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info)
        VELMORA_TIMED(vkBeginCommandBuffer, cmd, info)

            VKAPI_ATTR VkResult VKAPI_CALL vkEndCommandBuffer(VkCommandBuffer cmd)
                VELMORA_TIMED(vkEndCommandBuffer, cmd)

                    VKAPI_ATTR VkResult VKAPI_CALL
    vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence)
        VELMORA_TIMED(vkQueueSubmit, queue, count, submits, fence)

            VKAPI_ATTR VkResult VKAPI_CALL vkQueueWaitIdle(VkQueue queue)
                VELMORA_TIMED(vkQueueWaitIdle, queue)

                    VKAPI_ATTR VkResult VKAPI_CALL
    vkWaitForFences(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 waitAll,
                    uint64_t timeout)
        VELMORA_TIMED(vkWaitForFences, device, count, fences, waitAll, timeout)

            VKAPI_ATTR VkResult VKAPI_CALL
    vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                          VkSemaphore semaphore, VkFence fence, uint32_t* index)
        VELMORA_TIMED(vkAcquireNextImageKHR, device, swapchain, timeout, semaphore, fence, index)

            VKAPI_ATTR VkResult VKAPI_CALL
    vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info)
        VELMORA_TIMED(vkQueuePresentKHR, queue, info)

            extern "C" {
    // Dispatches and roundtrips can block until the compositor answers, so a long duration with
    // little CPU time points to waiting, not work.
    wl_display* wl_display_connect(const char* name) VELMORA_TIMED(wl_display_connect, name)

        int wl_display_dispatch(wl_display * display) VELMORA_TIMED(wl_display_dispatch, display)

            int wl_display_roundtrip(wl_display * display) VELMORA_TIMED(wl_display_roundtrip,
                                                                         display)

                int wl_display_dispatch_queue(wl_display * display, wl_event_queue * queue)
                    VELMORA_TIMED(wl_display_dispatch_queue, display, queue)

                        int wl_display_roundtrip_queue(wl_display * display, wl_event_queue * queue)
                            VELMORA_TIMED(wl_display_roundtrip_queue, display, queue)

                                int wl_display_flush(wl_display * display)
                                    VELMORA_TIMED(wl_display_flush, display)
}

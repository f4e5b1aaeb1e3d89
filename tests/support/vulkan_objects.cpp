/*
 * Counts Vulkan objects as they are made and destroyed, and records acceleration structure builds.
 * Core and window commands are replaced by definitions of the same name in the executable, while
 * the ray tracing commands are caught by swapping the function pointers in Velmora::Device, which
 * needs a call to Watch(). Both routes meet in Created and Destroyed, which update per-kind tables
 * that the VulkanObjects functions read. The tables are atomic; the build list and its switch are
 * not, so builds must be recorded from one thread at a time.
 */
#include "support/vulkan_objects.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <dlfcn.h>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
import Velmora.Graphics;

namespace VelmoraTest {
    namespace {
        // Sizes the tables, which holds as long as Count comes after all real kinds and their
        // values run up from 0 without gaps.
        constexpr std::size_t kinds = static_cast<std::size_t>(VulkanObject::Count);
        // `live` goes up and down, while `made` only rises, so a test can tell an object that was
        // replaced from one that was kept: one destroyed and one created leaves `live` equal and
        // `made` one higher.
        std::array<std::atomic<std::int64_t>, kinds> live{};
        std::array<std::atomic<std::uint64_t>, kinds> lastDestroyed{};
        std::array<std::atomic<std::int64_t>, kinds> made{};

        std::size_t Index(VulkanObject kind) {
            return static_cast<std::size_t>(kind);
        }

        // Handles of different types become plain numbers, so one table can hold them all. The
        // cast needs handles that are pointers, as they are on 64-bit platforms.
        template <typename Handle> std::uint64_t Number(Handle handle) {
            return reinterpret_cast<std::uint64_t>(handle);
        }

        // `n` is above 1 for commands that make several objects in one call, such as command
        // buffers and ray tracing pipelines.
        void Created(VulkanObject kind, std::int64_t n = 1) {
            live[Index(kind)] += n;
            made[Index(kind)] += n;
        }

        template <typename Handle> void Destroyed(VulkanObject kind, Handle handle) {
            // Vulkan allows destroying a null handle and does nothing then, so it must not lower
            // the count either.
            if (handle != VK_NULL_HANDLE) {
                live[Index(kind)]--;
                lastDestroyed[Index(kind)] = Number(handle);
            }
        }

        // Goes through the device, past the loader's exported symbol. Callers keep the result in a
        // static, so the device of the first call decides which command is used from then on.
        template <typename Function> Function Real(VkDevice device, const char* name) {
            return reinterpret_cast<Function>(vkGetDeviceProcAddr(device, name));
        }

        // The loader's own command, the next definition after this executable's: its
        // dispatch sets up what the loader keeps for new dispatchable objects, and a command
        // the loader looks up for itself would find this executable's definition again.
        template <typename Function> Function Next(const char* name) {
            return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        }

        // The loader's `name`, its object counted as `kind` when it was made.
        template <VulkanObject kind, typename Function, typename Owner, typename Info,
                  typename Handle>
        VkResult CountedCreate(const char* name, Owner owner, const Info* info,
                               const VkAllocationCallbacks* allocator, Handle* handle) {
            // Each instantiation has its own static, and `kind` and `Function` are part of the
            // instantiation, so `name` is looked up once and commands of different kinds don't
            // share a pointer.
            static const auto real = Next<Function>(name);
            const VkResult result = real(owner, info, allocator, handle);
            // A failed creation leaves no object behind, so only VK_SUCCESS counts.
            if (result == VK_SUCCESS) {
                Created(kind);
            }
            return result;
        }

        template <VulkanObject kind, typename Function, typename Owner, typename Handle>
        void CountedDestroy(const char* name, Owner owner, Handle handle,
                            const VkAllocationCallbacks* allocator) {
            static const auto real = Next<Function>(name);
            // Counted before the real call, because once the object is gone the driver may give
            // the same handle value to a new one.
            Destroyed(kind, handle);
            real(owner, handle, allocator);
        }

        // The pointers Watch() found in Device. The replacements below call them unchecked, so
        // they are valid only after Watch() has stored them.
        PFN_vkCreateAccelerationStructureKHR realCreateStructure = nullptr;
        PFN_vkDestroyAccelerationStructureKHR realDestroyStructure = nullptr;
        PFN_vkCreateRayTracingPipelinesKHR realCreatePipelines = nullptr;
        PFN_vkCmdBuildAccelerationStructuresKHR realBuild = nullptr;
        bool recordingBuilds = true;
        // Numbers the build commands. It keeps counting while recording is off and is not reset by
        // ClearBuilds(), so compare numbers with each other rather than with fixed values.
        std::size_t buildCommands = 0;

        VKAPI_ATTR VkResult VKAPI_CALL CreateStructure(
            VkDevice device, const VkAccelerationStructureCreateInfoKHR* info,
            const VkAllocationCallbacks* allocator, VkAccelerationStructureKHR* structure) {
            const VkResult result = realCreateStructure(device, info, allocator, structure);
            if (result == VK_SUCCESS) {
                Created(VulkanObject::AccelerationStructure);
            }
            return result;
        }

        // The handle may be null here as well: Destroyed skips it and the call still goes on to
        // the driver.
        VKAPI_ATTR void VKAPI_CALL DestroyStructure(VkDevice device,
                                                    VkAccelerationStructureKHR structure,
                                                    const VkAllocationCallbacks* allocator) {
            Destroyed(VulkanObject::AccelerationStructure, structure);
            realDestroyStructure(device, structure, allocator);
        }

        VKAPI_ATTR VkResult VKAPI_CALL
        CreatePipelines(VkDevice device, VkDeferredOperationKHR deferred, VkPipelineCache cache,
                        std::uint32_t count, const VkRayTracingPipelineCreateInfoKHR* infos,
                        const VkAllocationCallbacks* allocator, VkPipeline* pipelines) {
            const VkResult result =
                realCreatePipelines(device, deferred, cache, count, infos, allocator, pipelines);
            // One call can make several pipelines: with a `count` of 3, VK_SUCCESS adds 3. They
            // are taken off one at a time in vkDestroyPipeline.
            if (result == VK_SUCCESS) {
                Created(VulkanObject::Pipeline, count);
            }
            return result;
        }

        VKAPI_ATTR void VKAPI_CALL
        Build(VkCommandBuffer cmd, std::uint32_t count,
              const VkAccelerationStructureBuildGeometryInfoKHR* infos,
              const VkAccelerationStructureBuildRangeInfoKHR* const* ranges) {
            // With recording off the loop makes no pass, but the command is still numbered and
            // passed on.
            for (std::uint32_t i = 0; i < count && recordingBuilds; ++i) {
                RecordedBuild build;
                // Builds of the same command share its number: a call with `count` 2 adds two
                // entries numbered, say, 4, and the next call's entries get 5. This shows which
                // builds were batched together.
                build.command = buildCommands;
                build.type = infos[i].type;
                build.mode = infos[i].mode;
                build.flags = infos[i].flags;
                build.source = infos[i].srcAccelerationStructure;
                build.destination = infos[i].dstAccelerationStructure;
                build.scratch = infos[i].scratchData.deviceAddress;
                // `ranges` holds one pointer per build, each to an array with one range per
                // geometry, so the build comes first in the index and the geometry second. Three
                // geometries give three primitive counts in the same order.
                for (std::uint32_t g = 0; g < infos[i].geometryCount; ++g) {
                    build.primitiveCounts.push_back(ranges[i][g].primitiveCount);
                }
                // Stored as values, since the caller's arrays may be gone after the call. The
                // handles and the scratch address are kept for comparison and say nothing about
                // whether the objects still exist.
                VulkanObjects::Builds().push_back(std::move(build));
            }
            buildCommands++;
            realBuild(cmd, count, infos, ranges);
        }
    } // namespace

    // Saves Device's ray tracing pointers and puts the counting functions in their place. Call it
    // once Device has loaded them and before the objects of interest are made, since what was made
    // earlier is not in the counts. Should Device load its pointers again, the replacements are
    // overwritten.
    void VulkanObjects::Watch() {
        using Velmora::Device;
        // A second pass would save the replacements as the real commands, and each of them would
        // then call itself without end.
        if (realBuild != nullptr) {
            return;
        }
        realCreateStructure = Device::vkCreateAccelerationStructureKHR;
        realDestroyStructure = Device::vkDestroyAccelerationStructureKHR;
        realCreatePipelines = Device::vkCreateRayTracingPipelinesKHR;
        realBuild = Device::vkCmdBuildAccelerationStructuresKHR;
        Device::vkCreateAccelerationStructureKHR = &CreateStructure;
        Device::vkDestroyAccelerationStructureKHR = &DestroyStructure;
        Device::vkCreateRayTracingPipelinesKHR = &CreatePipelines;
        Device::vkCmdBuildAccelerationStructuresKHR = &Build;
    }

    // Counts from the start of the process, so tests usually want the difference between two
    // readings. It can be negative if objects made before the counting began are destroyed later.
    std::int64_t VulkanObjects::Live(VulkanObject kind) {
        return live[Index(kind)];
    }

    // Each kind is read atomically but the set is not one snapshot: an object made by another
    // thread during the loop may or may not appear.
    LiveCounts VulkanObjects::LiveAll() {
        LiveCounts counts{};
        for (std::size_t i = 0; i < kinds; ++i) {
            counts[i] = live[i];
        }
        return counts;
    }

    // Never falls, so the difference between two readings is the number of objects made in
    // between, including those already destroyed.
    std::int64_t VulkanObjects::Made(VulkanObject kind) {
        return made[Index(kind)];
    }

    // The handle as a number, or 0 while nothing of the kind has been destroyed. A later object
    // may receive the same value, so it identifies an object only for a short time.
    std::uint64_t VulkanObjects::LastDestroyed(VulkanObject kind) {
        return lastDestroyed[Index(kind)];
    }

    std::string VulkanObjects::Summary() {
        // Matched to the kinds by position alone, so the order must follow the values of
        // VulkanObject, and a new kind needs its name in the same place. A name left out would be
        // a null pointer, from which no std::string can be made.
        const char* names[kinds] = {"buffers",
                                    "memory",
                                    "shader modules",
                                    "pipelines",
                                    "acceleration structures",
                                    "images",
                                    "surfaces",
                                    "swapchains",
                                    "command buffers",
                                    "semaphores",
                                    "query pools"};
        std::string text;
        for (std::size_t i = 0; i < kinds; ++i) {
            // The separator goes before all entries but the first, as in "buffers 3, memory 2,
            // shader modules 0".
            text += (i ? ", " : "") + std::string(names[i]) + " " + std::to_string(live[i]);
        }
        return text;
    }

    // The list itself, not a copy: a further recorded build may move its elements, so references
    // to them don't outlast the next build command.
    std::vector<RecordedBuild>& VulkanObjects::Builds() {
        static std::vector<RecordedBuild> builds;
        return builds;
    }

    void VulkanObjects::RecordBuilds(bool on) {
        recordingBuilds = on;
    }

    // Empties the list only; the object counts and the command numbering go on.
    void VulkanObjects::ClearBuilds() {
        Builds().clear();
    }
} // namespace VelmoraTest

using VelmoraTest::VulkanObject;

// The core commands, with the C linkage of their declarations in vulkan_core.h.
VKAPI_ATTR VkResult VKAPI_CALL vkCreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                                              const VkAllocationCallbacks* allocator,
                                              VkBuffer* buffer) {
    // Resolved at the first call and kept. Layers enabled for the device still see the call,
    // because vkGetDeviceProcAddr returns the head of the device's layer chain.
    static const auto real = VelmoraTest::Real<PFN_vkCreateBuffer>(device, "vkCreateBuffer");
    const VkResult result = real(device, info, allocator, buffer);
    if (result == VK_SUCCESS) {
        VelmoraTest::Created(VulkanObject::Buffer);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyBuffer(VkDevice device, VkBuffer buffer,
                                           const VkAllocationCallbacks* allocator) {
    static const auto real = VelmoraTest::Real<PFN_vkDestroyBuffer>(device, "vkDestroyBuffer");
    VelmoraTest::Destroyed(VulkanObject::Buffer, buffer);
    real(device, buffer, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL vkAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                                const VkAllocationCallbacks* allocator,
                                                VkDeviceMemory* memory) {
    // Counts allocations, not bytes: one large block shared by many buffers adds 1.
    static const auto real = VelmoraTest::Real<PFN_vkAllocateMemory>(device, "vkAllocateMemory");
    const VkResult result = real(device, info, allocator, memory);
    if (result == VK_SUCCESS) {
        VelmoraTest::Created(VulkanObject::Memory);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL vkFreeMemory(VkDevice device, VkDeviceMemory memory,
                                        const VkAllocationCallbacks* allocator) {
    static const auto real = VelmoraTest::Real<PFN_vkFreeMemory>(device, "vkFreeMemory");
    VelmoraTest::Destroyed(VulkanObject::Memory, memory);
    real(device, memory, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateShaderModule(VkDevice device,
                                                    const VkShaderModuleCreateInfo* info,
                                                    const VkAllocationCallbacks* allocator,
                                                    VkShaderModule* module) {
    static const auto real =
        VelmoraTest::Real<PFN_vkCreateShaderModule>(device, "vkCreateShaderModule");
    const VkResult result = real(device, info, allocator, module);
    if (result == VK_SUCCESS) {
        VelmoraTest::Created(VulkanObject::ShaderModule);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyShaderModule(VkDevice device, VkShaderModule module,
                                                 const VkAllocationCallbacks* allocator) {
    static const auto real =
        VelmoraTest::Real<PFN_vkDestroyShaderModule>(device, "vkDestroyShaderModule");
    VelmoraTest::Destroyed(VulkanObject::ShaderModule, module);
    real(device, module, allocator);
}

// Takes off pipelines that CreatePipelines added. This core command is replaced at link time, so
// it counts even before Watch(), while creation is counted only after it.
VKAPI_ATTR void VKAPI_CALL vkDestroyPipeline(VkDevice device, VkPipeline pipeline,
                                             const VkAllocationCallbacks* allocator) {
    static const auto real = VelmoraTest::Real<PFN_vkDestroyPipeline>(device, "vkDestroyPipeline");
    VelmoraTest::Destroyed(VulkanObject::Pipeline, pipeline);
    real(device, pipeline, allocator);
}

// A window's objects, through the loader's commands.
#define VELMORA_COUNTED(Owner, Info, Handle, kind, create, destroy)                                \
    VKAPI_ATTR VkResult VKAPI_CALL create(                                                         \
        Owner owner, const Info* info, const VkAllocationCallbacks* allocator, Handle* handle) {   \
        return VelmoraTest::CountedCreate<VulkanObject::kind, PFN_##create>(#create, owner, info,  \
                                                                            allocator, handle);    \
    }                                                                                              \
    VKAPI_ATTR void VKAPI_CALL destroy(Owner owner, Handle handle,                                 \
                                       const VkAllocationCallbacks* allocator) {                   \
        VelmoraTest::CountedDestroy<VulkanObject::kind, PFN_##destroy>(#destroy, owner, handle,    \
                                                                       allocator);                 \
    }

// Each use defines a create and destroy pair. The command's name serves three times: as the
// function defined, as the string to look up and, after PFN_, as the pointer type. Images a
// swapchain owns don't pass through vkCreateImage, so they are not in the Image count.
VELMORA_COUNTED(VkInstance, VkWaylandSurfaceCreateInfoKHR, VkSurfaceKHR, Surface,
                vkCreateWaylandSurfaceKHR, vkDestroySurfaceKHR)
VELMORA_COUNTED(VkDevice, VkSwapchainCreateInfoKHR, VkSwapchainKHR, Swapchain, vkCreateSwapchainKHR,
                vkDestroySwapchainKHR)
VELMORA_COUNTED(VkDevice, VkSemaphoreCreateInfo, VkSemaphore, Semaphore, vkCreateSemaphore,
                vkDestroySemaphore)
VELMORA_COUNTED(VkDevice, VkImageCreateInfo, VkImage, Image, vkCreateImage, vkDestroyImage)
VELMORA_COUNTED(VkDevice, VkQueryPoolCreateInfo, VkQueryPool, QueryPool, vkCreateQueryPool,
                vkDestroyQueryPool)

VKAPI_ATTR VkResult VKAPI_CALL vkAllocateCommandBuffers(VkDevice device,
                                                        const VkCommandBufferAllocateInfo* info,
                                                        VkCommandBuffer* buffers) {
    // Command buffers are dispatchable objects, so this goes to the loader's own command through
    // Next instead of the device's through Real.
    static const auto real =
        VelmoraTest::Next<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers");
    const VkResult result = real(device, info, buffers);
    // Allocation is all or nothing: on failure no buffer of the batch remains, so either the whole
    // commandBufferCount is added or nothing.
    if (result == VK_SUCCESS) {
        VelmoraTest::Created(VulkanObject::CommandBuffer, info->commandBufferCount);
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL vkFreeCommandBuffers(VkDevice device, VkCommandPool pool,
                                                std::uint32_t count,
                                                const VkCommandBuffer* buffers) {
    static const auto real = VelmoraTest::Next<PFN_vkFreeCommandBuffers>("vkFreeCommandBuffers");
    // The array may contain null handles, which Vulkan ignores, so each entry is checked in
    // Destroyed instead of subtracting `count`. For three entries with one null, the live count
    // falls by 2.
    for (std::uint32_t i = 0; i < count; ++i) {
        VelmoraTest::Destroyed(VulkanObject::CommandBuffer, buffers[i]);
    }
    real(device, pool, count, buffers);
}

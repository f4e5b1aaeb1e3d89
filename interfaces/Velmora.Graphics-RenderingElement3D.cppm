module;
#include <cstdint>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:RenderingElement3D;
import :Types;
import :VulkanBuffer;
import :DescriptorHeapVulkan;

export namespace Velmora {
    // The top-level structure of one frame slot with the buffers it is built from.
    struct TlasWithBuffer {
        VkDeviceAddress address = 0;
        VulkanBuffer<char, false, true> buffer;
        VkAccelerationStructureKHR accelerationStructure = VK_NULL_HANDLE;
        VulkanBuffer<VkAccelerationStructureInstanceKHR, true, true> instanceBuffer;
        // Members end in reverse order: the instance buffer, then the storage buffer.

        // Instances the structure's storage and the instance buffer are sized for; a build of
        // at most this many reuses them (and the structure, whose address then stays).
        std::uint32_t capacity = 0;
        // Build flags the structure was made with, and the instance count of its last build:
        // an update needs the same count and a structure made to allow updates.
        VkBuildAccelerationStructureFlagsKHR flags = 0;
        std::uint32_t builtCount = 0;
        // Scratch bytes a build and an update of `capacity` instances need.
        VkDeviceSize buildScratchSize = 0;
        VkDeviceSize updateScratchSize = 0;
    };

    // One placed instance of a bottom-level structure. Every registered element takes part
    // in the top-level structure of each frame.
    struct RenderingElement3D {
        VkAccelerationStructureInstanceKHR instance{};

        RenderingElement3D() = default;
        RenderingElement3D(const RenderingElement3D&) = default;
        RenderingElement3D& operator=(const RenderingElement3D&) = default;
        // An element that goes leaves the registry, so that no later build reads it.
        ~RenderingElement3D();

        // Declared in the order the statics come to life: scratch, structures, registry.
        // Scratch shared by all top-level builds, sized for the largest so far.
        inline static VulkanBuffer<char, false, true> scratchBuffer;
        // Scratch buffers outgrown while builds recorded with them may still be pending;
        // kept until the process ends.
        inline static std::vector<VulkanBuffer<char, false, true>> retiredScratchBuffers;
        inline static TlasWithBuffer tlases[frameCount];
        inline static std::vector<RenderingElement3D*> elements;

        // Gathers the instances of every registered element into frame slot `index`'s
        // instance buffer and records a full build of its top-level structure into `cmd`,
        // ordered after earlier builds and traversals in `cmd` and before ray tracing. No
        // submitted work may still use the slot's structure. While the element count stays
        // within the slot's capacity, the buffers and the structure are reused (nothing is
        // allocated, the address stays); beyond it they are replaced, with room for half as
        // many again, and the replaced structure is destroyed, so no work recorded but not yet
        // submitted may use it either. Raises an error when no element is registered or
        // `index` is not a frame slot.
        static void BuildTLAS(VkCommandBuffer cmd, std::uint32_t index);
        // The same, built with `flags` (a preference for fast traces or fast builds); a change
        // of flags replaces the slot's structure.
        static void BuildTLAS(VkCommandBuffer cmd, std::uint32_t index,
                              VkBuildAccelerationStructureFlagsKHR flags);

        // The same, but the structure is made to allow updates, and when the slot's last
        // build had the same element count it is updated in place instead of rebuilt: for
        // elements that only move. Cheaper per call where the driver updates faster than it
        // builds; traversal may get slower as instances drift from where they were built.
        static void UpdateTLAS(VkCommandBuffer cmd, std::uint32_t index);

        // Writes the acceleration-structure descriptor of slot `index`'s structure into the
        // slot's resource heap at the buffer-descriptor start and flushes the heap: after a
        // build that changed tlases[index].address. No submitted work may read the heap.
        static void WriteStructureDescriptor(std::uint32_t index);

        // A device address of at least `bytes` bytes of scratch on the device's scratch
        // alignment, in the scratch shared by the builds of the process. It grows for larger
        // builds; an outgrown buffer is kept (retiredScratchBuffers), since builds recorded
        // with it may still be pending. Accesses of earlier builds to it must be ordered before
        // a new build (before_acceleration_structure_build).
        static VkDeviceAddress ProvideScratch(VkDeviceSize bytes);

        // Destroys the structures and releases the buffers of the statics above;
        // Device::ReleaseAtExit calls it at exit.
        static void Release();
    };
} // namespace Velmora

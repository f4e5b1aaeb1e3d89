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
    // The top-level structure of one frame with the buffers it is built from.
    struct TlasWithBuffer {
        VkDeviceAddress address = 0;
        VulkanBuffer<char, false, true> buffer;
        VkAccelerationStructureKHR accelerationStructure = VK_NULL_HANDLE;
        VulkanBuffer<VkAccelerationStructureInstanceKHR, true, true> instanceBuffer;
        // Members end in reverse order: the instance buffer, then the storage buffer.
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
        // ordered after earlier builds in `cmd` and before ray tracing. The slot's previous
        // structure is destroyed: no submitted work, and no work recorded but not yet
        // submitted, may still use it. Raises an error when no element is registered or
        // `index` is not a frame slot.
        static void BuildTLAS(VkCommandBuffer cmd, std::uint32_t index);

        // Destroys the structures and releases the buffers of the statics above;
        // Device::ReleaseAtExit calls it at exit.
        static void Release();
    };
} // namespace Velmora

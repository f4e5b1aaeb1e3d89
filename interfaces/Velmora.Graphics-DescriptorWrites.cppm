module;
#include <cstddef>
#include <cstdint>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:DescriptorWrites;
import :Types;

export namespace Velmora {
    // The kinds of descriptor a heap holds, by where they lie: image descriptors from byte 0
    // of a resource heap, buffer descriptors (acceleration structures included) from its
    // buffer start, samplers in the sampler heap.
    enum class DescriptorKind : std::uint8_t {
        StorageImage,
        SampledImage,
        UniformBuffer,
        StorageBuffer,
        AccelerationStructure,
        Sampler,
    };

    // How many descriptors of each kind every heap of a frame slot has room for, and the
    // device's descriptor sizes: all a write's bounds depend on.
    struct DescriptorHeapCapacity {
        std::uint32_t images = 0;
        std::uint32_t buffers = 0;
        std::uint32_t samplers = 0;
        std::uint32_t bufferStartOffset = 0;
        VkDeviceSize imageDescriptorSize = 0;
        VkDeviceSize bufferDescriptorSize = 0;
        VkDeviceSize samplerDescriptorSize = 0;
    };

    // Where a descriptor goes: its byte offset in the heap and its size.
    struct DescriptorPlace {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };

    // Descriptor `element` of `kind` in the heaps of frame slot `slot`: image element k at
    // byte k x imageDescriptorSize, buffer element k at bufferStartOffset + k x
    // bufferDescriptorSize (element 0 is where the scene's structure goes), sampler element k at
    // k x samplerDescriptorSize of the sampler heap. Raises an error naming the element and the
    // heap when the heap has no room for it.
    DescriptorPlace PlaceDescriptor(DescriptorKind kind, std::uint32_t element, std::uint32_t slot,
                                    const DescriptorHeapCapacity& capacity);

    // The name of a kind, for messages.
    const char* DescriptorKindName(DescriptorKind kind);

    // Descriptor writes into the process-wide heaps of DescriptorHeapVulkan, gathered and then
    // written by one call per heap kind: each method checks its element against the heaps'
    // layout (PlaceDescriptor) at once and raises before anything is written; `Write` writes
    // them all and flushes every heap written. Only while no submitted work reads those heaps.
    // It allocates nothing, so frames may use it: beyond `batchSize` gathered descriptors of a
    // kind, those gathered so far are written first.
    class DescriptorWrites {
    public:
        static constexpr std::uint32_t batchSize = 32;

        void StorageImage(std::uint32_t slot, std::uint32_t element,
                          const VkImageViewCreateInfo& view,
                          VkImageLayout layout = VK_IMAGE_LAYOUT_GENERAL);
        void SampledImage(std::uint32_t slot, std::uint32_t element,
                          const VkImageViewCreateInfo& view,
                          VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        void UniformBuffer(std::uint32_t slot, std::uint32_t element, VkDeviceAddress address,
                           VkDeviceSize size);
        void StorageBuffer(std::uint32_t slot, std::uint32_t element, VkDeviceAddress address,
                           VkDeviceSize size);
        // `address` as vkGetAccelerationStructureDeviceAddressKHR gives it.
        void AccelerationStructure(std::uint32_t slot, std::uint32_t element,
                                   VkDeviceAddress address);
        void Sampler(std::uint32_t slot, std::uint32_t element, const VkSamplerCreateInfo& sampler);

        // Writes what was gathered, flushes the heaps written and starts afresh.
        void Write();

        // Descriptors gathered and not yet written.
        std::size_t Count() const { return resourceCount + samplerCount; }

        // The capacity of the heaps as DescriptorHeapVulkan::Initialize made them.
        static DescriptorHeapCapacity HeapCapacity();

    private:
        // Resource k's description points at ranges[k] or at images[k], which points at
        // views[k].
        VkDeviceAddressRangeEXT ranges[batchSize]{};
        VkImageViewCreateInfo views[batchSize]{};
        VkImageDescriptorInfoEXT images[batchSize]{};
        VkResourceDescriptorInfoEXT resources[batchSize]{};
        VkHostAddressRangeEXT resourceDestinations[batchSize]{};
        std::uint32_t resourceCount = 0;
        VkSamplerCreateInfo samplers[batchSize]{};
        VkHostAddressRangeEXT samplerDestinations[batchSize]{};
        std::uint32_t samplerCount = 0;
        bool resourceHeapWritten[frameCount] = {};
        bool samplerHeapWritten[frameCount] = {};

        // The next free resource entry, writing out a full batch first.
        std::uint32_t NextResource();
        void WriteResources();
        void WriteSamplers();
        VkHostAddressRangeEXT Destination(DescriptorKind kind, std::uint32_t slot,
                                          std::uint32_t element);
        void Image(DescriptorKind kind, std::uint32_t slot, std::uint32_t element,
                   const VkImageViewCreateInfo& view, VkImageLayout layout);
        void Address(DescriptorKind kind, std::uint32_t slot, std::uint32_t element,
                     VkDeviceAddress address, VkDeviceSize size);
    };
} // namespace Velmora

module;
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:DescriptorHeapVulkan;
import :Types;
import :Device;
import :VulkanBuffer;

export namespace Velmora {
    // Where descriptors lie in every resource heap and how large the heaps are.
    struct DescriptorHeapLayout {
        std::uint32_t descriptorRegion = 0;        // end of the last descriptor
        std::uint32_t alignedDescriptorRegion = 0; // start of the reserved range
        std::uint32_t resourceSize = 0;
        std::uint32_t samplerSize = 0;
        std::uint32_t bufferStartOffset = 0;
        std::uint16_t bufferStartElement = 0;
    };

    // Per-frame resource and sampler heaps: descriptors written by the CPU into plain
    // buffer memory and bound by device address. All state is process-wide.
    struct DescriptorHeapVulkan {
        inline static VulkanBuffer<unsigned char, true, true> resourceHeap[frameCount];
        inline static VulkanBuffer<unsigned char, true, true> samplerHeap[frameCount];
        inline static std::uint32_t bufferStartOffset = 0;
        inline static std::uint16_t bufferStartElement = 0;
        // The counts the heaps were made for: descriptors of each kind that fit.
        inline static std::uint16_t imageCount = 0;
        inline static std::uint16_t bufferCount = 0;
        inline static std::uint16_t samplerCount = 0;

        static constexpr VkBufferUsageFlags heapUsage =
            VK_BUFFER_USAGE_DESCRIPTOR_HEAP_BIT_EXT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        static constexpr VkMemoryPropertyFlags heapMemory =
            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;

        // Sizes all six heaps for `images` image and `buffers` buffer descriptors per
        // resource heap and `samplers` per sampler heap, creates them and fixes where the
        // buffer descriptors begin. Called after the device exists. Once the heaps exist, a
        // call that asks for the same layout changes nothing, and any other is refused with
        // an error before anything changes.
        void Initialize(std::uint16_t images, std::uint16_t buffers, std::uint16_t samplers);

        // The layout for the given device properties. Image descriptors, buffer descriptors
        // and the reserved range never overlap and stay inside the heap; no heap is 0 bytes.
        static DescriptorHeapLayout
        ComputeLayout(const VkPhysicalDeviceDescriptorHeapPropertiesEXT& p, std::uint16_t images,
                      std::uint16_t buffers, std::uint16_t samplers);

        // How a heap of `size` bytes at `address` is bound: the whole heap, with the
        // driver's reserved range at its end.
        static VkBindHeapInfoEXT
        ResourceHeapBindInfo(VkDeviceAddress address, VkDeviceSize size,
                             const VkPhysicalDeviceDescriptorHeapPropertiesEXT& p);
        static VkBindHeapInfoEXT
        SamplerHeapBindInfo(VkDeviceAddress address, VkDeviceSize size,
                            const VkPhysicalDeviceDescriptorHeapPropertiesEXT& p);

        // Releases the six heaps; Device::ReleaseAtExit calls it at exit.
        static void Release();

        // Whether any heap exists; whether all exist with exactly `layout`.
        static bool HeapsExist();
        static bool HeapsFollow(const DescriptorHeapLayout& layout);

        // The same for the heaps of frame slot `frame` on this device.
        static VkBindHeapInfoEXT ResourceHeapBindInfo(std::uint32_t frame);
        static VkBindHeapInfoEXT SamplerHeapBindInfo(std::uint32_t frame);
    };
} // namespace Velmora

namespace Velmora {
    namespace heap_detail {
        // Alignments are powers of two; a device reporting 0 means no constraint.
        constexpr std::uint64_t Alignment(VkDeviceSize alignment) {
            return alignment == 0 ? 1 : alignment;
        }
        constexpr std::uint64_t AlignUp64(std::uint64_t value, std::uint64_t alignment) {
            return (value + alignment - 1) & ~(alignment - 1);
        }
        constexpr std::uint64_t AlignDown64(std::uint64_t value, std::uint64_t alignment) {
            return value & ~(alignment - 1);
        }
        // The reserved range must start on a multiple of both descriptor alignments.
        constexpr std::uint64_t
        ResourceAlignment(const VkPhysicalDeviceDescriptorHeapPropertiesEXT& p) {
            return std::max(Alignment(p.imageDescriptorAlignment),
                            Alignment(p.bufferDescriptorAlignment));
        }
        inline std::uint32_t Narrow32(std::uint64_t value, const char* what) {
            if (value > UINT32_MAX) {
                throw std::runtime_error(std::string("Descriptor heap too large: ") + what);
            }
            return static_cast<std::uint32_t>(value);
        }
    } // namespace heap_detail

    inline DescriptorHeapLayout
    DescriptorHeapVulkan::ComputeLayout(const VkPhysicalDeviceDescriptorHeapPropertiesEXT& p,
                                        std::uint16_t images, std::uint16_t buffers,
                                        std::uint16_t samplers) {
        using namespace heap_detail;
        DescriptorHeapLayout layout;
        const std::uint64_t imageEnd = std::uint64_t{images} * p.imageDescriptorSize;

        // The first buffer slot is the first whole slot after the image descriptors, so the
        // two kinds never share bytes whatever the sizes.
        std::uint64_t startElement = 0;
        if (images != 0) {
            if (p.bufferDescriptorSize == 0) {
                throw std::runtime_error("Descriptor heap: buffer descriptor size is 0");
            }
            startElement = std::max<std::uint64_t>(1, (imageEnd + p.bufferDescriptorSize - 1) /
                                                          p.bufferDescriptorSize);
        }
        if (startElement > UINT16_MAX) {
            throw std::runtime_error("Descriptor heap: buffer start slot beyond 65535");
        }
        const std::uint64_t bufferStart = startElement * p.bufferDescriptorSize;
        const std::uint64_t bufferEnd =
            bufferStart + std::uint64_t{buffers} * p.bufferDescriptorSize;

        std::uint64_t region = std::max(imageEnd, buffers != 0 ? bufferEnd : 0);
        // An empty heap still gets room for one descriptor: a buffer cannot be 0 bytes.
        const std::uint64_t resourceAlignment = ResourceAlignment(p);
        std::uint64_t aligned = AlignUp64(region, resourceAlignment);
        if (aligned + p.minResourceHeapReservedRange == 0) {
            aligned = AlignUp64(
                std::max({p.imageDescriptorSize, p.bufferDescriptorSize, std::uint64_t{1}}),
                resourceAlignment);
        }

        std::uint64_t samplerRegion = AlignUp64(std::uint64_t{samplers} * p.samplerDescriptorSize,
                                                Alignment(p.samplerDescriptorAlignment));
        if (samplerRegion + p.minSamplerHeapReservedRange == 0) {
            samplerRegion = std::max<std::uint64_t>(p.samplerDescriptorSize, 1);
        }

        layout.descriptorRegion = Narrow32(region, "descriptor region");
        layout.alignedDescriptorRegion = Narrow32(aligned, "descriptor region");
        layout.resourceSize = Narrow32(aligned + p.minResourceHeapReservedRange, "resource heap");
        layout.samplerSize =
            Narrow32(samplerRegion + p.minSamplerHeapReservedRange, "sampler heap");
        layout.bufferStartElement = static_cast<std::uint16_t>(startElement);
        layout.bufferStartOffset = Narrow32(bufferStart, "buffer start");
        return layout;
    }

    inline VkBindHeapInfoEXT DescriptorHeapVulkan::ResourceHeapBindInfo(
        VkDeviceAddress address, VkDeviceSize size,
        const VkPhysicalDeviceDescriptorHeapPropertiesEXT& p) {
        using namespace heap_detail;
        VkBindHeapInfoEXT info{};
        info.sType = VK_STRUCTURE_TYPE_BIND_HEAP_INFO_EXT;
        info.heapRange.address = address;
        info.heapRange.size = static_cast<std::uint32_t>(size);
        const std::uint64_t below =
            size > p.minResourceHeapReservedRange ? size - p.minResourceHeapReservedRange : 0;
        info.reservedRangeOffset = AlignDown64(below, ResourceAlignment(p));
        info.reservedRangeSize = p.minResourceHeapReservedRange;
        return info;
    }

    inline VkBindHeapInfoEXT DescriptorHeapVulkan::SamplerHeapBindInfo(
        VkDeviceAddress address, VkDeviceSize size,
        const VkPhysicalDeviceDescriptorHeapPropertiesEXT& p) {
        VkBindHeapInfoEXT info{};
        info.sType = VK_STRUCTURE_TYPE_BIND_HEAP_INFO_EXT;
        info.heapRange.address = address;
        info.heapRange.size = static_cast<std::uint32_t>(size);
        info.reservedRangeOffset =
            size > p.minSamplerHeapReservedRange ? size - p.minSamplerHeapReservedRange : 0;
        info.reservedRangeSize = p.minSamplerHeapReservedRange;
        return info;
    }

    inline VkBindHeapInfoEXT DescriptorHeapVulkan::ResourceHeapBindInfo(std::uint32_t frame) {
        const auto& heap = resourceHeap[frame];
        return ResourceHeapBindInfo(heap.address, heap.descriptor.range,
                                    Device::descriptorHeapProperties);
    }

    inline VkBindHeapInfoEXT DescriptorHeapVulkan::SamplerHeapBindInfo(std::uint32_t frame) {
        const auto& heap = samplerHeap[frame];
        return SamplerHeapBindInfo(heap.address, heap.descriptor.range,
                                   Device::descriptorHeapProperties);
    }

    inline void DescriptorHeapVulkan::Initialize(std::uint16_t images, std::uint16_t buffers,
                                                 std::uint16_t samplers) {
        const DescriptorHeapLayout layout =
            ComputeLayout(Device::descriptorHeapProperties, images, buffers, samplers);
        if (HeapsExist()) {
            if (HeapsFollow(layout)) {
                // Counts with the same layout fit the same heaps.
                imageCount = std::max(imageCount, images);
                bufferCount = std::max(bufferCount, buffers);
                samplerCount = std::max(samplerCount, samplers);
                return;
            }
            throw std::runtime_error("DescriptorHeapVulkan::Initialize: the heaps exist already "
                                     "with another layout; nothing was changed");
        }
        bufferStartElement = layout.bufferStartElement;
        bufferStartOffset = layout.bufferStartOffset;
        imageCount = images;
        bufferCount = buffers;
        samplerCount = samplers;
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            resourceHeap[i].Create(heapUsage, heapMemory, layout.resourceSize);
            samplerHeap[i].Create(heapUsage, heapMemory, layout.samplerSize);
        }
    }

    inline bool DescriptorHeapVulkan::HeapsExist() {
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            if (resourceHeap[i].buffer != VK_NULL_HANDLE ||
                samplerHeap[i].buffer != VK_NULL_HANDLE) {
                return true;
            }
        }
        return false;
    }

    inline bool DescriptorHeapVulkan::HeapsFollow(const DescriptorHeapLayout& layout) {
        if (bufferStartElement != layout.bufferStartElement ||
            bufferStartOffset != layout.bufferStartOffset) {
            return false;
        }
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            if (resourceHeap[i].buffer == VK_NULL_HANDLE ||
                resourceHeap[i].descriptor.range != layout.resourceSize ||
                samplerHeap[i].buffer == VK_NULL_HANDLE ||
                samplerHeap[i].descriptor.range != layout.samplerSize) {
                return false;
            }
        }
        return true;
    }

    inline void DescriptorHeapVulkan::Release() {
        // The order the static arrays would end in: sampler heaps, then resource heaps.
        for (std::uint32_t i = frameCount; i-- > 0;) {
            if (samplerHeap[i].buffer != VK_NULL_HANDLE) {
                samplerHeap[i].Clear();
            }
        }
        for (std::uint32_t i = frameCount; i-- > 0;) {
            if (resourceHeap[i].buffer != VK_NULL_HANDLE) {
                resourceHeap[i].Clear();
            }
        }
    }
} // namespace Velmora

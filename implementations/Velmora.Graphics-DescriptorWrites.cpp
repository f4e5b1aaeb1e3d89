// Queues descriptors for the frame slots' heaps and has Vulkan write them in batches. Each queued
// descriptor first gets its destination, which checks the slot, the element and the heap's size,
// and then takes an entry in the pending arrays; a full batch is written out to make room.
// Resources and samplers are batched apart, since they go through different Vulkan calls into
// different heaps. A run of writes ends with Write, which sends what is still pending and flushes
// the heaps touched.
module;
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:DescriptorWrites_impl;
import :DescriptorWrites;
import :Types;
import :Device;
import :DescriptorHeapVulkan;

namespace Velmora {
    namespace {
        bool IsSampler(DescriptorKind kind) {
            return kind == DescriptorKind::Sampler;
        }
        // Both image kinds share one region of the resource heap, and so one count and one
        // descriptor size.
        bool IsImage(DescriptorKind kind) {
            return kind == DescriptorKind::StorageImage || kind == DescriptorKind::SampledImage;
        }

        // Only Image and Address ask for a type, and they are called with resource kinds; Sampler
        // leaves the switch for the common return at the end.
        VkDescriptorType VulkanType(DescriptorKind kind) {
            switch (kind) {
            case DescriptorKind::StorageImage:
                return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            case DescriptorKind::SampledImage:
                return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            case DescriptorKind::UniformBuffer:
                return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            case DescriptorKind::StorageBuffer:
                return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            case DescriptorKind::AccelerationStructure:
                return VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
            case DescriptorKind::Sampler:
                break;
            }
            return VK_DESCRIPTOR_TYPE_SAMPLER;
        }

        std::string HeapName(DescriptorKind kind, std::uint32_t slot) {
            return std::string(IsSampler(kind) ? "sampler heap " : "resource heap ") +
                   std::to_string(slot);
        }
    } // namespace

    const char* DescriptorKindName(DescriptorKind kind) {
        switch (kind) {
        case DescriptorKind::StorageImage:
            return "storage image";
        case DescriptorKind::SampledImage:
            return "sampled image";
        case DescriptorKind::UniformBuffer:
            return "uniform buffer";
        case DescriptorKind::StorageBuffer:
            return "storage buffer";
        case DescriptorKind::AccelerationStructure:
            return "acceleration structure";
        case DescriptorKind::Sampler:
            return "sampler";
        }
        // Reached only by a value not listed above, so that an error message still gets some text.
        return "descriptor";
    }

    // Turns an element index into a byte offset and size from the capacity alone, without looking
    // at the heaps themselves. Images count from byte 0 of the resource heap, buffers and
    // structures from bufferStartOffset, samplers from byte 0 of their own heap. With buffers
    // starting at byte 256 and taking 32 bytes each, buffer element 2 lies at 256 + 2 * 32 = 320.
    DescriptorPlace PlaceDescriptor(DescriptorKind kind, std::uint32_t element, std::uint32_t slot,
                                    const DescriptorHeapCapacity& capacity) {
        if (slot >= frameCount) {
            throw std::runtime_error("Descriptor write: frame slot " + std::to_string(slot) +
                                     " does not exist (there are " + std::to_string(frameCount) +
                                     ")");
        }
        // Buffers and acceleration structures are the default case; the branches below replace the
        // count, its name and the place together for the other kinds.
        std::uint32_t count = capacity.buffers;
        const char* counted = "buffer descriptors";
        // The element is widened before the multiplication so that the product does not wrap at 32
        // bits. The place is returned only after the range check below.
        DescriptorPlace place{capacity.bufferStartOffset +
                                  std::uint64_t{element} * capacity.bufferDescriptorSize,
                              capacity.bufferDescriptorSize};
        if (IsImage(kind)) {
            count = capacity.images;
            counted = "image descriptors";
            place = {std::uint64_t{element} * capacity.imageDescriptorSize,
                     capacity.imageDescriptorSize};
        } else if (IsSampler(kind)) {
            count = capacity.samplers;
            counted = "sampler descriptors";
            place = {std::uint64_t{element} * capacity.samplerDescriptorSize,
                     capacity.samplerDescriptorSize};
        }
        // A count of 4 admits elements 0 to 3, and a count of 0 refuses every element.
        if (element >= count) {
            throw std::runtime_error("Descriptor write: " + std::string(DescriptorKindName(kind)) +
                                     " element " + std::to_string(element) + " lies beyond " +
                                     HeapName(kind, slot) + ", which holds " +
                                     std::to_string(count) + " " + counted);
        }
        return place;
    }

    // Read anew for each descriptor, so heaps made again with another layout are followed. Entries
    // already queued keep the addresses they were given, so they have to be written before the
    // heaps are replaced.
    DescriptorHeapCapacity DescriptorWrites::HeapCapacity() {
        const auto& p = Device::descriptorHeapProperties;
        return {DescriptorHeapVulkan::imageCount,
                DescriptorHeapVulkan::bufferCount,
                DescriptorHeapVulkan::samplerCount,
                DescriptorHeapVulkan::bufferStartOffset,
                p.imageDescriptorSize,
                p.bufferDescriptorSize,
                p.samplerDescriptorSize};
    }

    // Finds the host address a descriptor is written to and marks its heap for the flush in Write.
    // Whatever it refuses is refused before the mark is set.
    VkHostAddressRangeEXT DescriptorWrites::Destination(DescriptorKind kind, std::uint32_t slot,
                                                        std::uint32_t element) {
        const DescriptorPlace place = PlaceDescriptor(kind, element, slot, HeapCapacity());
        // PlaceDescriptor has already thrown for a slot of frameCount or more, so it has to run
        // before this indexing.
        auto& heap = IsSampler(kind) ? DescriptorHeapVulkan::samplerHeap[slot]
                                     : DescriptorHeapVulkan::resourceHeap[slot];
        // The counts describe the layout, not this slot's buffer, so the buffer is checked as
        // well. A descriptor may end exactly at the range's end: offset 96 with size 32 fits a
        // range of 128.
        if (heap.buffer == VK_NULL_HANDLE || place.offset + place.size > heap.descriptor.range) {
            throw std::runtime_error("Descriptor write: " + HeapName(kind, slot) +
                                     " does not exist or is too small for " +
                                     DescriptorKindName(kind) + " element " +
                                     std::to_string(element));
        }
        (IsSampler(kind) ? samplerHeapWritten : resourceHeapWritten)[slot] = true;
        return {heap.value + place.offset, static_cast<std::size_t>(place.size)};
    }

    // Hands out the next index into the parallel resource arrays. A full batch is written first,
    // which sets the count to 0, so the caller then reuses entry 0.
    std::uint32_t DescriptorWrites::NextResource() {
        if (resourceCount == batchSize) {
            WriteResources();
        }
        return resourceCount++;
    }

    void DescriptorWrites::Image(DescriptorKind kind, std::uint32_t slot, std::uint32_t element,
                                 const VkImageViewCreateInfo& view, VkImageLayout layout) {
        // Comes before NextResource because it can throw: an index taken first would leave a
        // half-filled entry in the batch.
        const VkHostAddressRangeEXT destination = Destination(kind, slot, element);
        const std::uint32_t k = NextResource();
        // Copied because Vulkan reads the view only when the batch is written, by which time the
        // caller's may be gone. The copy is shallow: anything chained through pNext must live
        // until then.
        views[k] = view;
        images[k] = {};
        images[k].sType = VK_STRUCTURE_TYPE_IMAGE_DESCRIPTOR_INFO_EXT;
        // The resource entry points to images[k], which points to views[k], so these arrays must
        // stay where they are until the batch is written.
        images[k].pView = &views[k];
        images[k].layout = layout;
        // The entry may have held an address range in an earlier batch, and data is a union, so it
        // is cleared before the image pointer is set.
        resources[k] = {};
        resources[k].sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
        resources[k].type = VulkanType(kind);
        resources[k].data.pImage = &images[k];
        resourceDestinations[k] = destination;
    }

    void DescriptorWrites::Address(DescriptorKind kind, std::uint32_t slot, std::uint32_t element,
                                   VkDeviceAddress address, VkDeviceSize size) {
        const VkHostAddressRangeEXT destination = Destination(kind, slot, element);
        const std::uint32_t k = NextResource();
        // Kept in an array of its own at the same index, since the entry stores only a pointer to
        // the range.
        ranges[k] = {address, size};
        resources[k] = {};
        resources[k].sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
        resources[k].type = VulkanType(kind);
        resources[k].data.pAddressRange = &ranges[k];
        resourceDestinations[k] = destination;
    }

    void DescriptorWrites::StorageImage(std::uint32_t slot, std::uint32_t element,
                                        const VkImageViewCreateInfo& view, VkImageLayout layout) {
        Image(DescriptorKind::StorageImage, slot, element, view, layout);
    }

    void DescriptorWrites::SampledImage(std::uint32_t slot, std::uint32_t element,
                                        const VkImageViewCreateInfo& view, VkImageLayout layout) {
        Image(DescriptorKind::SampledImage, slot, element, view, layout);
    }

    void DescriptorWrites::UniformBuffer(std::uint32_t slot, std::uint32_t element,
                                         VkDeviceAddress address, VkDeviceSize size) {
        Address(DescriptorKind::UniformBuffer, slot, element, address, size);
    }

    void DescriptorWrites::StorageBuffer(std::uint32_t slot, std::uint32_t element,
                                         VkDeviceAddress address, VkDeviceSize size) {
        Address(DescriptorKind::StorageBuffer, slot, element, address, size);
    }

    void DescriptorWrites::AccelerationStructure(std::uint32_t slot, std::uint32_t element,
                                                 VkDeviceAddress address) {
        // Size 0: the structure's own extent.
        Address(DescriptorKind::AccelerationStructure, slot, element, address, 0);
    }

    void DescriptorWrites::Sampler(std::uint32_t slot, std::uint32_t element,
                                   const VkSamplerCreateInfo& sampler) {
        const VkHostAddressRangeEXT destination =
            Destination(DescriptorKind::Sampler, slot, element);
        // Room is made before storing: WriteSamplers sets the count to 0, which keeps the index
        // below batchSize.
        if (samplerCount == batchSize) {
            WriteSamplers();
        }
        samplers[samplerCount] = sampler;
        samplerDestinations[samplerCount++] = destination;
    }

    // Sends the pending entries without flushing. The heaps' marks stay set, so Write also flushes
    // for batches that were sent early.
    void DescriptorWrites::WriteResources() {
        // Write calls this even when only samplers are pending, and Vulkan requires a count above
        // zero.
        if (resourceCount != 0) {
            Device::CheckVkResult(Device::vkWriteResourceDescriptorsEXT(
                Device::device, resourceCount, resources, resourceDestinations));
        }
        resourceCount = 0;
    }

    void DescriptorWrites::WriteSamplers() {
        if (samplerCount != 0) {
            Device::CheckVkResult(Device::vkWriteSamplerDescriptorsEXT(
                Device::device, samplerCount, samplers, samplerDestinations));
        }
        samplerCount = 0;
    }

    // Both batches go out before the loop, since a flush has to follow the host writes it covers.
    // Clearing the marks lets the object be used again: a second Write with nothing queued in
    // between neither writes nor flushes.
    void DescriptorWrites::Write() {
        WriteResources();
        WriteSamplers();
        for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
            if (resourceHeapWritten[slot]) {
                DescriptorHeapVulkan::resourceHeap[slot].FlushDevice();
            }
            if (samplerHeapWritten[slot]) {
                DescriptorHeapVulkan::samplerHeap[slot].FlushDevice();
            }
            resourceHeapWritten[slot] = false;
            samplerHeapWritten[slot] = false;
        }
    }
} // namespace Velmora

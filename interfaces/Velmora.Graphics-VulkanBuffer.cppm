module;
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:VulkanBuffer;
import :Device;
import :VulkanTransition;

export namespace Velmora {
    // What every buffer holds. The object owns a buffer exactly when `buffer` is not null;
    // `memory` is null until its allocation succeeded, so a failed Create releases only
    // what exists.
    struct VulkanBufferBase {
        VkDescriptorBufferInfo descriptor{};
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };

    template <typename T> struct VulkanBufferMapped {
        T* value = nullptr;
    };
    struct VulkanBufferMappedEmpty {};

    struct VulkanBufferAdressable {
        VkDeviceAddress address = 0;
    };
    struct VulkanBufferAdressableEmpty {};

    template <typename T, bool Mapped>
    using VulkanBufferMappedConditional =
        std::conditional_t<Mapped, VulkanBufferMapped<T>, VulkanBufferMappedEmpty>;
    template <bool Adressable>
    using VulkanBufferAdressableConditional =
        std::conditional_t<Adressable, VulkanBufferAdressable, VulkanBufferAdressableEmpty>;

    // One Vulkan buffer with its own dedicated memory, optionally persistently mapped
    // (`value`) and device-addressable (`address`).
    template <typename T, bool Mapped, bool Adressable>
    struct VulkanBuffer : VulkanBufferBase,
                          VulkanBufferMappedConditional<T, Mapped>,
                          VulkanBufferAdressableConditional<Adressable> {
        constexpr VulkanBuffer() = default;
        VulkanBuffer(const VulkanBuffer&) = delete;
        VulkanBuffer& operator=(const VulkanBuffer&) = delete;

        VulkanBuffer(VulkanBuffer&& other) noexcept { TakeFrom(other); }
        VulkanBuffer& operator=(VulkanBuffer&& other) noexcept {
            if (this != &other) {
                if (buffer != VK_NULL_HANDLE) {
                    Clear();
                }
                TakeFrom(other);
            }
            return *this;
        }

        ~VulkanBuffer() {
            if (buffer != VK_NULL_HANDLE) {
                Clear();
            }
        }

        void Create(VkBufferUsageFlags usageFlags, VkMemoryPropertyFlags memoryPropertyFlags,
                    std::uint32_t count) {
            if (buffer != VK_NULL_HANDLE) {
                throw std::logic_error("VulkanBuffer::Create on a buffer that holds one; use "
                                       "Resize to replace it");
            }
            if (count == 0) {
                throw std::invalid_argument("VulkanBuffer::Create needs at least one element");
            }
            const VkDeviceSize size = static_cast<VkDeviceSize>(count) * sizeof(T);

            VkBufferCreateInfo bufferInfo{};
            bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
            bufferInfo.size = size;
            bufferInfo.usage = usageFlags;
            bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
            // Handles are stored only once they exist, so a failure leaves nothing dangling.
            VkBuffer created = VK_NULL_HANDLE;
            Device::CheckVkResult(vkCreateBuffer(Device::device, &bufferInfo, nullptr, &created));
            buffer = created;

            VkMemoryRequirements requirements{};
            vkGetBufferMemoryRequirements(Device::device, buffer, &requirements);

            VkMemoryAllocateInfo allocateInfo{};
            allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            allocateInfo.allocationSize = requirements.size;
            allocateInfo.memoryTypeIndex =
                Device::GetMemoryType(requirements.memoryTypeBits, memoryPropertyFlags);
            VkMemoryAllocateFlagsInfo flagsInfo{};
            if constexpr (Adressable) {
                flagsInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
                flagsInfo.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
                flagsInfo.deviceMask = 0;
                allocateInfo.pNext = &flagsInfo;
            }
            VkDeviceMemory allocated = VK_NULL_HANDLE;
            Device::CheckVkResult(
                vkAllocateMemory(Device::device, &allocateInfo, nullptr, &allocated));
            memory = allocated;

            descriptor = {buffer, 0, size};
            Device::CheckVkResult(vkBindBufferMemory(Device::device, buffer, memory, 0));

            if constexpr (Adressable) {
                VkBufferDeviceAddressInfo addressInfo{};
                addressInfo.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
                addressInfo.buffer = buffer;
                this->address = vkGetBufferDeviceAddress(Device::device, &addressInfo);
            }
            if constexpr (Mapped) {
                void* mapped = nullptr;
                Device::CheckVkResult(
                    vkMapMemory(Device::device, memory, 0, requirements.size, 0, &mapped));
                this->value = static_cast<T*>(mapped);
            }
        }

        // Releases what the object holds; afterwards it is empty. Nothing to do when empty.
        void Clear() {
            if (buffer == VK_NULL_HANDLE) {
                return;
            }
            if constexpr (Mapped) {
                if (this->value != nullptr) {
                    vkUnmapMemory(Device::device, memory);
                    this->value = nullptr;
                }
            }
            vkDestroyBuffer(Device::device, buffer, nullptr);
            if (memory != VK_NULL_HANDLE) {
                vkFreeMemory(Device::device, memory, nullptr);
            }
            buffer = VK_NULL_HANDLE;
            memory = VK_NULL_HANDLE;
            descriptor = {};
            if constexpr (Adressable) {
                this->address = 0;
            }
        }

        // Always a new buffer: the old contents are not kept.
        void Resize(VkBufferUsageFlags usageFlags, VkMemoryPropertyFlags memoryPropertyFlags,
                    std::uint32_t count) {
            if (buffer != VK_NULL_HANDLE) {
                Clear();
            }
            Create(usageFlags, memoryPropertyFlags, count);
        }

        // Makes host writes through `value` available to the device. The memory need not
        // be host-coherent, so the whole allocation is flushed.
        void FlushDevice()
            requires Mapped
        {
            VkMappedMemoryRange range{};
            range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
            range.memory = memory;
            range.offset = 0;
            range.size = VK_WHOLE_SIZE;
            vkFlushMappedMemoryRanges(Device::device, 1, &range);
        }

        // Flushes, then orders the host writes before the given device accesses.
        void FlushDevice(VkCommandBuffer cmd, VkAccessFlags dstAccessMask,
                         VkPipelineStageFlags dstStageMask)
            requires Mapped
        {
            FlushDevice();
            host_write_barrier(cmd, buffer, dstAccessMask, dstStageMask);
        }

        // Makes device writes visible to reads through `value`: the whole mapping is
        // invalidated. The device work that wrote must have completed.
        void FlushHost()
            requires Mapped
        {
            VkMappedMemoryRange range{};
            range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
            range.memory = memory;
            range.offset = 0;
            range.size = VK_WHOLE_SIZE;
            vkInvalidateMappedMemoryRanges(Device::device, 1, &range);
        }

        // Records a copy of `other`'s contents into this buffer, as many bytes as the smaller
        // of the two holds. `other` needs transfer-source usage, this buffer transfer-dest.
        void Copy(VkCommandBuffer cmd, VulkanBuffer& other) {
            VkBufferCopy region{};
            region.srcOffset = 0;
            region.dstOffset = 0;
            region.size = CopySize(other);
            vkCmdCopyBuffer(cmd, other.buffer, buffer, 1, &region);
        }

        // The copy, then one barrier over the bytes it wrote, from the given source access
        // and stages (normally transfer write at the transfer stage) to the given
        // destination access and stages.
        void Copy(VkCommandBuffer cmd, VulkanBuffer& other, VkAccessFlags srcAccessMask,
                  VkAccessFlags dstAccessMask, VkPipelineStageFlags srcStageMask,
                  VkPipelineStageFlags dstStageMask) {
            Copy(cmd, other);
            buffer_memory_barrier(cmd, buffer, CopySize(other), srcAccessMask, dstAccessMask,
                                  srcStageMask, dstStageMask);
        }

    private:
        void TakeFrom(VulkanBuffer& other) noexcept {
            descriptor = other.descriptor;
            buffer = other.buffer;
            memory = other.memory;
            if constexpr (Mapped) {
                this->value = other.value;
                other.value = nullptr;
            }
            if constexpr (Adressable) {
                this->address = other.address;
                other.address = 0;
            }
            other.descriptor = {};
            other.buffer = VK_NULL_HANDLE;
            other.memory = VK_NULL_HANDLE;
        }

        VkDeviceSize CopySize(const VulkanBuffer& other) const {
            if (buffer == VK_NULL_HANDLE || other.buffer == VK_NULL_HANDLE) {
                throw std::logic_error("VulkanBuffer::Copy needs two live buffers");
            }
            return std::min(descriptor.range, other.descriptor.range);
        }
    };
} // namespace Velmora

// Records builds and updates of one top-level acceleration structure per frame slot over all
// registered elements. The element list, the slots and the scratch buffer are static and shared by
// all elements. Each build first makes the slot's buffers and structure large enough, then copies
// every element's instance data, provides scratch memory and records the build between barriers. A
// replaced structure has a new address, so WriteStructureDescriptor must run again for that slot
// before shaders trace against it. No work may still be using a slot when it is rebuilt.
module;
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:RenderingElement3D_impl;
import :RenderingElement3D;
import :Types;
import :Device;
import :Mesh;
import :VulkanBuffer;
import :VulkanTransition;
import :DescriptorHeapVulkan;
import :DescriptorWrites;

namespace Velmora {
    namespace {
        constexpr VkBufferUsageFlags scratchUsage =
            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        constexpr VkBufferUsageFlags instanceUsage =
            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
            VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        constexpr VkBufferUsageFlags storageUsage =
            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
            VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;

        void DestroyStructure(TlasWithBuffer& T) {
            // Clearing builtCount along with the handle matters: it keeps RecordTopLevel from
            // choosing an in-place update on a new structure that was never built.
            if (T.accelerationStructure != VK_NULL_HANDLE) {
                Device::vkDestroyAccelerationStructureKHR(Device::device, T.accelerationStructure,
                                                          nullptr);
                T.accelerationStructure = VK_NULL_HANDLE;
                T.address = 0;
                T.capacity = 0;
                T.builtCount = 0;
            }
        }

        // The description of a build over the slot's instance buffer; `pGeometries` is set by
        // the caller, which owns the geometry.
        VkAccelerationStructureGeometryKHR InstancesGeometry(const TlasWithBuffer& T) {
            VkAccelerationStructureGeometryKHR geometry{};
            geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
            geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
            geometry.geometry.instances.sType =
                VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
            geometry.geometry.instances.arrayOfPointers = VK_FALSE;
            geometry.geometry.instances.data.deviceAddress = T.instanceBuffer.address;
            geometry.flags = 0;
            return geometry;
        }

        VkAccelerationStructureBuildGeometryInfoKHR
        TopLevelBuildInfo(const VkAccelerationStructureGeometryKHR& geometry,
                          VkBuildAccelerationStructureFlagsKHR flags) {
            VkAccelerationStructureBuildGeometryInfoKHR info{};
            info.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
            info.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
            info.flags = flags;
            info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
            info.geometryCount = 1;
            // Only the pointer is kept, so the geometry must outlive the returned info; passing a
            // temporary would leave it dangling.
            info.pGeometries = &geometry;
            return info;
        }

        // Room for `n` instances: exactly `n` the first time, then half as many again as the
        // slot had, so that a growing scene replaces its buffers a logarithmic number of times.
        std::uint32_t Capacity(const TlasWithBuffer& T, std::uint32_t n) {
            if (T.instanceBuffer.buffer == VK_NULL_HANDLE) {
                return n;
            }
            // The count is recovered from the buffer's byte range. An instance takes 64 bytes, so
            // a range of 512 means 8 instances.
            const auto held = static_cast<std::uint32_t>(
                T.instanceBuffer.descriptor.range / sizeof(VkAccelerationStructureInstanceKHR));
            // With 8 held, a need for 9 gives 12 and a need for 20 gives 20. The maximum also
            // covers small counts, where half rounds down: 1 held and 2 needed gives 2.
            return std::max(n, held + held / 2);
        }

        // Makes the slot's structure (and the instance buffer) fit `n` instances built with
        // `flags`, replacing them only when they do not.
        void FitStructure(TlasWithBuffer& T, std::uint32_t n,
                          VkBuildAccelerationStructureFlagsKHR flags) {
            const bool instancesFit =
                T.instanceBuffer.buffer != VK_NULL_HANDLE &&
                T.instanceBuffer.descriptor.range / sizeof(VkAccelerationStructureInstanceKHR) >= n;
            if (!instancesFit) {
                T.instanceBuffer.Resize(instanceUsage,
                                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                            VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                        Capacity(T, n));
            }
            // Differing flags force a replacement even when the size fits, because sizes depend on
            // the flags and an update needs a structure built with the same ones. Switching one
            // slot between BuildTLAS and UpdateTLAS therefore replaces its structure each time.
            if (T.accelerationStructure != VK_NULL_HANDLE && T.capacity >= n && T.flags == flags &&
                instancesFit) {
                return;
            }
            // Sizes are queried for everything the instance buffer can hold, not just for `n`, so
            // the scene can grow to that capacity without another replacement.
            const auto capacity = static_cast<std::uint32_t>(
                T.instanceBuffer.descriptor.range / sizeof(VkAccelerationStructureInstanceKHR));
            const VkAccelerationStructureGeometryKHR geometry = InstancesGeometry(T);
            const VkAccelerationStructureBuildGeometryInfoKHR info =
                TopLevelBuildInfo(geometry, flags);
            VkAccelerationStructureBuildSizesInfoKHR sizes{};
            sizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
            Device::vkGetAccelerationStructureBuildSizesKHR(
                Device::device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &info, &capacity,
                &sizes);

            // The structure being replaced lives in the storage about to be released; no work
            // may use it any more (see BuildTLAS), so it goes first.
            DestroyStructure(T);
            T.buffer.Resize(storageUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                            static_cast<std::uint32_t>(sizes.accelerationStructureSize));
            T.accelerationStructure =
                CreateAccelerationStructure(T.buffer.buffer, sizes.accelerationStructureSize,
                                            VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR);
            T.capacity = capacity;
            T.flags = flags;
            // Both sizes hold for the full capacity, so they also cover later builds with fewer
            // instances and need no new query.
            T.buildScratchSize = sizes.buildScratchSize;
            T.updateScratchSize = sizes.updateScratchSize;
            T.address = StructureAddress(T.accelerationStructure);
        }

        void RecordTopLevel(VkCommandBuffer cmd, std::uint32_t index, bool update,
                            VkBuildAccelerationStructureFlagsKHR preference) {
            // Tested before the index reaches the slot array, where a value too large would read
            // past its end.
            if (index >= frameCount) {
                throw std::out_of_range(
                    "RenderingElement3D::BuildTLAS: frame index beyond the frame slots");
            }
            const auto& elements = RenderingElement3D::elements;
            if (elements.empty()) {
                throw std::logic_error("RenderingElement3D::BuildTLAS: no element is registered");
            }
            TlasWithBuffer& T = RenderingElement3D::tlases[index];
            const auto n = static_cast<std::uint32_t>(elements.size());
            // The update permission must already be set on the first full build, or no later
            // update of that structure would be allowed.
            const VkBuildAccelerationStructureFlagsKHR flags =
                preference | (update ? VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR : 0);
            FitStructure(T, n, flags);
            // Decided after FitStructure, which resets builtCount when it replaces the structure.
            // A matching count then means the structure was built with these same flags, and
            // Vulkan requires an update to keep the instance count. Going from 5 elements to 4
            // thus leads to a full build in the same storage.
            const bool inPlace = update && T.builtCount == n;

            // An element's position in the list becomes its instance index in the shaders, so
            // removing an element shifts the index of those after it.
            for (std::uint32_t i = 0; i < n; ++i) {
                std::memcpy(&T.instanceBuffer.value[i], &elements[i]->instance,
                            sizeof(VkAccelerationStructureInstanceKHR));
            }
            T.instanceBuffer.FlushDevice(cmd, VK_ACCESS_MEMORY_READ_BIT,
                                         VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR);

            // Taken only after FitStructure, since the geometry stores the instance buffer's
            // address, which a resize may change.
            const VkAccelerationStructureGeometryKHR geometry = InstancesGeometry(T);
            VkAccelerationStructureBuildGeometryInfoKHR info = TopLevelBuildInfo(geometry, flags);
            if (inPlace) {
                info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_UPDATE_KHR;
                // Source and destination are the same structure, so the update overwrites it and
                // its address stays valid.
                info.srcAccelerationStructure = T.accelerationStructure;
            }
            info.dstAccelerationStructure = T.accelerationStructure;
            info.scratchData.deviceAddress = RenderingElement3D::ProvideScratch(
                inPlace ? T.updateScratchSize : T.buildScratchSize);

            // The scratch buffer is shared by all builds, so this one has to be ordered after
            // earlier builds that used the same memory.
            before_acceleration_structure_build(cmd);
            const VkAccelerationStructureBuildRangeInfoKHR range{n, 0, 0, 0};
            const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
            Device::vkCmdBuildAccelerationStructuresKHR(cmd, 1, &info, &ranges);
            // Ray tracing later in `cmd` reads the structure this build wrote.
            top_level_build_barrier(cmd);
            // Set when the build is recorded, not when it has run, so the command buffer must
            // really be submitted before a later update relies on it.
            T.builtCount = n;
        }
    } // namespace

    RenderingElement3D::~RenderingElement3D() {
        // Removes the pointer so that later builds do not read a destroyed element; nothing
        // happens if it was not registered. Structures already built keep the instance until their
        // slot is rebuilt.
        std::erase(elements, this);
    }

    // Returns an aligned device address with room for the given scratch size, growing the shared
    // buffer when needed. The address should be used for the build being recorded and not kept, as
    // a later call may move to another buffer.
    VkDeviceAddress RenderingElement3D::ProvideScratch(VkDeviceSize bytes) {
        const std::uint32_t alignment =
            Device::accelerationStructureProperties.minAccelerationStructureScratchOffsetAlignment;
        const std::uint32_t needed = Mesh::ScratchBytes(bytes, alignment);
        if (scratchBuffer.buffer == VK_NULL_HANDLE || scratchBuffer.descriptor.range < needed) {
            if (scratchBuffer.buffer != VK_NULL_HANDLE) {
                // Commands already recorded may still hold the old buffer's address, so it is kept
                // alive until Release instead of being destroyed here.
                retiredScratchBuffers.push_back(std::move(scratchBuffer));
            }
            scratchBuffer.Create(scratchUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, needed);
        }
        // Vulkan requires scratch addresses to be a multiple of this alignment, which the start of
        // the buffer alone does not guarantee.
        return AlignUp(std::uint64_t{scratchBuffer.address}, alignment);
    }

    void RenderingElement3D::BuildTLAS(VkCommandBuffer cmd, std::uint32_t index) {
        RecordTopLevel(cmd, index, false, 0);
    }

    void RenderingElement3D::BuildTLAS(VkCommandBuffer cmd, std::uint32_t index,
                                       VkBuildAccelerationStructureFlagsKHR flags) {
        RecordTopLevel(cmd, index, false, flags);
    }

    // Falls back to a full build when the slot has no matching structure yet or the number of
    // elements has changed, so it can also be the first call for a slot.
    void RenderingElement3D::UpdateTLAS(VkCommandBuffer cmd, std::uint32_t index) {
        RecordTopLevel(cmd, index, true, 0);
    }

    void RenderingElement3D::WriteStructureDescriptor(std::uint32_t index) {
        DescriptorWrites writes;
        // Reads the address stored by FitStructure, so the slot must have been through a build
        // first; before that there is no structure to point at.
        writes.AccelerationStructure(index, 0, tlases[index].address);
        writes.Write();
    }

    // Does not wait for the device, so the caller must make sure that no submitted work uses the
    // structures or buffers. The element list is left as it is.
    void RenderingElement3D::Release() {
        // Slots 2 to 0 (structure, then the buffers), retired scratch, scratch.
        for (std::size_t i = std::size(tlases); i-- > 0;) {
            TlasWithBuffer& T = tlases[i];
            // The structure lives inside T.buffer, so it has to be destroyed before that buffer is
            // cleared.
            DestroyStructure(T);
            if (T.instanceBuffer.buffer != VK_NULL_HANDLE) {
                T.instanceBuffer.Clear();
            }
            if (T.buffer.buffer != VK_NULL_HANDLE) {
                T.buffer.Clear();
            }
        }
        retiredScratchBuffers.clear();
        if (scratchBuffer.buffer != VK_NULL_HANDLE) {
            scratchBuffer.Clear();
        }
    }
} // namespace Velmora

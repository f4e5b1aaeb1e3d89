module;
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

namespace Velmora {
    namespace {
        constexpr VkBufferUsageFlags scratchUsage =
            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;

        // The shared scratch grows but is never released while the process runs: a build
        // recorded earlier may still need the old memory.
        VkDeviceAddress ProvideScratch(VkDeviceSize buildScratchSize) {
            auto& scratch = RenderingElement3D::scratchBuffer;
            const std::uint32_t alignment = Device::accelerationStructureProperties
                                                .minAccelerationStructureScratchOffsetAlignment;
            const std::uint32_t needed = Mesh::ScratchBytes(buildScratchSize, alignment);
            if (scratch.buffer == VK_NULL_HANDLE || scratch.descriptor.range < needed) {
                if (scratch.buffer != VK_NULL_HANDLE) {
                    RenderingElement3D::retiredScratchBuffers.push_back(std::move(scratch));
                }
                scratch.Create(scratchUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, needed);
            }
            return AlignUp(std::uint64_t{scratch.address}, alignment);
        }

        void DestroyStructure(TlasWithBuffer& T) {
            if (T.accelerationStructure != VK_NULL_HANDLE) {
                Device::vkDestroyAccelerationStructureKHR(Device::device, T.accelerationStructure,
                                                          nullptr);
                T.accelerationStructure = VK_NULL_HANDLE;
                T.address = 0;
            }
        }
    } // namespace

    RenderingElement3D::~RenderingElement3D() {
        std::erase(elements, this);
    }

    void RenderingElement3D::BuildTLAS(VkCommandBuffer cmd, std::uint32_t index) {
        if (index >= std::size(tlases)) {
            throw std::out_of_range(
                "RenderingElement3D::BuildTLAS: frame index beyond the frame slots");
        }
        if (elements.empty()) {
            throw std::logic_error("RenderingElement3D::BuildTLAS: no element is registered");
        }
        TlasWithBuffer& T = tlases[index];
        const auto n = static_cast<std::uint32_t>(elements.size());

        T.instanceBuffer.Resize(
            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::memcpy(&T.instanceBuffer.value[i], &elements[i]->instance,
                        sizeof(VkAccelerationStructureInstanceKHR));
        }
        T.instanceBuffer.FlushDevice(cmd, VK_ACCESS_MEMORY_READ_BIT,
                                     VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR);

        VkAccelerationStructureGeometryInstancesDataKHR instancesData{};
        instancesData.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
        instancesData.arrayOfPointers = VK_FALSE;
        instancesData.data.deviceAddress = T.instanceBuffer.address;

        VkAccelerationStructureGeometryKHR tlasGeometry{};
        tlasGeometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
        tlasGeometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
        tlasGeometry.geometry.instances = instancesData;
        tlasGeometry.flags = 0;

        VkAccelerationStructureBuildGeometryInfoKHR tlasBuildGeometryInfo{};
        tlasBuildGeometryInfo.sType =
            VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
        tlasBuildGeometryInfo.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
        tlasBuildGeometryInfo.flags = 0;
        tlasBuildGeometryInfo.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
        tlasBuildGeometryInfo.geometryCount = 1;
        tlasBuildGeometryInfo.pGeometries = &tlasGeometry;

        const std::uint32_t primitiveCount = n;
        VkAccelerationStructureBuildSizesInfoKHR tlasBuildSizes{};
        tlasBuildSizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
        Device::vkGetAccelerationStructureBuildSizesKHR(
            Device::device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &tlasBuildGeometryInfo,
            &primitiveCount, &tlasBuildSizes);

        tlasBuildGeometryInfo.scratchData.deviceAddress =
            ProvideScratch(tlasBuildSizes.buildScratchSize);

        // The structure being replaced lives in the storage about to be released; no work
        // may use it any more (see BuildTLAS), so it goes first.
        DestroyStructure(T);
        T.buffer.Resize(VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
                            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                            VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                        static_cast<std::uint32_t>(tlasBuildSizes.accelerationStructureSize));

        VkAccelerationStructureCreateInfoKHR tlasCreateInfo{};
        tlasCreateInfo.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
        tlasCreateInfo.buffer = T.buffer.buffer;
        tlasCreateInfo.offset = 0;
        tlasCreateInfo.size = tlasBuildSizes.accelerationStructureSize;
        tlasCreateInfo.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
        Device::CheckVkResult(Device::vkCreateAccelerationStructureKHR(
            Device::device, &tlasCreateInfo, nullptr, &T.accelerationStructure));

        before_acceleration_structure_build(cmd);
        tlasBuildGeometryInfo.dstAccelerationStructure = T.accelerationStructure;
        VkAccelerationStructureBuildRangeInfoKHR tlasRangeInfo{primitiveCount, 0, 0, 0};
        const VkAccelerationStructureBuildRangeInfoKHR* tlasRangeInfoPP = &tlasRangeInfo;
        Device::vkCmdBuildAccelerationStructuresKHR(cmd, 1, &tlasBuildGeometryInfo,
                                                    &tlasRangeInfoPP);

        // Ray tracing later in `cmd` reads the structure this build wrote.
        top_level_build_barrier(cmd);

        VkAccelerationStructureDeviceAddressInfoKHR addrInfo{};
        addrInfo.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
        addrInfo.accelerationStructure = T.accelerationStructure;
        T.address = Device::vkGetAccelerationStructureDeviceAddressKHR(Device::device, &addrInfo);
    }

    void RenderingElement3D::Release() {
        // Slots 2 to 0 (structure, then the buffers), retired scratch, scratch.
        for (std::size_t i = std::size(tlases); i-- > 0;) {
            TlasWithBuffer& T = tlases[i];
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

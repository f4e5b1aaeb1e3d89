module;
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:Mesh_impl;
import Velmora.Math;
import :Mesh;
import :Types;
import :Device;
import :VulkanBuffer;
import :VulkanTransition;

namespace Velmora {
    Mesh::~Mesh() {
        if (accelerationStructure != VK_NULL_HANDLE) {
            vkQueueWaitIdle(Device::queue);
            Device::vkDestroyAccelerationStructureKHR(Device::device, accelerationStructure,
                                                      nullptr);
        }
    }

    void Mesh::CheckIndices(std::span<const std::uint32_t> indices, std::uint32_t vertexCount) {
        const std::size_t used = indices.size() / 3 * 3;
        if (used == 0) {
            throw std::runtime_error("Mesh::Build: " + std::to_string(indices.size()) +
                                     " indices make no triangle");
        }
        for (std::size_t i = 0; i < used; ++i) {
            if (indices[i] >= vertexCount) {
                throw std::runtime_error("Mesh::Build: index " + std::to_string(i) + " is " +
                                         std::to_string(indices[i]) + ", beyond the " +
                                         std::to_string(vertexCount) + " vertices");
            }
        }
    }

    void Mesh::Build(std::span<Vector<float, 3, 3>> verticies, std::span<std::uint32_t> indicies,
                     VkCommandBuffer cmd) {
        if (verticies.empty()) {
            throw std::invalid_argument("Mesh::Build: the vertex list is empty");
        }
        if (indicies.empty()) {
            throw std::invalid_argument("Mesh::Build: the index list is empty");
        }
        if (accelerationStructure != VK_NULL_HANDLE) {
            // A rebuild would free buffers the first structure still lives in.
            throw std::logic_error("Mesh::Build: the mesh is already built");
        }
        const auto vertexCount = static_cast<std::uint32_t>(verticies.size());
        const auto indexCount = static_cast<std::uint32_t>(indicies.size());
        CheckIndices(indicies, vertexCount);

        constexpr VkBufferUsageFlags inputUsage =
            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
            VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
        vertexBuffer.Resize(inputUsage, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, vertexCount);
        indexBuffer.Resize(inputUsage | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                           VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, indexCount);
        std::memcpy(vertexBuffer.value, verticies.data(), verticies.size_bytes());
        std::memcpy(indexBuffer.value, indicies.data(), indicies.size_bytes());
        vertexBuffer.FlushDevice(cmd, VK_ACCESS_MEMORY_READ_BIT,
                                 VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR);
        indexBuffer.FlushDevice(cmd, VK_ACCESS_MEMORY_READ_BIT,
                                VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR);

        VkAccelerationStructureGeometryTrianglesDataKHR trianglesData{};
        trianglesData.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
        trianglesData.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
        trianglesData.vertexData.deviceAddress = vertexBuffer.address;
        trianglesData.vertexStride = sizeof(Vector<float, 3, 3>);
        trianglesData.maxVertex = vertexCount - 1;
        trianglesData.indexType = VK_INDEX_TYPE_UINT32;
        trianglesData.indexData.deviceAddress = indexBuffer.address;
        trianglesData.transformData.deviceAddress = 0;

        VkAccelerationStructureGeometryKHR blasGeometry{};
        blasGeometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
        blasGeometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
        blasGeometry.geometry.triangles = trianglesData;
        blasGeometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;

        VkAccelerationStructureBuildGeometryInfoKHR blasBuildGeometryInfo{};
        blasBuildGeometryInfo.sType =
            VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
        blasBuildGeometryInfo.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        blasBuildGeometryInfo.flags = 0;
        blasBuildGeometryInfo.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
        blasBuildGeometryInfo.geometryCount = 1;
        blasBuildGeometryInfo.pGeometries = &blasGeometry;

        const std::uint32_t primitiveCount = indexCount / 3;
        VkAccelerationStructureBuildSizesInfoKHR blasBuildSizes{};
        blasBuildSizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
        Device::vkGetAccelerationStructureBuildSizesKHR(
            Device::device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &blasBuildGeometryInfo,
            &primitiveCount, &blasBuildSizes);

        // Room to move the scratch start up to the device's scratch alignment.
        const std::uint32_t scratchAlignment =
            Device::accelerationStructureProperties.minAccelerationStructureScratchOffsetAlignment;
        scratchBuffer.Resize(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                 VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                             VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                             ScratchBytes(blasBuildSizes.buildScratchSize, scratchAlignment));
        blasBuildGeometryInfo.scratchData.deviceAddress =
            AlignUp(std::uint64_t{scratchBuffer.address}, scratchAlignment);

        blasBuffer.Resize(VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
                              VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                              VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                          VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                          static_cast<std::uint32_t>(blasBuildSizes.accelerationStructureSize));

        VkAccelerationStructureCreateInfoKHR blasCreateInfo{};
        blasCreateInfo.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
        blasCreateInfo.buffer = blasBuffer.buffer;
        blasCreateInfo.offset = 0;
        blasCreateInfo.size = blasBuildSizes.accelerationStructureSize;
        blasCreateInfo.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        Device::CheckVkResult(Device::vkCreateAccelerationStructureKHR(
            Device::device, &blasCreateInfo, nullptr, &accelerationStructure));

        blasBuildGeometryInfo.dstAccelerationStructure = accelerationStructure;
        VkAccelerationStructureBuildRangeInfoKHR blasRangeInfo{primitiveCount, 0, 0, 0};
        const VkAccelerationStructureBuildRangeInfoKHR* blasRangeInfoPP = &blasRangeInfo;
        Device::vkCmdBuildAccelerationStructuresKHR(cmd, 1, &blasBuildGeometryInfo,
                                                    &blasRangeInfoPP);

        // Top-level builds and ray traversal later in `cmd` read what this build wrote.
        bottom_level_build_barrier(cmd);

        VkAccelerationStructureDeviceAddressInfoKHR addrInfo{};
        addrInfo.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
        addrInfo.accelerationStructure = accelerationStructure;
        blasAddr = Device::vkGetAccelerationStructureDeviceAddressKHR(Device::device, &addrInfo);
    }
} // namespace Velmora

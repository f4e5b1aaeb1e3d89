// Turns triangle lists into bottom-level acceleration structures by recording their builds into
// the caller's command buffer. Build and BuildTogether take the same path: check the lists, let
// Prepare upload them and create the structure, fill in the scratch address, record the build with
// a barrier after it, and fetch the structure's address. Build gives its mesh a scratch buffer of
// its own, while BuildTogether also uploads shader lists and runs its builds in one command over
// shared scratch. The meshes must live until the GPU has executed the command buffer.
module;
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:Mesh_impl;
import Velmora.Math;
import Velmora.Asset;
import :Mesh;
import :Types;
import :Device;
import :VulkanBuffer;
import :VulkanTransition;
import :RenderingElement3D;

namespace Velmora {
    namespace {
        // One build as the driver is given it; `info.pGeometries` points at `geometry`, so it
        // is set where the object comes to rest.
        struct BottomLevelBuild {
            VkAccelerationStructureGeometryKHR geometry{};
            VkAccelerationStructureBuildGeometryInfoKHR info{};
            VkAccelerationStructureBuildRangeInfoKHR range{};
            // Kept from the size query, because the scratch memory is provided only after Prepare
            // returns.
            VkDeviceSize scratchSize = 0;
        };

        // Runs before anything is uploaded, so a refused mesh is left as it was.
        void CheckLists(std::size_t vertexCount, std::span<const std::uint32_t> indices,
                        const Mesh& mesh) {
            if (vertexCount == 0) {
                throw std::invalid_argument("Mesh::Build: the vertex list is empty");
            }
            if (indices.empty()) {
                throw std::invalid_argument("Mesh::Build: the index list is empty");
            }
            if (mesh.accelerationStructure != VK_NULL_HANDLE) {
                // A rebuild would free buffers the first structure still lives in.
                throw std::logic_error("Mesh::Build: the mesh is already built");
            }
            Mesh::CheckIndices(indices, static_cast<std::uint32_t>(vertexCount));
        }

        // Uploads the lists, creates the structure's storage and the structure, and describes
        // its build (scratch address still 0).
        void Prepare(Mesh& mesh, std::span<const std::byte> positions, std::uint32_t vertexCount,
                     std::span<const std::uint32_t> indices, VkCommandBuffer cmd,
                     BottomLevelBuild& build, VkBuildAccelerationStructureFlagsKHR flags) {
            const auto indexCount = static_cast<std::uint32_t>(indices.size());
            constexpr VkBufferUsageFlags inputUsage =
                VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
            mesh.vertexBuffer.Resize(inputUsage, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, vertexCount);
            // The extra storage usage lets shaders read the indices as well as the build.
            mesh.indexBuffer.Resize(inputUsage | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, indexCount);
            std::memcpy(mesh.vertexBuffer.value, positions.data(), positions.size_bytes());
            std::memcpy(mesh.indexBuffer.value, indices.data(), indices.size_bytes());
            // The access and stage name the acceleration-structure build as the reader of the
            // upload, since that build is recorded later in the same `cmd`.
            mesh.vertexBuffer.FlushDevice(cmd, VK_ACCESS_MEMORY_READ_BIT,
                                          VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR);
            mesh.indexBuffer.FlushDevice(cmd, VK_ACCESS_MEMORY_READ_BIT,
                                         VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR);

            VkAccelerationStructureGeometryTrianglesDataKHR& trianglesData =
                build.geometry.geometry.triangles;
            trianglesData.sType =
                VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
            trianglesData.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
            trianglesData.vertexData.deviceAddress = mesh.vertexBuffer.address;
            // Build passes vectors and BuildTogether plain floats, so this stride must equal three
            // packed floats, 12 bytes, for both to be read correctly.
            trianglesData.vertexStride = sizeof(Vector<float, 3, 3>);
            // The highest index that may occur, not a count: 8 vertices give 7.
            trianglesData.maxVertex = vertexCount - 1;
            trianglesData.indexType = VK_INDEX_TYPE_UINT32;
            trianglesData.indexData.deviceAddress = mesh.indexBuffer.address;
            // Without a transform the positions are used as they are.
            trianglesData.transformData.deviceAddress = 0;
            build.geometry.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
            build.geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
            // Opaque geometry skips any-hit shaders. BuildTogether clears this flag again for a
            // geometry that is not opaque.
            build.geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;

            VkAccelerationStructureBuildGeometryInfoKHR& info = build.info;
            info.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
            info.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
            info.flags = flags;
            info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
            info.geometryCount = 1;
            // Must be set before the size query below, which reads the geometry through it.
            info.pGeometries = &build.geometry;

            // Rounds down, as CheckIndices does: 10 indices make 3 triangles and the last index is
            // not used by the build.
            const std::uint32_t primitiveCount = indexCount / 3;
            VkAccelerationStructureBuildSizesInfoKHR sizes{};
            sizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
            // The sizes follow from the type, flags, geometry and triangle count, so this can run
            // before the destination and scratch addresses are known, and it has to, because it
            // tells how large the destination must be.
            Device::vkGetAccelerationStructureBuildSizesKHR(
                Device::device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &info,
                &primitiveCount, &sizes);
            build.scratchSize = sizes.buildScratchSize;

            // The structure lives inside this buffer, so the buffer must not be resized or freed
            // while the structure exists.
            mesh.blasBuffer.Resize(
                VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
                    VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                    VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                static_cast<std::uint32_t>(sizes.accelerationStructureSize));
            mesh.accelerationStructure =
                CreateAccelerationStructure(mesh.blasBuffer.buffer, sizes.accelerationStructureSize,
                                            VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);
            info.dstAccelerationStructure = mesh.accelerationStructure;
            // All the triangles, starting at the first index and vertex with no offsets.
            build.range = {primitiveCount, 0, 0, 0};
        }

        [[noreturn]] void Refuse(std::size_t mesh, const std::string& problem) {
            throw std::runtime_error("Mesh::BuildTogether: mesh " + std::to_string(mesh) + " " +
                                     problem);
        }

        // Optional lists may be empty, but otherwise must match the vertex count exactly. For 8
        // vertices that means 24 position values, 24 normal values, 16 values in each
        // texture-coordinate set and 32 colour values. Empty positions pass here and are refused
        // by CheckLists.
        void CheckGeometry(std::size_t mesh, const MeshGeometry& geometry) {
            // Checked first, because the vertex counts below divide by 3 and would hide a
            // remainder.
            if (geometry.positions.size() % 3 != 0) {
                Refuse(mesh, "has a position count that is not a multiple of 3");
            }
            if (!geometry.normals.empty() && geometry.normals.size() != geometry.positions.size()) {
                Refuse(mesh, "has " + std::to_string(geometry.normals.size() / 3) +
                                 " normals for " + std::to_string(geometry.positions.size() / 3) +
                                 " vertices");
            }
            const std::size_t vertices = geometry.positions.size() / 3;
            for (std::size_t set = 0; set < geometry.texCoords.size(); ++set) {
                const std::size_t count = geometry.texCoords[set].size();
                if (count != 0 && count != 2 * vertices) {
                    Refuse(mesh, "has " + std::to_string(count) +
                                     " texture-coordinate values in set " + std::to_string(set) +
                                     " for " + std::to_string(vertices) + " vertices");
                }
            }
            if (!geometry.colors.empty() && geometry.colors.size() != 4 * vertices) {
                Refuse(mesh, "has " + std::to_string(geometry.colors.size()) +
                                 " colour values for " + std::to_string(vertices) + " vertices");
            }
            // Walks single floats, so k / 3 names the vertex: value 7 belongs to vertex 2.
            for (std::size_t k = 0; k < geometry.positions.size(); ++k) {
                if (!std::isfinite(geometry.positions[k])) {
                    Refuse(mesh, "has a position that is not finite (vertex " +
                                     std::to_string(k / 3) + ")");
                }
            }
        }

        // The geometry's normals, or ones made from its triangles when it has none.
        void UploadNormals(Mesh& mesh, const MeshGeometry& geometry) {
            // Declared outside the branch because `normals` may view it until the copy below is
            // done.
            std::vector<float> made;
            std::span<const float> normals = geometry.normals;
            if (normals.empty()) {
                made = VertexNormals(geometry.positions, geometry.indices);
                normals = made;
            }
            // Sized in floats, not in vertices: 8 vertices need 24.
            mesh.normalBuffer.Resize(
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, static_cast<std::uint32_t>(normals.size()));
            std::memcpy(mesh.normalBuffer.value, normals.data(), normals.size_bytes());
            mesh.normalBuffer.FlushDevice();
        }

        // Per-vertex values the shaders read by address; nothing for an empty list.
        void UploadShaderList(VulkanBuffer<float, true, true>& buffer,
                              std::span<const float> values) {
            // Leaves the buffer as it was, since Vulkan has no buffers of size 0.
            if (values.empty()) {
                return;
            }
            buffer.Resize(
                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, static_cast<std::uint32_t>(values.size()));
            std::memcpy(buffer.value, values.data(), values.size_bytes());
            buffer.FlushDevice();
        }

        std::uint32_t ScratchAlignment() {
            return Device::accelerationStructureProperties
                .minAccelerationStructureScratchOffsetAlignment;
        }
    } // namespace

    // The structure takes `size` bytes from the start of `storage` and does not own it. The caller
    // keeps the storage alive and destroys the structure before it.
    VkAccelerationStructureKHR CreateAccelerationStructure(VkBuffer storage, VkDeviceSize size,
                                                           VkAccelerationStructureTypeKHR type) {
        VkAccelerationStructureCreateInfoKHR createInfo{};
        createInfo.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
        createInfo.buffer = storage;
        createInfo.offset = 0;
        createInfo.size = size;
        createInfo.type = type;
        VkAccelerationStructureKHR structure = VK_NULL_HANDLE;
        Device::CheckVkResult(Device::vkCreateAccelerationStructureKHR(Device::device, &createInfo,
                                                                       nullptr, &structure));
        return structure;
    }

    // The address is settled at creation, so it can be read while the build is only recorded and
    // has not run yet.
    VkDeviceAddress StructureAddress(VkAccelerationStructureKHR structure) {
        VkAccelerationStructureDeviceAddressInfoKHR addrInfo{};
        addrInfo.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
        addrInfo.accelerationStructure = structure;
        return Device::vkGetAccelerationStructureDeviceAddressKHR(Device::device, &addrInfo);
    }

    Mesh::~Mesh() {
        if (accelerationStructure != VK_NULL_HANDLE) {
            // Work already submitted may still trace against the structure, so the queue is
            // drained first. The member buffers are released after this body, and so the structure
            // goes before its storage.
            vkQueueWaitIdle(Device::queue);
            Device::vkDestroyAccelerationStructureKHR(Device::device, accelerationStructure,
                                                      nullptr);
        }
    }

    void Mesh::CheckIndices(std::span<const std::uint32_t> indices, std::uint32_t vertexCount) {
        // Only whole triangles count: 10 indices leave 9 to check, and 2 leave none and are
        // refused. A trailing remainder is not checked because the build does not read it.
        const std::size_t used = indices.size() / 3 * 3;
        if (used == 0) {
            throw std::runtime_error("Mesh::Build: " + std::to_string(indices.size()) +
                                     " indices make no triangle");
        }
        for (std::size_t i = 0; i < used; ++i) {
            // An index past the end would make the GPU read outside the vertex buffer. With 8
            // vertices, 7 is the last one accepted.
            if (indices[i] >= vertexCount) {
                throw std::runtime_error("Mesh::Build: index " + std::to_string(i) + " is " +
                                         std::to_string(indices[i]) + ", beyond the " +
                                         std::to_string(vertexCount) + " vertices");
            }
        }
    }

    // Takes positions and indices only; no normals, texture coordinates or colours are uploaded on
    // this path.
    void Mesh::Build(std::span<Vector<float, 3, 3>> verticies, std::span<std::uint32_t> indicies,
                     VkCommandBuffer cmd) {
        CheckLists(verticies.size(), indicies, *this);
        // May be local, because the driver reads these descriptions while the command is being
        // recorded, not when it executes.
        BottomLevelBuild build;
        Prepare(*this, std::as_bytes(verticies), static_cast<std::uint32_t>(verticies.size()),
                indicies, cmd, build, 0);

        // Room to move the scratch start up to the device's scratch alignment.
        const std::uint32_t alignment = ScratchAlignment();
        // Held by the mesh rather than by this function, since the GPU uses it after this call has
        // returned.
        scratchBuffer.Resize(
            VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, ScratchBytes(build.scratchSize, alignment));
        // With an alignment of 128, a buffer at address 1000 has its scratch start at 1024, which
        // is why the buffer is larger than the driver asked for.
        build.info.scratchData.deviceAddress =
            AlignUp(std::uint64_t{scratchBuffer.address}, alignment);

        // The command wants one pointer to ranges for each build, hence the address of a pointer.
        const VkAccelerationStructureBuildRangeInfoKHR* range = &build.range;
        Device::vkCmdBuildAccelerationStructuresKHR(cmd, 1, &build.info, &range);
        // Top-level builds and ray traversal later in `cmd` read what this build wrote.
        bottom_level_build_barrier(cmd);
        blasAddr = StructureAddress(accelerationStructure);
    }

    void Mesh::BuildTogether(std::span<Mesh* const> meshes,
                             std::span<const MeshGeometry> geometries, VkCommandBuffer cmd) {
        BuildTogether(meshes, geometries, cmd, 0);
    }

    void Mesh::BuildTogether(std::span<Mesh* const> meshes,
                             std::span<const MeshGeometry> geometries, VkCommandBuffer cmd,
                             VkBuildAccelerationStructureFlagsKHR flags) {
        if (meshes.size() != geometries.size()) {
            throw std::invalid_argument("Mesh::BuildTogether: one geometry per mesh");
        }
        // Every mesh is checked before the first upload, so a bad geometry at position 5 does not
        // leave meshes 0 to 4 with structures whose builds were never recorded.
        for (std::size_t i = 0; i < meshes.size(); ++i) {
            CheckGeometry(i, geometries[i]);
            CheckLists(geometries[i].positions.size() / 3, geometries[i].indices, *meshes[i]);
        }
        if (meshes.empty()) {
            return;
        }

        // Sized once and never grown: the geometry and range pointers taken below point into its
        // elements and would dangle if they moved.
        std::vector<BottomLevelBuild> builds(meshes.size());
        // At least 1, so that AlignUp is not given an alignment of 0.
        const std::uint32_t alignment = std::max(ScratchAlignment(), 1u);
        std::vector<VkDeviceSize> scratchOffsets(meshes.size());
        VkDeviceSize scratchTotal = 0;
        for (std::size_t i = 0; i < meshes.size(); ++i) {
            const MeshGeometry& geometry = geometries[i];
            Prepare(*meshes[i], std::as_bytes(geometry.positions),
                    static_cast<std::uint32_t>(geometry.positions.size() / 3), geometry.indices,
                    cmd, builds[i], flags);
            UploadNormals(*meshes[i], geometry);
            // The mesh needs a buffer for each set of the geometry, as the set number indexes
            // both.
            for (std::size_t set = 0; set < geometry.texCoords.size(); ++set) {
                UploadShaderList(meshes[i]->texCoordBuffers[set], geometry.texCoords[set]);
            }
            UploadShaderList(meshes[i]->colorBuffer, geometry.colors);
            // Has to come after Prepare, which marks the geometry opaque, and before the build is
            // recorded.
            if (!geometry.opaque) {
                builds[i].geometry.flags = 0;
                meshes[i]->opaque = false;
            }
            // Builds in one command may run at the same time, so each gets its own region. With an
            // alignment of 128 and sizes of 1000 and 300, the offsets are 0 and 1024 and the total
            // is 1408.
            scratchOffsets[i] = scratchTotal;
            scratchTotal = AlignUp(std::uint64_t{scratchTotal + builds[i].scratchSize}, alignment);
        }

        // The regions of one command are disjoint; earlier builds in `cmd` that used the
        // shared scratch finish first.
        const VkDeviceAddress scratch = RenderingElement3D::ProvideScratch(scratchTotal);
        std::vector<VkAccelerationStructureBuildGeometryInfoKHR> infos(builds.size());
        std::vector<const VkAccelerationStructureBuildRangeInfoKHR*> ranges(builds.size());
        for (std::size_t i = 0; i < builds.size(); ++i) {
            builds[i].info.pGeometries = &builds[i].geometry;
            builds[i].info.scratchData.deviceAddress = scratch + scratchOffsets[i];
            // Copied after the scratch address is set, because the command reads the copy and not
            // the element in `builds`.
            infos[i] = builds[i].info;
            ranges[i] = &builds[i].range;
        }
        before_acceleration_structure_build(cmd);
        Device::vkCmdBuildAccelerationStructuresKHR(cmd, static_cast<std::uint32_t>(infos.size()),
                                                    infos.data(), ranges.data());
        // One barrier after the shared command covers all of its builds for whatever reads them
        // later in `cmd`.
        bottom_level_build_barrier(cmd);
        for (Mesh* mesh : meshes) {
            mesh->blasAddr = StructureAddress(mesh->accelerationStructure);
        }
    }
} // namespace Velmora

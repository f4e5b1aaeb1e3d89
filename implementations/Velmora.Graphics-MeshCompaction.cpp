// Shrinks built bottom-level structures by copying them into storage of the size the driver
// reports for their compacted form. Compact collects the handles, asks for the sizes in one
// submission, records the copies in a second and then swaps each copy into its mesh. Sizes have to
// reach the CPU before storage can be allocated, which is why one submission is not enough. A
// compacted mesh gets a new structure address, so top-level structures that refer to the old one
// must be built again.
module;
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:MeshCompaction_impl;
import :Mesh;
import :Device;
import :VulkanBuffer;
import :VulkanTransition;
import :OneTimeSubmit;

namespace Velmora {
    namespace {
        // The same usages that Mesh gives its own structure storage, since the new buffer takes
        // that one's place.
        constexpr VkBufferUsageFlags storageUsage =
            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR |
            VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
            VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;

        // Loaded where compaction is used, so that programs that never compact ask the device
        // for nothing more.
        template <typename Command> Command DeviceCommand(const char* name) {
            // The lookup returns null for a command the device does not offer, for instance when
            // its extension was not enabled.
            const auto command =
                reinterpret_cast<Command>(vkGetDeviceProcAddr(Device::device, name));
            if (command == nullptr) {
                throw std::runtime_error(std::string("Mesh::Compact: the device has no ") + name);
            }
            return command;
        }

        // Owns the pool, so it is released even when the submission or the reading of results
        // throws. Copies are forbidden because two owners would destroy it twice.
        class CompactedSizeQueries {
        public:
            explicit CompactedSizeQueries(std::uint32_t count) {
                VkQueryPoolCreateInfo info{};
                info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
                info.queryType = VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR;
                info.queryCount = count;
                Device::CheckVkResult(vkCreateQueryPool(Device::device, &info, nullptr, &pool));
            }
            ~CompactedSizeQueries() { vkDestroyQueryPool(Device::device, pool, nullptr); }
            CompactedSizeQueries(const CompactedSizeQueries&) = delete;
            CompactedSizeQueries& operator=(const CompactedSizeQueries&) = delete;

            VkQueryPool pool = VK_NULL_HANDLE;
        };

        // The copy of one structure, destroyed with its storage unless a mesh took it.
        struct CompactCopy {
            VulkanBuffer<char, false, true> storage;
            VkAccelerationStructureKHR structure = VK_NULL_HANDLE;

            CompactCopy() = default;
            CompactCopy(const CompactCopy&) = delete;
            CompactCopy& operator=(const CompactCopy&) = delete;
            // The body runs before the members are released, so the structure is gone before the
            // storage it lives in.
            ~CompactCopy() {
                if (structure != VK_NULL_HANDLE) {
                    Device::vkDestroyAccelerationStructureKHR(Device::device, structure, nullptr);
                }
            }
        };

        std::vector<VkDeviceSize>
        CompactedSizes(std::span<const VkAccelerationStructureKHR> built) {
            // Looked up before the pool is created, so a device without the command fails with
            // nothing to undo.
            const auto write = DeviceCommand<PFN_vkCmdWriteAccelerationStructuresPropertiesKHR>(
                "vkCmdWriteAccelerationStructuresPropertiesKHR");
            const auto count = static_cast<std::uint32_t>(built.size());
            CompactedSizeQueries queries(count);
            SubmitAndWait([&](VkCommandBuffer cmd) {
                // Vulkan requires queries to be reset before they are written, including those of
                // a new pool.
                vkCmdResetQueryPool(cmd, queries.pool, 0, count);
                // The builds ran in earlier submissions; their writes come before the queries'
                // reads.
                before_acceleration_structure_build(cmd);
                write(cmd, count, built.data(),
                      VK_QUERY_TYPE_ACCELERATION_STRUCTURE_COMPACTED_SIZE_KHR, queries.pool, 0);
            });
            std::vector<VkDeviceSize> sizes(count);
            // Reads one 64-bit size per query, packed without gaps and in the order of `built`.
            // The wait flag blocks until every result is available.
            Device::CheckVkResult(vkGetQueryPoolResults(
                Device::device, queries.pool, 0, count, sizes.size() * sizeof(VkDeviceSize),
                sizes.data(), sizeof(VkDeviceSize),
                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
            return sizes;
        }
    } // namespace

    // Returns the number of storage bytes saved. The meshes must have been built with the flag
    // that allows compaction, which BuildTogether can pass on and Build does not set. Their builds
    // must already be submitted, and no other pending GPU work may use the old structures, as they
    // are destroyed here.
    VkDeviceSize Mesh::Compact(std::span<Mesh* const> meshes) {
        std::vector<VkAccelerationStructureKHR> built;
        // Every mesh is checked before any GPU work, so an unbuilt one leaves the whole list
        // unchanged.
        for (std::size_t i = 0; i < meshes.size(); ++i) {
            if (meshes[i]->accelerationStructure == VK_NULL_HANDLE) {
                throw std::logic_error("Mesh::Compact: mesh " + std::to_string(i) +
                                       " is not built");
            }
            built.push_back(meshes[i]->accelerationStructure);
        }
        if (meshes.empty()) {
            return 0;
        }
        const std::vector<VkDeviceSize> sizes = CompactedSizes(built);

        const auto copy = DeviceCommand<PFN_vkCmdCopyAccelerationStructureKHR>(
            "vkCmdCopyAccelerationStructureKHR");
        // Held outside the lambda so that the copies outlive the submission. An empty entry marks
        // a mesh that keeps its structure, and pointers are needed because a CompactCopy cannot be
        // copied or moved.
        std::vector<std::unique_ptr<CompactCopy>> copies(meshes.size());
        SubmitAndWait([&](VkCommandBuffer cmd) {
            before_acceleration_structure_build(cmd);
            for (std::size_t i = 0; i < meshes.size(); ++i) {
                // Keeps the present structure when no size was reported or the copy would need
                // more room than it has now.
                if (sizes[i] == 0 || sizes[i] > meshes[i]->blasBuffer.descriptor.range) {
                    continue;
                }
                copies[i] = std::make_unique<CompactCopy>();
                CompactCopy& compact = *copies[i];
                compact.storage.Create(storageUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                       static_cast<std::uint32_t>(sizes[i]));
                compact.structure =
                    CreateAccelerationStructure(compact.storage.buffer, sizes[i],
                                                VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR);
                VkCopyAccelerationStructureInfoKHR info{};
                info.sType = VK_STRUCTURE_TYPE_COPY_ACCELERATION_STRUCTURE_INFO_KHR;
                info.src = built[i];
                info.dst = compact.structure;
                // This mode requires a destination of at least the size that the query returned
                // for the same source.
                info.mode = VK_COPY_ACCELERATION_STRUCTURE_MODE_COMPACT_KHR;
                copy(cmd, &info);
            }
            // Top-level builds and traces in later submissions read the copies.
            bottom_level_build_barrier(cmd);
        });

        // From here on the old structures are destroyed, which relies on SubmitAndWait returning
        // only once the GPU has finished copying.
        VkDeviceSize freed = 0;
        for (std::size_t i = 0; i < meshes.size(); ++i) {
            if (!copies[i]) {
                continue;
            }
            Mesh& mesh = *meshes[i];
            // Read before the move below, while both buffers still describe their own sizes: 1000
            // bytes replaced by 600 add 400.
            freed += mesh.blasBuffer.descriptor.range - copies[i]->storage.descriptor.range;
            // Destroyed before `blasBuffer` is replaced, because the old structure lives in that
            // buffer.
            Device::vkDestroyAccelerationStructureKHR(Device::device, mesh.accelerationStructure,
                                                      nullptr);
            // Leaves a null handle behind, so the copy's destructor does not destroy the structure
            // the mesh now owns.
            mesh.accelerationStructure = std::exchange(copies[i]->structure, VK_NULL_HANDLE);
            mesh.blasBuffer = std::move(copies[i]->storage);
            // The copy has an address of its own; the one stored before belonged to the destroyed
            // structure.
            mesh.blasAddr = StructureAddress(mesh.accelerationStructure);
        }
        return freed;
    }
} // namespace Velmora

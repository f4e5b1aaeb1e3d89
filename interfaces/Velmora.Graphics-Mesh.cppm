module;
#include <cstdint>
#include <span>
#include <stdexcept>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:Mesh;
import Velmora.Math;
import :VulkanBuffer;

export namespace Velmora {
    // An indexed triangle list built into a bottom-level acceleration structure.
    struct Mesh {
        VulkanBuffer<char, false, true> scratchBuffer;
        VulkanBuffer<char, false, true> blasBuffer;
        VulkanBuffer<Vector<float, 3, 3>, true, true> vertexBuffer;
        VulkanBuffer<unsigned int, true, true> indexBuffer;
        VkAccelerationStructureGeometryTrianglesDataKHR blasData{};
        VkAccelerationStructureGeometryKHR blas{};
        VkAccelerationStructureKHR accelerationStructure = VK_NULL_HANDLE;
        VkDeviceAddress blasAddr = 0;
        bool opaque = true;

        Mesh() = default;
        Mesh(const Mesh&) = delete;
        Mesh& operator=(const Mesh&) = delete;
        // Destroys the structure once the queue has finished the work that may read it, before
        // the members release the storage it lives in.
        ~Mesh();

        // Uploads the positions and the indices (three per triangle, a remainder ignored)
        // and records the build into `cmd`, followed by the barrier that makes the structure
        // readable by later builds and by ray tracing in the same command buffer. Once per
        // mesh; empty lists, lists without a whole triangle and indices beyond the vertex list
        // raise an error before anything is created.
        void Build(std::span<Vector<float, 3, 3>> verticies, std::span<std::uint32_t> indicies,
                   VkCommandBuffer cmd);

        // Raises an error naming the first index the build would read that is not below
        // `vertexCount`, or saying that the list holds no whole triangle.
        static void CheckIndices(std::span<const std::uint32_t> indices, std::uint32_t vertexCount);

        // Bytes of a scratch buffer whose start, moved up to `alignment`, still leaves
        // `buildScratchSize` bytes; never 0.
        static constexpr std::uint32_t ScratchBytes(VkDeviceSize buildScratchSize,
                                                    std::uint32_t alignment) {
            const std::uint64_t slack = alignment > 1 ? alignment - 1 : 0;
            const std::uint64_t bytes = buildScratchSize + slack;
            if (bytes > UINT32_MAX) {
                throw std::length_error("Acceleration-structure scratch beyond 4 GiB");
            }
            return bytes == 0 ? 1 : static_cast<std::uint32_t>(bytes);
        }
    };
} // namespace Velmora

module;
#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:Mesh;
import Velmora.Math;
import :VulkanBuffer;

export namespace Velmora {
    // Plain geometry of one mesh: x, y, z per vertex, three indices per triangle, and
    // optionally a normal (x, y, z) per vertex for shading.
    struct MeshGeometry {
        std::span<const float> positions;
        std::span<const std::uint32_t> indices;
        std::span<const float> normals = {};
        // Optional per-vertex data the shaders read beside the normals: uv pairs of two
        // texture-coordinate sets and linear rgba colours.
        std::array<std::span<const float>, 2> texCoords = {};
        std::span<const float> colors = {};
        // False for geometry some of whose hits an any-hit shader may reject (alpha cut-outs):
        // only then is the opaque flag left off, so opaque geometry runs no any-hit shader.
        bool opaque = true;
    };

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
        // The vertices' normals for the shaders (InstanceShading::normals), one xyz triple per
        // vertex, after BuildTogether: the geometry's own, or, when it has none, ones made from
        // its triangles (VertexNormals). Read by shaders through its address.
        VulkanBuffer<float, true, true> normalBuffer;
        // The geometry's texture coordinates (uv pairs per set) and vertex colours (rgba) for
        // the shaders, after BuildTogether; empty (address 0) where the geometry has none.
        VulkanBuffer<float, true, true> texCoordBuffers[2];
        VulkanBuffer<float, true, true> colorBuffer;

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

        // Builds meshes[i] from geometries[i], every one of them once, all in one build command
        // recorded into `cmd` and followed by the barrier Build records. They share the scratch
        // of the top-level builds (RenderingElement3D::ProvideScratch), each in a region of
        // its own; no mesh gets a scratch buffer. Every geometry is checked as Build checks
        // its lists (and its positions must be finite and come in threes, and its normals,
        // if any, be as many as its positions) before anything is created.
        static void BuildTogether(std::span<Mesh* const> meshes,
                                  std::span<const MeshGeometry> geometries, VkCommandBuffer cmd);
        // The same with build flags of the caller's (VkBuildAccelerationStructureFlagsKHR:
        // a preference for fast traces or fast builds, ALLOW_COMPACTION for Compact); the
        // overload above builds with none.
        static void BuildTogether(std::span<Mesh* const> meshes,
                                  std::span<const MeshGeometry> geometries, VkCommandBuffer cmd,
                                  VkBuildAccelerationStructureFlagsKHR flags);

        // Moves each mesh's structure into storage of its compacted size: the size is queried,
        // the structure copied in compacted form, the original destroyed and its storage freed,
        // and blasAddr changes (instances referring to the old address must be updated and
        // their top-level structures rebuilt). The meshes must have been built with
        // VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR and those builds have run;
        // no submitted work may use the structures. Submits its own work and waits for it. A
        // mesh whose compacted size is reported as 0 or larger keeps its structure. Returns the
        // storage bytes freed (0 on lavapipe, whose compacted size is the built size).
        static VkDeviceSize Compact(std::span<Mesh* const> meshes);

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

namespace Velmora {
    // A structure of `type` over the first `size` bytes of `storage`, and a structure's device
    // address: for the builds of both levels.
    VkAccelerationStructureKHR CreateAccelerationStructure(VkBuffer storage, VkDeviceSize size,
                                                           VkAccelerationStructureTypeKHR type);
    VkDeviceAddress StructureAddress(VkAccelerationStructureKHR structure);
} // namespace Velmora

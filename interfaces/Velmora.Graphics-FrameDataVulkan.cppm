module;
#include <chrono>
#include <cstdint>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:FrameDataVulkan;
import Velmora.Math;
import :Types;
import :VulkanBuffer;

export namespace Velmora {
    // Where a perspective camera is and where it looks. `orientation` is a unit quaternion
    // (x, y, z, w) that turns the camera's axes (x right, y up, z forward) into the world's.
    struct Camera {
        Vector<float, 3, 3> position{0.0f, 0.0f, 0.0f};
        Vector<float, 4, 4> orientation{0.0f, 0.0f, 0.0f, 1.0f};
        float verticalFieldOfView = 1.0f; // radians
    };

    // What shaders read for a frame: the camera as a position and three unit axes, the tangent
    // of half the vertical field of view, the aspect (width over height of the image traced),
    // the frame's time and the address of the instances' shading records. 16-byte vectors,
    // as std140 and std430 lay them out.
    struct FrameData {
        float position[4];
        float right[4];
        float up[4];
        float forward[4];
        float tanHalfFieldOfView;
        float aspect;
        float seconds; // since the frame data was created
        float delta;   // seconds since the frame before
        std::uint64_t instanceShading;
        std::uint64_t reserved;
    };
    static_assert(sizeof(FrameData) == 96);

    // How the hits on an instance are shaded; record k belongs to the instances whose
    // instanceCustomIndex is k. `normals` is the device address of one x, y, z float triple per
    // vertex (0: flat shading by the triangle's own normal), `indices` that of the mesh's index
    // buffer.
    struct InstanceShading {
        float colour[4];
        std::uint64_t normals;
        std::uint64_t indices;
    };
    static_assert(sizeof(InstanceShading) == 32);

    // A host-visible frame-data buffer and a shading-record buffer per frame slot, so that a
    // scene moves its camera and recolours its instances without rebuilding its pipeline; the
    // shaders reach the frame data through a uniform-buffer descriptor in the slot's resource
    // heap. A slot's buffers are written only while no submitted work reads them.
    struct FrameDataVulkan {
        VulkanBuffer<FrameData, true, true> frames[frameCount];
        VulkanBuffer<InstanceShading, true, true> shading[frameCount];
        std::chrono::steady_clock::time_point created;

        // Creates the buffers, with room for `records` shading records per slot (at least 1).
        void Create(std::uint32_t records);

        // The frame data of a camera for an image of `extent` pixels.
        static FrameData Describe(const Camera& camera, VkExtent2D extent, double seconds,
                                  double delta, VkDeviceAddress instanceShading);

        // Writes slot `slot`'s frame data (time from `frameTime`) and flushes it.
        void Write(std::uint32_t slot, const Camera& camera, VkExtent2D extent,
                   const FrameTime& frameTime);

        // Shading record `record` of slot `slot`, flushed.
        void WriteShading(std::uint32_t slot, std::uint32_t record, const InstanceShading& shading);

        // Writes the uniform-buffer descriptor of slot `slot`'s frame data into the slot's
        // resource heap as buffer descriptor `element` counted from the buffer-descriptor start
        // (the scene's structure is element 0), and flushes the heap. Raises an error when the
        // heap has no room for that element.
        void WriteDescriptor(std::uint32_t slot, std::uint16_t element) const;
    };
} // namespace Velmora

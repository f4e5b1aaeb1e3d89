module;
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:FrameDataVulkan;
import Velmora.Math;
import :Types;
import :VulkanBuffer;

export namespace Velmora {
    // Where a perspective camera is and where it looks, right-handed as in glTF and OBJ:
    // `orientation` is a unit quaternion (x, y, z, w) that turns the camera's axes (x right,
    // y up, looking down -z) into the world's, so the identity looks down the world's -z.
    struct Camera {
        Vector<float, 3, 3> position{0.0f, 0.0f, 0.0f};
        Vector<float, 4, 4> orientation{0.0f, 0.0f, 0.0f, 1.0f};
        float verticalFieldOfView = 1.0f; // radians

        // A camera at `position` looking at `target`, with `up` upwards in the image (it need
        // not be at right angles to the view, only not along it).
        static Camera LookingAt(const Vector<float, 3, 3>& position,
                                const Vector<float, 3, 3>& target,
                                const Vector<float, 3, 3>& up = {0.0f, 1.0f, 0.0f},
                                float verticalFieldOfView = 1.0f);
    };

    // A camera's unit axes in the world: +x of the image, +y of the image (upwards) and the
    // direction it looks in. Always right-handed: right x up = -forward.
    struct CameraAxes {
        Vector<float, 3, 3> right;
        Vector<float, 3, 3> up;
        Vector<float, 3, 3> forward;
    };
    CameraAxes AxesOf(const Vector<float, 4, 4>& orientation);

    // The light of a scene: a directional light and an ambient term, both linear RGB.
    struct Lighting {
        Vector<float, 3, 3> towardsLight{0.0f, 1.0f, 0.0f}; // unit direction towards the light
        Vector<float, 3, 3> colour{1.0f, 1.0f, 1.0f};
        Vector<float, 3, 3> ambient{0.2f, 0.2f, 0.2f};
    };

    // What shaders read for a frame, in the same layout under std140 and std430 (byte
    // offsets on the right; every vec4 on 16 bytes, the 64-bit addresses on 8, as uvec2 or
    // uint64_t):
    //   vec4  position            0   the camera; w 0
    //   vec4  right              16   unit axes of the image and the view, w 0
    //   vec4  up                 32
    //   vec4  forward            48
    //   float tanHalfFieldOfView 64   tangent of half the vertical field of view
    //   float aspect             68   width over height of the image traced
    //   float seconds            72   since the frame data was created
    //   float delta              76   since the frame before
    //   uvec2 instanceShading    80   address of the slot's InstanceShading records
    //   uvec2 reserved           88
    //   vec4  towardsLight       96   unit direction towards the light, w 0
    //   vec4  lightColour       112   rgb, w 0
    //   vec4  ambient           128   rgb, w 0
    //   vec4  spare[7]          144   zero; room to grow without moving anything above
    // 256 bytes in all.
    struct FrameData {
        float position[4];
        float right[4];
        float up[4];
        float forward[4];
        float tanHalfFieldOfView;
        float aspect;
        float seconds;
        float delta;
        std::uint64_t instanceShading;
        std::uint64_t reserved;
        float towardsLight[4];
        float lightColour[4];
        float ambient[4];
        float spare[7][4];
    };
    static_assert(offsetof(FrameData, position) == 0);
    static_assert(offsetof(FrameData, right) == 16);
    static_assert(offsetof(FrameData, up) == 32);
    static_assert(offsetof(FrameData, forward) == 48);
    static_assert(offsetof(FrameData, tanHalfFieldOfView) == 64);
    static_assert(offsetof(FrameData, aspect) == 68);
    static_assert(offsetof(FrameData, seconds) == 72);
    static_assert(offsetof(FrameData, delta) == 76);
    static_assert(offsetof(FrameData, instanceShading) == 80);
    static_assert(offsetof(FrameData, reserved) == 88);
    static_assert(offsetof(FrameData, towardsLight) == 96);
    static_assert(offsetof(FrameData, lightColour) == 112);
    static_assert(offsetof(FrameData, ambient) == 128);
    static_assert(offsetof(FrameData, spare) == 144);
    static_assert(sizeof(FrameData) == 256);

    // How the hits on an instance are shaded; record k belongs to the instances whose
    // instanceCustomIndex is k. `normals` is the device address of one x, y, z float triple per
    // vertex (Mesh::normalBuffer; 0: flat shading by the triangle's own normal), `indices` that
    // of the mesh's index buffer. std430 (and std140):
    //   vec4  colour    0   linear rgb, a 1
    //   uvec2 normals  16
    //   uvec2 indices  24
    // 32 bytes, so that record k starts at byte 32 k.
    struct InstanceShading {
        float colour[4];
        std::uint64_t normals;
        std::uint64_t indices;
    };
    static_assert(offsetof(InstanceShading, colour) == 0);
    static_assert(offsetof(InstanceShading, normals) == 16);
    static_assert(offsetof(InstanceShading, indices) == 24);
    static_assert(sizeof(InstanceShading) == 32);

    // A host-visible frame-data buffer and a shading-record buffer per frame slot, so that a
    // scene moves its camera and recolours its instances without rebuilding its pipeline; the
    // shaders reach the frame data through a uniform-buffer descriptor in the slot's resource
    // heap. A slot's buffers are written only while no submitted work reads them.
    struct FrameDataVulkan {
        VulkanBuffer<FrameData, true, true> frames[frameCount];
        VulkanBuffer<InstanceShading, true, true> shading[frameCount];
        std::chrono::steady_clock::time_point created;
        // Written into every slot's frame data by Write.
        Lighting lighting;

        // Creates the buffers, with room for `records` shading records per slot (at least 1).
        void Create(std::uint32_t records);

        // The frame data of a camera for an image of `extent` pixels.
        static FrameData Describe(const Camera& camera, VkExtent2D extent, double seconds,
                                  double delta, VkDeviceAddress instanceShading,
                                  const Lighting& lighting = {});

        // Writes slot `slot`'s frame data (time from `frameTime`, the light from `lighting`)
        // and flushes it.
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

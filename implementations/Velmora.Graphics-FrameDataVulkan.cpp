// Fills the uniform data and shading records that shaders read for a frame, with one pair of
// host-visible buffers per frame slot. Create comes first: it sizes the buffers and starts the
// clock that Write measures from. Write turns a camera, the lighting and the frame's times into a
// FrameData through Describe, and puts in it the address of the slot's shading records, which
// WriteShading fills one at a time. LookingAt and AxesOf are opposites: one makes a quaternion
// from view directions, the other recovers the directions from it.
module;
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
module Velmora.Graphics:FrameDataVulkan_impl;
import Velmora.Math;
import :FrameDataVulkan;
import :Types;
import :Device;
import :VulkanBuffer;
import :DescriptorHeapVulkan;
import :DescriptorWrites;

namespace Velmora {
    namespace {
        // Host-visible memory can be mapped and written by the CPU, and coherent memory needs no
        // explicit flush of the mapped range.
        constexpr VkMemoryPropertyFlags hostMemory =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

        using Vec3 = Vector<float, 3, 3>;

        Vec3 Cross(const Vec3& a, const Vec3& b) {
            return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
        }

        // v turned by the unit quaternion q: v + w t + q.xyz x t, with t = 2 q.xyz x v.
        Vec3 Rotate(const Vector<float, 4, 4>& q, const Vec3& v) {
            const Vec3 u{q.x, q.y, q.z};
            const Vec3 t = Cross(u, v) * 2.0f;
            return v + t * q.w + Cross(u, t);
        }

        // The fourth float is filled with zero, so each stored vector takes 16 bytes and holds no
        // leftover value.
        void Store(float (&to)[4], const Vec3& a) {
            to[0] = a.x;
            to[1] = a.y;
            to[2] = a.z;
            to[3] = 0.0f;
        }

        Vec3 Unit(Vec3 v, const char* what) {
            const float length = v.Length();
            // Written as a negated comparison so that NaN is refused as well as zero; isfinite
            // then catches an overflowing length.
            if (!(length > 0.0f) || !std::isfinite(length)) {
                throw std::runtime_error(std::string("Camera::LookingAt: ") + what);
            }
            return v * (1.0f / length);
        }

        // The unit quaternion of the rotation whose matrix has the columns x, y, z (a
        // right-handed orthonormal basis).
        Vector<float, 4, 4> FromBasis(const Vec3& x, const Vec3& y, const Vec3& z) {
            // The trace is 4w² - 1, so it is near -1 for a half turn and w is near 0. For a half
            // turn about x, the first formula would divide by 0; the x branch gives s = 4 and q =
            // (1, 0, 0, 0).
            const float trace = x.x + y.y + z.z;
            Vector<float, 4, 4> q;
            // The largest of w, x, y, z divides the others, for precision.
            if (trace > 0.0f) {
                // In each branch s is four times the component that is largest there, so s / 4 is
                // that component and the other three come from sums or differences of matrix
                // entries.
                const float s = 2.0f * std::sqrt(1.0f + trace);
                q = {(y.z - z.y) / s, (z.x - x.z) / s, (x.y - y.x) / s, s / 4};
            } else if (x.x > y.y && x.x > z.z) {
                const float s = 2.0f * std::sqrt(1.0f + x.x - y.y - z.z);
                q = {s / 4, (y.x + x.y) / s, (z.x + x.z) / s, (y.z - z.y) / s};
            } else if (y.y > z.z) {
                const float s = 2.0f * std::sqrt(1.0f + y.y - x.x - z.z);
                q = {(y.x + x.y) / s, s / 4, (z.y + y.z) / s, (z.x - x.z) / s};
            } else {
                const float s = 2.0f * std::sqrt(1.0f + z.z - x.x - y.y);
                q = {(z.x + x.z) / s, (z.y + y.z) / s, s / 4, (x.y - y.x) / s};
            }
            // Takes out the rounding error, since Rotate holds only for a unit quaternion.
            q.Normalize();
            return q;
        }
    } // namespace

    void FrameDataVulkan::Create(std::uint32_t records) {
        for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
            frames[slot].Resize(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                    VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                hostMemory, 1);
            // Vulkan has no buffers of size 0, and Write needs an address to pass on even when
            // there are no records.
            shading[slot].Resize(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                     VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                 hostMemory, records == 0 ? 1 : records);
        }
        // The zero point of the seconds that shaders see; calling Create again restarts them.
        created = std::chrono::steady_clock::now();
    }

    // Turns the three base directions by the orientation. The identity (0, 0, 0, 1) gives right
    // (1, 0, 0), up (0, 1, 0) and forward (0, 0, -1).
    CameraAxes AxesOf(const Vector<float, 4, 4>& orientation) {
        return {Rotate(orientation, {1.0f, 0.0f, 0.0f}), Rotate(orientation, {0.0f, 1.0f, 0.0f}),
                Rotate(orientation, {0.0f, 0.0f, -1.0f})};
    }

    Camera Camera::LookingAt(const Vector<float, 3, 3>& position, const Vector<float, 3, 3>& target,
                             const Vector<float, 3, 3>& up, float verticalFieldOfView) {
        const Vec3 forward = Unit(target - position, "the target is where the camera is");
        // `up` need not be perpendicular to the view, only not parallel to it. From the origin
        // towards (0, 0, -5) with up (0, 1, 0), forward is (0, 0, -1), right is (1, 0, 0) and
        // upright is (0, 1, 0), which makes the identity orientation.
        const Vec3 right = Unit(Cross(forward, up), "up lies along the view");
        // Already of unit length, as the cross product of two perpendicular unit vectors.
        const Vec3 upright = Cross(right, forward);
        Camera camera;
        camera.position = position;
        // The camera's z axis points backwards, away from what it looks at.
        camera.orientation = FromBasis(right, upright, -forward);
        camera.verticalFieldOfView = verticalFieldOfView;
        return camera;
    }

    FrameData FrameDataVulkan::Describe(const Camera& camera, VkExtent2D extent, double seconds,
                                        double delta, VkDeviceAddress instanceShading,
                                        const Lighting& lighting) {
        FrameData data{};
        const CameraAxes axes = AxesOf(camera.orientation);
        Store(data.position, camera.position);
        Store(data.right, axes.right);
        Store(data.up, axes.up);
        Store(data.forward, axes.forward);
        Store(data.towardsLight, lighting.towardsLight);
        Store(data.lightColour, lighting.colour);
        Store(data.ambient, lighting.ambient);
        // The angle is in radians and spans the whole view from bottom to top; a right angle gives
        // 1.
        data.tanHalfFieldOfView = std::tan(camera.verticalFieldOfView / 2);
        // A window can have no height, for example while minimised; 1 then stands in for a
        // division by zero.
        data.aspect = extent.height == 0
                          ? 1.0f
                          : static_cast<float>(extent.width) / static_cast<float>(extent.height);
        data.seconds = static_cast<float>(seconds);
        data.delta = static_cast<float>(delta);
        data.instanceShading = instanceShading;
        return data;
    }

    // Overwrites the slot's data without waiting for the GPU, so the caller must pick a slot that
    // no pending frame still reads.
    void FrameDataVulkan::Write(std::uint32_t slot, const Camera& camera, VkExtent2D extent,
                                const FrameTime& frameTime) {
        // The difference is taken in double and becomes a float only in Describe, which keeps
        // precision in the subtraction.
        const double seconds = std::chrono::duration<double>(frameTime.now - created).count();
        *frames[slot].value = Describe(camera, extent, seconds, frameTime.delta.count(),
                                       shading[slot].address, lighting);
        frames[slot].FlushDevice();
    }

    void FrameDataVulkan::WriteShading(std::uint32_t slot, std::uint32_t record,
                                       const InstanceShading& shadingRecord) {
        // The capacity comes from the buffer's byte range, so it follows whatever size Create gave
        // it. As in Write, the slot must not be in use by the GPU.
        if (record >= shading[slot].descriptor.range / sizeof(InstanceShading)) {
            throw std::out_of_range("FrameDataVulkan::WriteShading: record " +
                                    std::to_string(record) + " beyond the buffer");
        }
        shading[slot].value[record] = shadingRecord;
        shading[slot].FlushDevice();
    }

    // Hands over the address of the slot's buffer, so it must come after Create. The shading
    // records get no descriptor here, since shaders find them through the address inside
    // FrameData.
    void FrameDataVulkan::WriteDescriptor(std::uint32_t slot, std::uint16_t element) const {
        DescriptorWrites writes;
        writes.UniformBuffer(slot, element, frames[slot].address, sizeof(FrameData));
        writes.Write();
    }
} // namespace Velmora

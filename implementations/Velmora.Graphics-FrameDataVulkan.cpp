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
        constexpr VkMemoryPropertyFlags hostMemory =
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

        struct Axis {
            float x, y, z;
        };

        Axis Cross(Axis a, Axis b) {
            return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
        }

        // v turned by the unit quaternion q: v + w t + q.xyz x t, with t = 2 q.xyz x v.
        Axis Rotate(const Vector<float, 4, 4>& q, Axis v) {
            const Axis u{q.x, q.y, q.z};
            const Axis c = Cross(u, v);
            const Axis t{2 * c.x, 2 * c.y, 2 * c.z};
            const Axis d = Cross(u, t);
            return {v.x + q.w * t.x + d.x, v.y + q.w * t.y + d.y, v.z + q.w * t.z + d.z};
        }

        void Store(float (&to)[4], Axis a) {
            to[0] = a.x;
            to[1] = a.y;
            to[2] = a.z;
            to[3] = 0.0f;
        }
    } // namespace

    void FrameDataVulkan::Create(std::uint32_t records) {
        for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
            frames[slot].Resize(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
                                    VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                hostMemory, 1);
            shading[slot].Resize(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                     VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                                 hostMemory, records == 0 ? 1 : records);
        }
        created = std::chrono::steady_clock::now();
    }

    FrameData FrameDataVulkan::Describe(const Camera& camera, VkExtent2D extent, double seconds,
                                        double delta, VkDeviceAddress instanceShading) {
        FrameData data{};
        Store(data.position, {camera.position.x, camera.position.y, camera.position.z});
        Store(data.right, Rotate(camera.orientation, {1, 0, 0}));
        Store(data.up, Rotate(camera.orientation, {0, 1, 0}));
        Store(data.forward, Rotate(camera.orientation, {0, 0, 1}));
        data.tanHalfFieldOfView = std::tan(camera.verticalFieldOfView / 2);
        data.aspect = extent.height == 0
                          ? 1.0f
                          : static_cast<float>(extent.width) / static_cast<float>(extent.height);
        data.seconds = static_cast<float>(seconds);
        data.delta = static_cast<float>(delta);
        data.instanceShading = instanceShading;
        return data;
    }

    void FrameDataVulkan::Write(std::uint32_t slot, const Camera& camera, VkExtent2D extent,
                                const FrameTime& frameTime) {
        const double seconds = std::chrono::duration<double>(frameTime.now - created).count();
        *frames[slot].value =
            Describe(camera, extent, seconds, frameTime.delta.count(), shading[slot].address);
        frames[slot].FlushDevice();
    }

    void FrameDataVulkan::WriteShading(std::uint32_t slot, std::uint32_t record,
                                       const InstanceShading& shadingRecord) {
        if (record >= shading[slot].descriptor.range / sizeof(InstanceShading)) {
            throw std::out_of_range("FrameDataVulkan::WriteShading: record " +
                                    std::to_string(record) + " beyond the buffer");
        }
        shading[slot].value[record] = shadingRecord;
        shading[slot].FlushDevice();
    }

    void FrameDataVulkan::WriteDescriptor(std::uint32_t slot, std::uint16_t element) const {
        DescriptorWrites writes;
        writes.UniformBuffer(slot, element, frames[slot].address, sizeof(FrameData));
        writes.Write();
    }
} // namespace Velmora

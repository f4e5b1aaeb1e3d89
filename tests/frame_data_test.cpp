// Per-frame camera data and per-instance shading records for the shaders: the frame data a
// camera gives (no device), and on lavapipe with the validation layer the buffers of every frame
// slot and the uniform-buffer descriptor in the slot's resource heap. The heaps here hold two
// buffer descriptors (the scene's structure, then the frame data), so this test runs in an
// executable of its own.
#include <gtest/gtest.h>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
// Last: it imports the module, and headers must come before imports.
#include "support/VulkanTestEnvironment.h"

using namespace Velmora;

namespace {
    using Axis = std::array<float, 3>;

    Axis Of(const float (&v)[4]) {
        return {v[0], v[1], v[2]};
    }

    void ExpectNear(Axis actual, Axis expected) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(actual[c], expected[c], 1e-6f) << "component " << c;
        }
    }
} // namespace

TEST(FrameData, CameraAxesFollowItsOrientation) {
    const float s = std::sqrt(0.5f);
    struct Case {
        const char* name;
        Vector<float, 4, 4> orientation;
        Axis right, up, forward;
    };
    const Case cases[] = {
        {"identity", {0.0f, 0.0f, 0.0f, 1.0f}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"quarter turn about y", {0.0f, s, 0.0f, s}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
        {"half turn about x", {1.0f, 0.0f, 0.0f, 0.0f}, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
        {"quarter turn about z", {0.0f, 0.0f, s, s}, {0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera camera;
        camera.position = {1.0f, 2.0f, 3.0f};
        camera.orientation = c.orientation;
        camera.verticalFieldOfView = 3.14159265f / 2;
        const FrameData data = FrameDataVulkan::Describe(camera, {1280, 720}, 2.5, 0.016, 0xABC0);
        ExpectNear(Of(data.position), {1, 2, 3});
        ExpectNear(Of(data.right), c.right);
        ExpectNear(Of(data.up), c.up);
        ExpectNear(Of(data.forward), c.forward);
        EXPECT_NEAR(data.tanHalfFieldOfView, 1.0f, 1e-6f);
        EXPECT_NEAR(data.aspect, 1280.0f / 720.0f, 1e-6f);
        EXPECT_FLOAT_EQ(data.seconds, 2.5f);
        EXPECT_FLOAT_EQ(data.delta, 0.016f);
        EXPECT_EQ(data.instanceShading, 0xABC0u);
    }
    EXPECT_EQ(FrameDataVulkan::Describe({}, {640, 0}, 0, 0, 0).aspect, 1.0f);
}

class FrameDataOnDevice : public VelmoraTest::VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        DescriptorHeapVulkan().Initialize(1, 2, 0);
    }
};

TEST_F(FrameDataOnDevice, EverySlotHasItsBuffersAndItsDescriptor) {
    FrameDataVulkan frameData;
    frameData.Create(4);
    Camera camera;
    camera.position = {0.0f, 0.0f, -5.0f};
    const auto& p = Device::descriptorHeapProperties;
    for (std::uint32_t slot = 0; slot < frameCount; ++slot) {
        SCOPED_TRACE(testing::Message() << "slot " << slot);
        const FrameTime time{frameData.created + std::chrono::milliseconds(500 * slot),
                             std::chrono::duration<double>(0.25)};
        frameData.Write(slot, camera, {800, 600}, time);
        const FrameData& written = *frameData.frames[slot].value;
        EXPECT_FLOAT_EQ(written.position[2], -5.0f);
        EXPECT_FLOAT_EQ(written.aspect, 800.0f / 600.0f);
        EXPECT_FLOAT_EQ(written.seconds, 0.5f * static_cast<float>(slot));
        EXPECT_FLOAT_EQ(written.delta, 0.25f);
        EXPECT_EQ(written.instanceShading, frameData.shading[slot].address);

        InstanceShading record{{1.0f, 0.5f, 0.25f, 1.0f}, 0x1000, 0x2000};
        frameData.WriteShading(slot, 3, record);
        EXPECT_EQ(std::memcmp(&frameData.shading[slot].value[3], &record, sizeof record), 0);
        EXPECT_THROW(frameData.WriteShading(slot, 4, record), std::out_of_range);

        // The heap holds the descriptor the device gives for the slot's frame data.
        frameData.WriteDescriptor(slot, 1);
        std::vector<unsigned char> expected(p.bufferDescriptorSize);
        VkDeviceAddressRangeEXT range{frameData.frames[slot].address, sizeof(FrameData)};
        VkResourceDescriptorInfoEXT resource{};
        resource.sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
        resource.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        resource.data.pAddressRange = &range;
        VkHostAddressRangeEXT destination{expected.data(), expected.size()};
        ASSERT_EQ(Device::vkWriteResourceDescriptorsEXT(Device::device, 1, &resource, &destination),
                  VK_SUCCESS);
        const unsigned char* slotBytes = DescriptorHeapVulkan::resourceHeap[slot].value +
                                         DescriptorHeapVulkan::bufferStartOffset +
                                         p.bufferDescriptorSize;
        EXPECT_EQ(std::vector<unsigned char>(slotBytes, slotBytes + p.bufferDescriptorSize),
                  expected);
        // The heap has room for two buffer descriptors only.
        EXPECT_THROW(frameData.WriteDescriptor(slot, 2), std::runtime_error);
    }
}

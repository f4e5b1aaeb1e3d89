// The sample's scene on the scripted compositor, presenting through lavapipe with the
// validation layer: what its descriptor writes leave in each frame slot's resource heap.
#include <gtest/gtest.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/e2e_image.h"
#include "support/soak_support.h"
#include "support/vulkan_objects.h"
#include "support/ScriptedCompositor.h"
#include "support/InShaderDirectory.h"
#include "support/VulkanTestEnvironment.h"
#include "TriangleScene.h"

using namespace Velmora;
using VelmoraTest::ScriptedCompositor;
using VelmoraTest::VulkanObject;
using VelmoraTest::VulkanObjects;

namespace {
    // The bytes of one descriptor written by the test itself.
    std::vector<unsigned char> Descriptor(const VkResourceDescriptorInfoEXT& resource,
                                          VkDeviceSize size) {
        std::vector<unsigned char> bytes(size);
        VkHostAddressRangeEXT destination{bytes.data(), bytes.size()};
        Device::CheckVkResult(
            Device::vkWriteResourceDescriptorsEXT(Device::device, 1, &resource, &destination));
        return bytes;
    }

    std::vector<unsigned char> StructureDescriptor(VkDeviceAddress address) {
        VkDeviceAddressRangeEXT range{address, 0};
        VkResourceDescriptorInfoEXT resource{};
        resource.sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
        resource.type = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        resource.data.pAddressRange = &range;
        return Descriptor(resource, Device::descriptorHeapProperties.bufferDescriptorSize);
    }

    std::vector<unsigned char> StorageImageDescriptor(const VkImageViewCreateInfo& view) {
        VkImageDescriptorInfoEXT image{};
        image.sType = VK_STRUCTURE_TYPE_IMAGE_DESCRIPTOR_INFO_EXT;
        image.pView = &view;
        image.layout = VK_IMAGE_LAYOUT_GENERAL;
        VkResourceDescriptorInfoEXT resource{};
        resource.sType = VK_STRUCTURE_TYPE_RESOURCE_DESCRIPTOR_INFO_EXT;
        resource.type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        resource.data.pImage = &image;
        return Descriptor(resource, Device::descriptorHeapProperties.imageDescriptorSize);
    }

    std::vector<unsigned char> HeapBytes(std::uint32_t slot, std::size_t offset,
                                         VkDeviceSize size) {
        const unsigned char* start = DescriptorHeapVulkan::resourceHeap[slot].value + offset;
        return {start, start + size};
    }

    // The frame the compositor holds for the window, compared with the scene traced at the
    // buffer's own size.
    std::string CommittedFrameProblems(const ScriptedCompositor& compositor) {
        if (wl_display_roundtrip(Device::display) < 0) {
            return "the connection to the compositor failed";
        }
        const auto content = compositor.CommittedContent(0);
        if (!content) {
            return "no buffer is committed";
        }
        const VelmoraTest::Image image = VelmoraTest::FromShm(
            content->width, content->height, content->stride, content->format, content->bytes);
        return VelmoraTest::Lines(VelmoraTest::TriangleProblems(
            image, 0, 0, image.width, image.height, image.width, image.height));
    }

    class SceneTest : public testing::Test {
    protected:
        void SetUp() override {
            ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
            VulkanObjects::Watch();
        }
        void TearDown() override {
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }

        ScriptedCompositor compositor;
        VelmoraTest::InShaderDirectory inShaders;
    };
} // namespace

TEST_F(SceneTest, EachHeapHoldsItsOwnSlotsStructureAndImage) {
    Window window(1280, 720, "HelloVulkan");
    const WindowScene<TriangleScene> scene(window);
    EXPECT_EQ(window.pipeline, &scene.pipeline);

    for (std::uint32_t i = 0; i < frameCount; ++i) {
        SCOPED_TRACE(testing::Message() << "slot " << i);
        const auto& p = Device::descriptorHeapProperties;
        EXPECT_EQ(HeapBytes(i, DescriptorHeapVulkan::bufferStartOffset, p.bufferDescriptorSize),
                  StructureDescriptor(RenderingElement3D::tlases[i].address));
        EXPECT_EQ(HeapBytes(i, 0, p.imageDescriptorSize),
                  StorageImageDescriptor(window.imageViews[i]));
        // The slots' structures and images differ, so a descriptor of another slot would not
        // pass the comparison above.
        for (std::uint32_t j = 0; j < i; ++j) {
            EXPECT_NE(StructureDescriptor(RenderingElement3D::tlases[j].address),
                      StructureDescriptor(RenderingElement3D::tlases[i].address));
            EXPECT_NE(StorageImageDescriptor(window.imageViews[j]),
                      StorageImageDescriptor(window.imageViews[i]));
        }
    }
}

TEST_F(SceneTest, SceneBuiltDroppedAndRebuiltLeavesNothingBehind) {
    // What a round leaves behind does not depend on the window's size: a small window keeps the
    // hundred frames cheap on a software device, and still shows the triangle and the sky.
    Window window(320, 180, "HelloVulkan");
    // One round as the sample runs it, then the scene is dropped with everything it made,
    // and the window no longer points at it.
    const auto round = [&] {
        {
            const WindowScene<TriangleScene> scene(window);
            window.Render();
        }
        EXPECT_EQ(window.pipeline, nullptr);
        EXPECT_EQ(window.descriptorHeap, nullptr);
    };
    VulkanObjects::RecordBuilds(false);
    // The first round also brings up what the process keeps for every scene: the heaps, the
    // frame slots' top-level structures and the build scratch.
    round();
    const VelmoraTest::LiveCounts first = VulkanObjects::LiveAll();
    const int descriptors = VelmoraTest::SettledDescriptorCount();
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::ShaderModule), 0);
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::Pipeline), 0);
    for (int i = 1; i < 100; ++i) {
        round();
        ASSERT_TRUE(VulkanObjects::LiveAll() == first)
            << "round " << i + 1 << ": " << VulkanObjects::Summary();
    }
    VulkanObjects::RecordBuilds(true);
    EXPECT_EQ(VelmoraTest::SettledDescriptorCount(descriptors), descriptors);
    EXPECT_EQ(CommittedFrameProblems(compositor), "");
}

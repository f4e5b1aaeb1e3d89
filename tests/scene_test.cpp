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
#include "support/ScriptedCompositor.h"
#include "support/ShaderDirectory.h"
#include "support/VulkanTestEnvironment.h"
#include "TriangleScene.h"

using namespace Velmora;
using VelmoraTest::ScriptedCompositor;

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

    class SceneTest : public testing::Test {
    protected:
        void SetUp() override {
            ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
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
    VkCommandBuffer cmd = window.StartInit();
    TriangleScene scene(window, cmd);
    window.FinishInit();
    scene.WriteDescriptors();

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

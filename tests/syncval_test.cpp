// Synchronization validation is on in every test process: two transfer writes to one buffer
// without a barrier between them must be reported as a write-after-write hazard, and the same
// writes with a barrier must not. Without the first, a clean run of the suite would prove
// nothing about the synchronisation of the project's own recordings.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <cstdint>
#include <string>
#include <vector>
#include <vulkan/vulkan.h>
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;

namespace {
    constexpr VkDeviceSize bufferSize = 256;

    // A device-local transfer destination with memory of its own.
    class TransferBuffer {
    public:
        TransferBuffer() {
            VkBufferCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
            info.size = bufferSize;
            info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
            info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
            Device::CheckVkResult(vkCreateBuffer(Device::device, &info, nullptr, &buffer));
            VkMemoryRequirements requirements{};
            vkGetBufferMemoryRequirements(Device::device, buffer, &requirements);
            VkMemoryAllocateInfo allocation{};
            allocation.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            allocation.allocationSize = requirements.size;
            allocation.memoryTypeIndex = Device::GetMemoryType(requirements.memoryTypeBits,
                                                               VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
            Device::CheckVkResult(vkAllocateMemory(Device::device, &allocation, nullptr, &memory));
            Device::CheckVkResult(vkBindBufferMemory(Device::device, buffer, memory, 0));
        }
        TransferBuffer(const TransferBuffer&) = delete;
        TransferBuffer& operator=(const TransferBuffer&) = delete;
        ~TransferBuffer() {
            vkDestroyBuffer(Device::device, buffer, nullptr);
            vkFreeMemory(Device::device, memory, nullptr);
        }

        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };

    void TransferToTransfer(VkCommandBuffer cmd) {
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                             1, &barrier, 0, nullptr, 0, nullptr);
    }

    std::vector<std::string> HazardsAmong(const std::vector<std::string>& messages) {
        std::vector<std::string> hazards;
        for (const std::string& message : messages) {
            if (message.find("SYNC-HAZARD-") != std::string::npos) {
                hazards.push_back(message);
            }
        }
        return hazards;
    }

    class SynchronizationValidation : public VelmoraTest::VulkanTest {};

    TEST_F(SynchronizationValidation, UnorderedTransferWritesAreAWriteAfterWriteHazard) {
        TransferBuffer target;
        VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
            vkCmdFillBuffer(cmd, target.buffer, 0, bufferSize, 1);
            vkCmdFillBuffer(cmd, target.buffer, 0, bufferSize, 2);
        });
        const std::vector<std::string> messages = VelmoraTest::VulkanMessages::Take();
        EXPECT_THAT(HazardsAmong(messages),
                    testing::ElementsAre(testing::HasSubstr("SYNC-HAZARD-WRITE-AFTER-WRITE")))
            << "is synchronization validation enabled in the test environment?";
        // Nothing but the provoked hazard.
        EXPECT_EQ(messages.size(), 1u);
    }

    TEST_F(SynchronizationValidation, OrderedTransferWritesAreClean) {
        TransferBuffer target;
        VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
            vkCmdFillBuffer(cmd, target.buffer, 0, bufferSize, 1);
            TransferToTransfer(cmd);
            vkCmdFillBuffer(cmd, target.buffer, 0, bufferSize, 2);
        });
        // TearDown fails the test for any message.
    }
} // namespace

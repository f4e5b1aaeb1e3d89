// Image layout transitions: the two lookup tables, the barriers the four forms record, the
// error on a layout outside the tables, and real transitions under the validation layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <vulkan/vulkan.h>
#include "support/VulkanTestEnvironment.h"
#include "support/transition_spy.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::BarrierSpy;

namespace {
    // One expected table entry. The same row serves a layout on either side of a transition: as
    // the old layout it gives the source masks, as the new one the destination masks.
    struct LayoutRow {
        VkImageLayout layout;
        VkAccessFlags access;
        VkPipelineStageFlags stages;
    };

    // The ten layouts of the tables, with the literal values they map to.
    const LayoutRow tableRows[] = {
        {VK_IMAGE_LAYOUT_UNDEFINED, 0, 0x1},
        {VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, 0x2000},
        {VK_IMAGE_LAYOUT_GENERAL, 0x40, 0x200000},
        {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0x180, 0x400},
        {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0x30, 0x88},
        {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0x800, 0x1000},
        {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0x1000, 0x1000},
        {VK_IMAGE_LAYOUT_PREINITIALIZED, 0x4000, 0x4000},
        {VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR, 0x800000, 0x400000},
        {VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, 0x600, 0x300},
    };

    // Layouts outside the tables, low-numbered and extension ones.
    const VkImageLayout unlistedLayouts[] = {
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
        VK_IMAGE_LAYOUT_STENCIL_ATTACHMENT_OPTIMAL,
        VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL,
        VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL,
        VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
        VK_IMAGE_LAYOUT_SHARED_PRESENT_KHR,
        static_cast<VkImageLayout>(12345),
    };

    // Stand for real handles in the recording tests. TransitionRecording turns forwarding off, so
    // they are only compared and do not reach a driver.
    const auto fakeCommandBuffer = reinterpret_cast<VkCommandBuffer>(std::uintptr_t{0xC0FFEE});
    const auto fakeImage = reinterpret_cast<VkImage>(std::uintptr_t{0x1111});
    // The three image values differ, so a barrier that carries the wrong image of a list is
    // noticed.
    const auto otherImage = reinterpret_cast<VkImage>(std::uintptr_t{0x2222});
    const auto thirdImage = reinterpret_cast<VkImage>(std::uintptr_t{0x3333});

    // Takes first index and count for mips, then for layers: Range(1, 2, 0, 6) means mips 1 and 2
    // of layers 0 to 5. The aspect is fixed to colour.
    VkImageSubresourceRange Range(std::uint32_t baseMip, std::uint32_t mips,
                                  std::uint32_t baseLayer, std::uint32_t layers) {
        return VkImageSubresourceRange{VK_IMAGE_ASPECT_COLOR_BIT, baseMip, mips, baseLayer, layers};
    }

    // Compares field by field because Vulkan structs have no equality operator. The checks are
    // EXPECTs, so one run reports each field that differs.
    void ExpectBarrier(const VkImageMemoryBarrier& barrier, VkImage image, VkAccessFlags src,
                       VkAccessFlags dst, VkImageLayout oldLayout, VkImageLayout newLayout,
                       const VkImageSubresourceRange& range) {
        EXPECT_EQ(barrier.sType, VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
        EXPECT_EQ(barrier.pNext, nullptr);
        EXPECT_EQ(barrier.srcAccessMask, src);
        EXPECT_EQ(barrier.dstAccessMask, dst);
        EXPECT_EQ(barrier.oldLayout, oldLayout);
        EXPECT_EQ(barrier.newLayout, newLayout);
        // Ignored on both sides means the barrier changes the layout without handing the image
        // from one queue family to another.
        EXPECT_EQ(barrier.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(barrier.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(barrier.image, image);
        EXPECT_EQ(barrier.subresourceRange.aspectMask, range.aspectMask);
        EXPECT_EQ(barrier.subresourceRange.baseMipLevel, range.baseMipLevel);
        EXPECT_EQ(barrier.subresourceRange.levelCount, range.levelCount);
        EXPECT_EQ(barrier.subresourceRange.baseArrayLayer, range.baseArrayLayer);
        EXPECT_EQ(barrier.subresourceRange.layerCount, range.layerCount);
    }

    // The one command recorded since the spy was cleared, with no memory or buffer barriers.
    const VelmoraTest::RecordedBarrierCommand& OnlyCommand() {
        // The reference handed back points into the spy's own recording, so a caller must be done
        // with it before the spy is cleared again.
        const auto& recorded = BarrierSpy::Recorded();
        EXPECT_EQ(recorded.size(), 1u);
        // An empty command to hand out when the count is wrong. Callers can go on reading it, and
        // their check on the number of image barriers then fails instead of front() being called
        // on an empty list.
        static const VelmoraTest::RecordedBarrierCommand none;
        if (recorded.size() != 1) {
            return none;
        }
        const auto& command = recorded.front();
        EXPECT_EQ(command.commandBuffer, fakeCommandBuffer);
        EXPECT_EQ(command.dependencyFlags, 0u);
        EXPECT_EQ(command.memoryBarrierCount, 0u);
        EXPECT_EQ(command.bufferMemoryBarrierCount, 0u);
        return command;
    }

    class TransitionRecording : public testing::Test {
    protected:
        void SetUp() override {
            // The spy's state is static and outlives a test. Forwarding is set here rather than
            // assumed, because TransitionOnDevice switches it on, and leftovers in the recording
            // would break OnlyCommand's count of one.
            BarrierSpy::Forward(false);
            BarrierSpy::Clear();
        }
    };
} // namespace

TEST(TransitionTables, EveryListedLayoutMapsToItsAccessesAndStages) {
    for (const LayoutRow& row : tableRows) {
        // The layout is streamed into the message because the rows share this line; without it a
        // failure would not tell which row was wrong.
        EXPECT_EQ(getAccessFlags(row.layout), row.access) << row.layout;
        EXPECT_EQ(getPipelineStageFlags(row.layout), row.stages) << row.layout;
    }
}

// Ties the row for GENERAL to named bits: its literals 0x40 and 0x200000 are the shader write
// access and the ray tracing shader stage. Both move together if the meaning of GENERAL changes.
TEST(TransitionTables, GeneralIsARayTracingStorageImage) {
    EXPECT_EQ(getAccessFlags(VK_IMAGE_LAYOUT_GENERAL),
              static_cast<VkAccessFlags>(VK_ACCESS_SHADER_WRITE_BIT));
    EXPECT_EQ(getPipelineStageFlags(VK_IMAGE_LAYOUT_GENERAL),
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR));
}

// The error names the table and the layout, whatever the build type.
TEST(TransitionTables, UnlistedLayoutRaisesInEitherTable) {
    for (VkImageLayout layout : unlistedLayouts) {
        SCOPED_TRACE(testing::Message() << layout);
        // ThrowsMessage needs something to call, hence the lambda. The number is matched with its
        // parentheses, so for 12345 the text must contain "(12345)" and a longer number that
        // merely contains those digits does not pass.
        EXPECT_THAT([&] { getAccessFlags(layout); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::AllOf(testing::StartsWith("getAccessFlags: "),
                                       testing::HasSubstr("(" + std::to_string(layout) + ")"),
                                       testing::HasSubstr("outside the transition table"))));
        // The prefix differs from the one above, which shows that each table raises its own error
        // instead of passing through the other.
        EXPECT_THAT([&] { getPipelineStageFlags(layout); },
                    testing::ThrowsMessage<std::runtime_error>(
                        testing::AllOf(testing::StartsWith("getPipelineStageFlags: "),
                                       testing::HasSubstr("(" + std::to_string(layout) + ")"))));
    }
    // For a layout that has a name the message must also spell it out. This stands outside the
    // loop because the list ends with a number that has no name to print.
    EXPECT_THAT([] { getAccessFlags(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL); },
                testing::ThrowsMessage<std::runtime_error>(
                    testing::HasSubstr("VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL")));
}

// Covers the three forms that look their masks up from layouts. The form with explicit masks is
// left out, as its caller supplies what the tables would.
TEST_F(TransitionRecording, LayoutDrivenFormsRaiseOnAnUnlistedLayoutAndRecordNothing) {
    const VkImageLayout general = VK_IMAGE_LAYOUT_GENERAL;
    const VkImageSubresourceRange range = Range(0, 1, 0, 1);
    // Holds one pair, so the pair form has a barrier to build when the lookup raises.
    const std::vector<std::pair<VkImage, VkImageSubresourceRange>> pairs = {{fakeImage, range}};
    for (VkImageLayout unlisted :
         {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL}) {
        SCOPED_TRACE(testing::Message() << unlisted);
        // The stage table is consulted first, so it is the one that raises.
        const auto fromStageTable = testing::ThrowsMessage<std::runtime_error>(
            testing::StartsWith("getPipelineStageFlags"));
        // With the old layout unlisted, the source stage lookup is the one that raises.
        EXPECT_THAT(
            [&] {
                image_layout_transition(fakeCommandBuffer, fakeImage, unlisted, general, range);
            },
            fromStageTable);
        // Here the old layout is fine and the new one is not. The error still comes from the stage
        // table, so the destination stages must be looked up before the destination accesses.
        EXPECT_THAT(
            [&] {
                image_layout_transition(fakeCommandBuffer, fakeImage, general, unlisted, range);
            },
            fromStageTable);
        EXPECT_THAT(
            [&] { image_layout_transition(fakeCommandBuffer, fakeImage, unlisted, general); },
            fromStageTable);
        EXPECT_THAT(
            [&] { image_layout_transition(fakeCommandBuffer, fakeImage, general, unlisted); },
            fromStageTable);
        EXPECT_THAT([&] { image_layout_transition(fakeCommandBuffer, pairs, unlisted, general); },
                    fromStageTable);
        EXPECT_THAT([&] { image_layout_transition(fakeCommandBuffer, pairs, general, unlisted); },
                    fromStageTable);
    }
    // Two layouts through six calls make twelve attempts, and none may leave a barrier behind. The
    // lookups therefore have to be finished before the command is recorded.
    EXPECT_TRUE(BarrierSpy::Recorded().empty());
}

TEST_F(TransitionRecording, ExplicitFormRecordsTheGivenMasks) {
    // Four different numbers, so two range fields swapped on the way to the barrier would show.
    const VkImageSubresourceRange range = Range(2, 3, 1, 4);
    // The access masks deliberately disagree with the tables, which give 0 for both of these
    // layouts. Had the form looked them up, the barrier would hold 0 instead of the host read and
    // memory write bits. The combination is meant for the spy, not for a device.
    image_layout_transition(fakeCommandBuffer, fakeImage, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                            VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, VK_ACCESS_HOST_READ_BIT,
                            VK_ACCESS_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                            VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, range);
    const auto& command = OnlyCommand();
    EXPECT_EQ(command.srcStageMask,
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
    EXPECT_EQ(command.dstStageMask,
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT));
    // An ASSERT, because the next statement indexes the first barrier and would read past the end
    // of an empty list.
    ASSERT_EQ(command.imageBarriers.size(), 1u);
    ExpectBarrier(command.imageBarriers[0], fakeImage, VK_ACCESS_HOST_READ_BIT,
                  VK_ACCESS_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, range);
}

TEST_F(TransitionRecording, FirstLevelFormFromUndefinedToGeneral) {
    // No range is passed, so the form has to supply one itself; the barrier checked below shows
    // which.
    image_layout_transition(fakeCommandBuffer, fakeImage, VK_IMAGE_LAYOUT_UNDEFINED,
                            VK_IMAGE_LAYOUT_GENERAL);
    const auto& command = OnlyCommand();
    EXPECT_EQ(command.srcStageMask,
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
    EXPECT_EQ(command.dstStageMask,
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR));
    ASSERT_EQ(command.imageBarriers.size(), 1u);
    // Only the first mip level of the first layer, not the remaining ones.
    ExpectBarrier(command.imageBarriers[0], fakeImage, 0, VK_ACCESS_SHADER_WRITE_BIT,
                  VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, Range(0, 1, 0, 1));
}

TEST_F(TransitionRecording, LayoutFormsDeriveMasksFromBothTables) {
    // Expected result of one transition. Source values belong to the old layout and destination
    // values to the new one.
    struct Case {
        VkImageLayout oldLayout;
        VkImageLayout newLayout;
        VkPipelineStageFlags srcStages;
        VkPipelineStageFlags dstStages;
        VkAccessFlags srcAccess;
        VkAccessFlags dstAccess;
    };
    // In the first case GENERAL supplies 0x200000 and 0x40 as source, PRESENT_SRC supplies 0x2000
    // and 0 as destination. In the second the stages are equal on both sides, so only the accesses
    // 0x800 and 0x1000 would reveal swapped sides.
    const Case cases[] = {
        {VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0x200000, 0x2000, 0x40, 0},
        {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0x1000, 0x1000,
         0x800, 0x1000},
        {VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0x4000, 0x88,
         0x4000, 0x30},
        {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, 0x400,
         0x300, 0x180, 0x600},
        {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_FRAGMENT_SHADING_RATE_ATTACHMENT_OPTIMAL_KHR,
         0x1, 0x400000, 0, 0x800000},
    };
    // The "remaining" constants must arrive in the barrier as they are, not resolved to a number
    // of levels or layers.
    const VkImageSubresourceRange range =
        Range(0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.oldLayout << " -> " << c.newLayout);
        // OnlyCommand expects a single recording, so the previous case has to be dropped first;
        // SetUp clears just once per test.
        BarrierSpy::Clear();
        image_layout_transition(fakeCommandBuffer, fakeImage, c.oldLayout, c.newLayout, range);
        const auto& command = OnlyCommand();
        EXPECT_EQ(command.srcStageMask, c.srcStages);
        EXPECT_EQ(command.dstStageMask, c.dstStages);
        ASSERT_EQ(command.imageBarriers.size(), 1u);
        ExpectBarrier(command.imageBarriers[0], fakeImage, c.srcAccess, c.dstAccess, c.oldLayout,
                      c.newLayout, range);
    }
}

TEST_F(TransitionRecording, PairFormRecordsOneCommandWithABarrierPerPairInOrder) {
    // The images are not in the order of their handle values and each has a range of its own.
    // Sorted barriers, or an image paired with another's range, would fail the comparison below.
    const std::vector<std::pair<VkImage, VkImageSubresourceRange>> pairs = {
        {otherImage, Range(0, 1, 0, 1)},
        {fakeImage, Range(1, 2, 0, 6)},
        {thirdImage, Range(0, VK_REMAINING_MIP_LEVELS, 3, 1)},
    };
    image_layout_transition(fakeCommandBuffer, pairs, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const auto& command = OnlyCommand();
    EXPECT_EQ(command.srcStageMask,
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_TRANSFER_BIT));
    // 0x88 here and 0x30 below are the table's stages and accesses for SHADER_READ_ONLY_OPTIMAL.
    EXPECT_EQ(command.dstStageMask, static_cast<VkPipelineStageFlags>(0x88));
    // Must hold before the loop, which indexes the barriers by the position of the pair.
    ASSERT_EQ(command.imageBarriers.size(), pairs.size());
    for (std::size_t i = 0; i < pairs.size(); i++) {
        // Masks and layouts are shared by the whole list; only the image and the range change from
        // pair to pair.
        ExpectBarrier(command.imageBarriers[i], pairs[i].first, VK_ACCESS_TRANSFER_WRITE_BIT, 0x30,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, pairs[i].second);
    }
}

TEST_F(TransitionRecording, PairFormWithoutPairsStillRecordsTheCommand) {
    const std::vector<std::pair<VkImage, VkImageSubresourceRange>> noPairs;
    // The stage masks come from the two layouts and not from the pairs, so they are known even for
    // an empty list. What remains is a barrier with stages alone, which still orders execution.
    image_layout_transition(fakeCommandBuffer, noPairs, VK_IMAGE_LAYOUT_UNDEFINED,
                            VK_IMAGE_LAYOUT_GENERAL);
    const auto& command = OnlyCommand();
    EXPECT_EQ(command.srcStageMask,
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
    EXPECT_EQ(command.dstStageMask,
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR));
    EXPECT_TRUE(command.imageBarriers.empty());
}

// The same forms on a real image, recorded and executed by lavapipe under the validation layer.
class TransitionOnDevice : public VelmoraTest::VulkanTest {
protected:
    // Null until SetUp fills them. Vulkan's destroy and free commands ignore null handles, so
    // TearDown also works when SetUp stopped part of the way.
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;

    void SetUp() override {
        // The base class goes first here and last in TearDown, so the image is created and
        // destroyed inside the span the base fixture covers.
        VulkanTest::SetUp();
        // These barriers have to reach the device. If they were only recorded, the image would
        // stay in its first layout and validation would have nothing to check.
        BarrierSpy::Forward(true);
        BarrierSpy::Clear();
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {16, 16, 1};
        // Three levels and two layers make a range over part of the image differ from one over all
        // of it, which the chain below relies on.
        info.mipLevels = 3;
        info.arrayLayers = 2;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Vulkan ties layouts to usage: the two transfer layouts need the matching transfer bits
        // and SHADER_READ_ONLY needs the sampled bit. A layout added to the chain may need another
        // bit here.
        info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                     VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        // The chain's first barrier names this as its old layout.
        info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        Device::CheckVkResult(vkCreateImage(Device::device, &info, nullptr, &image));
        VkMemoryRequirements requirements{};
        vkGetImageMemoryRequirements(Device::device, image, &requirements);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        // requirements.memoryTypeBits limits the choice to types the image can be bound to; the
        // property flag then picks among those.
        allocate.memoryTypeIndex =
            Device::GetMemoryType(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        Device::CheckVkResult(vkAllocateMemory(Device::device, &allocate, nullptr, &memory));
        // Memory must be bound before a command buffer uses the image, even if the use is only a
        // barrier.
        Device::CheckVkResult(vkBindImageMemory(Device::device, image, memory, 0));
    }

    void TearDown() override {
        // The image goes before the memory it is bound to. Both go before the base TearDown, so a
        // validation message from these calls is still there for its check.
        vkDestroyImage(Device::device, image, nullptr);
        vkFreeMemory(Device::device, memory, nullptr);
        // Undoes SetUp's setting, so forwarding does not stay on for whatever test runs next.
        BarrierSpy::Forward(false);
        VulkanTest::TearDown();
    }
};

// Each barrier starts from the layout the one before it left, for all levels and layers it covers.
// Reordering or removing a step breaks that link, and validation reports the mismatch, which the
// fixture turns into a failure.
TEST_F(TransitionOnDevice, ChainOfLayoutsThroughEveryFormIsValid) {
    const VkImageSubresourceRange whole =
        Range(0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        // Form 1 over the whole image, then the other levels follow the first level.
        image_layout_transition(cmd, image, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                                VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                whole);
        // From here on the masks are looked up. The source side is the transfer write of
        // TRANSFER_DST, matching the destination masks given by hand just above.
        image_layout_transition(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, whole);
        // Level 0 and levels 1 to 2, both layers each: together the whole image without overlap.
        // The next step needs this, as it expects one layout everywhere.
        const std::vector<std::pair<VkImage, VkImageSubresourceRange>> levels = {
            {image, Range(0, 1, 0, 2)}, {image, Range(1, 2, 0, 2)}};
        image_layout_transition(cmd, levels, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        image_layout_transition(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_IMAGE_LAYOUT_GENERAL, whole);
        // Leaves the image in TRANSFER_DST. The last call may still name UNDEFINED as its old
        // layout, since Vulkan accepts that for any current layout and lets the contents be lost.
        image_layout_transition(cmd, image, VK_IMAGE_LAYOUT_GENERAL,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, whole);
        // Form 3 covers only the first level of the first layer.
        image_layout_transition(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    });
    // Six calls, six commands, the pair form counting once. Asserted because the next line indexes
    // the third.
    ASSERT_EQ(BarrierSpy::Recorded().size(), 6u);
    // Index 2 is the pair form: its two level ranges share one command instead of making two.
    EXPECT_EQ(BarrierSpy::Recorded()[2].imageBarriers.size(), 2u);
}

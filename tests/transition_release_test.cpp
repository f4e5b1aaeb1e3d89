// The transition tables and barriers built with NDEBUG, linked without a Vulkan driver: the
// test's own vkCmdPipelineBarrier counts what would be recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <stdexcept>
#include <vulkan/vulkan.h>
import Velmora.Graphics;

using namespace Velmora;

namespace {
    // Raised by the vkCmdPipelineBarrier below and not reset between tests, so the counts expected
    // later include anything recorded earlier in the process.
    int recordedCommands = 0;
    // Made-up handles are enough here, since the replacement command ignores its arguments and no
    // driver receives them.
    const auto fakeCommandBuffer = reinterpret_cast<VkCommandBuffer>(std::uintptr_t{0xC0FFEE});
    const auto fakeImage = reinterpret_cast<VkImage>(std::uintptr_t{0x1111});
} // namespace

VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier(VkCommandBuffer, VkPipelineStageFlags,
                                                VkPipelineStageFlags, VkDependencyFlags, uint32_t,
                                                const VkMemoryBarrier*, uint32_t,
                                                const VkBufferMemoryBarrier*, uint32_t,
                                                const VkImageMemoryBarrier*) {
    recordedCommands++;
}

TEST(TransitionRelease, BuiltWithAssertionsOut) {
#ifndef NDEBUG
    // With assertions compiled in, an assert could stop the process before the exception that the
    // next test expects, so the build type is itself a test result.
    FAIL() << "this test must be built with NDEBUG";
#endif
}

TEST(TransitionRelease, UnlistedLayoutRaisesAndRecordsNothing) {
    // Two real layouts without a table entry and one number that names no layout.
    for (VkImageLayout unlisted :
         {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL,
          static_cast<VkImageLayout>(12345)}) {
        SCOPED_TRACE(testing::Message() << unlisted);
        EXPECT_THROW(getAccessFlags(unlisted), std::runtime_error);
        EXPECT_THROW(getPipelineStageFlags(unlisted), std::runtime_error);
        // The unlisted layout is tried as the old layout here and as the new one below, since each
        // side has its own lookup.
        EXPECT_THROW(image_layout_transition(fakeCommandBuffer, fakeImage, unlisted,
                                             VK_IMAGE_LAYOUT_GENERAL),
                     std::runtime_error);
        EXPECT_THROW(image_layout_transition(fakeCommandBuffer, fakeImage, VK_IMAGE_LAYOUT_GENERAL,
                                             unlisted),
                     std::runtime_error);
    }
    // A count above 0 would mean a barrier was recorded before the bad layout was noticed.
    EXPECT_EQ(recordedCommands, 0);
    // A listed pair still records its barrier.
    image_layout_transition(fakeCommandBuffer, fakeImage, VK_IMAGE_LAYOUT_UNDEFINED,
                            VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(recordedCommands, 1);
}

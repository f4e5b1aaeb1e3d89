/*
 * Tests GPU buffer ownership and the descriptor heaps built on those buffers. One group needs no
 * device: it checks type shapes at compile time and feeds made-up properties to the layout, bind
 * and placement functions, comparing the results with worked numbers. The other group runs on
 * lavapipe through a fixture that starts a watch on Vulkan objects, so tests can compare live
 * counts and last destroyed handles around an operation. The heaps are static and last for the
 * whole process, so heap tests bring them up on demand with one fixed set of counts and must leave
 * them unchanged for the tests that follow.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include "support/transition_spy.h"
#include "support/vulkan_objects.h"
// Last: it imports the module, and headers must come before imports.
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::BarrierSpy;
using VelmoraTest::VulkanObject;
using VelmoraTest::VulkanObjects;

namespace {
    using HeapBuffer = VulkanBuffer<unsigned char, true, true>;
    using DeviceBuffer = VulkanBuffer<char, false, true>;
    using InstanceBuffer = VulkanBuffer<VkAccelerationStructureInstanceKHR, true, true>;

    // Both directions are set because the copy test uses each of its buffers once as source and
    // once as destination.
    constexpr VkBufferUsageFlags transferUsage =
        VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    // The device address bit is what allows an address to be queried for a buffer. The buffers
    // created with this usage carry an address member, so dropping the bit would make that query
    // invalid.
    constexpr VkBufferUsageFlags addressUsage =
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    constexpr VkMemoryPropertyFlags hostMemory =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

    // These concepts turn a missing member into false. Naming the member directly in a
    // static_assert would stop the build with an error instead, so absence could not be tested.
    template <typename B>
    concept HasFlushDevice = requires(B b) { b.FlushDevice(); };
    template <typename B>
    concept HasFlushHost = requires(B b) { b.FlushHost(); };
    template <typename B>
    concept HasValue = requires(B b) { b.value; };

    // Asks Vulkan how much memory the buffer needs. This can be larger than the size the buffer
    // was created with, because the driver may round it up, so callers should expect at least the
    // requested bytes and not an exact match.
    template <typename Buffer> VkDeviceSize AllocationSize(const Buffer& buffer) {
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(Device::device, buffer.buffer, &requirements);
        return requirements.size;
    }

    // Brings the six heaps up once per process, as the sample does.
    void EnsureHeaps() {
        // The first resource heap stands for all of them. The counts are images, buffers and
        // samplers; LavapipeHeapsFollowTheLayout recomputes its layout from the same 1, 1, 0 and
        // SecondInitializeChangesNothing repeats them, so the three places must change together.
        if (DescriptorHeapVulkan::resourceHeap[0].buffer == VK_NULL_HANDLE) {
            DescriptorHeapVulkan().Initialize(1, 1, 0);
        }
    }

    // Builds a property set for the layout functions without asking a device. Nearly all
    // parameters share one integer type, so swapped arguments compile silently: the image
    // alignment comes before the reserved range, and the buffer alignment is last. An alignment of
    // 1 puts no constraint on a size, which is why it is the default for buffers and fixed for
    // samplers.
    VkPhysicalDeviceDescriptorHeapPropertiesEXT
    Properties(VkDeviceSize imageSize, VkDeviceSize bufferSize, VkDeviceSize imageAlignment,
               VkDeviceSize resourceReserved, VkDeviceSize samplerSize,
               VkDeviceSize samplerReserved, VkDeviceSize bufferAlignment = 1) {
        VkPhysicalDeviceDescriptorHeapPropertiesEXT p{};
        p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_HEAP_PROPERTIES_EXT;
        p.imageDescriptorSize = imageSize;
        p.bufferDescriptorSize = bufferSize;
        p.samplerDescriptorSize = samplerSize;
        p.imageDescriptorAlignment = imageAlignment;
        p.bufferDescriptorAlignment = bufferAlignment;
        p.samplerDescriptorAlignment = 1;
        p.minResourceHeapReservedRange = resourceReserved;
        p.minSamplerHeapReservedRange = samplerReserved;
        return p;
    }
} // namespace

// ---- Buffer shape: no device needed ----

TEST(VulkanBufferShape, EmptyMixinsTakeNoSpace) {
    // The second template flag adds a typed pointer and the third adds a device address. With both
    // off the size equals the base exactly, so a feature that is switched off costs no bytes. A
    // new data member in any of these parts breaks these sums.
    EXPECT_EQ(sizeof(VulkanBuffer<char, false, false>), sizeof(VulkanBufferBase));
    EXPECT_EQ(sizeof(VulkanBuffer<char, false, true>),
              sizeof(VulkanBufferBase) + sizeof(VkDeviceAddress));
    EXPECT_EQ(sizeof(VulkanBuffer<char, true, false>), sizeof(VulkanBufferBase) + sizeof(char*));
    EXPECT_EQ(sizeof(HeapBuffer),
              sizeof(VulkanBufferBase) + sizeof(void*) + sizeof(VkDeviceAddress));
    // The conditional aliases must name the exact mixin types, not merely types of equal size.
    // Being static, these checks fail the build and not the run.
    static_assert(
        std::is_same_v<VulkanBufferMappedConditional<int, true>, VulkanBufferMapped<int>>);
    static_assert(
        std::is_same_v<VulkanBufferMappedConditional<int, false>, VulkanBufferMappedEmpty>);
    static_assert(std::is_same_v<VulkanBufferAdressableConditional<true>, VulkanBufferAdressable>);
    static_assert(
        std::is_same_v<VulkanBufferAdressableConditional<false>, VulkanBufferAdressableEmpty>);
}

// Copying is ruled out because two objects holding one handle would both destroy it. Moving is the
// one way to hand a buffer on, and it must not throw, since a move that stopped halfway would
// leave the owner unclear.
TEST(VulkanBufferShape, NeitherCopiesNorLosesOwnershipOnMove) {
    static_assert(!std::is_copy_constructible_v<HeapBuffer>);
    static_assert(!std::is_copy_assignable_v<HeapBuffer>);
    static_assert(std::is_nothrow_move_constructible_v<HeapBuffer>);
    // A buffer without a mapping has no FlushDevice, FlushHost or value.
    static_assert(!HasFlushDevice<DeviceBuffer> && !HasFlushHost<DeviceBuffer> &&
                  !HasValue<DeviceBuffer>);
    static_assert(HasFlushDevice<HeapBuffer> && HasFlushHost<HeapBuffer> && HasValue<HeapBuffer>);
}

TEST(VulkanBufferShape, EmptyBufferMakesNoVulkanCall) {
    // Without a device any Vulkan call on destruction would fail.
    if (Device::device != VK_NULL_HANDLE) {
        // With a device present a stray destroy call could go through unnoticed, so the test would
        // prove nothing and is skipped.
        GTEST_SKIP() << "the device is up in this process";
    }
    {
        // The inner block ends the life of both objects inside the test, so the destructors of a
        // moved-from and of a never-filled buffer both run here.
        HeapBuffer empty;
        EXPECT_EQ(empty.buffer, VK_NULL_HANDLE);
        HeapBuffer moved(std::move(empty));
        EXPECT_EQ(moved.buffer, VK_NULL_HANDLE);
    }
}

// ---- Heap layout: pure ----

TEST(DescriptorHeapLayout, ExamplePropertySets) {
    struct Case {
        const char* name;
        VkPhysicalDeviceDescriptorHeapPropertiesEXT p;
        std::uint16_t images, buffers, samplers;
        // The braces in the table read: descriptor region, aligned region, resource heap size,
        // sampler heap size, buffer start offset, buffer start slot.
        DescriptorHeapLayout expected;
    };
    // First row: one 32-byte image ends at 32, which is slot 2 for 16-byte buffers; one buffer
    // brings the region to 48, rounding to 32 gives 64, and 256 reserved bytes make 320. Second
    // row: the image ends at 16, inside the first 32-byte buffer slot, so buffers start at slot 1
    // and the region is 32 + 32 = 64. In the row with three samplers, 3 * 16 + 64 reserved gives
    // 112.
    const std::vector<Case> cases = {
        {"image 32, buffer 16, alignment 32",
         Properties(32, 16, 32, 256, 16, 128),
         1,
         1,
         0,
         {48, 64, 320, 128, 32, 2}},
        {"image 16, buffer 32: start raised to slot 1",
         Properties(16, 32, 64, 0, 16, 0),
         1,
         1,
         0,
         {64, 64, 64, 16, 32, 1}},
        {"no images: buffers from byte 0",
         Properties(32, 16, 32, 256, 16, 128),
         0,
         2,
         0,
         {32, 32, 288, 128, 0, 0}},
        {"no samplers: the sampler heap is its reserved range",
         Properties(32, 16, 32, 256, 16, 64),
         1,
         1,
         0,
         {48, 64, 320, 64, 32, 2}},
        {"samplers counted", Properties(32, 16, 32, 0, 16, 64), 1, 1, 3, {48, 64, 64, 112, 32, 2}},
        {"lavapipe", Properties(64, 16, 4, 0, 32, 0, 4), 1, 1, 0, {80, 80, 80, 32, 64, 4}},
    };
    for (const Case& c : cases) {
        // The layout is computed from the properties and counts alone, so every row runs without a
        // device and no row affects the next.
        const DescriptorHeapLayout l =
            DescriptorHeapVulkan::ComputeLayout(c.p, c.images, c.buffers, c.samplers);
        EXPECT_EQ(l.descriptorRegion, c.expected.descriptorRegion) << c.name;
        EXPECT_EQ(l.alignedDescriptorRegion, c.expected.alignedDescriptorRegion) << c.name;
        EXPECT_EQ(l.resourceSize, c.expected.resourceSize) << c.name;
        EXPECT_EQ(l.samplerSize, c.expected.samplerSize) << c.name;
        EXPECT_EQ(l.bufferStartOffset, c.expected.bufferStartOffset) << c.name;
        EXPECT_EQ(l.bufferStartElement, c.expected.bufferStartElement) << c.name;
    }
}

TEST(DescriptorHeapLayout, RegionsStayDisjointAndInsideForAnyProperties) {
    // Sizes that do not divide each other would let rounded-down slots overlap.
    const VkDeviceSize imageSizes[] = {0, 8, 16, 24, 32, 48, 64, 96};
    const VkDeviceSize bufferSizes[] = {8, 16, 24, 32, 64};
    // Image and buffer alignments vary independently, so the aligned region has to satisfy both at
    // once, whichever is larger.
    const VkDeviceSize alignments[] = {1, 4, 16, 64, 256};
    // 100 is not a multiple of 16, 64 or 256. It shows that the reserved range is added after the
    // rounding and is not rounded itself.
    const VkDeviceSize reserved[] = {0, 100, 256};
    // Counts the combinations that reached the end of the loop body, so a list emptied by mistake
    // cannot let the test pass without checking anything.
    int checked = 0;
    for (VkDeviceSize imageSize : imageSizes)
        for (VkDeviceSize bufferSize : bufferSizes)
            for (VkDeviceSize imageAlignment : alignments)
                for (VkDeviceSize bufferAlignment : {VkDeviceSize{1}, VkDeviceSize{32}})
                    for (VkDeviceSize r : reserved)
                        for (std::uint16_t images : {0, 1, 3})
                            for (std::uint16_t buffers : {0, 1, 2}) {
                                const auto p = Properties(imageSize, bufferSize, imageAlignment, r,
                                                          32, r, bufferAlignment);
                                const DescriptorHeapLayout l =
                                    DescriptorHeapVulkan::ComputeLayout(p, images, buffers, 0);
                                const std::uint64_t imageEnd = images * imageSize;
                                const std::uint64_t bufferStart = l.bufferStartOffset;
                                // One past the last buffer byte, in 64 bits like the other bounds,
                                // so the sums of the test itself cannot wrap.
                                const std::uint64_t bufferEnd = bufferStart + buffers * bufferSize;
                                SCOPED_TRACE(testing::Message()
                                             << imageSize << "/" << bufferSize << " align "
                                             << imageAlignment << "/" << bufferAlignment
                                             << " reserved " << r << " counts " << images << ","
                                             << buffers);
                                // Shaders index buffers by whole slots from the start of the heap,
                                // so the byte offset and the slot number must describe the same
                                // place. With a 24-byte image and 16-byte buffers the first usable
                                // start is 32, slot 2; slot 1 at byte 16 would lie inside the
                                // image.
                                EXPECT_EQ(bufferStart,
                                          std::uint64_t{l.bufferStartElement} * bufferSize);
                                // Without buffers the start offset places nothing, so it is not
                                // held against the end of the images.
                                if (buffers != 0) {
                                    EXPECT_GE(bufferStart, imageEnd);
                                }
                                EXPECT_LE(imageEnd, l.alignedDescriptorRegion);
                                if (buffers != 0) {
                                    EXPECT_LE(bufferEnd, l.alignedDescriptorRegion);
                                }
                                EXPECT_EQ(l.alignedDescriptorRegion % imageAlignment, 0u);
                                EXPECT_EQ(l.alignedDescriptorRegion % bufferAlignment, 0u);
                                EXPECT_EQ(l.resourceSize, l.alignedDescriptorRegion + r);
                                // Must hold even with zero counts and nothing reserved, because a
                                // Vulkan buffer of size zero is not allowed and Create refuses a
                                // zero count.
                                EXPECT_GT(l.resourceSize, 0u);
                                EXPECT_GT(l.samplerSize, 0u);
                                // The bind info puts the reserved range exactly after them.
                                const VkBindHeapInfoEXT bind =
                                    DescriptorHeapVulkan::ResourceHeapBindInfo(0, l.resourceSize,
                                                                               p);
                                // The heap size minus the reserved bytes is already a multiple of
                                // the alignments here, so aligning the offset down must not move
                                // it. A different result would put the reserved range over
                                // descriptors or leave a gap.
                                EXPECT_EQ(bind.reservedRangeOffset, l.alignedDescriptorRegion);
                                ++checked;
                            }
    // The lists give 8 * 5 * 5 * 2 * 3 * 3 * 3 = 10800 combinations, so the bound leaves room to
    // shorten a list but not to lose one.
    EXPECT_GT(checked, 1000);
}

// With all counts and reserved ranges at zero the plain sums are 0. The resource heap then gets
// one 64-byte image descriptor and the sampler heap one 32-byte sampler.
TEST(DescriptorHeapLayout, EmptyHeapsGetRoomForOneDescriptor) {
    const DescriptorHeapLayout l =
        DescriptorHeapVulkan::ComputeLayout(Properties(64, 16, 4, 0, 32, 0, 4), 0, 0, 0);
    EXPECT_EQ(l.resourceSize, 64u);
    EXPECT_EQ(l.samplerSize, 32u);
    const VkBindHeapInfoEXT sampler = DescriptorHeapVulkan::SamplerHeapBindInfo(
        0x1000, l.samplerSize, Properties(64, 16, 4, 0, 32, 0, 4));
    EXPECT_EQ(sampler.heapRange.size, 32u);
    // An empty reserved range sits at the very end of the heap, so its offset equals the heap
    // size.
    EXPECT_EQ(sampler.reservedRangeOffset, 32u);
    EXPECT_EQ(sampler.reservedRangeSize, 0u);
}

TEST(DescriptorHeapLayout, LimitsBeyondTheLayoutRaise) {
    // One image of 1048576 bytes followed by 1-byte buffers would need start slot 1048576, which
    // does not fit the 16-bit slot number. In the second call two images of 2^32 bytes reach 2^33.
    // Both must throw, because a truncated value would point into the images.
    EXPECT_THROW(DescriptorHeapVulkan::ComputeLayout(Properties(1u << 20, 1, 1, 0, 1, 0), 1, 1, 0),
                 std::runtime_error); // start slot beyond 65535
    EXPECT_THROW(DescriptorHeapVulkan::ComputeLayout(Properties(1ull << 32, 1ull << 32, 1, 0, 1, 0),
                                                     2, 0, 0),
                 std::runtime_error); // beyond 32 bits
}

TEST(DescriptorHeapBindInfo, ReservedRangesAtTheHeapEnds) {
    VkPhysicalDeviceDescriptorHeapPropertiesEXT p = Properties(64, 16, 64, 1000, 32, 100);
    const VkBindHeapInfoEXT resource =
        DescriptorHeapVulkan::ResourceHeapBindInfo(0xABC000, 65536, p);
    EXPECT_EQ(resource.sType, VK_STRUCTURE_TYPE_BIND_HEAP_INFO_EXT);
    EXPECT_EQ(resource.pNext, nullptr);
    EXPECT_EQ(resource.heapRange.address, 0xABC000u);
    EXPECT_EQ(resource.heapRange.size, 65536u);
    // 65536 - 1000 is 64536, which is not a multiple of the image alignment 64; rounding down
    // gives 1008 * 64 = 64512. Rounding up would leave fewer than 1000 bytes before the end of the
    // heap. The size stays at 1000, so the last 24 bytes belong to neither range.
    EXPECT_EQ(resource.reservedRangeOffset, 64512u);
    EXPECT_EQ(resource.reservedRangeSize, 1000u);

    const VkBindHeapInfoEXT sampler = DescriptorHeapVulkan::SamplerHeapBindInfo(0xDEF000, 4096, p);
    EXPECT_EQ(sampler.sType, VK_STRUCTURE_TYPE_BIND_HEAP_INFO_EXT);
    EXPECT_EQ(sampler.heapRange.address, 0xDEF000u);
    EXPECT_EQ(sampler.heapRange.size, 4096u);
    // The sampler alignment is 1 here, so the offset is simply 4096 - 100.
    EXPECT_EQ(sampler.reservedRangeOffset, 3996u);
    EXPECT_EQ(sampler.reservedRangeSize, 100u);
}

// ---- Buffers on lavapipe ----

// Objects and barriers are counted from the first test on the device on.
class VulkanBufferTest : public VelmoraTest::VulkanTest {
protected:
    // This runs before each test of the fixture, with the base class first so that the device side
    // is ready. Counts carry over between tests, so a test compares Live before and after an
    // operation and does not expect an absolute number.
    void SetUp() override {
        VulkanTest::SetUp();
        VulkanObjects::Watch();
    }
};

TEST_F(VulkanBufferTest, CreateSizesByElementAndMapsTheWholeAllocation) {
    InstanceBuffer buffer;
    // The last argument counts elements, not bytes. An acceleration structure instance is 64
    // bytes, so five of them give the 320 expected in the descriptor range.
    buffer.Create(addressUsage, hostMemory, 5);
    ASSERT_NE(buffer.buffer, VK_NULL_HANDLE);
    EXPECT_NE(buffer.memory, VK_NULL_HANDLE);
    EXPECT_EQ(buffer.descriptor.buffer, buffer.buffer);
    EXPECT_EQ(buffer.descriptor.offset, 0u);
    EXPECT_EQ(buffer.descriptor.range, 320u);
    EXPECT_NE(buffer.address, 0u);
    ASSERT_NE(buffer.value, nullptr);
    // The memset below uses this size and not 320. If only the requested range were mapped, the
    // bytes after it would not be valid to write.
    const VkDeviceSize allocation = AllocationSize(buffer);
    EXPECT_GE(allocation, 320u);
    // The whole allocation is writable through the mapping.
    std::memset(buffer.value, 0x5A, allocation);
    buffer.FlushDevice();
}

TEST_F(VulkanBufferTest, ResizeReplacesOrCreates) {
    HeapBuffer buffer;
    // Elements are one byte wide in this buffer type, so the element count and the descriptor
    // range are the same number throughout this test.
    buffer.Resize(addressUsage, hostMemory, 16); // on an empty buffer: only creates
    ASSERT_NE(buffer.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(buffer.descriptor.range, 16u);

    // Hold the first one's handles in a second buffer so the driver cannot hand them out
    // again: the resized buffer is then visibly new.
    HeapBuffer first(std::move(buffer));
    // The move above emptied this object, so Resize again has nothing to release and only creates.
    buffer.Resize(addressUsage, hostMemory, 16);
    EXPECT_NE(buffer.buffer, first.buffer);
    EXPECT_NE(buffer.memory, first.memory);
    EXPECT_NE(buffer.address, first.address);
    EXPECT_NE(buffer.value, first.value);

    // Resizing a live buffer destroys exactly that buffer and its memory, and makes one new
    // pair in their place.
    const VkBuffer before = buffer.buffer;
    // Resize overwrites the members, so the old handles are saved first. The new handles may have
    // the same values as the old ones, because a driver may reuse them; that is why the checks
    // look at what was destroyed and at the live counts and do not compare old with new.
    const VkDeviceMemory memoryBefore = buffer.memory;
    const std::int64_t buffers = VulkanObjects::Live(VulkanObject::Buffer);
    const std::int64_t memories = VulkanObjects::Live(VulkanObject::Memory);
    buffer.Resize(addressUsage, hostMemory, 1000);
    EXPECT_EQ(VulkanObjects::LastDestroyed(VulkanObject::Buffer),
              reinterpret_cast<std::uint64_t>(before));
    EXPECT_EQ(VulkanObjects::LastDestroyed(VulkanObject::Memory),
              reinterpret_cast<std::uint64_t>(memoryBefore));
    // One destroyed and one created leaves the count as it was. A higher number would mean a
    // leaked buffer, a lower one an extra destroy.
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::Buffer), buffers);
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::Memory), memories);
    EXPECT_NE(buffer.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(buffer.descriptor.range, 1000u);
    EXPECT_EQ(buffer.descriptor.buffer, buffer.buffer);
}

TEST_F(VulkanBufferTest, MoveLeavesExactlyOneOwner) {
    HeapBuffer source;
    source.Create(addressUsage, hostMemory, 64);
    const VkBuffer handle = source.buffer;
    const VkDeviceMemory memory = source.memory;
    const VkDeviceAddress address = source.address;
    unsigned char* value = source.value;

    HeapBuffer moved(std::move(source));
    EXPECT_EQ(moved.buffer, handle);
    EXPECT_EQ(moved.memory, memory);
    // The address and the mapped pointer are carried over unchanged, so pointers a caller took
    // from the source before the move stay usable through the new owner.
    EXPECT_EQ(moved.address, address);
    EXPECT_EQ(moved.value, value);
    EXPECT_EQ(moved.descriptor.range, 64u);
    // The source must be cleared, not just copied from. If it kept the handle, both destructors
    // would destroy the same buffer and free the same memory.
    EXPECT_EQ(source.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(source.memory, VK_NULL_HANDLE);
    EXPECT_EQ(source.value, nullptr);
    EXPECT_EQ(source.address, 0u);

    // Move assignment releases what the target held.
    HeapBuffer target;
    // The target is given a live buffer of its own first, so the assignment takes the path that
    // has something to release.
    target.Create(addressUsage, hostMemory, 8);
    target = std::move(moved);
    EXPECT_EQ(target.buffer, handle);
    EXPECT_EQ(moved.buffer, VK_NULL_HANDLE);
    // The emptied source can be used again.
    source.Create(addressUsage, hostMemory, 4);
    EXPECT_NE(source.buffer, VK_NULL_HANDLE);
}

TEST_F(VulkanBufferTest, ClearEmptiesAndDestructionOfEmptyIsQuiet) {
    DeviceBuffer buffer;
    // Device-local memory need not be visible to the host, so this uses the buffer type without a
    // mapping.
    buffer.Create(addressUsage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 256);
    buffer.Clear();
    EXPECT_EQ(buffer.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(buffer.memory, VK_NULL_HANDLE);
    // The destructor sees an empty buffer and releases nothing a second time.
}

TEST_F(VulkanBufferTest, FailedCreateHoldsOnlyWhatExistsAndReleasesItOnce) {
    HeapBuffer buffer;
    // No memory type of lavapipe is protected: the buffer exists, its memory does not.
    try {
        // Create makes the buffer before it looks for a memory type, so the failure comes between
        // the two steps and leaves a buffer without memory.
        buffer.Create(addressUsage, VK_MEMORY_PROPERTY_PROTECTED_BIT, 64);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not find a matching memory type");
    }
    // The object keeps the handle after the exception. That is what allows a later Resize or the
    // destructor to destroy it; a local handle lost in the throw would leak.
    EXPECT_NE(buffer.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(buffer.memory, VK_NULL_HANDLE);
    EXPECT_EQ(buffer.value, nullptr);
    // Resize releases the half-made buffer and starts over; the destructor ends it.
    buffer.Resize(addressUsage, hostMemory, 64);
    EXPECT_NE(buffer.memory, VK_NULL_HANDLE);

    HeapBuffer abandoned;
    EXPECT_THROW(abandoned.Create(addressUsage, VK_MEMORY_PROPERTY_PROTECTED_BIT, 64),
                 std::runtime_error);
    // Its destructor destroys the buffer and frees no memory.
}

TEST_F(VulkanBufferTest, MisuseRaisesInsteadOfLeaking) {
    HeapBuffer buffer;
    // A zero count is refused before anything is created, so the object is still empty and the
    // next Create may use it.
    EXPECT_THROW(buffer.Create(addressUsage, hostMemory, 0), std::invalid_argument);
    EXPECT_EQ(buffer.buffer, VK_NULL_HANDLE);
    buffer.Create(addressUsage, hostMemory, 4);
    const VkBuffer live = buffer.buffer;
    // A second Create on a live buffer would overwrite the only copy of its handles. It throws and
    // leaves the first buffer in place; replacing one is the job of Resize.
    EXPECT_THROW(buffer.Create(addressUsage, hostMemory, 4), std::logic_error);
    EXPECT_EQ(buffer.buffer, live);
}

TEST_F(VulkanBufferTest, FlushDeviceRecordsItsBarrier) {
    HeapBuffer buffer;
    buffer.Create(addressUsage, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 128);
    std::memset(buffer.value, 1, 128);
    VkCommandBuffer recordedInto = VK_NULL_HANDLE;
    // Cleared right before the submission, so barriers recorded by earlier work do not count
    // towards the single one expected below.
    BarrierSpy::Clear();
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        // The command buffer is only handed out inside the callback, so its handle is kept to
        // check later that the barrier went into that one.
        recordedInto = cmd;
        buffer.FlushDevice(cmd, VK_ACCESS_SHADER_READ_BIT,
                           VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR);
    });
    // Exactly one barrier command: from host writes at the host stage to the given access
    // and stage, over the whole buffer.
    const auto& recorded = BarrierSpy::Recorded();
    // This has to be an ASSERT, because the next line reads element 0. The same goes for the
    // buffer barrier count further down.
    ASSERT_EQ(recorded.size(), 1u);
    const VelmoraTest::RecordedBarrierCommand& command = recorded[0];
    EXPECT_EQ(command.commandBuffer, recordedInto);
    EXPECT_EQ(command.srcStageMask, static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_HOST_BIT));
    EXPECT_EQ(command.dstStageMask,
              static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_RAY_TRACING_SHADER_BIT_KHR));
    EXPECT_EQ(command.dependencyFlags, 0u);
    EXPECT_EQ(command.memoryBarrierCount, 0u);
    EXPECT_TRUE(command.imageBarriers.empty());
    ASSERT_EQ(command.bufferBarriers.size(), 1u);
    const VkBufferMemoryBarrier& barrier = command.bufferBarriers[0];
    EXPECT_EQ(barrier.sType, VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    EXPECT_EQ(barrier.pNext, nullptr);
    EXPECT_EQ(barrier.srcAccessMask, static_cast<VkAccessFlags>(VK_ACCESS_HOST_WRITE_BIT));
    EXPECT_EQ(barrier.dstAccessMask, static_cast<VkAccessFlags>(VK_ACCESS_SHADER_READ_BIT));
    // Ignored on both sides means no transfer of ownership between queue families, only a memory
    // dependency.
    EXPECT_EQ(barrier.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(barrier.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(barrier.buffer, buffer.buffer);
    EXPECT_EQ(barrier.offset, 0u);
    EXPECT_EQ(barrier.size, VK_WHOLE_SIZE);
}

TEST_F(VulkanBufferTest, CopyTakesTheSmallerSizeAndFlushHostShowsIt) {
    using Words = VulkanBuffer<std::uint32_t, true, true>;
    constexpr VkBufferUsageFlags usage = transferUsage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    Words small, large;
    small.Create(usage, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 4);
    large.Create(usage, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 8);
    // The source holds 100 to 103 and the destination a fill pattern that none of the copied words
    // equals, so copied and untouched words can be told apart.
    for (std::uint32_t i = 0; i < 4; ++i) {
        small.value[i] = 100 + i;
    }
    for (std::uint32_t i = 0; i < 8; ++i) {
        large.value[i] = 0xEEEEEEEE;
    }
    // Both buffers were written through their mappings, and coherent memory was not asked for. The
    // host writes are flushed before the submission so that the device reads them and not older
    // contents.
    small.FlushDevice();
    large.FlushDevice();

    // Into the larger buffer: only the smaller one's four words arrive.
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) {
        // The object the call is made on is the destination. The arguments then give source and
        // destination access followed by source and destination stage: here the transfer's write
        // is made visible to reads by the host.
        large.Copy(cmd, small, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT);
    });
    // Called after the wait and before reading the mapping, so that the host sees what the device
    // wrote.
    large.FlushHost();
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(large.value[i], 100 + i);
    }
    for (std::uint32_t i = 4; i < 8; ++i) {
        // The last four words keep the fill pattern: the copy size is 4 words, the smaller of 4
        // and 8.
        EXPECT_EQ(large.value[i], 0xEEEEEEEEu);
    }

    // Into the smaller buffer: it fills up and nothing more is written.
    for (std::uint32_t i = 0; i < 8; ++i) {
        // New values, 200 to 207, so that a copy that did nothing cannot pass on the words left
        // from the first round.
        large.value[i] = 200 + i;
    }
    large.FlushDevice();
    VelmoraTest::SubmitAndWait([&](VkCommandBuffer cmd) { small.Copy(cmd, large); });
    small.FlushHost();
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(small.value[i], 200 + i);
    }

    Words empty;
    // The throw is caught inside the callback, so it does not travel through SubmitAndWait, and
    // the command buffer is still submitted without the copy.
    VelmoraTest::SubmitAndWait(
        [&](VkCommandBuffer cmd) { EXPECT_THROW(small.Copy(cmd, empty), std::logic_error); });
}

// ---- Where a descriptor write goes: no device needed ----

TEST(DescriptorPlace, EveryKindAtItsOffsetWithinTheHeapsCounts) {
    // Two images of 64 bytes, three buffers of 16 from byte 128, one sampler of 32.
    const DescriptorHeapCapacity capacity{2, 3, 1, 128, 64, 16, 32};
    struct Case {
        DescriptorKind kind;
        std::uint32_t element, slot;
        std::uint64_t offset, size; // size 0: refused
        const char* refusal;
    };
    // Images start at byte 0, so element 1 is at 64. Acceleration structures, uniform and storage
    // buffers share the slots from byte 128, so element 2 is at 128 + 2 * 16 = 160. Samplers have
    // their own heap and start at 0 again. The frame slot never changes an offset. The first
    // refused element equals the count, such as 2 for two images, and a frame slot equal to
    // frameCount is refused even for element 0.
    const Case cases[] = {
        {DescriptorKind::StorageImage, 0, 0, 0, 64, nullptr},
        {DescriptorKind::SampledImage, 1, 2, 64, 64, nullptr},
        {DescriptorKind::AccelerationStructure, 0, 1, 128, 16, nullptr},
        {DescriptorKind::UniformBuffer, 1, 0, 144, 16, nullptr},
        {DescriptorKind::StorageBuffer, 2, 0, 160, 16, nullptr},
        {DescriptorKind::Sampler, 0, 2, 0, 32, nullptr},
        {DescriptorKind::StorageImage, 2, 1, 0, 0,
         "storage image element 2 lies beyond resource heap 1, which holds 2 image descriptors"},
        {DescriptorKind::StorageBuffer, 3, 0, 0, 0,
         "storage buffer element 3 lies beyond resource heap 0, which holds 3 buffer descriptors"},
        {DescriptorKind::AccelerationStructure, 7, 2, 0, 0,
         "acceleration structure element 7 lies beyond resource heap 2"},
        {DescriptorKind::Sampler, 1, 0, 0, 0,
         "sampler element 1 lies beyond sampler heap 0, which holds 1 sampler descriptors"},
        {DescriptorKind::UniformBuffer, 0, frameCount, 0, 0, "frame slot 3 does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << DescriptorKindName(c.kind) << " " << c.element << " of slot " << c.slot);
        if (c.refusal == nullptr) {
            const DescriptorPlace place = PlaceDescriptor(c.kind, c.element, c.slot, capacity);
            EXPECT_EQ(place.offset, c.offset);
            EXPECT_EQ(place.size, c.size);
            continue;
        }
        try {
            PlaceDescriptor(c.kind, c.element, c.slot, capacity);
            // A non-fatal failure, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            // A substring match, because some rows give only the part of the message that names
            // the kind, element and heap.
            EXPECT_THAT(error.what(), testing::HasSubstr(c.refusal));
        }
    }
}

// ---- Heaps on lavapipe ----

using DescriptorHeapTest = VulkanBufferTest;

TEST_F(DescriptorHeapTest, LavapipeHeapsFollowTheLayout) {
    EnsureHeaps();
    const auto& p = Device::descriptorHeapProperties;
    // Uses the device's own properties with the counts from EnsureHeaps, so the static offsets and
    // the recomputed layout must agree.
    const DescriptorHeapLayout layout = DescriptorHeapVulkan::ComputeLayout(p, 1, 1, 0);
    EXPECT_EQ(DescriptorHeapVulkan::bufferStartElement, layout.bufferStartElement);
    EXPECT_EQ(DescriptorHeapVulkan::bufferStartOffset, layout.bufferStartOffset);
    // lavapipe: 64-byte images, 16-byte buffers, alignment 4, nothing reserved.
    EXPECT_EQ(DescriptorHeapVulkan::bufferStartElement, 4u);
    // Slot 4 times 16 bytes is byte 64, right behind the single image; one buffer after it gives
    // the 80 bytes below, already a multiple of 4.
    EXPECT_EQ(DescriptorHeapVulkan::bufferStartOffset, 64u);
    EXPECT_EQ(layout.resourceSize, 80u);
    // 0 bytes by the formula: room for one sampler instead.
    EXPECT_EQ(layout.samplerSize, 32u);

    // An acceleration-structure descriptor fits a buffer slot.
    EXPECT_LE(Device::vkGetPhysicalDeviceDescriptorSizeEXT(
                  Device::physDevice, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR),
              p.bufferDescriptorSize);

    for (std::uint32_t i = 0; i < frameCount; ++i) {
        const auto& resource = DescriptorHeapVulkan::resourceHeap[i];
        const auto& sampler = DescriptorHeapVulkan::samplerHeap[i];
        ASSERT_NE(resource.buffer, VK_NULL_HANDLE);
        ASSERT_NE(sampler.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(resource.descriptor.range, layout.resourceSize);
        EXPECT_EQ(sampler.descriptor.range, layout.samplerSize);
        EXPECT_NE(resource.value, nullptr);
        // The maximum with 1 avoids a modulo by zero if a device reports an alignment of 0.
        EXPECT_EQ(resource.address % std::max<VkDeviceSize>(p.resourceHeapAlignment, 1), 0u);
        EXPECT_EQ(sampler.address % std::max<VkDeviceSize>(p.samplerHeapAlignment, 1), 0u);
        // Comparing each frame with the earlier ones covers every pair once. A shared heap would
        // let one frame's descriptor writes reach another's.
        for (std::uint32_t j = 0; j < i; ++j) {
            EXPECT_NE(resource.buffer, DescriptorHeapVulkan::resourceHeap[j].buffer);
            EXPECT_NE(resource.address, DescriptorHeapVulkan::resourceHeap[j].address);
        }
    }
}

TEST_F(DescriptorHeapTest, SecondInitializeChangesNothing) {
    EnsureHeaps();
    // Holds resource heaps at even indices and sampler heaps at odd ones. The defaulted comparison
    // goes through the arrays element by element.
    struct Snapshot {
        VkBuffer buffers[2 * frameCount];
        VkDeviceAddress addresses[2 * frameCount];
        std::uint32_t offset;
        std::uint16_t element;
        bool operator==(const Snapshot&) const = default;
    };
    const auto take = [] {
        Snapshot snapshot{};
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            snapshot.buffers[2 * i] = DescriptorHeapVulkan::resourceHeap[i].buffer;
            snapshot.buffers[2 * i + 1] = DescriptorHeapVulkan::samplerHeap[i].buffer;
            snapshot.addresses[2 * i] = DescriptorHeapVulkan::resourceHeap[i].address;
            snapshot.addresses[2 * i + 1] = DescriptorHeapVulkan::samplerHeap[i].address;
        }
        snapshot.offset = DescriptorHeapVulkan::bufferStartOffset;
        snapshot.element = DescriptorHeapVulkan::bufferStartElement;
        return snapshot;
    };
    const Snapshot before = take();
    // The snapshot sees only the static members. The live count also catches a buffer that was
    // created and then lost on a refused call.
    const std::int64_t buffers = VulkanObjects::Live(VulkanObject::Buffer);

    // The same layout again: nothing to do. Any other: refused before anything changes.
    EXPECT_NO_THROW(DescriptorHeapVulkan().Initialize(1, 1, 0));
    EXPECT_TRUE(take() == before);
    // The first three sets each raise one count. The last needs only 2 * 16 = 32 bytes and would
    // fit into the existing 80, but its buffers would start at byte 0 and not at 64, so it must be
    // refused as well.
    for (const auto& [images, bufferCount, samplers] :
         {std::array<std::uint16_t, 3>{3, 1, 0}, {1, 4, 0}, {1, 1, 2}, {0, 2, 0}}) {
        EXPECT_THROW(DescriptorHeapVulkan().Initialize(images, bufferCount, samplers),
                     std::runtime_error)
            << images << "," << bufferCount << "," << samplers;
        EXPECT_TRUE(take() == before);
    }
    EXPECT_EQ(VulkanObjects::Live(VulkanObject::Buffer), buffers);
}

TEST_F(DescriptorHeapTest, FrameBindInfosDescribeEachFramesHeaps) {
    EnsureHeaps();
    for (std::uint32_t i = 0; i < frameCount; ++i) {
        const VkBindHeapInfoEXT resource = DescriptorHeapVulkan::ResourceHeapBindInfo(i);
        const VkBindHeapInfoEXT sampler = DescriptorHeapVulkan::SamplerHeapBindInfo(i);
        EXPECT_EQ(resource.heapRange.address, DescriptorHeapVulkan::resourceHeap[i].address);
        EXPECT_EQ(resource.heapRange.size, DescriptorHeapVulkan::resourceHeap[i].descriptor.range);
        // lavapipe reserves nothing, so the reserved range is empty and lies at the end of the
        // heap.
        EXPECT_EQ(resource.reservedRangeOffset, resource.heapRange.size);
        EXPECT_EQ(resource.reservedRangeSize, 0u);
        EXPECT_EQ(sampler.heapRange.address, DescriptorHeapVulkan::samplerHeap[i].address);
        EXPECT_EQ(sampler.heapRange.size, DescriptorHeapVulkan::samplerHeap[i].descriptor.range);
        EXPECT_EQ(sampler.reservedRangeOffset, sampler.heapRange.size);
    }
    // Binding them is valid, the 32-byte sampler heap included.
    VelmoraTest::SubmitAndWait([](VkCommandBuffer cmd) {
        // Each pass replaces the heaps bound by the one before. The infos can be locals, because
        // Vulkan reads such structures during the call and keeps no pointer to them.
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            const VkBindHeapInfoEXT resource = DescriptorHeapVulkan::ResourceHeapBindInfo(i);
            const VkBindHeapInfoEXT sampler = DescriptorHeapVulkan::SamplerHeapBindInfo(i);
            Device::vkCmdBindResourceHeapEXT(cmd, &resource);
            Device::vkCmdBindSamplerHeapEXT(cmd, &sampler);
        }
    });
}

/*
 * Checks at run time that AlignUp rounds up to a multiple of its alignment and that the
 * VelmoraKeys enumerators keep their numeric values.
 */
#include <gtest/gtest.h>
#include <cstdint>
import Velmora.Graphics;

using namespace Velmora;

TEST(AlignUp, RoundsUpToPowerOfTwo) {
    struct Case {
        std::uint64_t value;
        std::uint32_t alignment;
        std::uint64_t expected;
    };
    // An exact multiple stays put (32 at 32), anything past it goes to the next (33 at 16 gives
    // 48), and alignment 1 changes nothing.
    for (Case c : {Case{0, 32, 0}, Case{1, 32, 32}, Case{32, 32, 32}, Case{33, 16, 48},
                   Case{96, 64, 128}, Case{7, 1, 7}}) {
        EXPECT_EQ(AlignUp(c.value, c.alignment), c.expected) << c.value << " " << c.alignment;
        // Every value in the table fits in 32 bits, so the cast loses nothing and both calls share
        // one expectation.
        EXPECT_EQ(AlignUp(static_cast<std::uint32_t>(c.value), c.alignment), c.expected);
    }
}

TEST(AlignUp, SixtyFourBitFormKeepsHighBits) {
    // A result cut to 32 bits would be 0x100 and fail here.
    EXPECT_EQ(AlignUp(std::uint64_t{0x1'0000'0001}, 256u), 0x1'0000'0100u);
}

// If F1 is the first check to fail, the numbering moved after _0 and no later than F1.
TEST(VelmoraKeys, EnumerationHasOneHundredTwentyKeys) {
    EXPECT_EQ(static_cast<int>(VelmoraKeys::A), 0);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::_0), 26);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::F1), 36);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::Escape), 48);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::keypad_0), 74);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::keypad_enter), 84);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::grave), 90);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::print_screen), 101);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::volume_up), 104);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::browser_back), 111);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::launch_mail), 117);
    EXPECT_EQ(static_cast<int>(VelmoraKeys::VelmoraKeysMax), 120);
}

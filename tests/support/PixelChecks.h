// Assertions on the pixels of a traced image, red, green, blue and alpha from 0 to 255.
#pragma once

#include <gtest/gtest.h>
#include <array>
#include <cstdlib>

namespace VelmoraTest {
    // Compares each channel by itself and includes the bounds: for an expected 26 and a tolerance
    // of 2, the values 24 to 28 pass. Alpha counts like the colours.
    inline ::testing::AssertionResult Near(std::array<int, 4> actual, std::array<int, 4> expected,
                                           int tolerance) {
        for (int c = 0; c < 4; ++c) {
            if (std::abs(actual[c] - expected[c]) > tolerance) {
                return ::testing::AssertionFailure()
                       << "(" << actual[0] << ", " << actual[1] << ", " << actual[2] << ", "
                       << actual[3] << ") is not within " << tolerance << " of (" << expected[0]
                       << ", " << expected[1] << ", " << expected[2] << ", " << expected[3] << ")";
            }
        }
        return ::testing::AssertionSuccess();
    }

    // The channel must lead both other colours by at least 60: 200 against 140 passes, 200 against
    // 141 fails. Alpha is ignored, and channel has to be 0, 1 or 2.
    inline ::testing::AssertionResult Dominant(std::array<int, 4> actual, int channel) {
        for (int c = 0; c < 3; ++c) {
            if (c != channel && actual[channel] < actual[c] + 60) {
                return ::testing::AssertionFailure()
                       << "channel " << channel << " does not dominate (" << actual[0] << ", "
                       << actual[1] << ", " << actual[2] << ")";
            }
        }
        return ::testing::AssertionSuccess();
    }
} // namespace VelmoraTest

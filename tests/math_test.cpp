/*
 * Checks the vectors of the math module: their packed layout at compile time, then component
 * access, arithmetic, length and rotation at run time. Each test builds its own values and shares
 * no state.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
import Velmora.Math;

using namespace Velmora;

static_assert(sizeof(Vector<float, 3, 3>) == 12);
static_assert(sizeof(Vector<std::uint8_t, 4, 4>) == 4);
// Four lone bytes would need an alignment of only 1, so this one has to come from the type itself.
static_assert(alignof(Vector<std::uint8_t, 4, 4>) == 4);

TEST(Vector, NamedComponentsOverlayTheArray) {
    Vector<float, 3, 3> p(-150.0f, 150.0f, 100.0f);
    EXPECT_EQ(p.v[0], -150.0f);
    EXPECT_EQ(p.y, 150.0f);
    EXPECT_EQ(p.b, 100.0f);
    Vector<std::uint8_t, 4, 4> pixel(255, 0, 0, 255);
    EXPECT_EQ(pixel.r, 255);
    EXPECT_EQ(pixel.a, 255);
    EXPECT_EQ(pixel.w, 255);
}

TEST(Vector, ArithmeticIsComponentWise) {
    Vector<float, 2, 0> a(100.5f, 20.0f);
    Vector<float, 2, 0> scaled = a * 1.5f;
    EXPECT_FLOAT_EQ(scaled.x, 150.75f);
    EXPECT_FLOAT_EQ(scaled.y, 30.0f);
    Vector<float, 2, 0> delta = Vector<float, 2, 0>(10, 5) - Vector<float, 2, 0>(4, 8);
    EXPECT_EQ(delta, (Vector<float, 2, 0>(6, -3)));
    EXPECT_EQ(-delta, (Vector<float, 2, 0>(-6, 3)));
}

TEST(Vector, LengthNormalizeInvert) {
    Vector<float, 3, 3> v(3, 4, 0);
    EXPECT_FLOAT_EQ(v.LengthSq(), 25.0f);
    EXPECT_FLOAT_EQ(v.Length(), 5.0f);
    v.Normalize();
    EXPECT_FLOAT_EQ(v.x, 0.6f);
    EXPECT_FLOAT_EQ(v.y, 0.8f);
    v.Invert();
    EXPECT_FLOAT_EQ(v.x, -0.6f);
    Vector<float, 3, 3> zero(0, 0, 0);
    // Dividing by a length of 0 would give NaN, which equals nothing, so the comparison below
    // passes only if the zero vector stays zero.
    zero.Normalize();
    EXPECT_EQ(zero, (Vector<float, 3, 3>(0, 0, 0)));
}

TEST(Vector, QuaternionFromEuler) {
    auto identity = QuanternionFromEuler(Vector<float, 3, 3>(0, 0, 0));
    EXPECT_FLOAT_EQ(identity.w, 1.0f);
    EXPECT_FLOAT_EQ(identity.x, 0.0f);
    const float half = static_cast<float>(M_PI) / 2;
    // A turn of pi/2 uses the half angle pi/4, whose sine and cosine are both sqrt(0.5), about
    // 0.7071.
    auto yaw = QuanternionFromEuler(Vector<float, 3, 3>(0, 0, half));
    EXPECT_NEAR(yaw.z, std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(yaw.w, std::sqrt(0.5f), 1e-6);
    EXPECT_NEAR(yaw.LengthSq(), 1.0f, 1e-6);
}

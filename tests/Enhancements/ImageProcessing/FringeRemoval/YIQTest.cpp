// Colour conversion, the comparison templates and the row size.
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using SRGBTripple = CImageFringeRemoval::SRGBTripple;
using SYIQTripple = CImageFringeRemoval::SYIQTripple;

SYIQTripple ToYIQ(uint8_t r, uint8_t g, uint8_t b)
{
    SYIQTripple p;
    SRGBTripple::ToYIQ(r, g, b, &p.Y, &p.I, &p.Q);
    return p;
}

SRGBTripple ToRGB(double y, double i, double q)
{
    SRGBTripple p;
    SYIQTripple::ToRGB(y, i, q, &p.R, &p.G, &p.B);
    return p;
}

// Bit patterns, so that -0.0 and 0.0 or neighbouring doubles are told apart.
bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct SYiqCase {
    uint8_t r, g, b;
    double y, i, q;
};

TEST(YIQTest, ToYIQGivesTheExactDoubles)
{
    // In exact arithmetic a grey has I = Q = 0. The tiny values here are rounding left over from
    // the sums, so they pin down the order of the operations as well as the weights.
    const SYiqCase c_aCases[] = {
        {0, 0, 0, 0.0, 0.0, 0.0},
        {255, 255, 255, 255.0, -std::ldexp(1.0, -46), 0.0},
        {128, 128, 128, 128.0 - std::ldexp(1.0, -46), -std::ldexp(1.0, -47), -std::ldexp(1.0, -47)},
    };
    for (const SYiqCase& tc : c_aCases) {
        const SYIQTripple p = ToYIQ(tc.r, tc.g, tc.b);
        EXPECT_TRUE(SameBits(p.Y, tc.y)) << int(tc.r) << ": Y " << std::hexfloat << p.Y;
        EXPECT_TRUE(SameBits(p.I, tc.i)) << int(tc.r) << ": I " << std::hexfloat << p.I;
        EXPECT_TRUE(SameBits(p.Q, tc.q)) << int(tc.r) << ": Q " << std::hexfloat << p.Q;
    }
    // Doubles between 64 and 128 are 2^-46 apart, so the expected Y is the nearest value below
    // 128.
    EXPECT_TRUE(SameBits(128.0 - std::ldexp(1.0, -46), std::nextafter(128.0, 0.0)));
}

TEST(YIQTest, ConversionOperatorCallsToYIQWithRedFirst)
{
    // Three different channel values, so that an exchange of two of them changes the result.
    const SRGBTripple rgb = {200, 100, 50};
    const SYIQTripple viaOperator = rgb;
    const SYIQTripple direct = ToYIQ(200, 100, 50);
    EXPECT_TRUE(SameBits(viaOperator.Y, direct.Y));
    EXPECT_TRUE(SameBits(viaOperator.I, direct.I));
    EXPECT_TRUE(SameBits(viaOperator.Q, direct.Q));
    EXPECT_GT(viaOperator.I, 0.0);  // red weighs positive in I
}

struct SRoundTripCase {
    SRGBTripple in;
    SRGBTripple out;
};

TEST(YIQTest, RoundTripTruncatesTowardZero)
{
    const SRoundTripCase c_aCases[] = {
        {{128, 128, 128}, {127, 127, 127}}, {{255, 0, 0}, {254, 0, 0}},     {{1, 1, 1}, {0, 0, 0}},
        {{200, 100, 50}, {199, 100, 49}},   {{255, 255, 255}, {255, 255, 255}}, {{0, 0, 255}, {0, 0, 255}},
        {{0, 0, 0}, {0, 0, 0}},
    };
    for (const SRoundTripCase& tc : c_aCases) {
        const SYIQTripple p = tc.in;
        const SRGBTripple back = ToRGB(p.Y, p.I, p.Q);
        EXPECT_EQ(back.R, tc.out.R) << int(tc.in.R) << "," << int(tc.in.G) << "," << int(tc.in.B);
        EXPECT_EQ(back.G, tc.out.G) << int(tc.in.R) << "," << int(tc.in.G) << "," << int(tc.in.B);
        EXPECT_EQ(back.B, tc.out.B) << int(tc.in.R) << "," << int(tc.in.G) << "," << int(tc.in.B);
    }
}

TEST(YIQTest, ToRGBCropsThenTruncates)
{
    struct {
        double y;
        uint8_t expected;
    } const c_aCases[] = {{254.9, 254}, {255.37, 255}, {-0.2, 0}, {0.999, 0}, {1000.0, 255}, {-1000.0, 0}};
    for (const auto& tc : c_aCases) {
        const SRGBTripple p = ToRGB(tc.y, 0.0, 0.0);
        EXPECT_EQ(p.R, tc.expected) << tc.y;
        EXPECT_EQ(p.G, tc.expected) << tc.y;
        EXPECT_EQ(p.B, tc.expected) << tc.y;
    }
    // Each channel has its own weights: pure I moves red up and blue down.
    const SRGBTripple p = ToRGB(100.0, 10.0, 0.0);
    EXPECT_EQ(p.R, 109);  // 100 + 9.56
    EXPECT_EQ(p.G, 97);   // 100 - 2.72
    EXPECT_EQ(p.B, 88);   // 100 - 11.06
    const SRGBTripple n = ToRGB(std::nan(""), 0.0, 0.0);
    EXPECT_EQ(n.R, 255);  // a NaN crops to the high end
}

TEST(SRCTest, TiesAndNaNPickTheDefinedArgument)
{
    const double a = 1.0, b = 1.0, lo = 0.0, hi = 255.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // References are returned, so the addresses show which argument was picked even when the
    // values are equal. SRC_min keeps its first argument unless the second is smaller, and SRC_max
    // its second unless the first is larger. Comparisons with NaN are false and end in the same
    // defaults.
    EXPECT_EQ(&SRC_min(a, b), &a);
    EXPECT_EQ(&SRC_max(a, b), &b);
    EXPECT_EQ(&SRC_min(a, nan), &a);
    EXPECT_EQ(&SRC_min(nan, a), &nan);
    EXPECT_EQ(&SRC_max(a, nan), &nan);
    EXPECT_EQ(&SRC_max(nan, a), &a);
    EXPECT_EQ(&SRC_crop(lo, hi, nan), &hi);

    const double below = -1.0, above = 300.0, inside = 7.5;
    EXPECT_EQ(&SRC_crop(lo, hi, below), &lo);
    EXPECT_EQ(&SRC_crop(lo, hi, above), &hi);
    EXPECT_EQ(&SRC_crop(lo, hi, inside), &inside);
    EXPECT_EQ(&SRC_crop(lo, hi, hi), &hi);

    const unsigned long x = 3, y = 5;
    EXPECT_EQ(&SRC_min(x, y), &x);
    EXPECT_EQ(&SRC_min(y, x), &x);
    EXPECT_EQ(&SRC_max(x, y), &y);
}

TEST(ImageWidthBytesTest, RoundsBitsUpToTheAlignmentInWrapping32Bits)
{
    // The results match adding 8 * alignment - 1 to the bits and clearing the bits of that mask,
    // which rounds properly for powers of two. For alignment 3, 24 + 23 = 47 without the bits of
    // 23 leaves 40, so 5 bytes. Alignment 0 makes the mask all ones and the result 0.
    struct {
        unsigned long width;
        uint32_t bpp, alignment, expected;
    } const c_aCases[] = {
        {1, 24, 4, 4},     {3, 24, 4, 12},   {5, 24, 4, 16}, {101, 24, 4, 304}, {7, 24, 1, 21},
        {1, 24, 3, 5},     {2, 24, 3, 8},    {1000, 24, 0, 0}, {1, 24, 0, 0},   {8, 24, 8, 24},
        {9, 24, 8, 32},    {1, 24, 2, 4},    {0, 24, 4, 0},
        // 178956971 * 24 = 2^32 + 8 wraps to 8 bits.
        {178956971ul, 24, 1, 1},
    };
    for (const auto& tc : c_aCases)
        EXPECT_EQ(ImageWidthBytes(tc.width, tc.bpp, tc.alignment), tc.expected)
            << tc.width << ", " << tc.bpp << ", " << tc.alignment;
}

} // namespace

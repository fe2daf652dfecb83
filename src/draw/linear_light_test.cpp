/*
 * Checks the sRGB tables against the curve computed afresh in floating point, then the byte lookup
 * against the tables, then the box filter against worked results. The tests share no state but the
 * lookup table that byteOfLinear makes on its first call, so their order does not matter.
 */
#include "draw/linear_light.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// For byte 1, u = 1 ÷ 255 lies on the straight part: 65535 × u ÷ 12.92 is about 19.89, so the
// table must hold 20.
long double linearOf(long double u) {
    return u <= 0.04045L ? u / 12.92L : std::pow((u + 0.055L) / 1.055L, 2.4L);
}

TEST(LinearLight, TablesAreTheRoundedAndCeiledCurve) {
    for (int c = 0; c < 256; ++c) {
        EXPECT_EQ(kLinearOfByte[c], std::lround(65535.0L * linearOf(c / 255.0L))) << c;
    }
    EXPECT_EQ(kByteThreshold[0], 0);
    // Starts at 1 because k − ½ is negative for 0. For k = 1 the curve gives about 9.95, rounded
    // up to 10.
    for (int k = 1; k < 256; ++k) {
        EXPECT_EQ(kByteThreshold[k], std::ceil(65535.0L * linearOf((k - 0.5L) / 255.0L))) << k;
    }
    EXPECT_EQ(kLinearOfByte[255], 65535);
    EXPECT_EQ(kLinearOfByte[128], 14146);
}

TEST(LinearLight, EveryByteComesBackFromItsLinearValue) {
    for (int k = 0; k < 256; ++k) {
        EXPECT_EQ(byteOfLinear(kLinearOfByte[k]), k);
        EXPECT_EQ(byteOfLinear(kByteThreshold[k]), k);
        // One below a threshold must give the byte before. Byte 0 has none: 0 - 1u would wrap far
        // beyond 65535.
        if (k > 0) {
            EXPECT_EQ(byteOfLinear(kByteThreshold[k] - 1u), k - 1);
        }
    }
    EXPECT_EQ(byteOfLinear(65535), 255);
}

TEST(LinearLight, FourEqualPixelsGiveThatPixel) {
    for (int c = 0; c < 256; ++c) {
        // Alpha 0 is left out because it gives (0, 0, 0, 0). Above it the alpha cancels: for a
        // linear value v the mean is ⌊(4av + 2a) ÷ 4a⌋ = v.
        for (int a = 1; a < 256; ++a) {
            uint8_t p[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(255 - c),
                            static_cast<uint8_t>(c / 2), static_cast<uint8_t>(a)};
            uint8_t out[4];
            averageFour(p, p, p, p, out);
            ASSERT_EQ(out[0], p[0]) << c << " " << a;
            ASSERT_EQ(out[1], p[1]) << c << " " << a;
            ASSERT_EQ(out[2], p[2]) << c << " " << a;
            ASSERT_EQ(out[3], p[3]) << c << " " << a;
        }
    }
}

TEST(LinearLight, AveragesWeighLinearValuesByAlpha) {
    struct Case {
        uint8_t in[4][4];
        uint8_t out[4];
    };
    const Case cases[] = {
        // Black and white: 188 in each colour, where a mean of the bytes gives 128.
        {{{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}},
         {188, 188, 188, 255}},
        // Nothing covered: transparent black, whatever the colours.
        {{{9, 9, 9, 0}, {200, 1, 3, 0}, {5, 5, 5, 0}, {0, 0, 0, 0}}, {0, 0, 0, 0}},
        // One opaque pixel beside three transparent ones keeps its colour at a quarter alpha.
        {{{255, 0, 128, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, {255, 0, 128, 64}},
        // Two map pixels at an edge: alpha ⌊(510 + 2) ÷ 4⌋.
        {{{255, 255, 255, 255}, {0, 0, 0, 0}, {0, 0, 0, 255}, {0, 0, 0, 0}}, {188, 188, 188, 128}},
        // Red 0, 255, 255, 255, all opaque: m = ⌊(3 × 65535 × 255 + 510) ÷ 1020⌋ = 49151.
        {{{0, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}}, {225, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        uint8_t out[4];
        averageFour(c.in[0], c.in[1], c.in[2], c.in[3], out);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i], c.out[i]) << int{c.in[0][0]} << " component " << i;
        }
    }
}

// The two blocks differ, a checker and then a flat translucent colour, so a wrong step between
// pixel pairs shows.
TEST(LinearLight, HalvesRowPairsPixelPairByPixelPair) {
    const uint8_t top[16] = {0, 0, 0, 255, 255, 255, 255, 255, 10, 20, 30, 40, 10, 20, 30, 40};
    const uint8_t bottom[16] = {255, 255, 255, 255, 0, 0, 0, 255, 10, 20, 30, 40, 10, 20, 30, 40};
    uint8_t out[8];
    halveRows(top, bottom, 2, out);
    const uint8_t expected[8] = {188, 188, 188, 255, 10, 20, 30, 40};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i], expected[i]) << i;
    }
}

}  // namespace

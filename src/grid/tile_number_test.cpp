/*
 * Pins the numbering to a small 2 × 3 × 4 example and the count to both sides of the 32-bit limit.
 */
#include "grid/tile_number.h"

#include <gtest/gtest.h>

namespace {

TEST(TileNumber, MixedRadixWithTheThirdLayerFastest) {
    // N1 = 2, N2 = 3, N3 = 4.
    EXPECT_EQ(tileNumber(0, 0, 0, 3, 4), 0);
    EXPECT_EQ(tileNumber(0, 0, 1, 3, 4), 1);
    EXPECT_EQ(tileNumber(0, 1, 0, 3, 4), 4);
    EXPECT_EQ(tileNumber(1, 0, 0, 3, 4), 12);
    // The highest combination: (1 × 3 + 2) × 4 + 3 = 23, one below the count of 24.
    EXPECT_EQ(tileNumber(1, 2, 3, 3, 4), 23);
    // Every number of the range stands for exactly one combination, counted in order.
    int32_t expected = 0;
    for (int32_t c1 = 0; c1 < 2; ++c1)
        for (int32_t c2 = 0; c2 < 3; ++c2)
            for (int32_t c3 = 0; c3 < 4; ++c3)
                EXPECT_EQ(tileNumber(c1, c2, c3, 3, 4), expected++);
    EXPECT_EQ(tileNumber(0, 0, 0, 1, 1), 0);
}

TEST(TileCount, RefusesProductsBeyond32Bits) {
    int32_t count = -1;
    EXPECT_TRUE(tileCount(2, 3, 4, count));
    EXPECT_EQ(count, 24);
    EXPECT_TRUE(tileCount(2147483647, 1, 1, count));
    EXPECT_EQ(count, 2147483647);
    EXPECT_TRUE(tileCount(1290, 1290, 1290, count));  // 2,146,689,000
    EXPECT_EQ(count, 2146689000);
    // 1291 cubed is 2,151,685,171, just over the limit.
    EXPECT_FALSE(tileCount(1291, 1291, 1291, count));
    // Exceeds the limit by exactly one.
    EXPECT_FALSE(tileCount(2, 1073741824, 1, count));
    // The full product is 2 to the power 48, whose low 32 bits are all zero, so a wrapped product
    // would look like an empty count.
    EXPECT_FALSE(tileCount(65536, 65536, 65536, count));
    EXPECT_TRUE(tileCount(0, 1000, 1000, count));
    EXPECT_EQ(count, 0);
    // Two negatives multiply to a positive 5, so the signs must be tested before multiplying.
    EXPECT_TRUE(tileCount(-1, -1, 5, count));
    EXPECT_EQ(count, 0);
}

}  // namespace

/*
 * Checks the helpers on fixed inputs with exact expected results; the tests share no state, so
 * they can run in any order.
 */
#include "bench/bench_stats.h"

#include <gtest/gtest.h>

TEST(BenchStats, MedianOfOddEvenAndNoValues) {
    EXPECT_EQ(median({30, 10, 20}), 20);
    EXPECT_EQ(median({40, 10, 30, 20}), 25);
    EXPECT_EQ(median({7}), 7);
    EXPECT_EQ(median({}), 0);
}

TEST(BenchStats, SizesAndCounts) {
    int width = 0, height = 0;
    EXPECT_TRUE(parseSize("128", width, height));
    EXPECT_EQ(width, 128);
    EXPECT_EQ(height, 128);
    EXPECT_TRUE(parseSize("64x32", width, height));
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 32);
    // Each text fails for its own reason: nothing at all, zero, a sign, an empty height, an empty
    // width, a letter, ten digits.
    for (const char* bad : {"", "0", "-4", "12x", "x3", "1e3", "1234567890"}) {
        EXPECT_FALSE(parseSize(bad, width, height)) << bad;
    }
    int counts[3] = {0, 0, 0};
    EXPECT_TRUE(parseCounts("1000,1000,10", counts));
    // Covers the first and last counts in one comparison: 1000 * 100 + 10.
    EXPECT_EQ(counts[0] * 100 + counts[2], 100010);
    EXPECT_FALSE(parseCounts("1000,10", counts));
    EXPECT_FALSE(parseCounts("1,0,1", counts));
}

TEST(BenchStats, Formatting) {
    EXPECT_EQ(formatSeconds(1234567890), "1.235");
    EXPECT_EQ(formatSeconds(0), "0.000");
    EXPECT_EQ(formatMebibytes(1536), "1.5");
    EXPECT_EQ(formatBytes(600), "600 B");
    EXPECT_EQ(formatBytes(15360), "15.0 KiB");
    // The shift gives 857735168, which still fits a 32-bit int; formatBytes passes on 837632 KiB,
    // which makes 8180 tenths.
    EXPECT_EQ(formatBytes(818 << 20), "818.0 MiB");
    EXPECT_EQ(formatRatio(3, 2), "1.50");
    EXPECT_EQ(formatRatio(2, 3), "0.67");
    EXPECT_EQ(formatRatio(1, 0), "-");
}

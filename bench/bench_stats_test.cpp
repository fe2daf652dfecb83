/*
 * Checks the helpers of bench_stats.h with fixed inputs and exact results, since the benchmark
 * prints their text as it is. The cases go from the single helpers to those built on them:
 * medians, argument parsing and number formats first, then the comparison with a baseline and the
 * finished lines. No test shares state with another, so they can run in any order.
 */
#include "bench/bench_stats.h"

#include <gtest/gtest.h>

TEST(BenchStats, MedianOfOddEvenAndNoValues) {
    EXPECT_EQ(median({30, 10, 20}), 20);
    // Sorted, the middle two are 20 and 30, whose mean is 25.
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
    // One case for each way to fail: empty, zero, a sign, a missing side of "WxH", an exponent,
    // and ten digits where nine are the limit.
    for (const char* bad : {"", "0", "-4", "12x", "x3", "1e3", "1234567890"}) {
        EXPECT_FALSE(parseSize(bad, width, height)) << bad;
    }
    int counts[3] = {0, 0, 0};
    EXPECT_TRUE(parseCounts("1000,1000,10", counts));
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
    EXPECT_EQ(formatBytes(818 << 20), "818.0 MiB");
    EXPECT_EQ(formatRatio(3, 2), "1.50");
    EXPECT_EQ(formatRatio(2, 3), "0.67");
    EXPECT_EQ(formatRatio(1, 0), "-");
}

TEST(BenchStats, AgainstTheBaselineTheMediansOfEachOnesRuns) {
    // Runs of this build and of the baseline, taken turn by turn; the CPU of a run is its user
    // and system time together, so its median is not the sum of the two medians.
    CaseTimes own = {{300, 100, 200}, {110, 130, 90}};
    // Four baseline runs against three of this build: the two sides need not have equal counts.
    // The wall median is the mean of 250 and 350, the CPU median that of 100 and 120.
    CaseTimes baseline = {{250, 150, 400, 350}, {100, 120, 140, 90}};
    BaselineComparison c = compareWithBaseline(own, baseline);
    EXPECT_EQ(c.wallNs, 200);
    EXPECT_EQ(c.cpuNs, 110);
    EXPECT_EQ(c.baseWallNs, 300);
    EXPECT_EQ(c.baseCpuNs, 110);
    BaselineComparison none = compareWithBaseline({}, {});
    EXPECT_EQ(none.wallNs + none.cpuNs + none.baseWallNs + none.baseCpuNs, 0);
}

TEST(BenchStats, WithinFivePercentEitherWay) {
    struct Case {
        int64_t value, baseline;
        bool within;
    };
    // The limits themselves count as within: 5 % of 1000 is 50, so 950 and 1050 pass, 949 and 1051
    // do not.
    const Case cases[] = {{1000, 1000, true}, {1050, 1000, true}, {1051, 1000, false},
                          {950, 1000, true},  {949, 1000, false}, {0, 1000, false},
                          {5, 0, false},      {0, 0, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(withinPercent(c.value, c.baseline, 5), c.within) << c.value << " " << c.baseline;
    }
    EXPECT_EQ(formatChange(1023, 1000), "+2.3 %");
    EXPECT_EQ(formatChange(950, 1000), "-5.0 %");
    EXPECT_EQ(formatChange(1000, 1000), "+0.0 %");
    // 5 in 10000 is 0.05 %, which rounds away from zero to 0.1.
    EXPECT_EQ(formatChange(10005, 10000), "+0.1 %");
    EXPECT_EQ(formatChange(1, 0), "-");
}

TEST(BenchStats, TheLinesOfACaseAgainstTheBaseline) {
    BaselineComparison c;
    c.wallNs = 1234000000;
    c.baseWallNs = 1000000000;
    c.cpuNs = 5100000000;
    c.baseCpuNs = 5000000000;
    EXPECT_EQ(baselineLines("bands", c),
              "  bands      wall   1.234 s against   1.000 s:  1.23 x   CPU   5.100 s against   "
              "5.000 s:  1.02 x\n"
              "  bands: CPU within 5 % of the baseline                      +2.0 %"
              "                 met\n");
    // 4.7 s against 5.0 s is 6 % less. A faster build misses the target too, because the limit
    // holds in both directions.
    c.cpuNs = 4700000000;
    EXPECT_EQ(baselineLines("fresh", c).substr(baselineLines("fresh", c).find('\n') + 1),
              targetLine("fresh: CPU within 5 % of the baseline", "-6.0 %", false));
    EXPECT_EQ(targetLine("web: wall <= 2.5 x the PNG build's", "1.90 x", true),
              "  web: wall <= 2.5 x the PNG build's                         1.90 x"
              "                 met\n");
}

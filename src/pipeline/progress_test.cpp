#include "pipeline/progress.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

const int64_t kSecond = 1000000000;

TEST(ProgressLine, ShareDoneAlwaysTimeLeftOnceItCanBeEstimated) {
    const int64_t second = kSecond;
    struct Case {
        int64_t done, count, bytes, elapsedNs;
        const char* line;
    };
    const Case cases[] = {
        {1614, 4096, 27999999, 5 * second,
         "mapbuild: drawing the chunks: 1614 of 4096 chunks (39 %), 27 MB written, 5 s, about 8 s "
         "left"},
        // Nothing done yet, or less than a second gone: no pace to go by.
        {0, 64, 0, 3 * second,
         "mapbuild: drawing the chunks: 0 of 64 chunks (0 %), 0 MB written, 3 s"},
        {10, 64, 5000000, second - 1,
         "mapbuild: drawing the chunks: 10 of 64 chunks (15 %), 5 MB written, 0 s"},
        {1, 3, 1000000, second,
         "mapbuild: drawing the chunks: 1 of 3 chunks (33 %), 1 MB written, 1 s, about 2 s left"},
        // The share is cut down, so 100 % only when all is done, which leaves nothing to estimate.
        {4095, 4096, 0, 10 * second,
         "mapbuild: drawing the chunks: 4095 of 4096 chunks (99 %), 0 MB written, 10 s, about 1 s "
         "left"},
        {64, 64, 96000000, 7 * second,
         "mapbuild: drawing the chunks: 64 of 64 chunks (100 %), 96 MB written, 7 s"},
        // Rounded to the nearest second: 2.5 s a chunk.
        {2, 5, 0, 5 * second,
         "mapbuild: drawing the chunks: 2 of 5 chunks (40 %), 0 MB written, 5 s, about 8 s left"},
        // A pace beyond 64 bits of milliseconds gives no estimate rather than a wrong one.
        {1, INT64_MAX / 200, 0, 3600 * 24 * 365 * second,
         "mapbuild: drawing the chunks: 1 of 46116860184273879 chunks (0 %), 0 MB written, "
         "31536000 s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(
            progressLine(BuildPhase::Drawing, c.done, c.count, c.bytes, c.elapsedNs, c.elapsedNs),
            c.line);
}

TEST(ProgressLine, EachPhaseNamedWithWhatItCounts) {
    struct Case {
        BuildPhase phase;
        const char* line;
    };
    // 30 of 120 done in the phase's 2 s: 6 s left; the build began 9 s ago.
    const Case cases[] = {
        {BuildPhase::Classifying,
         "mapbuild: classifying the layers: 30 of 120 rows (25 %), 9 s, about 6 s left"},
        {BuildPhase::LoadingTiles,
         "mapbuild: loading the tile images: 30 of 120 tile images (25 %), 9 s, about 6 s left"},
        {BuildPhase::Drawing,
         "mapbuild: drawing the chunks: 30 of 120 chunks (25 %), 3 MB written, 9 s, about 6 s "
         "left"},
        {BuildPhase::Pyramid,
         "mapbuild: making the pyramid: 30 of 120 images (25 %), 3 MB written, 9 s, about 6 s "
         "left"},
        {BuildPhase::CheckingParts,
         "mapbuild: checking the parts: 30 of 120 parts (25 %), 9 s, about 6 s left"},
        {BuildPhase::Merging,
         "mapbuild: merging the parts: 30 of 120 parts (25 %), 9 s, about 6 s left"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progressLine(c.phase, 30, 120, 3500000, 9 * kSecond, 2 * kSecond), c.line);
}

TEST(ProgressLine, TheTimeLeftGoesByThePhaseNotTheBuild) {
    // Half done in the phase's first second, the build 40 s along: 1 s left, not 40.
    EXPECT_EQ(
        progressLine(BuildPhase::Pyramid, 50, 100, 0, 40 * kSecond, kSecond),
        "mapbuild: making the pyramid: 50 of 100 images (50 %), 0 MB written, 40 s, about 1 s "
        "left");
    // A phase under a second old tells none, however long the build has run.
    EXPECT_EQ(progressLine(BuildPhase::Classifying, 50, 100, 0, 40 * kSecond, kSecond - 1),
              "mapbuild: classifying the layers: 50 of 100 rows (50 %), 40 s");
    // A phase that counts nothing: 0 %, no estimate.
    EXPECT_EQ(progressLine(BuildPhase::LoadingTiles, 0, 0, 0, 2 * kSecond, 2 * kSecond),
              "mapbuild: loading the tile images: 0 of 0 tile images (0 %), 2 s");
}

TEST(ClosingLine, SecondsWithTwoDecimalsThenTheCountsAndTheWarnings) {
    const int64_t ms = 1000000;
    struct Case {
        int64_t elapsedNs, images, written, unchanged, warnings;
        const char* line;
    };
    const Case cases[] = {
        {2310 * ms, 1025, 3, 1022, 0,
         "mapbuild: built in 2.31 s: 1025 images, 3 written, 1022 unchanged"},
        {2310 * ms, 1025, 3, 1022, 2,
         "mapbuild: built in 2.31 s: 1025 images, 3 written, 1022 unchanged, 2 warnings"},
        {2310 * ms, 1025, 3, 1022, 1,
         "mapbuild: built in 2.31 s: 1025 images, 3 written, 1022 unchanged, 1 warning"},
        // Rounded to the hundredth; the hundredths always two digits.
        {4994 * ms, 65, 65, 0, 0, "mapbuild: built in 4.99 s: 65 images, 65 written, 0 unchanged"},
        {4995 * ms, 65, 65, 0, 0, "mapbuild: built in 5.00 s: 65 images, 65 written, 0 unchanged"},
        {7 * ms, 1, 0, 1, 0, "mapbuild: built in 0.01 s: 1 images, 0 written, 1 unchanged"},
        {0, 0, 0, 0, 0, "mapbuild: built in 0.00 s: 0 images, 0 written, 0 unchanged"},
        // No thousands separators, however large.
        {12345678 * ms, 40000000001, 40000000000, 1, 1234567,
         "mapbuild: built in 12345.68 s: 40000000001 images, 40000000000 written, 1 unchanged, "
         "1234567 warnings"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(closingLine(c.elapsedNs, c.images, c.written, c.unchanged, c.warnings), c.line);
}

}  // namespace

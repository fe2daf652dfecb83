#include "build/progress.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ProgressLine, ShareDoneAlwaysTimeLeftOnceItCanBeEstimated) {
    const int64_t second = 1000000000;
    struct Case {
        int64_t done, count, bytes, elapsedNs;
        const char* line;
    };
    const Case cases[] = {
        {1614, 4096, 27999999, 5 * second,
         "mapbuild: 1614 of 4096 chunks (39 %), 27 MB written, 5 s, about 8 s left"},
        // Nothing done yet, or less than a second gone: no pace to go by.
        {0, 64, 0, 3 * second, "mapbuild: 0 of 64 chunks (0 %), 0 MB written, 3 s"},
        {10, 64, 5000000, second - 1, "mapbuild: 10 of 64 chunks (15 %), 5 MB written, 0 s"},
        {1, 3, 1000000, second,
         "mapbuild: 1 of 3 chunks (33 %), 1 MB written, 1 s, about 2 s left"},
        // The share is cut down, so 100 % only when all is done, which leaves nothing to estimate.
        {4095, 4096, 0, 10 * second,
         "mapbuild: 4095 of 4096 chunks (99 %), 0 MB written, 10 s, about 1 s left"},
        {64, 64, 96000000, 7 * second, "mapbuild: 64 of 64 chunks (100 %), 96 MB written, 7 s"},
        // Rounded to the nearest second: 2.5 s a chunk.
        {2, 5, 0, 5 * second, "mapbuild: 2 of 5 chunks (40 %), 0 MB written, 5 s, about 8 s left"},
        // A pace beyond 64 bits of milliseconds gives no estimate rather than a wrong one.
        {1, INT64_MAX / 200, 0, 3600 * 24 * 365 * second,
         "mapbuild: 1 of 46116860184273879 chunks (0 %), 0 MB written, 31536000 s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progressLine(c.done, c.count, c.bytes, c.elapsedNs), c.line);
}

}  // namespace

/*
 * Checks variant counting on a temporary folder of near-miss names, and the folding of counts on a
 * hand-filled set, without loading an image.
 */
#include "image/tile_set.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(TileVariants, CountsRunFromOneToTheFirstGapOfNamesAsABuildWritesThem) {
    TempDir dir;
    for (const char* name :
         {"3.png", "3_1.png", "3_2.png", "3_4.png",  // 3: a gap after 2
          "5_2.png",                                 // 5: no 5_1
          "7_1.png", "7_01.png", "7_+2.png", "7_2.bmp", "7_2.png.bak", "07_2.png",  // 7: one
          "8_1.png", "8_2.png",  // 8 is not asked for
          "9_0.png", "9_1png", "_1.png", "9_.png"}) {
        writeFile(dir / name, "");
    }
    makeDir(dir / "4_1.png");  // listed as any name: a build then fails to load it
    const std::vector<int32_t> counts = variantCounts({3, 4, 5, 7, 9}, "png", dir.path);
    // The directory gives 4 its one variant, since the entry type is not looked at; 9 gets none
    // because k starts at 1.
    EXPECT_EQ(counts, (std::vector<int32_t>{2, 1, 0, 1, 0}));
    // A folder that cannot be opened still gives one zero per number.
    EXPECT_EQ(variantCounts({3}, "png", dir / "missing"), std::vector<int32_t>{0});
    EXPECT_TRUE(variantCounts({}, "png", dir.path).empty());
}

TEST(TileVariants, CountsByEntryFoldIntoCountsByTileNumber) {
    TileSet set;
    set.numbers = {2, 2, 2, 6, 9, 9};
    set.variants = {0, 1, 2, 0, 0, 1};
    // The runs sum to 1 + 2 + 3 = 6, 4 and 5 + 6 = 11.
    EXPECT_EQ(countsByTileNumber(set, {1, 2, 3, 4, 5, 6}), (std::vector<int64_t>{6, 4, 11}));
    EXPECT_FALSE(hasVariants(TileSet()));
    EXPECT_TRUE(hasVariants(set));
}

}  // namespace

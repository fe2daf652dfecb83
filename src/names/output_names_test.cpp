/*
 * Checks paths, extensions and format choices against literal values rather than kOutputFolder, so
 * a changed folder name or separator fails here. The tests share no state and need no files.
 */
#include "names/output_names.h"

#include <gtest/gtest.h>

namespace {

TEST(OutputNames, FileNamesFollowTheTileNumberAndTheChunksFirstTile) {
    EXPECT_EQ(tilePath(0, "png"), "tuiles/0.png");
    // The largest int32_t, to show that the number is written out in full.
    EXPECT_EQ(tilePath(2147483647, "bmp"), "tuiles/2147483647.bmp");
    EXPECT_EQ(chunkImagePath("isle", 16, 32, ImageFileFormat::Bmp), "map/isle_16_32.bmp");
    EXPECT_EQ(chunkImagePath("isle", 0, 0, ImageFileFormat::Png), "map/isle_0_0.png");
    // The slash in the map name is kept, which puts the image in a subfolder of map/.
    EXPECT_EQ(overviewImagePath("west/isle", ImageFileFormat::Bmp), "map/west/isle_apercu.bmp");
}

TEST(OutputNames, WebOutputsLieBesideTheChunkImages) {
    EXPECT_EQ(pyramidFolder("west/isle"), "map/west/isle_tiles");
    // The chunk format is passed in and converted inside pyramidImagePath, hence ".png" for Bmp.
    EXPECT_EQ(pyramidImagePath("isle", 2, 1, 3, ImageFileFormat::Bmp), "map/isle_tiles/2/1/3.png");
    EXPECT_EQ(pyramidImagePath("isle", 0, 0, 0, ImageFileFormat::Webp),
              "map/isle_tiles/0/0/0.webp");
    EXPECT_EQ(tileDataFolder("isle"), "map/isle_tiles/data");
    EXPECT_EQ(tileDataPath("isle", 16, 32), "map/isle_tiles/data/16_32.js");
    EXPECT_EQ(viewerPagePath("west/isle"), "map/west/isle.html");
    EXPECT_EQ(tiledSetPath("isle"), "map/isle.tsx");
    EXPECT_EQ(tiledMapPath("isle"), "map/isle.tmx");
}

TEST(OutputNames, FormatNamesAndExtensions) {
    EXPECT_EQ(imageFileFormat("png"), ImageFileFormat::Png);
    EXPECT_EQ(imageFileFormat("webp"), ImageFileFormat::Webp);
    EXPECT_EQ(imageFileFormat("bmp"), ImageFileFormat::Bmp);
    // An empty name takes the same fallback as "bmp", which has no comparison of its own.
    EXPECT_EQ(imageFileFormat(""), ImageFileFormat::Bmp);
    // STREQ compares the characters; EXPECT_EQ on two const char* would compare addresses.
    EXPECT_STREQ(imageExtension(ImageFileFormat::Bmp), "bmp");
    EXPECT_STREQ(imageExtension(ImageFileFormat::Png), "png");
    EXPECT_STREQ(imageExtension(ImageFileFormat::Webp), "webp");
    EXPECT_EQ(pyramidFormat(ImageFileFormat::Bmp), ImageFileFormat::Png);
    EXPECT_EQ(pyramidFormat(ImageFileFormat::Webp), ImageFileFormat::Webp);
}

TEST(OutputNames, VariantPathsAreNumberedFromOne) {
    // Variant 0 goes through tilePath and gets no suffix.
    EXPECT_EQ(variantPath(12, 0, "png"), "tuiles/12.png");
    EXPECT_EQ(variantPath(12, 3, "png"), "tuiles/12_3.png");
}

}  // namespace

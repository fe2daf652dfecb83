/*
 * Checks the order and spelling of the output paths, the list of input files read again, and the
 * wording of the summary of removed files. The path tests share one small map built by plan(),
 * whose sizes are chosen so that the expected counts can be worked out by hand. The cases compare
 * returned strings and lists, and no test here creates a file.
 */
#include "build/output_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grid/map_geometry.h"

namespace {

// 64 x 48 tiles of 32 pixels in chunks of 16 x 16 tiles: 4 x 3 chunks, a pyramid of 2048 x 1536
// pixels up to level 3.
OutputPlan plan(bool web) {
    MapConfig config;
    config.tileIndexGridPath = "grid.txt";
    config.mapWidth = 64;
    config.mapHeight = 48;
    config.tileExtension = "png";
    config.tileWidth = 32;
    config.tileHeight = 32;
    config.mapName = "north";
    config.chunkWidth = 16;
    config.chunkHeight = 16;
    config.overviewWidth = 256;
    config.overviewHeight = 192;
    // The last argument asks for the Tiled files, so both variants of the plan hold them.
    OutputPlan outputs = planOutputs(config, mapGeometry(config), ImageFileFormat::Bmp, true);
    if (web) {
        // planOutputs leaves this path empty; setting it is what turns the plan into one with a
        // pyramid.
        outputs.viewerPagePath = "map/north.html";
    }
    return outputs;
}

TEST(OutputPaths, EveryOutputInTheOrderItIsWrittenThePyramidBeforeItsPage) {
    std::vector<std::string> plain = outputPaths(plan(false));
    // One grid file, two Tiled files, 4 x 3 = 12 chunk images and one overview: 16 paths.
    ASSERT_EQ(plain.size(), 1u + 2u + 12u + 1u);
    // Chunk names carry the first tile's column and row, not the chunk's index: the second chunk
    // lies below the first, 16 tiles down, hence 0_16.
    EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 5),
              (std::vector<std::string>{"grid.txt", "map/north.tsx", "map/north.tmx",
                                        "map/north_0_0.bmp", "map/north_0_16.bmp"}));
    EXPECT_EQ(plain.back(), "map/north_apercu.bmp");
    EXPECT_EQ(pyramidImagePaths(plan(false)), std::vector<std::string>());

    // Levels of 1 x 1, 2 x 2, 4 x 3 and 8 x 6 images, in PNG for BMP chunks.
    std::vector<std::string> pyramid = pyramidImagePaths(plan(true));
    ASSERT_EQ(pyramid.size(), 1u + 4u + 12u + 48u);
    EXPECT_EQ(std::vector<std::string>(pyramid.begin(), pyramid.begin() + 4),
              (std::vector<std::string>{"map/north_tiles/0/0/0.png", "map/north_tiles/1/0/0.png",
                                        "map/north_tiles/1/0/1.png", "map/north_tiles/1/1/0.png"}));
    // Index 5 follows the 1 + 4 images of levels 0 and 1, so it is the first of level 2.
    EXPECT_EQ(pyramid[5], "map/north_tiles/2/0/0.png");
    EXPECT_EQ(pyramid.back(), "map/north_tiles/3/7/5.png");

    // The web plan must add to the plain list without reordering it: the pyramid comes after the
    // overview, and the page last of all.
    std::vector<std::string> web = outputPaths(plan(true));
    std::vector<std::string> expected = plain;
    expected.insert(expected.end(), pyramid.begin(), pyramid.end());
    expected.push_back("map/north.html");
    EXPECT_EQ(web, expected);
}

// soil.txt serves two class lists and is expected twice: the list keeps its order and its
// duplicates. Tile paths follow the order of the indices given.
TEST(RereadInputs, TheConfigurationFilesTheClassListsAndTheTileImagesInUse) {
    ListConfig lists;
    lists.classListPath[0] = "soil.txt";
    lists.classListPath[1] = "relief.txt";
    lists.classListPath[2] = "soil.txt";
    EXPECT_EQ(rereadInputs(lists, {0, 7, 120}, "webp"),
              (std::vector<std::string>{"configMap.txt", "configListe.txt", "soil.txt",
                                        "relief.txt", "soil.txt", "tuiles/0.webp", "tuiles/7.webp",
                                        "tuiles/120.webp"}));
}

TEST(RemovedSummary, CountsEachKindSingularOrPluralAndSaysNothingOfNone) {
    const StaleFile chunk = {"map/north_0_8.bmp", StaleKind::ChunkOfAnotherSize, "map"};
    const StaleFile png = {"map/north_0_0.png", StaleKind::ChunkOfAnotherFormat, "map"};
    const StaleFile overview = {"map/north_apercu.png", StaleKind::OverviewOfAnotherFormat, "map"};
    const StaleFile image = {"map/north_tiles/4/0/0.png", StaleKind::PyramidImage,
                             "map/north_tiles"};
    const StaleFile page = {"map/north.html", StaleKind::ViewerPage, "map"};
    const StaleFile tiled = {"map/north.tmx", StaleKind::TiledFile, "map"};
    // The files are handed over out of order on purpose: the summary follows the order of
    // StaleKind, not that of the input. In the last case one chunk of another size and two of
    // another format add up to "3 chunk images".
    const struct {
        std::vector<StaleFile> removed;
        const char* summary;
    } cases[] = {
        {{}, ""},
        {{chunk}, "removed 1 chunk image"},
        {{chunk, png}, "removed 2 chunk images"},
        {{image, image, image, chunk, image}, "removed 1 chunk image and 4 pyramid images"},
        {{tiled, page, overview}, "removed 1 overview image, 1 viewer page and 1 Tiled file"},
        {{tiled, tiled, page, page, image, overview, overview, chunk, png, png},
         "removed 3 chunk images, 2 overview images, 1 pyramid image, 2 viewer pages and 2 "
         "Tiled files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removedSummary(c.removed), c.summary);
    }
}

}  // namespace

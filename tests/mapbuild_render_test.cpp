// End to end: the real mapbuild renders chunk images and the overview, checked by decoding the
// BMP files it wrote.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;
// What a build adds to the message of a tile image that does not load, after its classes.
const std::string kAdvice =
    "; mapbuild --check lists every missing tile; --placeholders draws them";
const uint32_t kBlack = rgb(0, 0, 0);

void expectSilentSuccess(const TempDir& dir) {
    RunResult result = runIn(dir.path, kMapbuild);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

std::string chunkName(const std::string& mapName, int column, int row) {
    return mapName + "_" + std::to_string(column) + "_" + std::to_string(row) + ".bmp";
}

// Expects equal images, reporting the size or the first few pixels that differ.
void expectImage(const Image& actual, const Image& expected, const std::string& label) {
    ASSERT_EQ(actual.width, expected.width) << label;
    ASSERT_EQ(actual.height, expected.height) << label;
    int wrong = 0;
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            if (actual.at(x, y) != expected.at(x, y) && wrong++ < 3) {
                ADD_FAILURE() << label << ": pixel (" << x << ", " << y << ") is " << std::hex
                              << actual.at(x, y) << ", expected " << expected.at(x, y);
            }
        }
    }
    EXPECT_EQ(wrong, 0) << label << ": pixels that differ";
}

// A picture of filled rectangles over black.
struct Rect {
    int x, y, w, h;
    uint32_t colour;
};
Image picture(int width, int height, const std::vector<Rect>& rects) {
    Image image(width, height, kBlack);
    for (const Rect& r : rects)
        image.fillRect(r.x, r.y, r.w, r.h, r.colour);
    return image;
}

// Third-layer reds that give the classes 0 to 3 of four.
const int kRedOfClass[4] = {0, 85, 170, 255};

// A setup whose tile numbers are the third layer's classes, given row by row.
void writeTileNumbers(const TempDir& dir, const BuildSetup& setup,
                      const std::vector<int>& numbers) {
    std::vector<int> reds;
    for (int n : numbers)
        reds.push_back(kRedOfClass[n]);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeRedImage(dir / "layer3.png", setup.mapWidth, setup.mapHeight, reds);
}

TEST(MapbuildRender, ChunksAndOverviewOfA64By48Map) {
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 64;
    setup.mapHeight = 48;
    setup.tileWidth = setup.tileHeight = 32;
    setup.chunkWidth = setup.chunkHeight = 16;
    setup.overviewWidth = 256;
    setup.overviewHeight = 192;
    setup.mapName = "north";
    setup.classCounts[0] = 256;  // the tile number is the first layer's red
    writeBuildFolder(dir, setup);
    auto tileAt = [](int column, int row) { return (column * 5 + row * 11) % 256; };
    std::vector<int> reds;
    for (int row = 0; row < 48; ++row)
        for (int column = 0; column < 64; ++column)
            reds.push_back(tileAt(column, row));
    writeRedImage(dir / "layer1.png", 64, 48, reds);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    expectSilentSuccess(dir);

    std::vector<std::string> names = {"north_apercu.bmp"};
    for (int cx = 0; cx < 64; cx += 16)
        for (int cy = 0; cy < 48; cy += 16)
            names.push_back(chunkName("north", cx, cy));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.size(), 13u);
    EXPECT_EQ(listDir(dir / "map"), names);

    for (int cx = 0; cx < 64; cx += 16) {
        for (int cy = 0; cy < 48; cy += 16) {
            Image expected(512, 512);
            for (int r = 0; r < 16; ++r)
                for (int c = 0; c < 16; ++c)
                    expected.fillRect(32 * c, 32 * r, 32, 32, tileColour(tileAt(cx + c, cy + r)));
            std::string name = chunkName("north", cx, cy);
            expectImage(readBmp24(dir / ("map/" + name)), expected, name);
        }
    }

    // Each 64 × 64 overview cell samples its chunk every 8 pixels.
    Image overview = readBmp24(dir / "map/north_apercu.bmp");
    ASSERT_EQ(overview.width, 256);
    ASSERT_EQ(overview.height, 192);
    Image chunk = readBmp24(dir / "map/north_16_32.bmp");
    expectImage(decodeImage(dir / "map/north_16_32.bmp"), chunk, "as the image loader reads it");
    Image cell(64, 64), sampled(64, 64);
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) {
            cell.at(j, i) = overview.at(64 + j, 128 + i);
            sampled.at(j, i) = chunk.at(8 * j, 8 * i);
        }
    expectImage(cell, sampled, "overview (64..127, 128..191)");
    Image expected(256, 192);
    for (int y = 0; y < 192; ++y)
        for (int x = 0; x < 256; ++x)
            expected.at(x, y) =
                tileColour(tileAt(16 * (x / 64) + x % 64 / 4, 16 * (y / 64) + y % 64 / 4));
    expectImage(overview, expected, "overview");
}

TEST(MapbuildRender, OverviewCellsCutToWholePixelsLeaveBlackStrips) {
    // 10 × 10 chunks into 256 pixels: cells of 25, and 6 pixels to spare each way.
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 100;
    setup.chunkWidth = setup.chunkHeight = 10;
    setup.overviewWidth = setup.overviewHeight = 256;
    writeBuildFolder(dir, setup);
    writeTileNumbers(dir, setup, std::vector<int>(100 * 100, 0));
    expectSilentSuccess(dir);
    EXPECT_EQ(listDir(dir / "map").size(), 101u);
    expectImage(readBmp24(dir / "map/test_apercu.bmp"),
                picture(256, 256, {{0, 0, 250, 250, tileColour(0)}}), "overview");
}

TEST(MapbuildRender, TilesStandOnTheirCellsBottomEdgeInPaintersOrder) {
    // Tiles 32 × 32: 0 plain, 1 tall (40 high), 2 wide (40 wide), 3 short (20 high).
    // Row 0: tall, plain, wide; row 1: wide, tall, short.
    const uint32_t tallTop = rgb(255, 0, 0), tallRest = rgb(136, 0, 0), wideLeft = rgb(0, 0, 255),
                   wideRight = rgb(0, 0, 136), low = rgb(255, 255, 0), plain = tileColour(0);
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 3;
    setup.mapHeight = 2;
    setup.tileWidth = setup.tileHeight = 32;
    setup.classCounts[2] = 4;
    writeBuildFolder(dir, setup);
    Image tall(32, 40, tallRest);
    tall.fillRect(0, 0, 32, 8, tallTop);
    writePngRgb(dir / "tuiles/1.png", tall);
    Image wide(40, 32, wideLeft);
    wide.fillRect(32, 0, 8, 32, wideRight);
    writePngRgb(dir / "tuiles/2.png", wide);
    writePngRgb(dir / "tuiles/3.png", Image(32, 20, low));
    writeTileNumbers(dir, setup,
                     {1, 0, 2,  // top row
                      2, 1, 3});
    expectSilentSuccess(dir);

    Image expected = picture(96, 64,
                             {{0, 0, 32, 32, tallRest},  // its top is clipped away
                              {32, 0, 32, 24, plain},
                              {32, 24, 32, 8, tallTop},   // the row below lies over this one
                              {64, 0, 32, 32, wideLeft},  // cut at the right edge
                              {0, 32, 32, 32, wideLeft},
                              {32, 32, 8, 32, wideRight},  // over its right neighbour
                              {40, 32, 24, 32, tallRest},
                              {64, 44, 32, 20, low}});  // black above it
    expectImage(readBmp24(dir / "map/test_0_0.bmp"), expected, "chunk");
    expectImage(readBmp24(dir / "map/test_apercu.bmp"), expected, "overview of the same size");
}

TEST(MapbuildRender, TransparencyIsTheTileImagesOwn) {
    // Tiles 8 × 8 over black: opaque; fully transparent; half transparent; a palette image
    // whose left half is its transparent index, which the loader makes a colour key.
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 4;
    setup.mapHeight = 1;
    setup.tileWidth = setup.tileHeight = 8;
    setup.classCounts[2] = 4;
    writeBuildFolder(dir, setup);
    writePngRgba(dir / "tuiles/1.png", Image(8, 8, rgba(255, 255, 255, 0)));
    writePngRgba(dir / "tuiles/2.png", Image(8, 8, rgba(200, 100, 50, 128)));
    std::vector<uint8_t> indices(64, 1);
    for (int y = 0; y < 8; ++y)
        std::fill_n(indices.begin() + 8 * y, 4, 0);
    writePngPalette(dir / "tuiles/3.png", 8, 8, indices, {rgb(0, 255, 0), rgb(255, 0, 0)}, 0);
    writeTileNumbers(dir, setup, {0, 1, 2, 3});
    expectSilentSuccess(dir);

    Image chunk = readBmp24(dir / "map/test_0_0.bmp");
    // Half of each channel, as SDL's blend rounds it.
    uint32_t half = chunk.at(16, 0);
    for (int shift : {24, 16, 8}) {
        int channel = (half >> shift) & 0xFF, full = (rgb(200, 100, 50) >> shift) & 0xFF;
        EXPECT_NEAR(channel, full * 128 / 255, 1) << "half transparent, bits " << shift;
    }
    Image expected = picture(
        32, 8, {{0, 0, 8, 8, tileColour(0)}, {16, 0, 8, 8, half}, {28, 0, 4, 8, rgb(255, 0, 0)}});
    expectImage(chunk, expected, "chunk");
}

TEST(MapbuildRender, OpaquePixelsOfAnAlphaTileKeepTheirColourOverBrighterOnes) {
    // A map of one column: a light grey tile above, and below it an RGBA tile twice as high
    // that reaches over it. Its top rows: alpha 255 (60, 40, 20), alpha 0, and alpha 128, each
    // a third of the width; in every PNG output too.
    for (const char* format : {"bmp", "png"}) {
        TempDir dir;
        BuildSetup setup;
        setup.mapWidth = 1;
        setup.mapHeight = 2;
        setup.tileWidth = 6;
        setup.tileHeight = 4;
        setup.classCounts[2] = 2;
        writeBuildFolder(dir, setup);
        writePngRgb(dir / "tuiles/0.png", Image(6, 4, rgb(200, 180, 160)));
        Image tall(6, 8, rgba(60, 40, 20, 255));
        for (int y = 0; y < 4; ++y) {
            tall.fillRect(2, y, 2, 1, rgba(9, 9, 9, 0));
            tall.fillRect(4, y, 2, 1, rgba(10, 20, 30, 128));
        }
        writePngRgba(dir / "tuiles/1.png", tall);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeRedImage(dir / "layer3.png", 1, 2, {0, 255});
        RunOptions options;
        options.args = {std::string("--format=") + format};
        RunResult result = runIn(dir.path, kMapbuild, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out + result.err, "");

        Image chunk = decodeImage(dir / (std::string("map/test_0_0.") + format));
        // Half of the difference as SDL's blend rounds it: ((s - d) x 128 + 255) >> 8, plus d.
        auto half = [](uint32_t s, uint32_t d) {
            return ((((s - d) * 128u + 255u) >> 8) + d) & 0xFF;
        };
        uint32_t blended = rgb(half(10, 200), half(20, 180), half(30, 160));
        Image expected(6, 8, rgb(60, 40, 20));
        expected.fillRect(2, 0, 2, 4, rgb(200, 180, 160));
        expected.fillRect(4, 0, 2, 4, blended);
        expectImage(chunk, expected, format);
        Image overview = decodeImage(dir / (std::string("map/test_apercu.") + format));
        expectImage(overview, expected, std::string(format) + " overview");
    }
}

TEST(MapbuildRender, TilesGivenAsBmpFiles) {
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 2;
    setup.mapHeight = 1;
    setup.tileWidth = 3;
    setup.tileHeight = 2;
    setup.tileExtension = "bmp";
    setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    for (int n = 0; n < 2; ++n) {
        Image tile(3, 2, tileColour(n));
        tile.at(2, 0) = rgb(1, 2, 3);  // top right: the rows keep their order
        writeBmp24(dir / ("tuiles/" + std::to_string(n) + ".bmp"), tile);
    }
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeRedRow(dir / "layer3.png", {255, 0});
    expectSilentSuccess(dir);
    Image expected = picture(6, 2,
                             {{0, 0, 3, 2, tileColour(1)},
                              {3, 0, 3, 2, tileColour(0)},
                              {2, 0, 1, 1, rgb(1, 2, 3)},
                              {5, 0, 1, 1, rgb(1, 2, 3)}});
    expectImage(readBmp24(dir / "map/test_0_0.bmp"), expected, "chunk");
}

TEST(MapbuildRender, ChunksOfOneTileAreNamedByTheirTile) {
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 3;
    setup.mapHeight = 2;
    setup.tileWidth = setup.tileHeight = 4;
    setup.chunkWidth = setup.chunkHeight = 1;
    setup.overviewWidth = 6;
    setup.overviewHeight = 4;
    setup.classCounts[2] = 4;
    writeBuildFolder(dir, setup);
    const std::vector<int> numbers = {0, 1, 2,  // top row
                                      3, 2, 1};
    writeTileNumbers(dir, setup, numbers);
    expectSilentSuccess(dir);
    EXPECT_EQ(
        listDir(dir / "map"),
        (std::vector<std::string>{"test_0_0.bmp", "test_0_1.bmp", "test_1_0.bmp", "test_1_1.bmp",
                                  "test_2_0.bmp", "test_2_1.bmp", "test_apercu.bmp"}));
    Image overview(6, 4);
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 3; ++column) {
            uint32_t colour = tileColour(numbers[row * 3 + column]);
            std::string name = chunkName("test", column, row);
            expectImage(readBmp24(dir / ("map/" + name)), Image(4, 4, colour), name);
            overview.fillRect(2 * column, 2 * row, 2, 2, colour);
        }
    }
    expectImage(readBmp24(dir / "map/test_apercu.bmp"), overview, "overview");
}

TEST(MapbuildRender, AnOverviewWrittenWhileTheChunksAreDrawnIsThatOfOneDrawer) {
    // Many drawers write the overview's rows as rows of chunks complete, in whatever order
    // they complete; one drawer saves it whole at the end. 4 x 14 chunks, the last column and
    // row smaller, and strips of the overview that no cell covers, right and at the bottom.
    BuildSetup setup;
    setup.mapWidth = 7;
    setup.mapHeight = 41;
    setup.tileWidth = setup.tileHeight = 4;
    setup.chunkWidth = 2;
    setup.chunkHeight = 3;
    setup.overviewWidth = 13;
    setup.overviewHeight = 45;
    setup.classCounts[2] = 4;
    std::vector<int> numbers;
    for (int row = 0; row < setup.mapHeight; ++row)
        for (int column = 0; column < setup.mapWidth; ++column)
            numbers.push_back((column * 3 + row * 7 + row / 5) % 4);
    std::string overviews[2];
    for (int run = 0; run < 2; ++run) {
        TempDir dir;
        writeBuildFolder(dir, setup);
        writeTileNumbers(dir, setup, numbers);
        RunOptions options;
        options.args = {"-j", run == 0 ? "1" : "8"};
        RunResult result = runIn(dir.path, kMapbuild, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        overviews[run] = readFile(dir / "map/test_apercu.bmp");
    }
    EXPECT_EQ(overviews[0].size(), 54u + 40u * 45u);
    EXPECT_TRUE(overviews[1] == overviews[0]) << "the overview of 8 drawers differs";
}

TEST(MapbuildRender, OnlyTheTilesTheMapUsesAreLoadedAndEachMustLoad) {
    // Tiles 0, 1 and 2; the map uses 0 and 2.
    BuildSetup setup;
    setup.classCounts[2] = 3;
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> spoil;
        std::string message;  // empty: the run succeeds with the same images as before
    };
    auto tooTall = [](const std::string& path) { writePngRgb(path, Image(1, 40000)); };
    const Case cases[] = {
        {"unused tile missing", [](const TempDir& d) { std::remove((d / "tuiles/1.png").c_str()); },
         ""},
        {"unused tile not an image",
         [](const TempDir& d) { writeFile(d / "tuiles/1.png", "text"); }, ""},
        {"unused tile too tall", [&](const TempDir& d) { tooTall(d / "tuiles/1.png"); }, ""},
        {"unused tile a folder",
         [](const TempDir& d) {
             std::remove((d / "tuiles/1.png").c_str());
             makeDir(d / "tuiles/1.png");
         },
         ""},
        {"used tile missing", [](const TempDir& d) { std::remove((d / "tuiles/2.png").c_str()); },
         "tuiles/2.png: cannot open: No such file or directory; tile 2 (class1_0, class2_0, "
         "class3_2) is used by 4 tiles" +
             kAdvice},
        {"used tile not an image", [](const TempDir& d) { writeFile(d / "tuiles/0.png", "text"); },
         "tuiles/0.png: cannot load image: Unsupported image format; tile 0 (class1_0, class2_0, "
         "class3_0) is used by 4 tiles" +
             kAdvice},
        {"used tile too tall", [&](const TempDir& d) { tooTall(d / "tuiles/2.png"); },
         "tuiles/2.png: cannot load image: it is too large (1 x 40000), at most 32767 pixels "
         "either way; tile 2 (class1_0, class2_0, class3_2) is used by 4 tiles" +
             kAdvice},
        {"two used tiles missing: the lower number is named",
         [](const TempDir& d) {
             std::remove((d / "tuiles/0.png").c_str());
             std::remove((d / "tuiles/2.png").c_str());
         },
         "tuiles/0.png: cannot open: No such file or directory; tile 0 (class1_0, class2_0, "
         "class3_0) is used by 4 tiles" +
             kAdvice},
    };
    auto prepare = [&](const TempDir& dir) {
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeRedRow(dir / "layer3.png", {0, 255, 255, 0});
    };
    TempDir whole;
    prepare(whole);
    expectSilentSuccess(whole);
    const std::vector<std::string> images = {"test_0_0.bmp", "test_apercu.bmp"};
    ASSERT_EQ(listDir(whole / "map"), images);
    for (const Case& c : cases) {
        TempDir dir;
        prepare(dir);
        c.spoil(dir);
        writeFile(dir / "grid.txt", "an earlier grid\n");
        RunResult result = runIn(dir.path, kMapbuild);
        if (c.message.empty()) {
            EXPECT_EQ(result.status, 0) << c.name;
            EXPECT_EQ(result.err, "") << c.name;
            EXPECT_EQ(readFile(dir / "grid.txt"), "0 2 2 0 \n0 2 2 0 \n") << c.name;
            EXPECT_EQ(listDir(dir / "map"), images) << c.name;
            for (const std::string& name : images)
                EXPECT_EQ(readFile(dir / ("map/" + name)), readFile(whole / ("map/" + name)))
                    << c.name;
        } else {
            // Every used tile is loaded before the grid file is written.
            EXPECT_EQ(result.status, 1) << c.name;
            EXPECT_EQ(result.err, "mapbuild: " + c.message + "\n") << c.name;
            EXPECT_EQ(readFile(dir / "grid.txt"), "an earlier grid\n") << c.name;
            EXPECT_EQ(listDir(dir / "map"), std::vector<std::string>{}) << c.name;
        }
        EXPECT_EQ(result.out, "") << c.name;
    }
}

TEST(MapbuildRender, ChunkImagesDependOnlyOnTheirOwnTiles) {
    // Two chunks of 2 × 2 tiles, one above the other; the lower one has a transparent tile (2)
    // and a short one (3). Only the upper chunk differs between the runs.
    std::string lowerChunk[2], upperChunk[2];
    for (int run = 0; run < 2; ++run) {
        TempDir dir;
        BuildSetup setup;
        setup.mapWidth = 2;
        setup.mapHeight = 4;
        setup.tileWidth = setup.tileHeight = 8;
        setup.chunkWidth = setup.chunkHeight = 2;
        setup.classCounts[2] = 4;
        writeBuildFolder(dir, setup);
        writePngRgba(dir / "tuiles/2.png", Image(8, 8, rgba(0, 255, 0, 0)));
        writePngRgb(dir / "tuiles/3.png", Image(8, 3, rgb(9, 9, 200)));
        writeTileNumbers(dir, setup,
                         {run, run,        // upper chunk
                          run, run, 2, 3,  // lower chunk
                          3, 2});
        expectSilentSuccess(dir);
        upperChunk[run] = readFile(dir / "map/test_0_0.bmp");
        lowerChunk[run] = readFile(dir / "map/test_0_2.bmp");
        expectImage(readBmp24(dir / "map/test_0_2.bmp"),
                    picture(16, 16, {{8, 5, 8, 3, rgb(9, 9, 200)}, {0, 13, 8, 3, rgb(9, 9, 200)}}),
                    "lower chunk after upper chunk of tile " + std::to_string(run));
    }
    EXPECT_NE(upperChunk[0], upperChunk[1]);
    EXPECT_EQ(lowerChunk[0], lowerChunk[1]);
}

TEST(MapbuildRender, ImageWriteFailureKeepsTheEarlierImageAndLeavesNoTemporaryFile) {
    struct Case {
        int tileSize;
        int overviewSize;
        std::string failing;
        std::vector<std::string> mapAfter;
    };
    // A 4 × 2 map in one chunk; its grid file is 20 bytes, the limit 4000 bytes.
    const Case cases[] = {
        {16, 0, "test_0_0.bmp", {"test_0_0.bmp"}},                        // 6198 bytes
        {2, 64, "test_apercu.bmp", {"test_0_0.bmp", "test_apercu.bmp"}},  // 150 and 12342 bytes
    };
    for (const Case& c : cases) {
        TempDir dir;
        BuildSetup setup;
        setup.tileWidth = setup.tileHeight = c.tileSize;
        setup.overviewWidth = setup.overviewHeight = c.overviewSize;
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeSolidLayer(dir / "layer3.png", 0);
        writeFile(dir / ("map/" + c.failing), "an earlier image");
        RunOptions options;
        options.fileSizeLimit = 4000;
        RunResult result = runIn(dir.path, kMapbuild, options);
        EXPECT_EQ(result.status, 1) << c.failing;
        EXPECT_EQ(result.err, "mapbuild: map/" + c.failing + ": cannot write: File too large\n");
        EXPECT_EQ(readFile(dir / ("map/" + c.failing)), "an earlier image");
        EXPECT_EQ(listDir(dir / "map"), c.mapAfter) << c.failing;
        EXPECT_EQ(readFile(dir / "grid.txt"), "0 0 0 0 \n0 0 0 0 \n") << c.failing;
    }
}

// Random colours; alpha from `alphaOf`.
template <typename AlphaOf>
Image randomTile(int w, int h, Random& random, AlphaOf alphaOf) {
    Image image(w, h);
    for (uint32_t& pixel : image.pixels)
        pixel = rgba(random.byte(), random.byte(), random.byte(), alphaOf(random));
    return image;
}

// The map's images as the plain render writes them, from the tile numbers of the grid file:
// chunk after chunk on one chunk surface cleared before each, every tile as loaded blitted by
// SDL with its opaque pixels copied exactly, each chunk sampled into its overview cell, every image
// saved by SDL's own BMP writer. Keyed by name in map/.
std::map<std::string, std::string> plainRender(const TempDir& dir, const BuildSetup& setup,
                                               int tileCount) {
    std::vector<std::vector<int>> numbers(setup.mapHeight, std::vector<int>(setup.mapWidth));
    std::istringstream grid(readFile(dir / setup.gridPath));
    for (auto& row : numbers)
        for (int& n : row)
            grid >> n;
    std::vector<SDL_Surface*> tiles;
    for (int n = 0; n < tileCount; ++n)
        tiles.push_back(IMG_Load((dir / ("tuiles/" + std::to_string(n) + ".png")).c_str()));
    std::map<std::string, std::string> images;
    auto save = [&](SDL_Surface* surface, const std::string& name) {
        std::vector<char> memory(1024 + 4 * static_cast<size_t>(surface->w + 1) * surface->h);
        SDL_RWops* stream = SDL_RWFromMem(memory.data(), static_cast<int>(memory.size()));
        EXPECT_EQ(SDL_SaveBMP_RW(surface, stream, 0), 0);
        images[name] = std::string(memory.data(), SDL_RWtell(stream));
        SDL_RWclose(stream);
    };
    const int chunkW = setup.chunkWidth * setup.tileWidth,
              chunkH = setup.chunkHeight * setup.tileHeight;
    SDL_Surface* chunk = SDL_CreateRGBSurface(SDL_SWSURFACE, chunkW, chunkH, 32, 0, 0, 0, 0);
    SDL_Surface* overview = SDL_CreateRGBSurface(SDL_SWSURFACE, setup.overviewWidth,
                                                 setup.overviewHeight, 32, 0, 0, 0, 0);
    int cellW = setup.chunkWidth * setup.overviewWidth / setup.mapWidth;
    int cellH = setup.chunkHeight * setup.overviewHeight / setup.mapHeight;
    for (int cx = 0; cx < setup.mapWidth; cx += setup.chunkWidth) {
        for (int cy = 0; cy < setup.mapHeight; cy += setup.chunkHeight) {
            SDL_FillRect(chunk, nullptr, 0);
            for (int r = 0; r < setup.chunkHeight; ++r) {
                for (int c = setup.chunkWidth - 1; c >= 0; --c) {
                    SDL_Surface* tile = tiles[numbers[cy + r][cx + c]];
                    SDL_Rect position = {static_cast<Sint16>(setup.tileWidth * c),
                                         static_cast<Sint16>(setup.tileHeight * (r + 1) - tile->h),
                                         0, 0};
                    blitOpaqueExactly(tile, chunk, &position);
                }
            }
            int x0 = cellW * cx / setup.chunkWidth, y0 = cellH * cy / setup.chunkHeight;
            for (int i = 0; i < cellH; ++i)
                for (int j = 0; j < cellW; ++j)
                    static_cast<uint32_t*>(
                        overview->pixels)[(y0 + i) * overview->pitch / 4 + x0 + j] =
                        static_cast<uint32_t*>(
                            chunk->pixels)[i * chunkH / cellH * chunk->pitch / 4 +
                                           j * chunkW / cellW];
            save(chunk, chunkName(setup.mapName, cx, cy));
        }
    }
    save(overview, setup.mapName + "_apercu.bmp");
    SDL_FreeSurface(chunk);
    SDL_FreeSurface(overview);
    for (SDL_Surface* tile : tiles)
        SDL_FreeSurface(tile);
    return images;
}

TEST(MapbuildRender, ImagesAreThoseOfThePlainRenderWithOneDrawerOrSeveral) {
    // 24 chunks of 4 × 4 tiles of 8 × 8 pixels; tile numbers 0 to 9 of 256 at random.
    // Tiles: 0 plain; alpha of every kind; tall with alpha; wide, half transparent; fully
    // transparent; a colour-keyed palette image whose key colour is also an opaque index;
    // tall and wide without alpha; a BMP image; an opaque alpha channel; short with alpha.
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 24;
    setup.mapHeight = 16;
    setup.tileWidth = setup.tileHeight = 8;
    setup.chunkWidth = setup.chunkHeight = 4;
    setup.overviewWidth = 63;  // cells of 10 × 11 pixels, and strips the cells leave black
    setup.overviewHeight = 45;
    setup.classCounts[0] = 256;  // the tile number is the first layer's red
    writeBuildFolder(dir, setup);
    Random random(2024);
    auto tile = [&](int n) { return dir / ("tuiles/" + std::to_string(n) + ".png"); };
    auto anyAlpha = [](Random& r) {
        uint32_t pick = r.next() % 4;
        return pick == 0 ? 0u : pick == 1 ? 255u : r.byte();
    };
    auto opaque = [](Random&) { return 255u; };
    writePngRgba(tile(1), randomTile(8, 8, random, anyAlpha));
    writePngRgba(tile(2), randomTile(8, 13, random, anyAlpha));
    writePngRgba(tile(3), randomTile(13, 8, random, [](Random&) { return 128u; }));
    writePngRgba(tile(4), randomTile(8, 8, random, [](Random&) { return 0u; }));
    std::vector<uint8_t> indices(9 * 10);
    for (uint8_t& index : indices)
        index = static_cast<uint8_t>(random.next() % 4);
    writePngPalette(tile(5), 9, 10, indices,
                    {rgb(9, 200, 30), rgb(1, 2, 3), rgb(9, 200, 30), rgb(250, 0, 250)}, 2);
    writePngRgb(tile(6), randomTile(11, 12, random, opaque));
    writeBmp24(tile(7), randomTile(8, 9, random, opaque));
    writePngRgba(tile(8), randomTile(8, 8, random, opaque));
    writePngRgba(tile(9), randomTile(8, 5, random, anyAlpha));
    std::vector<int> reds;
    for (int i = 0; i < 24 * 16; ++i)
        reds.push_back(static_cast<int>(random.next() % 10));
    writeRedImage(dir / "layer1.png", 24, 16, reds);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);

    std::vector<int> cpus = usableCpus();
    ASSERT_FALSE(cpus.empty());
    std::map<std::string, std::string> outputs[2];
    for (int run = 0; run < 2; ++run) {
        RunOptions options;
        if (run == 0)
            options.cpus = {cpus[0]};  // one drawer
        RunResult result = runIn(dir.path, kMapbuild, options);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        for (const std::string& name : listDir(dir / "map"))
            outputs[run][name] = readFile(dir / ("map/" + name));
        outputs[run]["grid"] = readFile(dir / "grid.txt");
        for (const std::string& folder : {dir.path, dir / "map"})
            for (const std::string& name : listDir(folder))
                EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left behind: " << name;
        for (const std::string& name : listDir(dir / "map"))
            std::remove((dir / ("map/" + name)).c_str());
    }
    std::map<std::string, std::string> plain = plainRender(dir, setup, 10);
    plain["grid"] = outputs[0]["grid"];
    ASSERT_EQ(plain.size(), 26u);
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(outputs[run].size(), plain.size()) << "run " << run;
        for (const auto& image : plain)
            EXPECT_TRUE(outputs[run][image.first] == image.second)
                << image.first << (run == 0 ? ", one drawer" : ", several drawers");
    }
}

TEST(MapbuildRender, TheFirstFailureOfAnyDrawerIsTheOneReported) {
    // 36 chunks of one tile; one chunk image's name is a link to a device that is always full,
    // which passes every check before the first write and fails as the image is written.
    for (bool oneDrawer : {true, false}) {
        TempDir dir;
        BuildSetup setup;
        setup.mapWidth = setup.mapHeight = 6;
        setup.chunkWidth = setup.chunkHeight = 1;
        setup.overviewWidth = setup.overviewHeight = 12;
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeSolidLayer(dir / "layer3.png", 0);
        ASSERT_EQ(symlink("/dev/full", (dir / "map/test_3_2.bmp").c_str()), 0);
        RunOptions options;
        options.args = {"-j", oneDrawer ? "1" : "8"};
        RunResult result = runIn(dir.path, kMapbuild, options);
        EXPECT_EQ(result.status, 1) << oneDrawer;
        EXPECT_EQ(result.err,
                  "mapbuild: map/test_3_2.bmp: cannot write: No space left on device\n");
        std::vector<std::string> names = listDir(dir / "map");
        EXPECT_EQ(std::count(names.begin(), names.end(), "test_apercu.bmp"), 0) << oneDrawer;
        for (const std::string& name : names)
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left behind: " << name;
        if (oneDrawer) {
            // Chunks in the order of the chunk loop: those of columns 0 to 2, and the two
            // above it in column 3, then the link.
            EXPECT_EQ(names.size(), 3u * 6 + 2 + 1);
        }
    }
}

}  // namespace

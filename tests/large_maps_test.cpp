// End to end: maps of any size: tile counts far beyond the tiles a map uses, and maps whose
// size is not a multiple of the chunk size.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

void expectSilentSuccess(const TempDir& dir, const RunOptions& options = {}) {
    RunResult result = runIn(dir.path, kMapbuild, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST(LargeMaps, OnlyTheTileImagesTheMapUsesAreLoadedWhateverTheTileCount) {
    struct Case {
        int classCounts[3];
        std::vector<int> reds;  // of the second layer, one row
        std::string grid;
    };
    const Case cases[] = {
        // 10^6 tile numbers, of which the map uses 0, 999 and 501.
        {{1000, 1000, 1}, {0, 255, 128}, "0 999 501 \n"},
        // 256^3 tile numbers.
        {{256, 256, 256}, {0, 255, 7}, "0 65280 1792 \n"},
        // The largest tile count there is.
        {{1, 2147483647, 1}, {0, 255, 1}, "0 2147483646 8421504 \n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        BuildSetup setup;
        setup.mapWidth = 3;
        setup.mapHeight = 1;
        writeFile(dir / "configMap.txt", mapConfigText(setup));
        writeFile(dir / "configListe.txt", "a.txt b.txt c.txt\n");
        const char* lists[3] = {"a.txt", "b.txt", "c.txt"};
        for (int layer = 0; layer < 3; ++layer)
            writeFile(dir / lists[layer], std::to_string(c.classCounts[layer]) + "\n");
        writeSolidLayer(dir / "layer1.png", 0);
        writeRedRow(dir / "layer2.png", c.reds);
        writeSolidLayer(dir / "layer3.png", 0);
        makeDir(dir / "tuiles");
        makeDir(dir / "map");
        // Only the images of the tile numbers the map uses.
        std::vector<int> used;
        for (size_t start = 0; start < c.grid.size();) {
            size_t end = c.grid.find(' ', start);
            used.push_back(std::stoi(c.grid.substr(start, end - start)));
            start = end + 1;
            if (c.grid[start] == '\n')
                break;
        }
        for (int n : used)
            writePngRgb(dir / ("tuiles/" + std::to_string(n) + ".png"), Image(2, 2, tileColour(n)));
        RunOptions options;
#ifndef __SANITIZE_ADDRESS__
        // A tile table for every tile number would need hundreds of megabytes at least.
        options.addressSpaceLimit = rlim_t{64} << 20;
#endif
        expectSilentSuccess(dir, options);
        EXPECT_EQ(readFile(dir / "grid.txt"), c.grid) << c.classCounts[0];
        Image chunk = readBmp24(dir / "map/test_0_0.bmp");
        ASSERT_EQ(chunk.width, 6);
        for (int column = 0; column < 3; ++column)
            EXPECT_EQ(chunk.at(2 * column, 0), tileColour(used[column])) << c.classCounts[0];
    }
}

// Tiles of 4 x 4 pixels: 0 plain, 1 tall (4 x 7) with alpha, 2 wide (6 x 4), 3 half
// transparent, so that chunk cuts show where tiles reach across them.
void writeEdgeMap(const TempDir& dir, int chunkSize, int overviewWidth, int overviewHeight) {
    BuildSetup setup;
    setup.mapWidth = 100;
    setup.mapHeight = 75;
    setup.tileWidth = setup.tileHeight = 4;
    setup.chunkWidth = setup.chunkHeight = chunkSize;
    setup.overviewWidth = overviewWidth;
    setup.overviewHeight = overviewHeight;
    setup.classCounts[2] = 4;
    setup.mapName = "edge";
    writeBuildFolder(dir, setup);
    Random random(75);
    Image tall(4, 7);
    for (uint32_t& pixel : tall.pixels)
        pixel = rgba(random.byte(), random.byte(), random.byte(), random.byte() | 1);
    writePngRgba(dir / "tuiles/1.png", tall);
    Image wide(6, 4);
    for (uint32_t& pixel : wide.pixels)
        pixel = rgb(random.byte(), random.byte(), random.byte());
    writePngRgb(dir / "tuiles/2.png", wide);
    writePngRgba(dir / "tuiles/3.png", Image(4, 4, rgba(250, 10, 90, 128)));
    std::vector<int> reds;
    Random layout(100);
    for (int i = 0; i < 100 * 75; ++i)
        reds.push_back(static_cast<int>(layout.next() % 4) * 85);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeRedImage(dir / "layer3.png", 100, 75, reds);
}

TEST(LargeMaps, EdgeChunksTakeTheTilesThatAreLeft) {
    // The whole map in one chunk, and the same map in chunks of 16 x 16 tiles: 6 whole chunk
    // columns and one of 4 tiles, 4 whole rows and one of 11.
    TempDir whole, chunked;
    writeEdgeMap(whole, 100, 400, 300);
    writeEdgeMap(chunked, 16, 512, 384);
    expectSilentSuccess(whole);
    expectSilentSuccess(chunked);
    EXPECT_EQ(readFile(whole / "grid.txt"), readFile(chunked / "grid.txt"));
    Image map = readBmp24(whole / "map/edge_0_0.bmp");
    ASSERT_EQ(map.width, 400);
    ASSERT_EQ(map.height, 300);

    std::vector<std::string> names = {"edge_apercu.bmp"};
    Image overview = readBmp24(chunked / "map/edge_apercu.bmp");
    Image expectedOverview(512, 384, rgb(0, 0, 0));
    for (int k = 0; k < 7; ++k) {
        for (int l = 0; l < 5; ++l) {
            std::string name =
                "edge_" + std::to_string(16 * k) + "_" + std::to_string(16 * l) + ".bmp";
            names.push_back(name);
            Image chunk = readBmp24(chunked / ("map/" + name));
            int width = k < 6 ? 64 : 16, height = l < 4 ? 64 : 44;
            ASSERT_EQ(chunk.width, width) << name;
            ASSERT_EQ(chunk.height, height) << name;
            int wrong = 0;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    // Tiles of the chunk below reach 3 rows up over this one's bottom in the
                    // whole map, and tiles of the chunk to the left 2 columns over its left.
                    bool belowReaches = l < 4 && y >= height - 3;
                    bool leftReaches = k > 0 && x < 2;
                    if (!belowReaches && !leftReaches &&
                        chunk.at(x, y) != map.at(64 * k + x, 64 * l + y) && wrong++ < 3)
                        ADD_FAILURE() << name << " (" << x << ", " << y << ")";
                }
            }
            // Cells of 81 x 81 pixels from the corner; the last column's 20 wide, the last
            // row's 55 high.
            int cellWidth = k < 6 ? 81 : 20, cellHeight = l < 4 ? 81 : 55;
            for (int i = 0; i < cellHeight; ++i)
                for (int j = 0; j < cellWidth; ++j)
                    expectedOverview.at(81 * k + j, 81 * l + i) =
                        chunk.at(j * width / cellWidth, i * height / cellHeight);
        }
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(listDir(chunked / "map"), names);
    int wrong = 0;
    for (int y = 0; y < 384; ++y)
        for (int x = 0; x < 512; ++x)
            if (overview.at(x, y) != expectedOverview.at(x, y) && wrong++ < 3)
                ADD_FAILURE() << "overview (" << x << ", " << y << ")";
    // Right of x 505 and below y 378 the overview stays black.
    EXPECT_EQ(expectedOverview.at(506, 0), rgb(0, 0, 0));
    EXPECT_EQ(expectedOverview.at(0, 379), rgb(0, 0, 0));
}

}  // namespace

#include "render/render_map.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace {

TEST(RenderMap, FileNamesFollowTheTileNumberAndTheChunksFirstTile) {
    EXPECT_EQ(tilePath(0, "png"), "tuiles/0.png");
    EXPECT_EQ(tilePath(2147483647, "bmp"), "tuiles/2147483647.bmp");
    EXPECT_EQ(chunkImagePath("isle", 16, 32, ImageFileFormat::Bmp), "map/isle_16_32.bmp");
    EXPECT_EQ(chunkImagePath("isle", 0, 0, ImageFileFormat::Png), "map/isle_0_0.png");
    EXPECT_EQ(overviewImagePath("west/isle", ImageFileFormat::Bmp), "map/west/isle_apercu.bmp");
}

TEST(RenderMap, UsedTileNumbersAscendOnceEachWhateverTheTileCount) {
    // The same grid with a few tile numbers (a flag per number) and with many more tile
    // numbers than tiles (the grid's numbers sorted).
    const int32_t numbers[2][4] = {{7, 3, 7, 0}, {2000000000, 3, 5, 0}};
    IntGrid grid = allocGrid(4, 2);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            grid[c][r] = numbers[r][c] == 2000000000 ? 9 : numbers[r][c];
    EXPECT_EQ(usedTileNumbers(grid, 4, 2, 10), (std::vector<int32_t>{0, 3, 5, 7, 9}));
    EXPECT_EQ(usedTileNumbers(grid, 4, 1, 10), (std::vector<int32_t>{0, 3, 7}));
    grid[0][1] = 2000000000;
    std::vector<int32_t> used = usedTileNumbers(grid, 4, 2, 2147483647);
    EXPECT_EQ(used, (std::vector<int32_t>{0, 3, 5, 7, 2000000000}));

    // Renumbered, the grid indexes the used numbers.
    renumberTiles(grid, 4, 2, used);
    const int32_t slots[2][4] = {{3, 1, 3, 0}, {4, 1, 2, 0}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(grid[c][r], slots[r][c]) << c << ", " << r;
    freeGrid(grid, 4);
}

TEST(RenderMap, ChunkLayoutCutsEdgeChunksAndTheirCells) {
    struct Case {
        int32_t map[2], chunk[2], overview[2];
        ChunkLayout expected;
    };
    const Case cases[] = {
        // 100 × 75 tiles in chunks of 16 × 16, overview 512 × 384: cells of 81 × 81, the
        // last column of 4 tiles 20 pixels wide, the last row of 11 tiles 55 high.
        {{100, 75}, {16, 16}, {512, 384}, {7, 5, 4, 11, 81, 81, 20, 55}},
        // Whole chunks: the last ones are whole too.
        {{64, 48}, {16, 16}, {256, 192}, {4, 3, 16, 16, 64, 64, 64, 64}},
        {{100, 100}, {10, 10}, {256, 256}, {10, 10, 10, 10, 25, 25, 25, 25}},
        // One chunk larger than the map.
        {{3, 2}, {8, 8}, {9, 9}, {1, 1, 3, 2, 24, 36, 9, 9}},
        // Sizes whose 32-bit products would overflow.
        {{2147483647, 1}, {65536, 1}, {65535, 1}, {32768, 1, 65535, 1, 1, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        ChunkLayout got =
            chunkLayout(c.map[0], c.map[1], c.chunk[0], c.chunk[1], c.overview[0], c.overview[1]);
        const ChunkLayout& e = c.expected;
        EXPECT_EQ(got.columns, e.columns) << c.map[0];
        EXPECT_EQ(got.rows, e.rows) << c.map[0];
        EXPECT_EQ(got.lastWidth, e.lastWidth) << c.map[0];
        EXPECT_EQ(got.lastHeight, e.lastHeight) << c.map[0];
        EXPECT_EQ(got.cellWidth, e.cellWidth) << c.map[0];
        EXPECT_EQ(got.cellHeight, e.cellHeight) << c.map[0];
        EXPECT_EQ(got.lastCellWidth, e.lastCellWidth) << c.map[0];
        EXPECT_EQ(got.lastCellHeight, e.lastCellHeight) << c.map[0];
    }
}

TEST(RenderMap, SurfacesThatCannotBeCreatedSayWhy) {
    SurfacePtr surface = createRenderSurface(3, 2, "chunk surface");
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->format->BitsPerPixel, 32);
    EXPECT_EQ(surface->format->Amask, 0u);
    std::string message;
    try {
        createRenderSurface(16384, 1, "overview surface");
    } catch (const Error& error) {
        message = error.what();
    }
    EXPECT_EQ(
        message,
        "cannot create the overview surface of 16384 x 1 pixels: Width or height is too large");
}

}  // namespace

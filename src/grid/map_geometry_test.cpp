/*
 * Checks the derived sizes against figures worked out by hand, then the places of three chunks in
 * one uneven grid. Both tests build their configuration through configOf, so only the map, chunk
 * and overview sizes differ between cases.
 */
#include "grid/map_geometry.h"

#include <gtest/gtest.h>

namespace {

// References to arrays of two let a call pass braced pairs such as {100, 75}, and reject a pair
// with too many values.
MapConfig configOf(const int32_t (&map)[2], const int32_t (&chunk)[2],
                   const int32_t (&overview)[2]) {
    MapConfig config{};
    config.mapWidth = map[0];
    config.mapHeight = map[1];
    // Width and height differ so that swapping them in the copy would fail the checks on tile
    // size.
    config.tileWidth = 8;
    config.tileHeight = 4;
    config.chunkWidth = chunk[0];
    config.chunkHeight = chunk[1];
    config.overviewWidth = overview[0];
    config.overviewHeight = overview[1];
    return config;
}

TEST(MapGeometry, CutsEdgeChunksAndTheirCells) {
    struct Layout {
        // The cases fill these members by position, so their order must match the numbers in the
        // table.
        int32_t columns, rows, lastWidth, lastHeight, cellWidth, cellHeight, lastCellWidth,
            lastCellHeight;
    };
    struct Case {
        int32_t map[2], chunk[2], overview[2];
        Layout expected;
    };
    // In the last case 32767 whole chunks leave 65535 tiles, and 65535 × 1 / 65536 is cut to an
    // overview cell 0 pixels wide.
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
        MapGeometry got = mapGeometry(configOf(c.map, c.chunk, c.overview));
        const Layout& e = c.expected;
        // The map width printed on failure hints at the case, though two cases share the width
        // 100.
        EXPECT_EQ(got.columns, e.columns) << c.map[0];
        EXPECT_EQ(got.rows, e.rows) << c.map[0];
        EXPECT_EQ(got.lastWidth, e.lastWidth) << c.map[0];
        EXPECT_EQ(got.lastHeight, e.lastHeight) << c.map[0];
        EXPECT_EQ(got.cellWidth, e.cellWidth) << c.map[0];
        EXPECT_EQ(got.cellHeight, e.cellHeight) << c.map[0];
        EXPECT_EQ(got.lastCellWidth, e.lastCellWidth) << c.map[0];
        EXPECT_EQ(got.lastCellHeight, e.lastCellHeight) << c.map[0];
        // Samples of the sizes that are copied unchanged.
        EXPECT_EQ(got.mapWidth, c.map[0]);
        EXPECT_EQ(got.chunkHeight, c.chunk[1]);
        EXPECT_EQ(got.overviewWidth, c.overview[0]);
        EXPECT_EQ(got.tileWidth, 8);
        EXPECT_EQ(got.tileHeight, 4);
    }
}

TEST(MapGeometry, ChunksComeColumnOfChunksByColumnEachFromTheTop) {
    // 100 × 75 tiles in chunks of 16 × 16: 7 columns of 5 chunks.
    MapGeometry geometry = mapGeometry(configOf({100, 75}, {16, 16}, {512, 384}));
    EXPECT_EQ(chunkCount(geometry), 35);
    ChunkPlace first = chunkPlace(geometry, 0);
    EXPECT_EQ(first.firstColumn, 0);
    EXPECT_EQ(first.firstRow, 0);
    EXPECT_EQ(first.tilesAcross, 16);
    EXPECT_EQ(first.cellWidth, 81);
    EXPECT_FALSE(first.lastColumn);
    // Index 1 moves down one chunk, not across: the row starts at tile 16 while the column stays
    // at 0.
    ChunkPlace below = chunkPlace(geometry, 1);
    EXPECT_EQ(below.firstColumn, 0);
    EXPECT_EQ(below.firstRow, 16);
    EXPECT_EQ(below.cellY, 81);
    // The highest index, 6 × 5 + 4, is the one chunk cut in both directions.
    ChunkPlace corner = chunkPlace(geometry, 34);
    EXPECT_EQ(corner.column, 6);
    EXPECT_EQ(corner.row, 4);
    EXPECT_EQ(corner.firstColumn, 96);
    EXPECT_EQ(corner.firstRow, 64);
    EXPECT_EQ(corner.tilesAcross, 4);
    EXPECT_EQ(corner.tilesDown, 11);
    // Cell positions step by whole cells, 6 × 81 across and 4 × 81 down, even for the narrower
    // last one.
    EXPECT_EQ(corner.cellX, 486);
    EXPECT_EQ(corner.cellY, 324);
    EXPECT_EQ(corner.cellWidth, 20);
    EXPECT_EQ(corner.cellHeight, 55);
    EXPECT_TRUE(corner.lastColumn && corner.lastRow);
}

}  // namespace

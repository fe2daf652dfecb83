/*
 * Checks the text form of a chunk's tile numbers in both directions: chunks are written and read
 * back, one text is compared letter by letter, and malformed texts must be refused. The last test
 * needs no chunk and works from a map geometry alone, checking the data file paths and least sizes
 * where chunks are cut off by the map's edge.
 */
#include "web/tile_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(TileData, ReadsBackWhatItWrites) {
    struct Case {
        int32_t width, height;
        std::vector<int32_t> numbers;
        int bytes;  // of each number
    };
    // The largest number sets the byte width for the whole chunk, so the cases sit on both sides
    // of the limits: 255 still fits 1 byte, 256 and 65535 take 2, 65536 takes 4.
    const Case cases[] = {
        {1, 1, {0}, 1},
        {3, 2, {0, 1, 2, 3, 4, 255}, 1},
        {2, 2, {256, 0, 7, 65535}, 2},
        {2, 1, {65536, 1}, 4},
        {1, 3, {INT32_MAX, 0, 12345678}, 4},
        {4, 1, {9, 9, 9, 9}, 1},  // 4 bytes: base 64 with padding
        {5, 1, {1, 2, 3, 4, 5}, 1},
    };
    for (const Case& c : cases) {
        TileDataChunk chunk;
        chunk.firstColumn = 32;
        chunk.firstRow = 16;
        chunk.width = c.width;
        chunk.height = c.height;
        chunk.numbers = c.numbers;
        const std::string text = tileDataText(chunk);
        // The width has to be checked in the text itself, since a round trip would also pass with
        // numbers stored wider than needed.
        const std::string head = "tileData(\"32_16\", [" + std::to_string(c.width) + ", " +
                                 std::to_string(c.height) + ", " + std::to_string(c.bytes) + ", \"";
        EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
        TileDataChunk read;
        ASSERT_TRUE(parseTileData(text, read)) << text;
        EXPECT_EQ(read.firstColumn, 32);
        EXPECT_EQ(read.firstRow, 16);
        EXPECT_EQ(read.width, c.width);
        EXPECT_EQ(read.height, c.height);
        EXPECT_EQ(read.numbers, c.numbers) << text;
    }
}

TEST(TileData, IsBase64OfLittleEndianNumbers) {
    TileDataChunk chunk;
    chunk.width = 2;
    chunk.height = 1;
    // 258 is 1 * 256 + 2, so its low byte 02 comes first; 1 is padded to 01 00 because both
    // numbers share one width.
    chunk.numbers = {1, 258};  // 01 00 02 01
    EXPECT_EQ(tileDataText(chunk), "tileData(\"0_0\", [2, 1, 2, \"AQACAQ==\"]);\n");
}

TEST(TileData, RefusesOtherTexts) {
    // The texts after the empty one are close to valid ones, so that a refusal points at a single
    // rule.
    const char* const texts[] = {
        "",
        "tileData(\"0_0\", [2, 1, 2, \"AQACAQ==\"]);",     // no line end
        "tileData(\"0_0\", [2, 1, 2, \"AQACAQ\"]);\n",     // no padding
        "tileData(\"0_0\", [2, 2, 2, \"AQACAQ==\"]);\n",   // too few numbers
        "tileData(\"0_0\", [2, 1, 3, \"AQACAQ==\"]);\n",   // 3 bytes a number
        "tileData(\"00_0\", [2, 1, 2, \"AQACAQ==\"]);\n",  // a leading zero
        "tileData(\"0_0\", [2, 1, 2, \"AQ!CAQ==\"]);\n",
        "tileData(\"0_0\", [1, 1, 4, \"/////w==\"]);\n",  // beyond 31 bits
    };
    for (const char* text : texts) {
        TileDataChunk chunk;
        EXPECT_FALSE(parseTileData(text, chunk)) << text;
    }
}

TEST(TileData, ChunksAtTheMapsEdgeTakeTheTilesLeft) {
    // 5 x 3 tiles in chunks of 2 x 2: the last column of chunks is 1 wide, the last row 1 low.
    MapGeometry geometry;
    geometry.mapWidth = 5;
    geometry.mapHeight = 3;
    geometry.chunkWidth = 2;
    geometry.chunkHeight = 2;
    geometry.columns = 3;
    geometry.rows = 2;
    // The last two arguments are a half-open range of chunk rows: 1, 2 is the second row alone,
    // whose first tile row is 2.
    EXPECT_EQ(tileDataPaths(geometry, "isle", 1, 2),
              (std::vector<std::string>{"map/isle_tiles/data/0_2.js", "map/isle_tiles/data/2_2.js",
                                        "map/isle_tiles/data/4_2.js"}));
    uint64_t total = 0, largest = 0;
    tileDataLeastBytes(geometry, 0, 2, total, largest);
    // Chunks of 4, 4, 2 tiles above and 2, 2, 1 below: 8, 8, 4, 4, 4, 4 base-64 letters.
    EXPECT_EQ(largest, 32u + 8u);
    EXPECT_EQ(total, 6 * 32u + 8 + 8 + 4 + 4 + 4 + 4);
}

}  // namespace

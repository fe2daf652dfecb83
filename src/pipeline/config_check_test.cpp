/*
 * Starts from one valid configuration, changes a few values per case and compares the exact text
 * of the error thrown, so a reworded message fails here just as a missing check does. Cases for
 * checkBuildConfig go through problem(), which turns acceptance or refusal into a string.
 * checkGridMemory is called directly, as it also takes the memory available.
 */
#include "pipeline/config_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/error.h"

namespace {

// 64 x 48 tiles in chunks of 16 x 16 give 4 chunk columns and 3 chunk rows, and the 256 x 192
// overview gives each chunk 64 x 64 pixels. Messages expected below quote these numbers, so a
// value changed here changes texts there.
MapConfig validMap() {
    MapConfig config;
    config.layerImagePath[0] = "a.png";
    config.layerImagePath[1] = "b.png";
    config.layerImagePath[2] = "c.png";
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
    return config;
}

// The second path opens the message expected when the second class count is 0.
ListConfig lists() {
    ListConfig config;
    config.classListPath[0] = "soil.txt";
    config.classListPath[1] = "relief.txt";
    config.classListPath[2] = "climate.txt";
    return config;
}

// `change` gets the three class counts as a bare pointer, in the order of the lists. An empty
// result means the configuration was accepted; an exception other than Error is not caught and
// fails the test.
std::string problem(const std::function<void(MapConfig&, int32_t*)>& change) {
    MapConfig config = validMap();
    // 2 x 3 x 4 = 24 tile numbers, far below the limit, so the counts cause no error unless a case
    // changes them.
    int32_t counts[3] = {2, 3, 4};
    change(config, counts);
    try {
        checkBuildConfig(config, lists(), counts);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

TEST(CheckBuildConfig, AcceptsAValidConfiguration) {
    EXPECT_EQ(problem([](MapConfig&, int32_t*) {}), "");
    // Maps that are not a multiple of the chunk size end in smaller chunks.
    EXPECT_EQ(problem([](MapConfig& c, int32_t*) {
                  c.mapWidth = 100;
                  c.mapHeight = 75;
                  c.overviewWidth = 512;
                  c.overviewHeight = 384;
              }),
              "");
    // The largest chunk and overview surfaces still pass.
    EXPECT_EQ(problem([](MapConfig& c, int32_t*) {
                  // With one tile per chunk the chunk image is as large as the tile, so 16383 x
                  // 32767 pixels meets both limits exactly.
                  c.mapWidth = c.chunkWidth = 1;
                  c.tileWidth = 16383;
                  c.mapHeight = c.chunkHeight = 1;
                  c.tileHeight = 32767;
                  // At 4 bytes a pixel this overview takes 2147287044 bytes, just under the
                  // 2147483647 allowed.
                  c.overviewWidth = 16383;
                  c.overviewHeight = 32767;
              }),
              "");
}

TEST(CheckBuildConfig, EachProblemHasItsOwnMessage) {
    struct Case {
        std::function<void(MapConfig&, int32_t*)> change;
        const char* message;
    };
    // Each change is applied to a fresh map, so no case sees another's values. The products 2000 x
    // 2000 x 2000 and 16 x 2147483647 do not fit in 32 bits: their cases also catch a check that
    // multiplies in int32_t.
    const Case cases[] = {
        {[](MapConfig& c, int32_t*) { c.mapWidth = 0; },
         "configMap.txt: value 5 (mapWidth): expected at least 1, found 0"},
        {[](MapConfig& c, int32_t*) { c.tileHeight = -3; },
         "configMap.txt: value 9 (tileHeight): expected at least 1, found -3"},
        {[](MapConfig& c, int32_t*) { c.overviewHeight = 0; },
         "configMap.txt: value 14 (overviewHeight): expected at least 1, found 0"},
        {[](MapConfig&, int32_t* n) { n[1] = 0; },
         "relief.txt: value 1 (classCount): expected at least 1, found 0"},
        {[](MapConfig&, int32_t* n) { n[0] = n[1] = n[2] = 2000; },
         "configListe.txt: the class counts 2000 x 2000 x 2000 give more tile numbers than the "
         "largest, 2147483647"},
        {[](MapConfig& c, int32_t*) { c.tileWidth = 1024; },
         "configMap.txt: chunk images of chunkWidth 16 x tileWidth 1024 = 16384 pixels are too "
         "wide: at most 16383 allowed"},
        {[](MapConfig& c, int32_t*) { c.tileHeight = 2048; },
         "configMap.txt: chunk images of chunkHeight 16 x tileHeight 2048 = 32768 pixels are too "
         "high: at most 32767 allowed"},
        {[](MapConfig& c, int32_t*) { c.tileWidth = 2147483647; },
         "configMap.txt: chunk images of chunkWidth 16 x tileWidth 2147483647 = 34359738352 "
         "pixels are too wide: at most 16383 allowed"},
        {[](MapConfig& c, int32_t*) { c.overviewWidth = 16384; },
         "configMap.txt: value 13 (overviewWidth): expected at most 16383, found 16384"},
        {[](MapConfig& c, int32_t*) {
             // The width stays at its own limit, so that the limit on bytes is the one that
             // refuses: 16383 x 40000 x 4 = 2621280000.
             c.overviewWidth = 16383;
             c.overviewHeight = 40000;
         },
         "configMap.txt: an overview of overviewWidth 16383 x overviewHeight 40000 pixels is too "
         "large: at most 2147483647 bytes of pixels allowed"},
        {[](MapConfig& c, int32_t*) { c.overviewWidth = 3; },
         "configMap.txt: overviewWidth 3 is less than the 4 chunk columns of the map: each chunk "
         "needs at least one overview pixel"},
        {[](MapConfig& c, int32_t*) { c.overviewHeight = 2; },
         "configMap.txt: overviewHeight 2 is less than the 3 chunk rows of the map: each chunk "
         "needs at least one overview pixel"},
        // 100 tiles in chunks of 16: six cells of 1 pixel in 7, and the last column of 4
        // tiles gets 4 × 1 ÷ 16 = 0 pixels.
        {[](MapConfig& c, int32_t*) {
             c.mapWidth = 100;
             c.overviewWidth = 7;
         },
         "configMap.txt: overviewWidth 7 leaves the last chunk column, of 4 tiles, an overview "
         "cell 0 pixels wide: each chunk needs at least one overview pixel"},
        {[](MapConfig& c, int32_t*) {
             // 49 tiles make 4 chunk rows with cells of 40 ÷ 4 = 10 pixels, and the last row of 1
             // tile gets 1 × 10 ÷ 16 = 0.
             c.mapHeight = 49;
             c.overviewHeight = 40;
         },
         "configMap.txt: overviewHeight 40 leaves the last chunk row, of 1 tile, an overview "
         "cell 0 pixels high: each chunk needs at least one overview pixel"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(problem(c.change), c.message);
}

TEST(CheckGridMemory, RefusesGridsLargerThanTheMemoryAndSaysHowMuch) {
    MapConfig config = validMap();
    // The second argument is in bytes: 1 MiB is enough for the grids of 64 x 48 = 3072 tiles.
    EXPECT_NO_THROW(checkGridMemory(config, 1 << 20));
    // 40000000000 tiles at 16 bytes each are already about 610352 MiB, close to the amount in the
    // message.
    config.mapWidth = config.mapHeight = 200000;
    try {
        // 16 GiB, the 16384 MiB of the message; a plain int would overflow in this shift.
        checkGridMemory(config, uint64_t{16} << 30);
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(),
                     "configMap.txt: a map of 200000 x 200000 tiles needs 610358 MiB of memory for "
                     "its grids, more than the 16384 MiB available");
    }
}

}  // namespace

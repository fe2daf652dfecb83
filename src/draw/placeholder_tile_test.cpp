#include "draw/placeholder_tile.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include "draw/chunk_tiles.h"
#include "image/pixel_access.h"

namespace {

uint32_t pixelAt(SDL_Surface* surface, int32_t x, int32_t y) {
    SurfaceLock lock(surface);
    return getPixel(surface, x, y);
}

TEST(PlaceholderTile, TheFillsHuesFollowTheGoldenTurn) {
    // Worked by hand from the formula: h = (n × 40503) mod 65536, its sector and fraction, and
    // the largest tile number without overflow.
    struct Case {
        int32_t n;
        uint8_t r, g, b;
    };
    const Case cases[] = {{0, 224, 97, 97},          {1, 97, 134, 224}, {2, 171, 224, 97},
                          {7, 102, 224, 97},         {9, 97, 176, 224}, {123, 224, 110, 97},
                          {2147483647, 97, 224, 134}};
    for (const Case& c : cases) {
        uint8_t r = 0, g = 0, b = 0;
        placeholderColour(c.n, r, g, b);
        EXPECT_EQ(r, c.r) << c.n;
        EXPECT_EQ(g, c.g) << c.n;
        EXPECT_EQ(b, c.b) << c.n;
    }
}

TEST(PlaceholderTile, OpaqueInTheChunkLayoutFramedAndFilledForAnyTileNumber) {
    // The largest tile number's fill, (97, 224, 134): no overflow on the way.
    const uint32_t fill = 97u << 16 | 224u << 8 | 134u;
    SurfacePtr tile = placeholderTile(2147483647, 7, 6);
    ASSERT_TRUE(tile);
    EXPECT_TRUE(isChunkLayout(tile->format));
    EXPECT_EQ(tile->w, 7);
    EXPECT_EQ(tile->h, 6);
    for (int32_t x = 0; x < 7; ++x) {
        EXPECT_EQ(pixelAt(tile.get(), x, 0), 0u) << x;
        EXPECT_EQ(pixelAt(tile.get(), x, 5), 0u) << x;
    }
    // Too low for a digit of 5 rows with the spare pixels: fill only inside the frame.
    for (int32_t y = 1; y < 5; ++y)
        for (int32_t x = 1; x < 6; ++x)
            EXPECT_EQ(pixelAt(tile.get(), x, y), fill) << x << ", " << y;
}

TEST(PlaceholderTile, OnlyTheMissingEntriesOfATileSetAreFilled) {
    TileSet tileSet;
    tileSet.numbers = {3, 8};
    SurfacePtr own = placeholderTile(99, 2, 2);
    SDL_Surface* kept = own.get();
    tileSet.tiles = {own.release(), nullptr};
    fillWithPlaceholders(tileSet, 5, 4);
    EXPECT_EQ(tileSet.tiles[0], kept);
    ASSERT_NE(tileSet.tiles[1], nullptr);
    EXPECT_EQ(tileSet.tiles[1]->w, 5);
    EXPECT_EQ(tileSet.tiles[1]->h, 4);
}

}  // namespace

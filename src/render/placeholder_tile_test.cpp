/*
 * Checks the placeholders pixel by pixel at the largest 32-bit tile number, then checks that
 * filling a tile set leaves an image already there alone.
 */
#include "render/placeholder_tile.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include "classify/pixel_access.h"
#include "render/chunk_tiles.h"

namespace {

uint32_t pixelAt(SDL_Surface* surface, int32_t x, int32_t y) {
    SurfaceLock lock(surface);
    return getPixel(surface, x, y);
}

TEST(PlaceholderTile, OpaqueInTheChunkLayoutFramedAndFilledForAnyTileNumber) {
    // The fill of the largest tile number, without overflow: (2147483647 × 67 + 40) mod 256
    // and so on.
    const int64_t n = 2147483647;
    // Worked in 64 bits, since n × 67 overflows 32; n mod 256 is 255, which gives red 229, green
    // 215 and blue 121, packed with red highest.
    const uint32_t fill = static_cast<uint32_t>(((n * 67 + 40) % 256) << 16 |
                                                ((n * 131 + 90) % 256) << 8 | (n * 29 + 150) % 256);
    SurfacePtr tile = placeholderTile(2147483647, 7, 6);
    // Ends the test on a null tile, before the lines below dereference it.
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
    // 2 x 2 differs from the 5 x 4 cell.
    SurfacePtr own = placeholderTile(99, 2, 2);
    // Taken before release() empties own, to compare the pointer afterwards.
    SDL_Surface* kept = own.get();
    tileSet.tiles = {own.release(), nullptr};
    fillWithPlaceholders(tileSet, 5, 4);
    EXPECT_EQ(tileSet.tiles[0], kept);
    ASSERT_NE(tileSet.tiles[1], nullptr);
    EXPECT_EQ(tileSet.tiles[1]->w, 5);
    EXPECT_EQ(tileSet.tiles[1]->h, 4);
}

}  // namespace

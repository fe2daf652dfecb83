#include "render/render_map.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace {

std::string errorOf(const TileSet& tileSet, IntGrid grid, int32_t width, int32_t height) {
    try {
        requireUsedTiles(tileSet, grid, width, height);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

TEST(RenderMap, TileNamesFollowTheTileNumber) {
    EXPECT_EQ(tilePath(0, "png"), "tuiles/0.png");
    EXPECT_EQ(tilePath(2147483647, "bmp"), "tuiles/2147483647.bmp");
}

TEST(RenderMap, OnlyTilesTheGridUsesMustHaveLoaded) {
    // Tiles 1 and 3 did not load; the 3 × 2 grid uses 0 and 2, then 3 and 1.
    SDL_Surface* tile = SDL_CreateRGBSurface(SDL_SWSURFACE, 1, 1, 32, 0, 0, 0, 0);
    TileSet tileSet;
    tileSet.extension = "png";
    tileSet.tiles = {tile, nullptr, SDL_CreateRGBSurface(SDL_SWSURFACE, 1, 1, 32, 0, 0, 0, 0),
                     nullptr};
    tileSet.failures[1] = "cannot load image: one";
    tileSet.failures[3] = "cannot load image: three";
    IntGrid grid = allocGrid(3, 2);
    int32_t numbers[2][3] = {{0, 2, 0}, {2, 3, 1}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            grid[c][r] = numbers[r][c];
    EXPECT_EQ(errorOf(tileSet, grid, 3, 1), "");
    // The first missing one row by row from the top, each row from the left.
    EXPECT_EQ(errorOf(tileSet, grid, 3, 2), "tuiles/3.png: cannot load image: three");
    grid[1][1] = 0;
    EXPECT_EQ(errorOf(tileSet, grid, 3, 2), "tuiles/1.png: cannot load image: one");
    freeGrid(grid, 3);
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

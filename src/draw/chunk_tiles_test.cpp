#include "draw/chunk_tiles.h"

#include <gtest/gtest.h>

#include <SDL_image.h>

#include <string>
#include <vector>

#include "draw/compose_chunk.h"
#include "grid/int_grid.h"
#include "image/pixel_access.h"
#include "image/pixel_rows.h"
#include "image/raw_pixels_test.h"
#include "image/row_variant_test.h"
#include "support/test_support.h"

namespace {

// Expects the same raw values everywhere, reporting the first few that differ.
void expectSamePixels(SDL_Surface* actual, SDL_Surface* expected, const std::string& label) {
    std::vector<uint32_t> a = rawPixels(actual), e = rawPixels(expected);
    ASSERT_EQ(a.size(), e.size()) << label;
    int wrong = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != e[i] && wrong++ < 3) {
            ADD_FAILURE() << label << ": pixel (" << i % actual->w << ", " << i / actual->w
                          << ") is " << std::hex << a[i] << ", SDL's blit gives " << e[i]
                          << " (opaque pixels copied)";
        }
    }
    EXPECT_EQ(wrong, 0) << label << ": pixels that differ";
}

SurfacePtr chunkSurface(int w, int h) {
    return createRenderSurface(w, h, "chunk surface");
}

// blendTile with each variant of the row routines, skipped where this processor does not run it.
class BlendTileWith : public EachRowVariant {};

TEST_P(BlendTileWith, EveryComponentAlphaAndDestinationGivesTheLibrarysBlendOpaquePixelsCopied) {
    // A tile in the loader's RGBA layout; source component s along x, destination d along y,
    // one alpha per pass, each component of its own bijection of s and d, and noise in the
    // destination's unused top byte: every (s, d, alpha) of every component once.
    SurfacePtr tile(SDL_CreateRGBSurface(SDL_SWSURFACE, 256, 256, 32, 0x000000FF, 0x0000FF00,
                                         0x00FF0000, 0xFF000000));
    ASSERT_TRUE(tile->flags & SDL_SRCALPHA);
    SurfacePtr byLibrary = chunkSurface(256, 256), byBlend = chunkSurface(256, 256);
    std::vector<SDL_Surface*> tiles = {tile.get()};
    for (uint32_t alpha = 0; alpha < 256; ++alpha) {
        {
            SurfaceLock tileLock(tile.get());
            SurfaceLock libraryLock(byLibrary.get());
            SurfaceLock blendLock(byBlend.get());
            for (uint32_t d = 0; d < 256; ++d) {
                for (uint32_t s = 0; s < 256; ++s) {
                    putPixel(tile.get(), s, d,
                             s | ((255 - s) << 8) | (((s * 37) & 0xFF) << 16) | (alpha << 24));
                    uint32_t under = ((d * 91) & 0xFF) | ((255 - d) << 8) | (d << 16) |
                                     (((s * 7 + d) & 0xFF) << 24);
                    putPixel(byLibrary.get(), s, d, under);
                    putPixel(byBlend.get(), s, d, under);
                }
            }
        }
        SharedTiles shared = makeSharedTiles(tiles);
        ASSERT_TRUE(shared.blend[0]);
        blitOpaqueExactly(tile.get(), byLibrary.get(), nullptr);
        blendTile(shared.blend[0].get(), byBlend.get(), 0, 0, routines());
        expectSamePixels(byBlend.get(), byLibrary.get(),
                         std::string(routines().name) + ", alpha " + std::to_string(alpha));
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, BlendTileWith,
                         testing::Range(size_t{0}, allPixelRowRoutines().size()), rowVariantName);

TEST(BlendTile, ClipsAtEveryEdgeAsTheLibrarysBlitDoes) {
    SurfacePtr tile(SDL_CreateRGBSurface(SDL_SWSURFACE, 7, 5, 32, 0x000000FF, 0x0000FF00,
                                         0x00FF0000, 0xFF000000));
    Random random(7);
    {
        SurfaceLock lock(tile.get());
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                putPixel(tile.get(), x, y, random.next() | 0x01000000);
    }
    std::vector<SDL_Surface*> tiles = {tile.get()};
    SharedTiles shared = makeSharedTiles(tiles);
    const Sint16 positions[][2] = {{-3, -2}, {6, 4}, {-7, 0}, {0, -5}, {9, 0},
                                   {0, 8},   {2, 1}, {-6, 7}, {8, -4}, {-20, -20}};
    for (const auto& at : positions) {
        SurfacePtr byLibrary = chunkSurface(10, 8), byBlend = chunkSurface(10, 8);
        SDL_FillRect(byLibrary.get(), nullptr, 0x00405060);
        SDL_FillRect(byBlend.get(), nullptr, 0x00405060);
        SDL_Rect position = {at[0], at[1], 0, 0};
        blitOpaqueExactly(tile.get(), byLibrary.get(), &position);
        blendTile(shared.blend[0].get(), byBlend.get(), at[0], at[1]);
        expectSamePixels(byBlend.get(), byLibrary.get(),
                         "at " + std::to_string(at[0]) + ", " + std::to_string(at[1]));
    }
}

// Random pixels with every alpha value; `alphas` picks the alpha of each pixel.
Image randomImage(int w, int h, Random& random, uint32_t (*alphaOf)(Random&)) {
    Image image(w, h);
    for (uint32_t& pixel : image.pixels)
        pixel = rgba(random.byte(), random.byte(), random.byte(), alphaOf(random));
    return image;
}

uint32_t anyAlpha(Random& random) {
    uint32_t pick = random.next() % 4;
    return pick == 0 ? 0 : pick == 1 ? 255 : random.byte();
}
uint32_t halfAlpha(Random&) {
    return 128;
}
uint32_t noAlpha(Random&) {
    return 0;
}
uint32_t fullAlpha(Random&) {
    return 255;
}

struct LoadedTiles {
    std::vector<SDL_Surface*> tiles;
    ~LoadedTiles() {
        for (SDL_Surface* tile : tiles)
            SDL_FreeSurface(tile);
    }
};

// Tiles of 8 × 8 cells as the image loader gives them, in every form a tile set may hold.
void loadTiles(const TempDir& dir, LoadedTiles& loaded) {
    Random random(99);
    std::vector<std::string> paths;
    auto png = [&](const std::string& name, const Image& image) {
        writePngRgba(dir / name, image);
        paths.push_back(dir / name);
    };
    png("0.png", randomImage(8, 8, random, anyAlpha));    // alpha of every kind
    png("1.png", randomImage(8, 13, random, anyAlpha));   // tall
    png("2.png", randomImage(12, 8, random, halfAlpha));  // wide, half transparent
    png("3.png", randomImage(8, 8, random, noAlpha));     // fully transparent
    png("4.png", randomImage(8, 8, random, fullAlpha));   // alpha channel, all opaque
    Image opaque = randomImage(11, 10, random, fullAlpha);
    writePngRgb(dir / "5.png", opaque);  // tall and wide, no alpha channel
    paths.push_back(dir / "5.png");
    writeBmp24(dir / "6.bmp", randomImage(8, 9, random, fullAlpha));
    paths.push_back(dir / "6.bmp");
    // A palette whose transparent index 2 shares its colour with index 0, and whose index 3
    // repeats index 1: only index 2 is transparent.
    std::vector<uint8_t> indices(9 * 10);
    for (uint8_t& index : indices)
        index = static_cast<uint8_t>(random.next() % 5);
    writePngPalette(
        dir / "7.png", 9, 10, indices,
        {rgb(10, 200, 30), rgb(1, 2, 3), rgb(10, 200, 30), rgb(1, 2, 3), rgb(250, 0, 250)}, 2);
    paths.push_back(dir / "7.png");
    for (const std::string& path : paths) {
        SDL_Surface* tile = IMG_Load(path.c_str());
        ASSERT_NE(tile, nullptr) << path;
        loaded.tiles.push_back(tile);
    }
    ASSERT_TRUE(loaded.tiles[7]->flags & SDL_SRCCOLORKEY);
    ASSERT_EQ(loaded.tiles[7]->format->colorkey, 2u);
    // Alpha in the chunk's own colour masks: SDL blends it with its fast routine.
    SDL_Surface* matching = SDL_CreateRGBSurface(SDL_SWSURFACE, 8, 10, 32, 0x00FF0000, 0x0000FF00,
                                                 0x000000FF, 0xFF000000);
    {
        SurfaceLock lock(matching);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 8; ++x)
                putPixel(matching, x, y, random.next());
    }
    loaded.tiles.push_back(matching);
}

TEST(ChunkTiles, ChunksDrawnFromPreparedTilesAreThoseOfTheLoadedTiles) {
    TempDir dir;
    LoadedTiles loaded;
    loadTiles(dir, loaded);
    if (HasFatalFailure())
        return;
    const int32_t count = static_cast<int32_t>(loaded.tiles.size());
    // A map of 3 × 2 chunks of 5 × 4 tiles, with random tile numbers.
    const int32_t mapWidth = 15, mapHeight = 8, chunkWidth = 5, chunkHeight = 4;
    IntGrid grid = allocGrid(mapWidth, mapHeight);
    Random random(3);
    for (int32_t c = 0; c < mapWidth; ++c)
        for (int32_t r = 0; r < mapHeight; ++r)
            grid[c][r] = static_cast<int32_t>(random.next() % count);

    SurfacePtr plain = chunkSurface(chunkWidth * 8, chunkHeight * 8);
    SharedTiles shared = makeSharedTiles(loaded.tiles);
    // The tiles that SDL blends with its generic routine: those with an alpha channel
    // in the loader's layout.
    for (int32_t n = 0; n < count; ++n)
        EXPECT_EQ(static_cast<bool>(shared.blend[n]), n <= 4) << "tile " << n;
    // Two drawers, as the renderer makes them.
    SurfacePtr chunks[2] = {chunkSurface(chunkWidth * 8, chunkHeight * 8),
                            chunkSurface(chunkWidth * 8, chunkHeight * 8)};
    ChunkTiles prepared[2] = {makeChunkTiles(loaded.tiles, shared, chunks[0].get()),
                              makeChunkTiles(loaded.tiles, shared, chunks[1].get())};
    MapConfig config{};
    config.mapWidth = mapWidth;
    config.mapHeight = mapHeight;
    config.tileWidth = config.tileHeight = 8;
    config.chunkWidth = chunkWidth;
    config.chunkHeight = chunkHeight;
    config.overviewWidth = config.overviewHeight = 1;
    const MapGeometry geometry = mapGeometry(config);
    for (int64_t index = 0; index < chunkCount(geometry); ++index) {
        const ChunkPlace place = chunkPlace(geometry, index);
        const int32_t cx = place.firstColumn, cy = place.firstRow;
        // The tiles as loaded, in composeChunk's order and places.
        SDL_FillRect(plain.get(), nullptr, 0);
        for (int32_t r = 0; r < place.tilesDown; ++r) {
            for (int32_t c = place.tilesAcross - 1; c >= 0; --c) {
                SDL_Surface* tile = loaded.tiles[grid[cx + c][cy + r]];
                SDL_Rect position = {static_cast<Sint16>(8 * c),
                                     static_cast<Sint16>(8 * (r + 1) - tile->h), 0, 0};
                blitOpaqueExactly(tile, plain.get(), &position);
            }
        }
        for (int d = 0; d < 2; ++d) {
            SDL_FillRect(chunks[d].get(), nullptr, 0);
            composeChunk(grid, geometry, place, chunks[d].get(), prepared[d].tiles.data());
            expectSamePixels(chunks[d].get(), plain.get(),
                             "chunk " + std::to_string(cx) + ", " + std::to_string(cy) +
                                 ", drawer " + std::to_string(d));
            // Over other pixels, without clearing them.
            SDL_FillRect(chunks[d].get(), nullptr, 0x5A123456 + static_cast<Uint32>(index));
            composeChunkOntoClear(grid, geometry, place, chunks[d].get(), prepared[d].tiles.data(),
                                  ClipHolds::Anything);
            expectSamePixels(chunks[d].get(), plain.get(),
                             "chunk " + std::to_string(cx) + ", " + std::to_string(cy) +
                                 ", drawer " + std::to_string(d) + ", drawn again");
        }
    }
}

TEST(ChunkTiles, DrawersBlitSurfacesOfTheirOwnOverOneCopyOfThePixels) {
    TempDir dir;
    LoadedTiles loaded;
    loadTiles(dir, loaded);
    if (HasFatalFailure())
        return;
    SharedTiles shared = makeSharedTiles(loaded.tiles);
    SurfacePtr chunks[2] = {chunkSurface(16, 16), chunkSurface(16, 16)};
    ChunkTiles prepared[2] = {makeChunkTiles(loaded.tiles, shared, chunks[0].get()),
                              makeChunkTiles(loaded.tiles, shared, chunks[1].get())};
    // The opaque tiles not in the chunk layout are converted once; every other tile is drawn
    // from the pixels it was loaded with, or those decoded for blending.
    for (size_t n = 0; n < loaded.tiles.size(); ++n) {
        EXPECT_EQ(static_cast<bool>(shared.opaque[n]), n == 5 || n == 6) << n;
        const DrawTile& first = prepared[0].tiles[n];
        const DrawTile& second = prepared[1].tiles[n];
        EXPECT_EQ(first.blend, static_cast<bool>(shared.blend[n])) << n;
        EXPECT_EQ(first.opaque, n == 5 || n == 6) << n;
        EXPECT_NE(first.surface, loaded.tiles[n]) << n;
        const void* pixels = shared.blend[n]    ? shared.blend[n]->pixels
                             : shared.opaque[n] ? shared.opaque[n]->pixels
                                                : loaded.tiles[n]->pixels;
        EXPECT_EQ(first.surface->pixels, pixels) << n;
        EXPECT_EQ(second.surface->pixels, pixels) << n;
        if (first.blend) {
            EXPECT_EQ(first.surface, shared.blend[n].get()) << n;
            EXPECT_EQ(second.surface, first.surface) << n;
        } else {
            // SDL keeps its mapping to the destination in the source surface.
            EXPECT_NE(second.surface, first.surface) << n;
            EXPECT_NE(second.surface->map, first.surface->map) << n;
        }
    }
    EXPECT_EQ(prepared[0].own.size(), loaded.tiles.size() - 5);
    for (size_t n : {5, 6})
        EXPECT_TRUE(isChunkLayout(prepared[0].tiles[n].surface->format)) << n;
    // The colour-keyed palette tile as loaded: palette, key and alpha as the loader set them.
    SDL_Surface* keyed = prepared[0].tiles[7].surface;
    SDL_Surface* original = loaded.tiles[7];
    EXPECT_EQ(keyed->flags & ~Uint32{SDL_PREALLOC}, original->flags);
    EXPECT_EQ(keyed->format->colorkey, original->format->colorkey);
    EXPECT_EQ(keyed->format->alpha, original->format->alpha);
    EXPECT_EQ(keyed->format->BitsPerPixel, 8);
    ASSERT_NE(keyed->format->palette, nullptr);
    ASSERT_EQ(keyed->format->palette->ncolors, original->format->palette->ncolors);
    for (int i = 0; i < original->format->palette->ncolors; ++i) {
        const SDL_Color& a = keyed->format->palette->colors[i];
        const SDL_Color& b = original->format->palette->colors[i];
        EXPECT_EQ(a.r << 16 | a.g << 8 | a.b, b.r << 16 | b.g << 8 | b.b) << i;
    }
    // The chunks keep their pixels.
    EXPECT_EQ(rawPixels(chunks[0].get()), std::vector<uint32_t>(16 * 16, 0));
    SDL_FillRect(chunks[1].get(), nullptr, 0x123456);
    ChunkTiles third = makeChunkTiles(loaded.tiles, shared, chunks[1].get());
    EXPECT_EQ(rawPixels(chunks[1].get()), std::vector<uint32_t>(16 * 16, 0x123456));
}

}  // namespace

/*
 * Checks the window arithmetic of seamless chunks against hand-worked cells, then their pixels
 * against the same map drawn in one piece. geometryOf and placeOf build the layouts that the tests
 * share. The pixel test draws a random map of mixed tiles once as a single chunk, then cuts the
 * map into chunks of several sizes and compares each chunk with its rectangle of that picture.
 * Each chunk is drawn twice, from the full grid and from a band of rows, over noise that would
 * show wherever a pixel was left undrawn.
 */
#include "draw/seamless_chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <SDL.h>

#include "draw/chunk_tiles.h"
#include "image/pixel_access.h"
#include "image/raw_pixels_test.h"
#include "image/surface.h"
#include "support/test_support.h"

namespace {

// Sets the map, tile and chunk fields only. The chunk counts round up and the last column and row
// take what remains: 10 tiles in chunks of 4 make 3 columns, the last 10 - 2 * 4 = 2 tiles across.
MapGeometry geometryOf(int32_t mapWidth, int32_t mapHeight, int32_t tileWidth, int32_t tileHeight,
                       int32_t chunkWidth, int32_t chunkHeight) {
    MapGeometry g;
    g.mapWidth = mapWidth;
    g.mapHeight = mapHeight;
    g.tileWidth = tileWidth;
    g.tileHeight = tileHeight;
    g.chunkWidth = chunkWidth;
    g.chunkHeight = chunkHeight;
    g.columns = (mapWidth + chunkWidth - 1) / chunkWidth;
    g.rows = (mapHeight + chunkHeight - 1) / chunkHeight;
    g.lastWidth = mapWidth - (g.columns - 1) * chunkWidth;
    g.lastHeight = mapHeight - (g.rows - 1) * chunkHeight;
    return g;
}

// First column and row are in tiles, not pixels, and always step by the full chunk size; only the
// extent shrinks at the right and bottom edges.
ChunkPlace placeOf(const MapGeometry& g, int32_t column, int32_t row) {
    ChunkPlace place;
    place.column = column;
    place.row = row;
    place.firstColumn = column * g.chunkWidth;
    place.firstRow = row * g.chunkHeight;
    place.tilesAcross = column == g.columns - 1 ? g.lastWidth : g.chunkWidth;
    place.tilesDown = row == g.rows - 1 ? g.lastHeight : g.chunkHeight;
    place.lastColumn = column == g.columns - 1;
    place.lastRow = row == g.rows - 1;
    return place;
}

TEST(SeamlessChunkWindow, TakesTheCellsWhoseTilesReachIntoTheChunk) {
    // A map of 10 x 9 tiles of 8 x 6 pixels in chunks of 4 x 3 tiles.
    const MapGeometry g = geometryOf(10, 9, 8, 6, 4, 3);
    struct Case {
        const char* what;
        int32_t column, row;  // of the chunk among the chunks
        int64_t widest, tallest;
        int32_t firstColumn, lastColumn, firstRow, lastRow;
    };
    // The middle chunk (1, 1) has its left edge at pixel 32 and its bottom at 36, with room on
    // both sides, so the reach alone decides. For a width of 17, floor((32 - 17) / 8) + 1 gives
    // column 2. The chunks at the map's edges show the clamping instead.
    const Case cases[] = {
        {"tiles of the cell's size: the chunk's own cells", 1, 1, 8, 6, 4, 7, 3, 5},
        {"narrower and lower tiles count as the cell", 1, 1, 3, 2, 4, 7, 3, 5},
        {"one pixel wider: one column to the left", 1, 1, 9, 6, 3, 7, 3, 5},
        {"two cells and a pixel wide: two columns", 1, 1, 17, 6, 2, 7, 3, 5},
        {"one pixel taller: one row below", 1, 1, 8, 7, 4, 7, 3, 6},
        {"twice as tall: one row below", 1, 1, 8, 12, 4, 7, 3, 6},
        {"twice as tall and a pixel: two rows below", 1, 1, 8, 13, 4, 7, 3, 7},
        {"the first column of chunks has nothing left of it", 0, 0, 30, 6, 0, 3, 0, 2},
        {"the last row of chunks has nothing below it", 2, 2, 8, 40, 8, 9, 6, 8},
        {"the rows below stop at the map's bottom", 0, 1, 8, 40, 0, 3, 3, 8},
    };
    for (const Case& c : cases) {
        const ChunkPlace place = placeOf(g, c.column, c.row);
        const MapWindow window = seamlessChunkWindow(g, place, TileReach{c.widest, c.tallest}, 0);
        EXPECT_EQ(window.left, int64_t{place.firstColumn} * 8) << c.what;
        EXPECT_EQ(window.top, int64_t{place.firstRow} * 6) << c.what;
        EXPECT_EQ(window.firstColumn, c.firstColumn) << c.what;
        EXPECT_EQ(window.lastColumn, c.lastColumn) << c.what;
        EXPECT_EQ(window.firstRow, c.firstRow) << c.what;
        EXPECT_EQ(window.lastRow, c.lastRow) << c.what;
        // Ties the two calculations together: the rows the window adds below the chunk must equal
        // rowsReachingUpInto, cut at the map's bottom. A caller sizing a band with that function
        // relies on this. For the last case, 40 pixels reach 6 rows, but only 3 remain, so both
        // sides are 3.
        EXPECT_EQ(window.lastRow - (place.firstRow + place.tilesDown - 1),
                  std::min(rowsReachingUpInto(g, c.tallest),
                           g.mapHeight - (place.firstRow + place.tilesDown)))
            << c.what;
    }
}

TEST(SeamlessChunkWindow, TileReachIsTheLargestTileAndAtLeastTheCell) {
    const MapGeometry g = geometryOf(4, 4, 8, 6, 2, 2);
    // The width and the height come from different tiles, so taking both from a single largest
    // tile would fail here.
    SurfacePtr wide(SDL_CreateRGBSurface(SDL_SWSURFACE, 21, 3, 32, 0, 0, 0, 0));
    SurfacePtr tall(SDL_CreateRGBSurface(SDL_SWSURFACE, 5, 17, 32, 0, 0, 0, 0));
    TileReach reach = tileReach({wide.get(), nullptr, tall.get()}, g);
    EXPECT_EQ(reach.widest, 21);
    EXPECT_EQ(reach.tallest, 17);
    // With no surface to measure, the reach falls back to the cell of 8 x 6.
    reach = tileReach({nullptr}, g);
    EXPECT_EQ(reach.widest, 8);
    EXPECT_EQ(reach.tallest, 6);
    // The count goes up one pixel past each multiple of the cell height of 6, not at the multiple
    // itself.
    EXPECT_EQ(rowsReachingUpInto(g, 6), 0);
    EXPECT_EQ(rowsReachingUpInto(g, 7), 1);
    EXPECT_EQ(rowsReachingUpInto(g, 12), 1);
    EXPECT_EQ(rowsReachingUpInto(g, 13), 2);
}

// A tile of w x h random pixels: "rgba" with any alpha (SDL's generic blend), "opaque",
// "keyed" (a colour key), "masks" (alpha in the chunk layout's masks).
SurfacePtr randomTile(const std::string& kind, int w, int h, Random& random) {
    SurfacePtr t;
    if (kind == "rgba") {
        t.reset(SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0x000000FF, 0x0000FF00, 0x00FF0000,
                                     0xFF000000));
    } else if (kind == "masks") {
        t.reset(SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0x00FF0000, 0x0000FF00, 0x000000FF,
                                     0xFF000000));
    } else {
        t.reset(
            SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0));
    }
    {
        // The lock lives in its own scope, so it has ended before the colour key is set below.
        SurfaceLock lock(t.get());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint32_t pixel = random.next() & 0xFFFFFF;
                if (kind == "rgba" || kind == "masks") {
                    // About a quarter of the pixels are fully clear and a quarter fully opaque, so
                    // the two ends of the alpha range occur often and not just by rare chance; the
                    // rest take a random alpha.
                    const uint32_t pick = random.next() % 4;
                    pixel |= (pick == 0 ? 0 : pick == 1 ? 255 : random.byte()) << 24;
                } else if (kind == "keyed" && random.next() % 3 == 0) {
                    // Roughly a third of the pixels get the key colour on purpose, since a random
                    // 24-bit value would hardly ever hit it and the tile would have no holes.
                    pixel = 0x00FF00;
                }
                putPixel(t.get(), x, y, pixel);
            }
        }
    }
    if (kind == "keyed") {
        SDL_SetColorKey(t.get(), SDL_SRCCOLORKEY, 0x00FF00);
    }
    return t;
}

// Leaves arbitrary values in the whole surface, so a pixel that should become black but is skipped
// shows up as a difference.
void fillWithNoise(SDL_Surface* surface, Random& random) {
    SurfaceLock lock(surface);
    for (int y = 0; y < surface->h; ++y)
        for (int x = 0; x < surface->w; ++x)
            putPixel(surface, x, y, random.next());
}

// Each chunk drawn seamless, on a surface full of noise, holds the pixels of its rectangle of
// the map drawn whole as one chunk: tiles taller and wider than the cell, of every kind, reaching
// across chunk cuts from below and from the left; from the whole grid and from a band of it.
TEST(ComposeSeamlessChunk, EveryChunkIsItsRectangleOfTheMapDrawnWhole) {
    Random random(35);
    struct Shape {
        const char* kind;
        int w, h;
    };
    // Against cells of 8 x 6.
    const Shape shapes[] = {{"opaque", 8, 6},  {"rgba", 8, 6},   {"rgba", 8, 14},
                            {"rgba", 19, 6},   {"rgba", 21, 15}, {"opaque", 10, 13},
                            {"keyed", 12, 9},  {"masks", 17, 5}, {"rgba", 5, 4},
                            {"opaque", 3, 20}, {"keyed", 8, 6}};
    // owned keeps the surfaces alive; tiles holds plain pointers to them in the same order, and
    // must not outlive it.
    std::vector<SurfacePtr> owned;
    std::vector<SDL_Surface*> tiles;
    for (const Shape& shape : shapes) {
        owned.push_back(randomTile(shape.kind, shape.w, shape.h, random));
        tiles.push_back(owned.back().get());
    }
    SharedTiles shared = makeSharedTiles(tiles);
    const int32_t mapWidth = 11, mapHeight = 10;
    IntGrid grid = allocGrid(mapWidth, mapHeight);
    // Cells hold indexes into tiles directly, from 0 to 10, so each one names a tile that exists.
    for (int32_t c = 0; c < mapWidth; ++c)
        for (int32_t r = 0; r < mapHeight; ++r)
            grid[c][r] = static_cast<int32_t>(random.next() % tiles.size());
    // The map drawn whole: one chunk of every tile.
    const MapGeometry whole = geometryOf(mapWidth, mapHeight, 8, 6, mapWidth, mapHeight);
    // With a single chunk there are no cuts, so this picture of 88 x 60 pixels is the reference.
    // It is drawn by composeChunkOntoClear, not by the function under test.
    SurfacePtr map = createRenderSurface(mapWidth * 8, mapHeight * 6, "map");
    ChunkTiles mapTiles = makeChunkTiles(tiles, shared, map.get());
    composeChunkOntoClear(grid, whole, placeOf(whole, 0, 0), map.get(), mapTiles.tiles.data(),
                          ClipHolds::Anything);
    const std::vector<uint32_t> mapPixels = rawPixels(map.get());
    const TileReach reach = tileReach(tiles, whole);
    // The tallest comes from the 3 x 20 tile and the widest from the 21 x 15 one. The band below
    // is sized with a literal 20, so changing the shapes must stop here before it makes the bands
    // too short.
    ASSERT_EQ(reach.tallest, 20);
    ASSERT_EQ(reach.widest, 21);
    // Chunks of 4 x 3 leave a short last column and row. In chunks of one tile, a 20-pixel tile
    // reaches up through 3 further chunks and a 21-pixel one right through 2. Chunks of 11 x 1
    // span the map's width, leaving only cuts between rows.
    const int32_t sizes[][2] = {{4, 3}, {3, 2}, {1, 1}, {5, 4}, {11, 1}};
    for (const auto& size : sizes) {
        const MapGeometry g = geometryOf(mapWidth, mapHeight, 8, 6, size[0], size[1]);
        // One full-size surface serves all chunks of this size, so a smaller edge chunk fills only
        // its top-left part.
        SurfacePtr chunk = createRenderSurface(size[0] * 8, size[1] * 6, "chunk");
        ChunkTiles chunkTiles = makeChunkTiles(tiles, shared, chunk.get());
        for (int32_t column = 0; column < g.columns; ++column) {
            for (int32_t row = 0; row < g.rows; ++row) {
                const ChunkPlace place = placeOf(g, column, row);
                // From the whole grid, and from a band of the chunk's rows and those below that
                // reach up, as a build in bands holds it.
                const int32_t endRow = std::min(
                    mapHeight, place.firstRow + place.tilesDown + rowsReachingUpInto(g, 20));
                // For the second row of 4 x 3 chunks, firstRow is 3 and endRow is 3 + 3 + 3 = 9,
                // so the band has 6 rows and its row 0 is map row 3.
                IntGrid band = allocGrid(mapWidth, endRow - place.firstRow);
                for (int32_t c = 0; c < mapWidth; ++c)
                    for (int32_t r = place.firstRow; r < endRow; ++r)
                        band[c][r - place.firstRow] = grid[c][r];
                for (bool fromBand : {false, true}) {
                    // Lifts the clip before the noise is laid, so that the surface starts each
                    // pass with its full area open.
                    SDL_SetClipRect(chunk.get(), nullptr);
                    fillWithNoise(chunk.get(), random);
                    const int width = place.tilesAcross * 8, height = place.tilesDown * 6;
                    // Bounds the drawing to the tiles the chunk really has, which at the right and
                    // bottom edges is less than the surface.
                    SDL_Rect clip = {0, 0, static_cast<Uint16>(width), static_cast<Uint16>(height)};
                    SDL_SetClipRect(chunk.get(), &clip);
                    // The first row passed must match the grid passed: a band starts at the
                    // chunk's first row, the full grid at 0. Mixing them would draw the wrong map
                    // rows.
                    composeSeamlessChunk(fromBand ? band : grid, fromBand ? place.firstRow : 0, g,
                                         place, reach, chunk.get(), chunkTiles.tiles.data());
                    SDL_SetClipRect(chunk.get(), nullptr);
                    const std::vector<uint32_t> pixels = rawPixels(chunk.get());
                    // Stops after three wrong pixels per drawing, so that one misplaced tile does
                    // not flood the output.
                    int wrong = 0;
                    for (int y = 0; y < height && wrong < 3; ++y) {
                        for (int x = 0; x < width && wrong < 3; ++x) {
                            // Shifts the chunk's pixel to its place on the map: for chunk (1, 1)
                            // of 4 x 3 tiles, pixel (0, 0) is map pixel (32, 18), at index 18 * 88
                            // + 32 = 1616.
                            const uint32_t expected = mapPixels[static_cast<size_t>(
                                (place.firstRow * 6 + y) * map->w + place.firstColumn * 8 + x)];
                            // Rows are chunk->w apart even when the chunk's own width is smaller.
                            const uint32_t actual = pixels[static_cast<size_t>(y * chunk->w + x)];
                            // Only the three colour bytes count; the top byte is left out of the
                            // comparison.
                            if ((actual & 0xFFFFFF) != (expected & 0xFFFFFF)) {
                                ++wrong;
                                ADD_FAILURE()
                                    << "chunks of " << size[0] << " x " << size[1] << ", chunk "
                                    << column << ", " << row << (fromBand ? " from its band" : "")
                                    << ": pixel (" << x << ", " << y << ") is " << std::hex
                                    << actual << ", the map's " << expected;
                            }
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

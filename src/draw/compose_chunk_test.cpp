/*
 * Checks tile composition in two ways. The composeChunk tests draw small tiles of known colours
 * and compare the result with a list of rectangles through expectRects. The tests of
 * composeChunkOntoClear and composeWindowOntoClear mostly use random tiles and a reference: two
 * surfaces get the same noise, one is filled with 0 and drawn tile by tile, the other goes through
 * the function under test, and their raw pixels must be equal. These run once for each variant of
 * the row routines, from fixed seeds, so a failure repeats. Tile sets hold bare surface pointers,
 * so the SurfacePtr owners must stay alive until drawing is done.
 */
#include "draw/compose_chunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <SDL.h>

#include "draw/chunk_tiles.h"
#include "image/pixel_access.h"
#include "image/pixel_rows.h"
#include "image/raw_pixels_test.h"
#include "image/row_variant_test.h"
#include "image/surface.h"
#include "support/test_support.h"

namespace {

// Its top byte is 0, so it survives the 0xFFFFFF mask that the checks apply to each pixel read. No
// tile in these tests uses this colour, which is how a pixel left undrawn is told from a drawn
// one.
const uint32_t kUntouched = 0x00ABCDEF;

// A grid of the given tile numbers, row by row.
struct Grid {
    // Indexed column first, as composeChunk reads it, while the numbers are written row by row for
    // legibility. In a grid 4 wide, column 2 of row 1 comes from numbers[1 * 4 + 2], the seventh
    // number.
    IntGrid cells;
    // `numbers` must hold at least w * h entries; the loops read it without a bounds check.
    Grid(int32_t w, int32_t h, const std::vector<int32_t>& numbers) : cells(allocGrid(w, h)) {
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c)
                cells[c][r] = numbers[r * w + c];
    }
};

// composeChunk on the chunk of tilesAcross × tilesDown tiles from grid column firstColumn, row
// firstRow, in tile cells of tileWidth × tileHeight pixels.
void compose(const IntGrid& grid, int32_t firstColumn, int32_t firstRow, int32_t tilesAcross,
             int32_t tilesDown, int32_t tileWidth, int32_t tileHeight, SDL_Surface* chunkSurface,
             const DrawTile* tileSet) {
    // composeChunk takes only the tile width and height from the geometry, so the other members
    // can keep their initial values.
    MapGeometry geometry;
    geometry.tileWidth = tileWidth;
    geometry.tileHeight = tileHeight;
    ChunkPlace chunk;
    chunk.firstColumn = firstColumn;
    chunk.firstRow = firstRow;
    chunk.tilesAcross = tilesAcross;
    chunk.tilesDown = tilesDown;
    composeChunk(grid, geometry, chunk, chunkSurface, tileSet);
}

// With `amask` 0 the surface has no alpha channel and SDL's blit copies its pixels. With a mask
// SDL turns on alpha blending for blits from it, which the alpha test relies on. The colour masks
// make a pixel value read as 0xRRGGBB.
SurfacePtr surface32(int w, int h, uint32_t amask = 0) {
    return SurfacePtr(
        SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, amask));
}

// An opaque tile whose pixel (x, y) is colourOf(x, y), a 0xRRGGBB value.
template <typename ColourOf>
SurfacePtr tile(int w, int h, ColourOf colourOf) {
    // `colourOf` is called once per pixel, row by row, and its value is stored unconverted, since
    // it already has the layout of surface32.
    SurfacePtr t = surface32(w, h);
    SurfaceLock lock(t.get());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            putPixel(t.get(), x, y, colourOf(x, y));
    return t;
}

// A tile set whose tiles are all drawn with SDL's blit, as they were loaded.
std::vector<DrawTile> blitted(const std::vector<SDL_Surface*>& surfaces) {
    // Only the surface pointer is set; the other members keep their defaults, so no tile is marked
    // for blendTile. Ownership stays with the caller, and a null entry is allowed for a number
    // that is not drawn.
    std::vector<DrawTile> tiles(surfaces.size());
    for (size_t n = 0; n < surfaces.size(); ++n)
        tiles[n].surface = surfaces[n];
    return tiles;
}

SurfacePtr plainTile(int w, int h, uint32_t colour) {
    return tile(w, h, [=](int, int) { return colour; });
}

// The chunk surface, every pixel kUntouched, and its pixels as 0xRRGGBB after drawing.
struct Chunk {
    SurfacePtr surface;
    // SDL_FillRect takes a raw pixel value. kUntouched can be passed without SDL_MapRGB because
    // surface32 lays pixels out as 0xRRGGBB.
    Chunk(int w, int h) : surface(surface32(w, h)) {
        SDL_FillRect(surface.get(), nullptr, kUntouched);
    }
    uint32_t at(int x, int y) {
        SurfaceLock lock(surface.get());
        return getPixel(surface.get(), x, y) & 0xFFFFFF;
    }
};

struct Rect {
    int x, y, w, h;
    uint32_t colour;
};

// Expects the rectangles, which together cover the chunk, to hold their colours.
void expectRects(Chunk& chunk, const std::vector<Rect>& rects, const char* label) {
    // 0xDEAD marks pixels that no rectangle covers. It is not a colour used here, so a gap in a
    // test's list fails as a mismatch instead of passing unnoticed. Rectangles must lie inside the
    // chunk, as they are written without clipping, and a later one wins where two overlap.
    std::vector<uint32_t> expected(chunk.surface->w * chunk.surface->h, 0xDEAD);
    for (const Rect& r : rects)
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                expected[y * chunk.surface->w + x] = r.colour;
    int wrong = 0;
    SurfaceLock lock(chunk.surface.get());
    for (int y = 0; y < chunk.surface->h; ++y) {
        for (int x = 0; x < chunk.surface->w; ++x) {
            uint32_t actual = getPixel(chunk.surface.get(), x, y) & 0xFFFFFF;
            // `wrong` grows only on a mismatch, because && skips the right side otherwise. The
            // first three wrong pixels are reported, with `wrong` at 0, 1 and 2, and later ones
            // are counted silently, so a shifted tile does not flood the output.
            if (actual != expected[y * chunk.surface->w + x] && wrong++ < 3) {
                ADD_FAILURE() << label << ": pixel (" << x << ", " << y << ") is " << std::hex
                              << actual << ", expected " << expected[y * chunk.surface->w + x];
            }
        }
    }
}

// The chunk's cells are grid (2, 1), (3, 1), (2, 2) and (3, 2), which hold 0, 1, 2 and 0. A mix-up
// of rows and columns or a lost chunk offset would pick a 9 or put a colour in the wrong cell.
TEST(ComposeChunk, ExactTilesFillTheirCellsFromTheChunksPartOfTheGrid) {
    // A 4 × 3 grid; the chunk of 2 × 2 tiles starting at column 2, row 1.
    Grid grid(4, 3,
              {9, 9, 9, 9,  // row 0
               9, 9, 0, 1,  // row 1
               9, 9, 2, 0});
    std::vector<SurfacePtr> tiles;
    for (uint32_t colour : {0x102030u, 0x405060u, 0x708090u})
        tiles.push_back(plainTile(5, 3, colour));
    tiles.push_back(nullptr);  // numbers outside the chunk are never looked at
    // Ten entries, so that the number 9 is a valid index but has no surface. composeChunk reads
    // the surface's height to place a tile, so looking up a cell outside the chunk could not go by
    // unnoticed.
    std::vector<DrawTile> tileSet =
        blitted({tiles[0].get(), tiles[1].get(), tiles[2].get(), nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr});
    Chunk chunk(10, 6);
    compose(grid.cells, 2, 1, 2, 2, 5, 3, chunk.surface.get(), tileSet.data());
    expectRects(chunk,
                {{0, 0, 5, 3, 0x102030},
                 {5, 0, 5, 3, 0x405060},
                 {0, 3, 5, 3, 0x708090},
                 {5, 3, 5, 3, 0x102030}},
                "exact tiles");
}

TEST(ComposeChunk, TilesStandOnTheirCellsBottomEdgeInPaintersOrder) {
    // The tall and the wide tile have two colours each, split where the tile leaves its 32 x 32
    // cell: the top 8 rows of the tall one and the right 8 columns of the wide one. The expected
    // rectangles can then tell which part of a tile ended up where.
    const uint32_t a = 0x00AA00, tallTop = 0xFF0000, tallRest = 0x880000, wideLeft = 0x0000FF,
                   wideRight = 0x000088, shortColour = 0xFFFF00;
    SurfacePtr plain = plainTile(32, 32, a);
    SurfacePtr tall = tile(32, 40, [=](int, int y) { return y < 8 ? tallTop : tallRest; });
    SurfacePtr wide = tile(40, 32, [=](int x, int) { return x < 32 ? wideLeft : wideRight; });
    SurfacePtr low = plainTile(32, 20, shortColour);
    std::vector<DrawTile> tileSet = blitted({plain.get(), tall.get(), wide.get(), low.get()});
    struct Case {
        const char* name;
        std::vector<int32_t> numbers;  // 3 × 2 tiles
        std::vector<Rect> expected;
    };
    // In the first case the tall tile starts at y = 64 - 40 = 24, covering 8 rows of the cell
    // above. The wide tile, drawn after its right neighbour, covers x 32 to 39 of it. The low tile
    // starts at y = 64 - 20 = 44, leaving rows 32 to 43 untouched. In the second case the tall
    // tile starts at y = -8, so its top colour is cut away, and the wide one spans x 64 to 103 on
    // a surface 96 wide, so its right colour is cut away.
    const Case cases[] = {
        {"tall over the row above, wide over its right neighbour",
         {0, 0, 0,  // top row
          2, 1, 3},
         {{0, 0, 96, 24, a},
          {0, 24, 32, 8, a},
          {32, 24, 32, 8, tallTop},
          {64, 24, 32, 8, a},
          {0, 32, 32, 32, wideLeft},
          {32, 32, 8, 32, wideRight},
          {40, 32, 24, 32, tallRest},
          {64, 32, 32, 12, kUntouched},
          {64, 44, 32, 20, shortColour}}},
        {"clipped at the top row and at the right edge",
         {1, 0, 2,  // top row
          0, 0, 2},
         {{0, 0, 32, 32, tallRest},
          {32, 0, 32, 32, a},
          {64, 0, 32, 32, wideLeft},
          {0, 32, 64, 32, a},
          {64, 32, 32, 32, wideLeft}}},
    };
    for (const Case& c : cases) {
        Grid grid(3, 2, c.numbers);
        Chunk chunk(96, 64);
        compose(grid.cells, 0, 0, 3, 2, 32, 32, chunk.surface.get(), tileSet.data());
        expectRects(chunk, c.expected, c.name);
    }
}

// Both loops of composeChunk must end at once: columns count down from size - 1, which is -1 or
// -2, and rows count up from 0 to a limit of 0 or -1. One call has no columns and the other no
// rows, and both draw on the same chunk.
TEST(ComposeChunk, ChunksWithoutRowsOrColumnsDrawNothing) {
    Grid grid(1, 1, {0});
    SurfacePtr plain = plainTile(4, 4, 0x123456);
    std::vector<DrawTile> tileSet = blitted({plain.get()});
    for (int32_t size : {0, -1}) {
        Chunk chunk(4, 4);
        compose(grid.cells, 0, 0, size, 1, 4, 4, chunk.surface.get(), tileSet.data());
        compose(grid.cells, 0, 0, 1, size, 4, 4, chunk.surface.get(), tileSet.data());
        expectRects(chunk, {{0, 0, 4, 4, kUntouched}}, "empty chunk");
    }
}

// Tile 0 covers x 0 to 3 and tile 1 covers x 4 to 7. composeChunk clears nothing, so the surface's
// old colour must show through both alpha 0 and the key colour.
TEST(ComposeChunk, AlphaBlendsAndColourKeysComeFromTheTilesOwnSurface) {
    Grid grid(2, 1, {0, 1});
    // Left half alpha 0, right half opaque.
    SurfacePtr alphaTile = surface32(4, 2, 0xFF000000);
    {
        // The lock gets its own scope because SDL refuses to blit a surface that is still locked.
        SurfaceLock lock(alphaTile.get());
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                putPixel(alphaTile.get(), x, y, x < 2 ? 0x00FFFFFF : 0xFF0000FF);
    }
    // Key colour in the top row.
    SurfacePtr keyed = tile(4, 2, [](int, int y) { return y == 0 ? 0x00FF00u : 0x00FFFFu; });
    SDL_SetColorKey(keyed.get(), SDL_SRCCOLORKEY, 0x00FF00);
    std::vector<DrawTile> tileSet = blitted({alphaTile.get(), keyed.get()});
    Chunk chunk(8, 2);
    compose(grid.cells, 0, 0, 2, 1, 4, 2, chunk.surface.get(), tileSet.data());
    expectRects(chunk,
                {{0, 0, 2, 2, kUntouched},
                 {2, 0, 2, 2, 0x0000FF},
                 {4, 0, 4, 1, kUntouched},
                 {4, 1, 4, 1, 0x00FFFF}},
                "alpha and colour key");
}

// Tiles in every form a tile set holds, as the image loader and SDL make them, with random
// pixels: `alphaOf` picks each pixel's alpha (RGBA tiles only).
struct TileShape {
    const char* what;
    int w, h;
    // Picks the branch in makeTile. "rgb", "keyed" and "surface alpha" all start as the plain
    // 32-bit surface of its last branch and differ in what is done to them afterwards; a misspelt
    // kind would also end up there.
    const char* kind;  // "rgba", "rgb", "rgb24", "keyed", "surface alpha", "chunk masks", "palette"
    // Called once per pixel for "rgba" and "chunk masks", which therefore need a function here.
    // For the other kinds it is not called and may be null.
    uint32_t (*alphaOf)(Random&);
};

// A quarter of the picks give exactly 0 and a quarter exactly 255, the rest a random byte. A
// uniform byte would give each extreme about once in 256 pixels, too rarely for tiles as small as
// 8 x 6.
uint32_t anyAlpha(Random& random) {
    uint32_t pick = random.next() % 4;
    return pick == 0 ? 0 : pick == 1 ? 255 : random.byte();
}
uint32_t zeroOr255(Random& random) {
    return random.next() % 2 == 0 ? 0 : 255;
}
uint32_t only255(Random&) {
    return 255;
}
uint32_t only0(Random&) {
    return 0;
}

// The pixels depend on the state of `random`, so the order in which tiles are made is part of what
// a seed yields. Adding a shape in the middle of a list changes the tiles after it.
SurfacePtr makeTile(const TileShape& shape, Random& random) {
    const std::string kind = shape.kind;
    SurfacePtr t;
    if (kind == "rgba") {
        // The loader's layout for an RGBA image: SDL blends it with its generic routine.
        t.reset(SDL_CreateRGBSurface(SDL_SWSURFACE, shape.w, shape.h, 32, 0x000000FF, 0x0000FF00,
                                     0x00FF0000, 0xFF000000));
    } else if (kind == "chunk masks") {
        t = surface32(shape.w, shape.h, 0xFF000000);
    } else if (kind == "rgb24") {
        t.reset(SDL_CreateRGBSurface(SDL_SWSURFACE, shape.w, shape.h, 24, 0x0000FF, 0x00FF00,
                                     0xFF0000, 0));
    } else if (kind == "palette") {
        t.reset(SDL_CreateRGBSurface(SDL_SWSURFACE, shape.w, shape.h, 8, 0, 0, 0, 0));
        SDL_Color colours[4] = {{10, 200, 30, 0}, {1, 2, 3, 0}, {250, 0, 250, 0}, {9, 8, 7, 0}};
        // Only these four entries are set, which is why palette pixels are reduced modulo 4 below.
        SDL_SetColors(t.get(), colours, 0, 4);
    } else {
        t = surface32(shape.w, shape.h);
    }
    {
        SurfaceLock lock(t.get());
        for (int y = 0; y < shape.h; ++y) {
            for (int x = 0; x < shape.w; ++x) {
                // The low 24 bits are the colour. Both kinds with alpha keep it in the top byte,
                // so one shift by 24 serves them. About a third of a keyed tile's pixels become
                // the key colour, which gives rows that mix drawn and skipped pixels.
                uint32_t pixel = random.next() & 0xFFFFFF;
                if (kind == "rgba" || kind == "chunk masks")
                    pixel |= shape.alphaOf(random) << 24;
                else if (kind == "palette")
                    pixel %= 4;
                else if (kind == "keyed" && random.next() % 3 == 0)
                    pixel = 0x00FF00;
                putPixel(t.get(), x, y, pixel);
            }
        }
    }
    if (kind == "keyed")
        SDL_SetColorKey(t.get(), SDL_SRCCOLORKEY, 0x00FF00);
    // One alpha of 100 for the whole surface, so SDL's blit mixes each pixel with the one under
    // it. A cell must therefore be cleared before such a tile is drawn, or old noise would show in
    // the result.
    if (kind == "surface alpha")
        SDL_SetAlpha(t.get(), SDL_SRCALPHA, 100);
    return t;
}

void fillWithNoise(SDL_Surface* surface, Random& random) {
    SurfaceLock lock(surface);
    for (int y = 0; y < surface->h; ++y)
        for (int x = 0; x < surface->w; ++x)
            putPixel(surface, x, y, random.next());
}

// composeChunkOntoClear with each variant of the row routines, skipped where this processor
// does not run it.
class OntoClearWith : public EachRowVariant {};

// A tile of each form and of each size against a cell of 8 x 6.
const TileShape kShapes[] = {
    {"alpha, the cell's size", 8, 6, "rgba", anyAlpha},
    {"alpha, narrower and lower", 5, 4, "rgba", anyAlpha},
    {"alpha, taller", 8, 11, "rgba", anyAlpha},
    {"alpha, wider", 13, 6, "rgba", anyAlpha},
    {"alpha, taller and wider than two cells", 19, 14, "rgba", anyAlpha},
    {"alpha, narrower and taller", 3, 20, "rgba", anyAlpha},
    {"alpha 0 and 255 only", 8, 6, "rgba", zeroOr255},
    {"alpha 255 only, wider and lower", 11, 2, "rgba", only255},
    {"alpha 0 only", 8, 6, "rgba", only0},
    {"one pixel", 1, 1, "rgba", anyAlpha},
    {"opaque, the cell's size", 8, 6, "rgb", nullptr},
    {"opaque 24-bit, narrower and taller", 6, 9, "rgb24", nullptr},
    {"opaque, wider and lower", 10, 4, "rgb", nullptr},
    {"opaque palette, larger", 9, 7, "palette", nullptr},
    {"colour key, narrower and taller", 7, 8, "keyed", nullptr},
    {"colour key, wider", 12, 6, "keyed", nullptr},
    {"alpha of the whole surface", 8, 6, "surface alpha", nullptr},
    {"alpha in the chunk's masks, wider and lower", 9, 5, "chunk masks", anyAlpha},
};

// The reference is the plain definition: fill the clip rectangle with 0, then composeChunk. Each
// chunk is compared twice, first over noise with ClipHolds::Anything, which shows a pixel that was
// not cleared, then over zeros with ClipHolds::Zeros.
TEST_P(OntoClearWith, EveryChunkIsThatOfClearingTheSurfaceAndDrawing) {
    const auto& shapes = kShapes;
    Random random(2024);
    std::vector<SurfacePtr> owned;
    std::vector<SDL_Surface*> tiles;
    for (const TileShape& shape : shapes) {
        owned.push_back(makeTile(shape, random));
        ASSERT_TRUE(owned.back()) << shape.what;
        tiles.push_back(owned.back().get());
    }
    const int32_t count = static_cast<int32_t>(tiles.size());
    SharedTiles shared = makeSharedTiles(tiles);
    // The shapes are sized against cells of 8 x 6, and other cells give them other roles: in cells
    // of 5 x 9 the 8 x 6 tile is wider and lower than its cell. In the first layout 7 columns in
    // chunks of 3 leave a last chunk 1 wide, and 5 rows in chunks of 2 leave one 1 high.
    struct Layout {
        int32_t cellWidth, cellHeight, mapWidth, mapHeight, chunkWidth, chunkHeight;
    };
    // Smaller last chunks both ways, chunks of one tile, one chunk of the whole map.
    const Layout layouts[] = {
        {8, 6, 7, 5, 3, 2}, {5, 9, 6, 7, 4, 3}, {8, 6, 3, 2, 1, 1}, {6, 6, 5, 4, 5, 4}};
    for (const Layout& layout : layouts) {
        MapConfig config{};
        config.mapWidth = layout.mapWidth;
        config.mapHeight = layout.mapHeight;
        config.tileWidth = layout.cellWidth;
        config.tileHeight = layout.cellHeight;
        config.chunkWidth = layout.chunkWidth;
        config.chunkHeight = layout.chunkHeight;
        config.overviewWidth = config.overviewHeight = 1;
        const MapGeometry geometry = mapGeometry(config);
        IntGrid grid = allocGrid(layout.mapWidth, layout.mapHeight);
        for (int32_t c = 0; c < layout.mapWidth; ++c)
            for (int32_t r = 0; r < layout.mapHeight; ++r)
                grid[c][r] = static_cast<int32_t>(random.next() % count);
        const int width = layout.chunkWidth * layout.cellWidth;
        const int height = layout.chunkHeight * layout.cellHeight;
        SurfacePtr cleared = createRenderSurface(width, height, "chunk surface");
        SurfacePtr drawn = createRenderSurface(width, height, "chunk surface");
        ChunkTiles clearedTiles = makeChunkTiles(tiles, shared, cleared.get());
        ChunkTiles drawnTiles = makeChunkTiles(tiles, shared, drawn.get());
        for (int64_t index = 0; index < chunkCount(geometry); ++index) {
            // The surfaces keep the size of a full chunk throughout. composeChunkOntoClear draws
            // cell by cell only if the clip rectangle is exactly the chunk's cells; without the
            // smaller clip, a smaller last chunk would take the fill path and test little.
            const ChunkPlace place = chunkPlace(geometry, index);
            // As the renderer draws a smaller chunk: clipped to its cells.
            SDL_Rect clip = {0, 0, static_cast<Uint16>(place.tilesAcross * layout.cellWidth),
                             static_cast<Uint16>(place.tilesDown * layout.cellHeight)};
            // One seed for both surfaces, so they start out equal. The comparison covers whole
            // surfaces, and a write outside the clip rectangle then shows as a difference from the
            // noise.
            uint32_t seed = random.next();
            for (SDL_Surface* surface : {cleared.get(), drawn.get()}) {
                Random noise(seed);
                fillWithNoise(surface, noise);
                SDL_SetClipRect(surface, &clip);
            }
            // With a null rectangle SDL fills the clip rectangle, not the whole surface, so the
            // noise outside it stays in the reference too.
            SDL_FillRect(cleared.get(), nullptr, 0);
            composeChunk(grid, geometry, place, cleared.get(), clearedTiles.tiles.data());
            composeChunkOntoClear(grid, geometry, place, drawn.get(), drawnTiles.tiles.data(),
                                  ClipHolds::Anything, routines());
            const std::string label =
                std::string(routines().name) + ", cells of " + std::to_string(layout.cellWidth) +
                " x " + std::to_string(layout.cellHeight) + ", chunk at " +
                std::to_string(place.firstColumn) + ", " + std::to_string(place.firstRow) + " of " +
                std::to_string(place.tilesAcross) + " x " + std::to_string(place.tilesDown) +
                " tiles";
            ASSERT_EQ(rawPixels(drawn.get()), rawPixels(cleared.get())) << label;
            // On a surface that holds 0, as a fresh one does, drawn without clearing.
            for (SDL_Surface* surface : {cleared.get(), drawn.get()}) {
                // The clip is lifted so that the fill reaches the whole surface, then set again
                // for the drawing. The reference needs no fill of its own after this.
                SDL_SetClipRect(surface, nullptr);
                SDL_FillRect(surface, nullptr, 0);
                SDL_SetClipRect(surface, &clip);
            }
            composeChunk(grid, geometry, place, cleared.get(), clearedTiles.tiles.data());
            composeChunkOntoClear(grid, geometry, place, drawn.get(), drawnTiles.tiles.data(),
                                  ClipHolds::Zeros, routines());
            ASSERT_EQ(rawPixels(drawn.get()), rawPixels(cleared.get())) << label << ", holding 0";
        }
    }
}

// The cells cover 8 x 8 pixels from the corner, and each clip breaks one condition of the
// cell-by-cell path: the width, the left edge, the height. With the first two, column 8 lies
// inside the clip but in no cell, so only a fill can clear it. The surfaces of 10 x 9 leave noise
// outside each clip, which must survive.
TEST_P(OntoClearWith, AClipRectangleOtherThanTheCellsIsFilledFirst) {
    Random random(5);
    SurfacePtr tile(SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 5, 32, 0x000000FF, 0x0000FF00,
                                         0x00FF0000, 0xFF000000));
    {
        SurfaceLock lock(tile.get());
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 4; ++x)
                putPixel(tile.get(), x, y, random.next());
    }
    std::vector<SDL_Surface*> tiles = {tile.get()};
    SharedTiles shared = makeSharedTiles(tiles);
    Grid grid(2, 2, {0, 0, 0, 0});
    MapGeometry geometry;
    geometry.tileWidth = geometry.tileHeight = 4;
    ChunkPlace place;
    place.tilesAcross = place.tilesDown = 2;
    // Wider than the cells, and the cells' size away from the corner.
    const SDL_Rect clips[] = {{0, 0, 9, 8}, {1, 0, 8, 8}, {0, 0, 8, 7}};
    for (const SDL_Rect& clip : clips) {
        SurfacePtr cleared = createRenderSurface(10, 9, "chunk surface");
        SurfacePtr drawn = createRenderSurface(10, 9, "chunk surface");
        ChunkTiles clearedTiles = makeChunkTiles(tiles, shared, cleared.get());
        ChunkTiles drawnTiles = makeChunkTiles(tiles, shared, drawn.get());
        for (SDL_Surface* surface : {cleared.get(), drawn.get()}) {
            Random noise(9);
            fillWithNoise(surface, noise);
            SDL_Rect c = clip;
            SDL_SetClipRect(surface, &c);
        }
        SDL_FillRect(cleared.get(), nullptr, 0);
        composeChunk(grid.cells, geometry, place, cleared.get(), clearedTiles.tiles.data());
        composeChunkOntoClear(grid.cells, geometry, place, drawn.get(), drawnTiles.tiles.data(),
                              ClipHolds::Anything, routines());
        EXPECT_EQ(rawPixels(drawn.get()), rawPixels(cleared.get()))
            << "clip " << clip.x << ", " << clip.y << ", " << clip.w << " x " << clip.h;
    }
    // A tile number without a surface: its cell cleared, the other tile drawn.
    std::vector<DrawTile> withMissing = {DrawTile{}, DrawTile{shared.blend[0].get(), true}};
    // Column 0 holds the blended tile and column 1 the number without a surface, so x 4 to 7 is
    // the cell that must turn from the fill colour to 0.
    Grid mixed(2, 1, {1, 0});
    place.tilesDown = 1;
    // Exactly two cells of 4 x 4, so that the clip rectangle matches the cells and drawInCell
    // handles the missing surface. composeChunk, which draws in the other case, needs a surface
    // for each tile.
    SurfacePtr surface = createRenderSurface(8, 4, "chunk surface");
    SDL_FillRect(surface.get(), nullptr, 0x00ABCDEF);
    composeChunkOntoClear(mixed.cells, geometry, place, surface.get(), withMissing.data(),
                          ClipHolds::Anything, routines());
    std::vector<uint32_t> pixels = rawPixels(surface.get());
    for (int y = 0; y < 4; ++y)
        for (int x = 4; x < 8; ++x)
            EXPECT_EQ(pixels[static_cast<size_t>(y * 8 + x)], 0u) << x << ", " << y;
}

// Windows of a map, as the zoom pyramid draws the map in one piece image by image: at offsets
// that cut cells, with tiles reaching in from the left and from below, clipped to the rows of
// a window or to the map's edge, with the grid's rows starting further down; against filling
// the clip rectangle and drawing each tile. The surface outside the clip rectangle keeps its
// noise.
TEST_P(OntoClearWith, EveryWindowIsThatOfFillingTheClipRectangleAndDrawing) {
    Random random(2026);
    std::vector<SurfacePtr> owned;
    std::vector<SDL_Surface*> tiles;
    // The largest reach of a tile, 19 across and 20 down with the present shapes. The window's
    // columns and rows below are widened by it, so a larger shape is taken into account without
    // further change.
    int32_t widest = 0, tallest = 0;
    for (const TileShape& shape : kShapes) {
        owned.push_back(makeTile(shape, random));
        ASSERT_TRUE(owned.back()) << shape.what;
        tiles.push_back(owned.back().get());
        widest = std::max(widest, shape.w);
        tallest = std::max(tallest, shape.h);
    }
    const int32_t count = static_cast<int32_t>(tiles.size());
    SharedTiles shared = makeSharedTiles(tiles);
    const int32_t across = 9, down = 8, width = 20, height = 16;
    IntGrid grid = allocGrid(across, down);
    for (int32_t c = 0; c < across; ++c)
        for (int32_t r = 0; r < down; ++r)
            grid[c][r] = static_cast<int32_t>(random.next() % count);
    // The grid from row 2 on, as a band holds it.
    const int32_t gridFirstRow = 2;
    // Row 0 of the band is map row 2. The reference reads the full grid while the function under
    // test gets the band, so an error in applying gridFirstRow picks different tiles and shows.
    IntGrid band = allocGrid(across, down - gridFirstRow);
    for (int32_t c = 0; c < across; ++c)
        for (int32_t r = gridFirstRow; r < down; ++r)
            band[c][r - gridFirstRow] = grid[c][r];
    SurfacePtr cleared = createRenderSurface(width, height, "canvas");
    SurfacePtr drawn = createRenderSurface(width, height, "canvas");
    ChunkTiles clearedTiles = makeChunkTiles(tiles, shared, cleared.get());
    ChunkTiles drawnTiles = makeChunkTiles(tiles, shared, drawn.get());
    struct Case {
        int32_t cellWidth, cellHeight;
        SDL_Rect clip;
        bool fromBand;           // the grid from gridFirstRow on
        int32_t columnsLeftOut;  // of those that reach in from the left: cells then fall short
    };
    // The clips cut the top, the right or all sides, and one has no rows, where nothing may be
    // drawn. A clip away from the corner does not by itself force the fill here, unlike in
    // composeChunkOntoClear. The case that leaves out 2 columns makes the cells start right of the
    // clip at some offsets, as at left = 0, where they begin at x = 16.
    const Case cases[] = {
        {8, 6, {0, 0, width, height}, false, 0}, {5, 9, {0, 0, width, height}, false, 0},
        {8, 6, {0, 5, width, 7}, false, 0},      {8, 6, {0, 0, 13, 11}, false, 0},
        {7, 4, {0, 3, 17, 13}, true, 0},         {8, 6, {0, 0, width, height}, false, 2},
        {3, 2, {0, 0, width, 0}, false, 0},      {8, 6, {3, 2, 15, 12}, false, 0},
    };
    for (const Case& c : cases) {
        MapGeometry geometry;
        geometry.tileWidth = c.cellWidth;
        geometry.tileHeight = c.cellHeight;
        // In cells of 8 x 6, steps of 7 and 5 pass through each offset within a cell. Near the
        // map's right and bottom edges the cells no longer cover the clip rectangle, so the same
        // loop reaches the fill path as well.
        for (int64_t left = 0; left < int64_t{across} * c.cellWidth; left += 7) {
            for (int64_t top = c.fromBand ? gridFirstRow * c.cellHeight : 0;
                 top < int64_t{down} * c.cellHeight; top += 5) {
                MapWindow window;
                window.left = left;
                window.top = top;
                window.gridFirstRow = c.fromBand ? gridFirstRow : 0;
                // The first map pixel from which the widest tile still touches `left`. With left =
                // 35 and cells of 8 it is 35 - 19 + 1 = 17, giving column 2. Rounding down may
                // include a column that just falls short, as here, where the tile ends at pixel
                // 34, but omits none that shows.
                int64_t reach = left - widest + 1;
                window.firstColumn = static_cast<int32_t>(
                    std::max<int64_t>(0, reach < 0 ? 0 : reach / c.cellWidth) + c.columnsLeftOut);
                // The column of the clip's last pixel is enough, since tiles reach right but not
                // left of their cell. For left = 7 and a clip 20 wide in cells of 8 that is 26 / 8
                // = 3.
                window.lastColumn = static_cast<int32_t>(
                    std::min<int64_t>(across - 1, (left + c.clip.x + c.clip.w - 1) / c.cellWidth));
                // Tiles reach up from their cell, not down, so no row above the clip's first pixel
                // can show in it.
                window.firstRow = static_cast<int32_t>(
                    std::max<int64_t>(window.gridFirstRow, (top + c.clip.y) / c.cellHeight));
                // Rows below the clip count as far as the tallest tile reaches up. For top = 0, 16
                // clip rows and cells 6 high, 35 / 6 gives row 5. A tile of 20 there starts at y =
                // 36 - 20 = 16, just below the clip, so the bound is one row generous.
                window.lastRow = static_cast<int32_t>(std::min<int64_t>(
                    down - 1, (top + c.clip.y + c.clip.h - 1 + tallest) / c.cellHeight));
                uint32_t seed = random.next();
                for (SDL_Surface* surface : {cleared.get(), drawn.get()}) {
                    Random noise(seed);
                    SDL_SetClipRect(surface, nullptr);
                    fillWithNoise(surface, noise);
                    SDL_Rect clip = c.clip;
                    SDL_SetClipRect(surface, &clip);
                }
                SDL_FillRect(cleared.get(), nullptr, 0);
                for (int32_t r = window.firstRow; r <= window.lastRow; ++r) {
                    for (int32_t column = window.lastColumn; column >= window.firstColumn;
                         --column) {
                        const DrawTile& t = clearedTiles.tiles[grid[column][r]];
                        int64_t x = column * c.cellWidth - left;
                        int64_t y = (r + 1) * c.cellHeight - t.surface->h - top;
                        // Tests against the whole surface, not the clip rectangle; what lies
                        // between the two is left to drawTile to cut. The tiles drawn and their
                        // order are those the window names, so both sides differ only in how they
                        // clear.
                        if (x < width && y < height && x + t.surface->w > 0 && y + t.surface->h > 0)
                            drawTile(t, cleared.get(), static_cast<int16_t>(x),
                                     static_cast<int16_t>(y));
                    }
                }
                composeWindowOntoClear(c.fromBand ? band : grid, geometry, window, drawn.get(),
                                       drawnTiles.tiles.data(), routines());
                ASSERT_EQ(rawPixels(drawn.get()), rawPixels(cleared.get()))
                    << routines().name << ", cells of " << c.cellWidth << " x " << c.cellHeight
                    << ", clip " << c.clip.y << " + " << c.clip.h << " rows of " << c.clip.w
                    << ", window at " << left << ", " << top << ", tiles " << window.firstColumn
                    << " to " << window.lastColumn << " across, " << window.firstRow << " to "
                    << window.lastRow << " down";
            }
        }
    }
    // A tile number without a surface: its cell cleared, the other tile drawn.
    std::vector<DrawTile> withMissing = {DrawTile{}, DrawTile{shared.blend[0].get(), true}};
    Grid mixed(2, 1, {1, 0});
    MapGeometry geometry;
    geometry.tileWidth = 8;
    geometry.tileHeight = 6;
    MapWindow window;
    // Shifts the cells left by 3: column 0 spans x -3 to 4 and column 1 spans x 5 to 12. They
    // cover the surface of 13 x 6 exactly, and the missing tile's cell begins at x = 5, where the
    // check starts.
    window.left = 3;
    // The last column and row are inclusive and start at -1, an empty window, so both must be set
    // even for a single row.
    window.lastColumn = 1;
    window.lastRow = 0;
    SurfacePtr surface = createRenderSurface(13, 6, "canvas");
    SDL_FillRect(surface.get(), nullptr, 0x00ABCDEF);
    composeWindowOntoClear(mixed.cells, geometry, window, surface.get(), withMissing.data(),
                           routines());
    std::vector<uint32_t> pixels = rawPixels(surface.get());
    for (int y = 0; y < 6; ++y)
        for (int x = 5; x < 13; ++x)
            EXPECT_EQ(pixels[static_cast<size_t>(y * 13 + x)], 0u) << x << ", " << y;
}

// The parameter is an index into allPixelRowRoutines(), so a variant added there is tested without
// a change here. size_t{0} gives both ends of the range one type, which testing::Range needs to
// deduce it.
INSTANTIATE_TEST_SUITE_P(EveryVariant, OntoClearWith,
                         testing::Range(size_t{0}, allPixelRowRoutines().size()), rowVariantName);

}  // namespace

/*
 * Draws small chunks with composeChunk and compares every resulting pixel with a list of expected
 * rectangles. Each test builds tile surfaces in memory, wraps their raw pointers in a tile set,
 * lays out tile numbers in a grid and composes onto a surface prefilled with a marker colour, so
 * pixels that no tile reached can be told from drawn ones. The surface owners must outlive the
 * tile set, and every surface lock must be released before composing.
 */
#include "render/compose_chunk.h"

#include <gtest/gtest.h>

#include <vector>

#include <SDL.h>

#include "classify/pixel_access.h"
#include "classify/surface.h"
#include "render/chunk_tiles.h"

namespace {

// Fits in 24 bits, because comparisons drop the top byte, and differs from every tile colour used
// below; a tile of this colour would pass for undrawn background.
const uint32_t kUntouched = 0x00ABCDEF;

// A grid of the given tile numbers, row by row.
struct Grid {
    IntGrid cells;
    Grid(int32_t w, int32_t h, const std::vector<int32_t>& numbers) : cells(allocGrid(w, h)) {
        // The list is read row by row but the grid is indexed column first: in a grid 4 wide,
        // entry 1 * 4 + 2 = 6 lands in cells[2][1]. The list must hold w * h numbers, as nothing
        // checks its length.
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

// With amask 0 the surface has no alpha channel, so SDL's blit copies its pixels whole; a non-zero
// mask makes SDL blend by each pixel's alpha. The colour masks make a raw pixel value equal to
// 0xRRGGBB, which the fill and the colour key below rely on.
SurfacePtr surface32(int w, int h, uint32_t amask = 0) {
    return SurfacePtr(
        SDL_CreateRGBSurface(SDL_SWSURFACE, w, h, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, amask));
}

// An opaque tile whose pixel (x, y) is colourOf(x, y), a 0xRRGGBB value.
template <typename ColourOf>
SurfacePtr tile(int w, int h, ColourOf colourOf) {
    SurfacePtr t = surface32(w, h);
    SurfaceLock lock(t.get());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            putPixel(t.get(), x, y, colourOf(x, y));
    return t;
}

// A tile set whose tiles are all drawn with SDL's blit, as they were loaded.
std::vector<DrawTile> blitted(const std::vector<SDL_Surface*>& surfaces) {
    // Only the surface is set, so the other fields keep their defaults. The entries do not own
    // their surfaces.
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
    // A pixel that no rectangle covers keeps 0xDEAD as its expectation, so a gap in the list shows
    // up as a failure. Where rectangles overlap the later one wins, and each must lie inside the
    // chunk, since the index is not checked.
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
            // The counter moves only on a mismatch, so at most three wrong pixels are reported per
            // call.
            if (actual != expected[y * chunk.surface->w + x] && wrong++ < 3) {
                ADD_FAILURE() << label << ": pixel (" << x << ", " << y << ") is " << std::hex
                              << actual << ", expected " << expected[y * chunk.surface->w + x];
            }
        }
    }
}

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
    // Ten entries make 9 a valid index, but its surface is null: composeChunk reads the surface's
    // height, so straying outside the chunk would dereference null.
    std::vector<DrawTile> tileSet =
        blitted({tiles[0].get(), tiles[1].get(), tiles[2].get(), nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr});
    Chunk chunk(10, 6);
    // The chunk's top-left cell is grid[2][1], tile 0, and its right neighbour grid[3][1], tile 1.
    // Cells of 5 × 3 pixels also expose a swap of width and height.
    compose(grid.cells, 2, 1, 2, 2, 5, 3, chunk.surface.get(), tileSet.data());
    expectRects(chunk,
                {{0, 0, 5, 3, 0x102030},
                 {5, 0, 5, 3, 0x405060},
                 {0, 3, 5, 3, 0x708090},
                 {5, 3, 5, 3, 0x102030}},
                "exact tiles");
}

TEST(ComposeChunk, TilesStandOnTheirCellsBottomEdgeInPaintersOrder) {
    const uint32_t a = 0x00AA00, tallTop = 0xFF0000, tallRest = 0x880000, wideLeft = 0x0000FF,
                   wideRight = 0x000088, shortColour = 0xFFFF00;
    SurfacePtr plain = plainTile(32, 32, a);
    // The 8 rows and, in the next tile, the 8 columns that exceed a 32-pixel cell have their own
    // colour, so the expectations show which part overhangs.
    SurfacePtr tall = tile(32, 40, [=](int, int y) { return y < 8 ? tallTop : tallRest; });
    SurfacePtr wide = tile(40, 32, [=](int x, int) { return x < 32 ? wideLeft : wideRight; });
    SurfacePtr low = plainTile(32, 20, shortColour);
    std::vector<DrawTile> tileSet = blitted({plain.get(), tall.get(), wide.get(), low.get()});
    struct Case {
        const char* name;
        std::vector<int32_t> numbers;  // 3 × 2 tiles
        std::vector<Rect> expected;
    };
    // In the first case the tall tile starts at y = 32 * 2 - 40 = 24, covering 8 rows of the cell
    // above, and the low one at 64 - 20 = 44, leaving rows 32 to 43 untouched. In the second the
    // tall tile starts at 32 - 40 = -8, so its top colour is cut off, and the wide one would reach
    // x = 104 but ends at 96.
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

TEST(ComposeChunk, ChunksWithoutRowsOrColumnsDrawNothing) {
    Grid grid(1, 1, {0});
    SurfacePtr plain = plainTile(4, 4, 0x123456);
    std::vector<DrawTile> tileSet = blitted({plain.get()});
    // A size of 0 or -1 must end both loops before the first tile. Both calls draw on the same
    // chunk, so one comparison covers missing columns and missing rows.
    for (int32_t size : {0, -1}) {
        Chunk chunk(4, 4);
        compose(grid.cells, 0, 0, size, 1, 4, 4, chunk.surface.get(), tileSet.data());
        compose(grid.cells, 0, 0, 1, size, 4, 4, chunk.surface.get(), tileSet.data());
        expectRects(chunk, {{0, 0, 4, 4, kUntouched}}, "empty chunk");
    }
}

TEST(ComposeChunk, AlphaBlendsAndColourKeysComeFromTheTilesOwnSurface) {
    Grid grid(2, 1, {0, 1});
    // Left half alpha 0, right half opaque.
    SurfacePtr alphaTile = surface32(4, 2, 0xFF000000);
    {
        // The block releases the lock before the tile is blitted.
        SurfaceLock lock(alphaTile.get());
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                putPixel(alphaTile.get(), x, y, x < 2 ? 0x00FFFFFF : 0xFF0000FF);
    }
    // Key colour in the top row.
    SurfacePtr keyed = tile(4, 2, [](int, int y) { return y == 0 ? 0x00FF00u : 0x00FFFFu; });
    // The key is stored on the surface itself, so the blit skips the top row without the tile set
    // saying anything about it.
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

}  // namespace

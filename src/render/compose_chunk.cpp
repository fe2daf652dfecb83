#include "render/compose_chunk.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "render/chunk_tiles.h"

namespace {

// Row `row` of rows lying `pitch` bytes apart from `first`.
template <typename Pixel>
Pixel* rowOf(Pixel* first, ptrdiff_t pitch, int32_t row) {
    using Byte =
        typename std::conditional<std::is_const<Pixel>::value, const uint8_t, uint8_t>::type;
    return reinterpret_cast<Pixel*>(reinterpret_cast<Byte*>(first) + pitch * row);
}

// The surface's pixels and what the tiles of a chunk are drawn within: every cell lies inside
// the clip rectangle, which starts at the top-left corner.
struct Target {
    SDL_Surface* surface;
    uint32_t* pixels;
    ptrdiff_t pitch;
    int32_t clipWidth;
    int32_t tileWidth, tileHeight;
    const PixelRowRoutines* routines;
    bool holdsZero;  // no clearing needed
};

// Sets `rows` rows of `count` pixels from `first`, rows `pitch` bytes apart, to 0, unless
// the surface holds 0 already.
void clearRows(const Target& to, uint32_t* first, int32_t count, int32_t rows) {
    if (count <= 0 || to.holdsZero) {
        return;
    }
    for (int32_t row = 0; row < rows; ++row) {
        std::memset(rowOf(first, to.pitch, row), 0, 4 * static_cast<size_t>(count));
    }
}

// Draws `drawn` in the cell whose left edge is x and whose bottom edge lies above row
// `bottom`, as over a cell of 0 pixels, and clears what of the cell it leaves.
void drawInCell(const Target& to, const DrawTile& drawn, int32_t x, int32_t bottom) {
    const int32_t tileWidth = to.tileWidth, tileHeight = to.tileHeight;
    uint32_t* cell = rowOf(to.pixels, to.pitch, bottom - tileHeight) + x;
    const SDL_Surface* tile = drawn.surface;
    if (tile == nullptr) {
        clearRows(to, cell, tileWidth, tileHeight);
        return;
    }
    const int32_t w = tile->w, h = tile->h;
    if (drawn.blend && w == tileWidth && h == tileHeight) {
        // The most common tile, which fills its cell and reaches nowhere else.
        to.routines->blendRowsOntoClear(static_cast<const uint32_t*>(tile->pixels), tile->pitch,
                                        cell, to.pitch, w, h);
        return;
    }
    if (!drawn.blend && !drawn.opaque) {
        // Colour keys and SDL's own blends read what lies under them.
        clearRows(to, cell, tileWidth, tileHeight);
        drawTile(drawn, to.surface, static_cast<int16_t>(x), static_cast<int16_t>(bottom - h));
        return;
    }
    // The tile's part inside its cell: its bottom-left inWidth × inHeight pixels.
    const int32_t inWidth = std::min(w, tileWidth), inHeight = std::min(h, tileHeight);
    uint32_t* inCell = rowOf(cell, to.pitch, tileHeight - inHeight);
    if (drawn.opaque) {
        drawTile(drawn, to.surface, static_cast<int16_t>(x), static_cast<int16_t>(bottom - h));
    } else {
        const uint32_t* source = static_cast<const uint32_t*>(tile->pixels);
        const ptrdiff_t sourcePitch = tile->pitch;
        const uint32_t* sourceInCell = rowOf(source, sourcePitch, h - inHeight);
        to.routines->blendRowsOntoClear(sourceInCell, sourcePitch, inCell, to.pitch, inWidth,
                                        inHeight);
        // Above the cell and right of it, over cells drawn before, cut at the top and the
        // right of the clip rectangle as blendTile cuts.
        const int32_t width = std::min(w, to.clipWidth - x);
        const int32_t top = bottom - h;
        const int32_t cut = std::max(0, -top);
        if (h - tileHeight - cut > 0) {
            to.routines->blendRows(rowOf(source, sourcePitch, cut), sourcePitch,
                                   rowOf(to.pixels, to.pitch, top + cut) + x, to.pitch, width,
                                   h - tileHeight - cut);
        }
        if (width > tileWidth) {
            to.routines->blendRows(sourceInCell + tileWidth, sourcePitch, inCell + tileWidth,
                                   to.pitch, width - tileWidth, inHeight);
        }
    }
    // What of the cell the tile leaves: the rows above it and the pixels right of it.
    clearRows(to, cell, tileWidth, tileHeight - inHeight);
    clearRows(to, inCell + inWidth, tileWidth - inWidth, inHeight);
}

}  // namespace

void composeChunk(const IntGrid& grid, const MapGeometry& geometry, const ChunkPlace& chunk,
                  SDL_Surface* chunkSurface, const DrawTile* tileSet) {
    const int32_t firstColumn = chunk.firstColumn, firstRow = chunk.firstRow;
    const int32_t chunkWidth = chunk.tilesAcross, chunkHeight = chunk.tilesDown;
    const int32_t tileWidth = geometry.tileWidth, tileHeight = geometry.tileHeight;
    for (int32_t r = 0; r < chunkHeight; ++r) {
        // Right to left: a wider tile then lies over the left part of its right neighbour.
        for (int32_t c = chunkWidth - 1; c >= 0; --c) {
            const DrawTile& drawn = tileSet[grid[firstColumn + c][firstRow + r]];
            // The positions fit 16 bits because chunk surface and tiles stay within 32,767
            // pixels.
            drawTile(drawn, chunkSurface, static_cast<int16_t>(tileWidth * c),
                     static_cast<int16_t>(tileHeight * (r + 1) - drawn.surface->h));
        }
    }
}

void composeChunkOntoClear(const IntGrid& grid, const MapGeometry& geometry,
                           const ChunkPlace& chunk, SDL_Surface* chunkSurface,
                           const DrawTile* tileSet, bool holdsZero,
                           const PixelRowRoutines& routines) {
    const int32_t across = chunk.tilesAcross, down = chunk.tilesDown;
    const int32_t tileWidth = geometry.tileWidth, tileHeight = geometry.tileHeight;
    const SDL_Rect& clip = chunkSurface->clip_rect;
    // Only where the cells are exactly what the fill would set does clearing them do as much.
    if (across <= 0 || down <= 0 || tileWidth <= 0 || tileHeight <= 0 ||
        !isChunkLayout(chunkSurface->format) || clip.x != 0 || clip.y != 0 ||
        int64_t{clip.w} != int64_t{across} * tileWidth ||
        int64_t{clip.h} != int64_t{down} * tileHeight) {
        if (!holdsZero) {
            SDL_FillRect(chunkSurface, nullptr, 0);
        }
        composeChunk(grid, geometry, chunk, chunkSurface, tileSet);
        return;
    }
    Target to;
    to.surface = chunkSurface;
    to.pixels = static_cast<uint32_t*>(chunkSurface->pixels);
    to.pitch = chunkSurface->pitch;
    to.clipWidth = clip.w;
    to.tileWidth = tileWidth;
    to.tileHeight = tileHeight;
    to.routines = &routines;
    to.holdsZero = holdsZero;
    for (int32_t r = 0; r < down; ++r) {
        for (int32_t c = across - 1; c >= 0; --c) {
            drawInCell(to, tileSet[grid[chunk.firstColumn + c][chunk.firstRow + r]], tileWidth * c,
                       tileHeight * (r + 1));
        }
    }
}

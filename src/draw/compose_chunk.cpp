#include "draw/compose_chunk.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "draw/chunk_tiles.h"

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

Target targetOf(SDL_Surface* surface, const MapGeometry& geometry, const PixelRowRoutines& routines,
                ClipHolds clipHolds) {
    Target to;
    to.surface = surface;
    to.pixels = static_cast<uint32_t*>(surface->pixels);
    to.pitch = surface->pitch;
    to.clipWidth = surface->clip_rect.w;
    to.tileWidth = geometry.tileWidth;
    to.tileHeight = geometry.tileHeight;
    to.routines = &routines;
    to.holdsZero = clipHolds == ClipHolds::Zeros;
    return to;
}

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

// A rectangle of surface pixels, [x0, x1) × [y0, y1); empty where x0 ≥ x1 or y0 ≥ y1.
struct Box {
    int64_t x0, y0, x1, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Box meet(const Box& a, const Box& b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

void clearBox(const Target& to, const Box& box) {
    if (!box.empty()) {
        clearRows(to, rowOf(to.pixels, to.pitch, static_cast<int32_t>(box.y0)) + box.x0,
                  static_cast<int32_t>(box.x1 - box.x0), static_cast<int32_t>(box.y1 - box.y0));
    }
}

// What blendBox blends a tile's part over: 0, without reading the surface, or what it holds.
enum class BlendOnto { Clear, Surface };

// Blends the part `box` of a tile in the blend layout whose top-left corner lies at (x, y):
// as over 0 without reading the surface, or over what it holds.
void blendBox(const Target& to, const SDL_Surface* tile, int64_t x, int64_t y, const Box& box,
              BlendOnto onto) {
    if (box.empty()) {
        return;
    }
    const uint32_t* source = rowOf(static_cast<const uint32_t*>(tile->pixels), tile->pitch,
                                   static_cast<int32_t>(box.y0 - y)) +
                             (box.x0 - x);
    uint32_t* target = rowOf(to.pixels, to.pitch, static_cast<int32_t>(box.y0)) + box.x0;
    const int32_t count = static_cast<int32_t>(box.x1 - box.x0);
    const int32_t rows = static_cast<int32_t>(box.y1 - box.y0);
    if (onto == BlendOnto::Clear) {
        to.routines->blendRowsOntoClear(source, tile->pitch, target, to.pitch, count, rows);
    } else {
        to.routines->blendRows(source, tile->pitch, target, to.pitch, count, rows);
    }
}

// Draws `drawn` in the cell whose left edge is x and whose bottom edge lies above row
// `bottom` (surface coordinates), within `clip`, as over a cell of 0 pixels, and clears what of
// the cell inside `clip` it leaves: drawInCell for a cell that the clip rectangle may cut.
void drawInClippedCell(const Target& to, const Box& clip, const DrawTile& drawn, int64_t x,
                       int64_t bottom) {
    const int64_t tileWidth = to.tileWidth, tileHeight = to.tileHeight;
    const Box own = meet({x, bottom - tileHeight, x + tileWidth, bottom}, clip);
    const SDL_Surface* tile = drawn.surface;
    const int64_t w = tile == nullptr ? 0 : tile->w, h = tile == nullptr ? 0 : tile->h;
    if (meet({x, bottom - std::max(h, tileHeight), x + std::max(w, tileWidth), bottom}, clip)
            .empty()) {
        return;  // neither the cell nor the tile shows
    }
    if (tile == nullptr || (!drawn.blend && !drawn.opaque)) {
        // Colour keys and SDL's own blends read what lies under them.
        clearBox(to, own);
        if (tile != nullptr) {
            drawTile(drawn, to.surface, static_cast<int16_t>(x), static_cast<int16_t>(bottom - h));
        }
        return;
    }
    // The tile's part inside its cell is its bottom-left corner, and so is the part of that the
    // clip rectangle leaves in the cell's part inside it.
    const Box inCell =
        meet({x, bottom - std::min(h, tileHeight), x + std::min(w, tileWidth), bottom}, clip);
    if (drawn.opaque) {
        drawTile(drawn, to.surface, static_cast<int16_t>(x), static_cast<int16_t>(bottom - h));
    } else {
        const int64_t top = bottom - h;
        blendBox(to, tile, x, top, inCell, BlendOnto::Clear);
        // Above the cell, and right of it in the cell's rows, over cells drawn before.
        blendBox(to, tile, x, top, meet({x, top, x + w, bottom - tileHeight}, clip),
                 BlendOnto::Surface);
        blendBox(to, tile, x, top,
                 meet({x + tileWidth, std::max(top, bottom - tileHeight), x + w, bottom}, clip),
                 BlendOnto::Surface);
    }
    if (inCell.empty()) {
        clearBox(to, own);
        return;
    }
    clearBox(to, {own.x0, own.y0, own.x1, inCell.y0});
    clearBox(to, {inCell.x1, inCell.y0, own.x1, own.y1});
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
                           const DrawTile* tileSet, ClipHolds clipHolds,
                           const PixelRowRoutines& routines) {
    const bool holdsZero = clipHolds == ClipHolds::Zeros;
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
    const Target to = targetOf(chunkSurface, geometry, routines, clipHolds);
    for (int32_t r = 0; r < down; ++r) {
        for (int32_t c = across - 1; c >= 0; --c) {
            drawInCell(to, tileSet[grid[chunk.firstColumn + c][chunk.firstRow + r]], tileWidth * c,
                       tileHeight * (r + 1));
        }
    }
}

void composeWindowOntoClear(const IntGrid& grid, const MapGeometry& geometry,
                            const MapWindow& window, SDL_Surface* surface, const DrawTile* tileSet,
                            const PixelRowRoutines& routines) {
    const int64_t tileWidth = geometry.tileWidth, tileHeight = geometry.tileHeight;
    const SDL_Rect& rect = surface->clip_rect;
    const Box clip = {rect.x, rect.y, int64_t{rect.x} + rect.w, int64_t{rect.y} + rect.h};
    const Box cells = {window.firstColumn * tileWidth - window.left,
                       window.firstRow * tileHeight - window.top,
                       (int64_t{window.lastColumn} + 1) * tileWidth - window.left,
                       (int64_t{window.lastRow} + 1) * tileHeight - window.top};
    auto tileAt = [&](int32_t column, int32_t row) -> const DrawTile& {
        return tileSet[grid[column][row - window.gridFirstRow]];
    };
    // Only where every pixel of the clip rectangle lies in a cell of the window is each pixel
    // cleared by its cell.
    if (tileWidth <= 0 || tileHeight <= 0 || !isChunkLayout(surface->format) ||
        (!clip.empty() && (cells.empty() || cells.x0 > clip.x0 || cells.y0 > clip.y0 ||
                           cells.x1 < clip.x1 || cells.y1 < clip.y1))) {
        SDL_FillRect(surface, nullptr, 0);
        for (int32_t r = window.firstRow; r <= window.lastRow; ++r) {
            for (int32_t c = window.lastColumn; c >= window.firstColumn; --c) {
                const DrawTile& drawn = tileAt(c, r);
                if (drawn.surface == nullptr) {
                    continue;
                }
                const int64_t x = c * tileWidth - window.left;
                const int64_t y = (r + 1) * tileHeight - drawn.surface->h - window.top;
                if (!meet({x, y, x + drawn.surface->w, y + drawn.surface->h}, clip).empty()) {
                    drawTile(drawn, surface, static_cast<int16_t>(x), static_cast<int16_t>(y));
                }
            }
        }
        return;
    }
    const Target to = targetOf(surface, geometry, routines, ClipHolds::Anything);
    for (int32_t r = window.firstRow; r <= window.lastRow; ++r) {
        for (int32_t c = window.lastColumn; c >= window.firstColumn; --c) {
            drawInClippedCell(to, clip, tileAt(c, r), c * tileWidth - window.left,
                              (r + 1) * tileHeight - window.top);
        }
    }
}

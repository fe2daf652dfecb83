// Tiles made ready for drawing on chunk surfaces: each tile in the form that draws fastest
// while giving exactly the pixels of SDL's blit of the tile as it was loaded, except that an
// opaque pixel of an alpha tile keeps its colour where SDL's generic blend rounds it.
#pragma once

#include <cstdint>
#include <vector>

#include "image/pixel_rows.h"
#include "image/surface.h"

struct SDL_PixelFormat;
struct SDL_Surface;

// A tile as composeChunk draws it: with SDL's blit, or, when `blend` is set, with
// blendTile from a surface in the blend layout (alpha 0xFF000000 over the chunk layout).
struct DrawTile {
    SDL_Surface* surface = nullptr;  // nullptr where the tile did not load
    bool blend = false;
    // Blitted without alpha or colour key: SDL writes every pixel of the tile's rectangle
    // from the tile alone.
    bool opaque = false;
};

// The tile images every drawer draws from, made once and from then on only read, so that any
// number of threads may draw from them at once: by tile number, `blend` holds the tiles with
// per-pixel alpha that SDL blends onto a chunk surface with its generic per-pixel routine,
// decoded into the blend layout, and `opaque` the tiles without alpha or colour key converted
// to the chunk layout, so that SDL copies their rows; nullptr for the others.
struct SharedTiles {
    std::vector<SurfacePtr> blend;
    std::vector<SurfacePtr> opaque;
};

// One drawer's tiles by tile number, for drawing on one chunk surface only: SDL's
// blit keeps its mapping to the destination inside the source surface, so each drawer blits
// surfaces of its own; these only describe pixels held elsewhere (the shared tiles' or the
// loaded tiles'), and blended tiles are the shared ones themselves.
struct ChunkTiles {
    std::vector<DrawTile> tiles;
    std::vector<SurfacePtr> own;
};

// Prepares the tiles for every drawer: decodes each tile that SDL would blend with its generic
// per-pixel routine onto a surface in the chunk layout (a per-pixel alpha tile without colour
// key whose colour masks differ from the chunk layout's; tiles whose masks match take SDL's own
// fast routine, which rounds otherwise, and stay with it), each pixel's components read as that
// routine reads them; converts each opaque tile (neither alpha nor colour key) not in the chunk
// layout to it. Throws Error when memory runs out.
SharedTiles makeSharedTiles(const std::vector<SDL_Surface*>& tiles);

// The tiles for one drawer on `chunk`, a surface in the chunk layout: blended tiles from
// `shared`; opaque tiles as the shared conversion or, when already in the chunk layout, as
// loaded; every other tile as loaded (palette, colour key, alpha). The surfaces of its own
// share their pixels with those: they must outlive the drawer's tiles. Each is blitted once
// onto `chunk`, so that SDL has made its mapping before any drawing starts; `chunk` keeps its
// pixels. Call from one thread at a time. Throws Error when a surface cannot be made.
ChunkTiles makeChunkTiles(const std::vector<SDL_Surface*>& tiles, const SharedTiles& shared,
                          SDL_Surface* chunk);

// The bytes that makeSharedTiles takes for these tiles at most, and those that makeChunkTiles
// takes for each drawer.
uint64_t sharedTileBytes(const std::vector<SDL_Surface*>& tiles);
uint64_t drawerTileBytes(const std::vector<SDL_Surface*>& tiles);

// Draws one tile of `tiles` with its top-left corner at (x, y) as composeChunk draws it.
void drawTile(const DrawTile& tile, SDL_Surface* chunk, int16_t x, int16_t y);

// Draws a tile in the blend layout onto a surface in the chunk layout with its top-left corner
// at (x, y), clipped to the surface's clip rectangle as SDL's blit clips: a pixel of alpha 0
// leaves its destination as it is, one of alpha 255 is drawn exactly as it is, any other
// becomes, as SDL's generic per-pixel alpha blend makes it, per component
// (((s − d) × alpha + 255) >> 8) + d in unsigned 32-bit arithmetic; all rows in one call of
// `routines`. Neither surface may be locked by another thread;
// nothing is reported.
void blendTile(const SDL_Surface* tile, SDL_Surface* chunk, int16_t x, int16_t y,
               const PixelRowRoutines& routines = pixelRowRoutines());

// Chunk composition: the tiles of one chunk of the tile number grid, drawn on a chunk surface.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "build/int_grid.h"
#include "render/chunk_tiles.h"

// Draws the chunk of chunkWidth × chunkHeight tiles whose top-left tile is grid column
// firstColumn, row firstRow. Each tile stands on the bottom edge of its tile cell of
// tileWidth × tileHeight pixels and starts at the cell's left edge; rows are drawn top to
// bottom and each row right to left, so a lower row lies over the row above and a tile over
// its right neighbour. The blit clips what sticks out of the surface. Pixels that no tile
// covers keep their value. The caller keeps the chunk inside the grid, every tile number in
// it naming a loaded tile of at most 32,767 pixels each way, and no surface locked.
// Each tile is drawn with SDL's blit, or with blendTile where the tile set says so.
// Reports nothing; a blit that fails leaves its tile undrawn.
void composeChunk(IntGrid grid, int32_t firstColumn, int32_t firstRow, int32_t chunkWidth,
                  int32_t chunkHeight, int32_t tileWidth, int32_t tileHeight,
                  SDL_Surface* chunkSurface, const DrawTile* tileSet);

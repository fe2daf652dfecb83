// Chunk composition: the tiles of one chunk of the tile number grid, drawn on a chunk surface.
#pragma once

#include "grid/int_grid.h"
#include "grid/map_geometry.h"

struct SDL_Surface;
struct DrawTile;

// Draws the chunk of chunk.tilesAcross × chunk.tilesDown tiles whose top-left tile is grid
// column chunk.firstColumn, row chunk.firstRow. Each tile stands on the bottom edge of its tile
// cell of geometry.tileWidth × geometry.tileHeight pixels and starts at the cell's left edge; rows
// are drawn top to bottom and each row right to left, so a lower row lies over the row above and a
// tile over its right neighbour. The blit clips what sticks out of the surface. Pixels that no tile
// covers keep their value. The caller keeps the chunk inside the grid, every tile number in
// it naming a loaded tile of at most 32,767 pixels each way, and no surface locked.
// Each tile is drawn with SDL's blit, or with blendTile where the tile set says so.
// Reports nothing; a blit that fails leaves its tile undrawn.
void composeChunk(const IntGrid& grid, const MapGeometry& geometry, const ChunkPlace& chunk,
                  SDL_Surface* chunkSurface, const DrawTile* tileSet);

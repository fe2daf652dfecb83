// Chunk composition: the tiles of one chunk of the tile number grid, drawn on a chunk surface.
#pragma once

#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "image/pixel_rows.h"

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

// What a chunk surface's clip rectangle holds before composeChunkOntoClear draws on it:
// anything, or zeros only (a surface fresh from the system).
enum class ClipHolds { Anything, Zeros };

// Gives the surface the pixels of filling its clip rectangle with 0 and then composeChunk, on
// the same terms, without the fill: no tile reaches into a cell before the cell's own tile is
// drawn (tiles reach only up and right, into cells drawn earlier), so each cell is cleared
// where its tile leaves it, the tile's part inside its cell is drawn as over 0 (a blended one
// without reading the surface), and what it holds above or right of its cell is drawn as
// composeChunk draws it. With ClipHolds::Zeros the surface's clip rectangle holds 0 already,
// and nothing is written where no tile is drawn, so that pages the system gave as zeros stay
// untouched. Where the clip rectangle is not the chunk's cells from the top-left corner, or
// the surface is not in the chunk layout, fills (unless it holds 0) and draws. A tile number
// without a surface leaves its cell cleared.
void composeChunkOntoClear(const IntGrid& grid, const MapGeometry& geometry,
                           const ChunkPlace& chunk, SDL_Surface* chunkSurface,
                           const DrawTile* tileSet, ClipHolds clipHolds,
                           const PixelRowRoutines& routines = pixelRowRoutines());

// Where a surface lies on the map, and the tiles drawn on it: the surface's pixel (0, 0) is
// map pixel (left, top), and its tiles are those of map columns firstColumn to lastColumn and
// map rows firstRow to lastRow, map row r being grid row r − gridFirstRow.
struct MapWindow {
    int64_t left = 0, top = 0;
    int32_t firstColumn = 0, lastColumn = -1;
    int32_t firstRow = 0, lastRow = -1;
    int32_t gridFirstRow = 0;
};

// Gives the surface's clip rectangle the pixels of filling it with 0 and then drawing the
// window's tiles as composeChunk draws a chunk's, rows top to bottom and each right to left,
// each tile standing on the bottom edge of its cell from the cell's left edge, clipped to the
// clip rectangle; without the fill, as composeChunkOntoClear draws, each cell cleared where its
// tile leaves it. Where the window's cells do not cover the clip rectangle, or the surface is
// not in the chunk layout, fills and draws. The caller keeps every tile number in the window
// naming a tile of at most 32,767 pixels each way, each tile that meets the clip rectangle at a
// position of 16 bits, and no surface locked. A tile number without a surface leaves its cell
// cleared. Reports nothing.
void composeWindowOntoClear(const IntGrid& grid, const MapGeometry& geometry,
                            const MapWindow& window, SDL_Surface* surface, const DrawTile* tileSet,
                            const PixelRowRoutines& routines = pixelRowRoutines());

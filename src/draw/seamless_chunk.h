// Seamless chunks: each chunk image holds what the map drawn whole holds in its rectangle,
// the tiles of the rows below and of the columns to the left that reach into it included.
#pragma once

#include <cstdint>
#include <vector>

#include "draw/compose_chunk.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "image/pixel_rows.h"

struct SDL_Surface;
struct DrawTile;

// How far the tiles of a tile set reach from their cells: the widest and the tallest image,
// never less than the cell. Entries without a surface count as the cell.
struct TileReach {
    int64_t widest = 0, tallest = 0;
};
TileReach tileReach(const std::vector<SDL_Surface*>& tiles, const MapGeometry& geometry);

// The tile rows below a chunk's last row whose tiles can reach up into it: ⌈tallest ÷ tile
// height⌉ − 1, 0 for tiles no taller than the cell.
int32_t rowsReachingUpInto(const MapGeometry& geometry, int64_t tallest);

// The window of the chunk: its pixel (0, 0) is the chunk's top-left pixel, and its cells are
// the chunk's own with every cell left of them whose tile can reach right into the chunk and
// every cell below them whose tile can reach up into it (a tile reaches right by its width from
// its cell's left edge and up by its height from its cell's bottom edge, never left or down),
// within the map. Row r of the grid the window is drawn from is map row r + gridFirstRow.
MapWindow seamlessChunkWindow(const MapGeometry& geometry, const ChunkPlace& chunk,
                              const TileReach& reach, int32_t gridFirstRow = 0);

// Draws the chunk as its window of the map drawn whole, clipped to the surface's clip
// rectangle (the chunk's image, from its top-left corner): composeWindowOntoClear over
// seamlessChunkWindow, the window's rows cut at the last row the grid holds (`grid` holds map
// rows gridFirstRow on, at least those of the chunk). Black where no tile covers, nothing kept
// from what the surface held. The caller keeps every tile of `tileSet` within `reach` and
// within 32,767 pixels each way, and no surface locked. With `transitions`, each cell's spills
// follow its tile, as composeWindowOntoClear draws them; the grid then holds the row above the
// chunk and the row below it, where the map has them. Reports nothing.
void composeSeamlessChunk(const IntGrid& grid, int32_t gridFirstRow, const MapGeometry& geometry,
                          const ChunkPlace& chunk, const TileReach& reach, SDL_Surface* surface,
                          const DrawTile* tileSet,
                          const PixelRowRoutines& routines = pixelRowRoutines(),
                          const Transitions* transitions = nullptr);

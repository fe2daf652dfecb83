// The tile index grid: tile numbers of the whole map, kept in a grid and written as text.
#pragma once

#include <cstdint>
#include <cstdio>

#include "grid/int_grid.h"

// Stores in tileNumberGrid[column][row] the tile number of the three class indices there; all
// four grids have the same size, and tileNumberGrid may be one of the class grids.
void computeTileNumbers(const IntGrid& classGrid1, const IntGrid& classGrid2,
                        const IntGrid& classGrid3, const IntGrid& tileNumberGrid, int32_t n2,
                        int32_t n3);

// For every row, top first, and every column, left first: writes the tile number as "%d " to
// the stream; a newline ends each row. Write errors are left in the stream's error state for
// the caller to check when closing; after one, the rest of the text is not written.
void writeTileIndexGrid(std::FILE* stream, const IntGrid& tileNumberGrid);

// The tile index grid: tile numbers of the whole map, kept in a grid and written as text.
#pragma once

#include <cstdint>
#include <cstdio>

#include "build/int_grid.h"

// Stores in tileNumberGrid[column][row] the tile number of the three class indices there.
void computeTileNumbers(IntGrid classGrid1, IntGrid classGrid2, IntGrid classGrid3,
                        IntGrid tileNumberGrid, int32_t mapWidth, int32_t mapHeight, int32_t n2,
                        int32_t n3);

// For every row, top first, and every column, left first: writes the tile number as "%d " to
// the stream; a newline ends each row. Write errors are left in the stream's error state for
// the caller to check when closing; after one, the rest of the text is not written.
void writeTileIndexGrid(std::FILE* stream, IntGrid tileNumberGrid, int32_t mapWidth,
                        int32_t mapHeight);

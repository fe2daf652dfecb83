// The tile index grid: tile numbers of the whole map, kept in a grid and written as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "grid/int_grid.h"

// Stores in tileNumberGrid[column][row] the tile number of the three class indices there; all
// four grids have the same size, and tileNumberGrid may be one of the class grids.
void computeTileNumbers(const IntGrid& classGrid1, const IntGrid& classGrid2,
                        const IntGrid& classGrid3, const IntGrid& tileNumberGrid, int32_t n2,
                        int32_t n3);

// For every row, top first, and every column, left first: writes the tile number as "%d " to
// the stream; a newline ends each row. With `tileNumbers`, the grid holds positions in that
// table, and the tile number of a cell is tileNumbers[cell] (a grid renumbered to index the tile
// set, written as it was before). The text is formed across the worker threads, or with
// `othersDone` (for a caller beside other work that takes the processors) on this thread alone
// while it is false. Write errors are left in the stream's error state for the caller to check
// when closing; after one, the rest of the text is not written. Throws std::bad_alloc.
void writeTileIndexGrid(std::FILE* stream, const IntGrid& grid,
                        const int32_t* tileNumbers = nullptr,
                        const std::atomic<bool>* othersDone = nullptr);

// The most bytes of text writeTileIndexGrid holds at once for a grid of this size.
uint64_t tileIndexGridTextRoom(int32_t mapWidth, int32_t mapHeight);

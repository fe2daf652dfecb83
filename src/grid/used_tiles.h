// The tile numbers a map's grid uses, and the grid renumbered to index them.
#pragma once

#include <cstdint>
#include <vector>

#include "grid/int_grid.h"

// The tile numbers that occur in the grid, ascending, each once. Every number of the grid
// lies in 0 to tileCount − 1. Memory follows the map, not the tile count.
std::vector<int32_t> usedTileNumbers(const IntGrid& grid, int32_t tileCount);

// Replaces each tile number of the grid by its position in the ascending `numbers`, which
// hold every number of the grid: the grid then indexes the tile set.
void renumberTiles(const IntGrid& grid, const std::vector<int32_t>& numbers);

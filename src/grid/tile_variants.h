// Tile variants (--variants): tile number n may have images "tuiles/<n>_<k>.<extension>", k = 1,
// 2, ... up to the first gap, besides "tuiles/<n>.<extension>" (variant 0). The cell at map
// column c, row r draws variant variantHash(c, r, n) mod (K(n) + 1), K(n) the count of n's
// variants, so that a game can pick the same one at run time. The tile set's entries of them
// (image/tile_set.h) are loaded by loadTileSetNoting.
#pragma once

#include <cstdint>
#include <vector>

#include "grid/int_grid.h"

// The 64-bit finaliser the pick is built on (SplitMix64's): x += 0x9E3779B97F4A7C15, then two
// xor-shift-multiply rounds and a last xor-shift, all modulo 2^64.
uint64_t variantMix(uint64_t x);

// h = mix(((column << 32) | row) ^ mix(n)), column and row of the whole map from 0.
uint64_t variantHash(uint32_t column, uint32_t row, uint32_t n);

// The variant the cell draws among `variantCount` + 1 images: h mod (variantCount + 1).
int32_t pickedVariant(uint32_t column, uint32_t row, uint32_t n, int32_t variantCount);

// Turns each cell of `grid`, which holds the position of its tile number among the distinct
// tile numbers of `entryNumbers` (as renumberTiles leaves it), into the entry it draws: the
// entries of one tile number lie together, variant 0 first, in the order of `entryVariants`
// (entry i is variant entryVariants[i] of tile number entryNumbers[i]; for a tile set, its
// numbers and variants). Row 0 of the grid is map row `firstRow`. Does nothing when
// `entryVariants` is empty or holds no variant.
void pickVariants(const IntGrid& grid, int32_t firstRow, const std::vector<int32_t>& entryNumbers,
                  const std::vector<int32_t>& entryVariants);

// The tile number: the one key shared by the tile images, the tile index grid and the legend.
#pragma once

#include <cstdint>
#include <string>

// Tile number of the class indices c1, c2, c3 of the three layers: (c1 × n2 + c2) × n3 + c3,
// the third layer's class changing fastest. The caller keeps the indices within their counts.
int32_t tileNumber(int32_t c1, int32_t c2, int32_t c3, int32_t n2, int32_t n3);

// The number of tile numbers n1 × n2 × n3 (0 when any count is 0 or below).
// False when it exceeds the largest tile number a signed 32-bit integer holds.
bool tileCount(int32_t n1, int32_t n2, int32_t n3, int32_t& count);

// What is wrong with class counts whose tile count does not fit: "the class counts n1 x n2 x n3
// give more tile numbers than the largest, 2147483647".
std::string tileCountOverflow(int32_t n1, int32_t n2, int32_t n3);

// Placeholders for the tile images a map uses that are not drawn yet, so that a map can be
// looked at while its tiles are drawn.
#pragma once

#include <cstdint>

#include "image/surface.h"
#include "image/tile_set.h"

// The 3 x 5 digit font: for each digit its five rows from the top, bit 2 the left pixel and
// bit 0 the right one.
extern const uint8_t kPlaceholderDigits[10][5];

// The fill of tile number n's placeholder (n 0 or more): hue h = (n × 40503) mod 65536, sector
// i = ⌊6h ÷ 65536⌋, f = 6h mod 65536, value v = 224, saturation s = 144; p = ⌊v(255 − s) ÷ 255⌋,
// q = ⌊v(255 × 65536 − sf) ÷ (255 × 65536)⌋, t = ⌊v(255 × 65536 − s(65536 − f)) ÷ (255 × 65536)⌋;
// (r, g, b) = (v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q) for i = 0 to 5.
void placeholderColour(int32_t n, uint8_t& r, uint8_t& g, uint8_t& b);

// The placeholder of tile number n (0 or more), width x height pixels in the chunk layout,
// opaque: the fill of placeholderColour, a one-pixel black frame, and n in decimal, digits one
// pixel apart, scaled by the largest whole factor that leaves a pixel spare inside the frame each
// side, centred (left and top rounded down), white on a fill whose r + g + b is below 384, black
// otherwise; where even factor 1 does not fit, the last digits that fit, or none. Throws Error when
// SDL cannot make it.
SurfacePtr placeholderTile(int32_t n, int32_t width, int32_t height);

// Puts the placeholder of a cell's size into every entry of the tile set that has no image.
void fillWithPlaceholders(TileSet& tileSet, int32_t cellWidth, int32_t cellHeight);

// Placeholders for the tile images a map uses that are not drawn yet, so that a map can be
// looked at while its tiles are drawn.
#pragma once

#include <cstdint>

#include "classify/surface.h"
#include "render/render_map.h"

// The 3 x 5 digit font: for each digit its five rows from the top, bit 2 the left pixel and
// bit 0 the right one.
extern const uint8_t kPlaceholderDigits[10][5];

// The placeholder of tile number n (0 or more), width x height pixels in the chunk layout,
// opaque: the fill ((n × 67 + 40) mod 256, (n × 131 + 90) mod 256, (n × 29 + 150) mod 256), a
// one-pixel black frame, and n in decimal, digits one pixel apart, scaled by the largest whole
// factor that leaves a pixel spare inside the frame each side, centred (left and top rounded
// down), white on a fill whose r + g + b is below 384, black otherwise; where even factor 1
// does not fit, the last digits that fit, or none. Throws Error when SDL cannot make it.
SurfacePtr placeholderTile(int32_t n, int32_t width, int32_t height);

// Puts the placeholder of a cell's size into every entry of the tile set that has no image.
void fillWithPlaceholders(TileSet& tileSet, int32_t cellWidth, int32_t cellHeight);

// Raw pixel values of a surface, whatever its byte width. The caller holds the surface's
// lock and keeps 0 <= x < w, 0 <= y < h; nothing is checked here.
#pragma once

#include <cstdint>

struct SDL_Surface;

// The raw value at (x, y) in the surface's own format; 0 for a byte width outside 1 to 4.
// Three-byte pixels are read lowest address first, whatever the machine's byte order.
uint32_t getPixel(const SDL_Surface* surface, int32_t x, int32_t y);

// Stores the value at (x, y), cut to the surface's byte width; nothing for widths outside 1 to 4.
void putPixel(SDL_Surface* surface, int32_t x, int32_t y, uint32_t value);

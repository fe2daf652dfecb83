// Overview scaler: a chunk surface reduced into its rectangle of the overview surface.
#pragma once

#include <cstdint>

struct SDL_Surface;

// Copies the chunk surface, scaled to width × height pixels, into the overview at (x0, y0):
// the target pixel (j, i) takes the raw value of the chunk pixel ((j × w) / width,
// (i × h) / height), cut down to whole pixels, without filtering. Both surfaces share one
// 4-byte pixel format and the rectangle lies inside the overview; neither is checked. The
// caller holds both surfaces locked, so that several threads may copy into disjoint
// rectangles of one overview at once. Never fails.
void copyScaled(SDL_Surface* overview, const SDL_Surface* chunk, int32_t x0, int32_t y0,
                int32_t width, int32_t height);

// Turns a layer image into class indices: one sample per tile, quantised by its red component.
#pragma once

#include <cstdint>

#include "grid/int_grid.h"

struct SDL_Surface;

// Stores in reds[column][row], for every cell of the grid (the whole map), the red component
// (0 to 255) of the pixel at ((w × column) / reds.width, (h × row) / reds.height) as
// SDL_GetRGBA decodes it. The layer needs w, h >= 1 and an unlocked state. Throws Error only
// if the surface cannot be locked.
void sampleLayerReds(SDL_Surface* layer, const IntGrid& reds);

// The same for a band of the map's rows: reds[column][row] is tile row firstRow + row of a map
// of reds.width × mapHeight tiles.
void sampleLayerRows(SDL_Surface* layer, const IntGrid& reds, int32_t firstRow, int32_t mapHeight);

// The class of a red value: (red × maxClassIndex) / 255, truncated; maxClassIndex >= 0.
inline int32_t classOfRed(int32_t red, int32_t maxClassIndex) {
    // 64-bit, so that class counts above 8,421,505 cannot overflow.
    return static_cast<int32_t>(int64_t{red} * maxClassIndex / 255);
}

// The smallest red value of class c, ⌈255 × c ÷ maxClassIndex⌉: the value that paints it
// exactly. For maxClassIndex 0, red 0.
int32_t firstRedOfClass(int32_t classIndex, int32_t maxClassIndex);

// The class of each red value, 0 to 255.
struct ClassTable {
    int32_t classOf[256];
};
ClassTable classTable(int32_t maxClassIndex);

// Replaces every red of the grid by its class.
void quantiseReds(const IntGrid& grid, int32_t maxClassIndex);

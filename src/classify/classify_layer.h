// Turns a layer image into class indices: one sample per tile, quantised by its red component.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "build/int_grid.h"

// Stores in reds[column][row], for the whole map, the red component (0 to 255) of the pixel
// at ((w × column) / mapWidth, (h × row) / mapHeight) as SDL_GetRGBA decodes it. The layer
// needs w, h >= 1 and an unlocked state. Throws Error only if the surface cannot be locked.
void sampleLayerReds(SDL_Surface* layer, IntGrid reds, int32_t mapWidth, int32_t mapHeight);

// The class of a red value: (red × maxClassIndex) / 255, truncated; maxClassIndex >= 0.
inline int32_t classOfRed(int32_t red, int32_t maxClassIndex) {
    // 64-bit, so that class counts above 8,421,505 cannot overflow.
    return static_cast<int32_t>(int64_t{red} * maxClassIndex / 255);
}

// The smallest red value of class c, ⌈255 × c ÷ maxClassIndex⌉: the value that paints it
// exactly. For maxClassIndex 0, red 0.
int32_t firstRedOfClass(int32_t classIndex, int32_t maxClassIndex);

// Replaces every red of the map in the grid by its class.
void quantiseReds(IntGrid grid, int32_t mapWidth, int32_t mapHeight, int32_t maxClassIndex);

// Both in one: fills classGrid[column][row] with the class of the red sampled for the tile.
void classifyLayer(SDL_Surface* layer, IntGrid classGrid, int32_t mapWidth, int32_t mapHeight,
                   int32_t maxClassIndex);

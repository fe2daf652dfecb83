// Turns a layer image into class indices: one sample per tile, quantised by its red component.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "build/int_grid.h"

// Fills classGrid[column][row] for the whole map with (red × maxClassIndex) / 255 of the pixel
// at ((w × column) / mapWidth, (h × row) / mapHeight). The layer needs w, h >= 1 and an
// unlocked state; maxClassIndex >= 0. Throws Error only if the surface cannot be locked.
void classifyLayer(SDL_Surface* layer, IntGrid classGrid, int32_t mapWidth, int32_t mapHeight,
                   int32_t maxClassIndex);

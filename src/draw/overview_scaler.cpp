#include "draw/overview_scaler.h"

#include <SDL.h>

#include "image/pixel_access.h"

void copyScaled(SDL_Surface* overview, const SDL_Surface* chunk, int32_t x0, int32_t y0,
                int32_t width, int32_t height) {
    for (int32_t i = 0; i < height; ++i) {
        // 64-bit products: the same rows and columns as 32-bit ones wherever those fit.
        int32_t sy = static_cast<int32_t>(int64_t{i} * chunk->h / height);
        for (int32_t j = 0; j < width; ++j) {
            int32_t sx = static_cast<int32_t>(int64_t{j} * chunk->w / width);
            putPixel(overview, x0 + j, y0 + i, getPixel(chunk, sx, sy));
        }
    }
}

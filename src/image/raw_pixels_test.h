// For tests that compare surfaces pixel value for pixel value.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <vector>

#include "image/pixel_access.h"
#include "image/surface.h"

// The raw pixel values of a surface, row by row, the unused top byte included.
inline std::vector<uint32_t> rawPixels(SDL_Surface* surface) {
    std::vector<uint32_t> pixels;
    SurfaceLock lock(surface);
    for (int y = 0; y < surface->h; ++y)
        for (int x = 0; x < surface->w; ++x)
            pixels.push_back(getPixel(surface, x, y));
    return pixels;
}

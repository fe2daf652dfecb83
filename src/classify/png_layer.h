// Reading the red of a PNG layer image at the sample position of every tile, straight with the
// PNG library, so that layers may be as large as PNG allows (up to 2147483647 pixels either way)
// rather than as large as an SDL 1.2 surface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "grid/int_grid.h"

struct LayerSize {
    int32_t width;
    int32_t height;
};

// Reads the PNG file open at the start of `stream` row by row and stores in reds[column][row],
// for every tile of the map (the grid's size, both >= 1), the red (0 to 255) of the pixel at
// ((width x column) / reds.width, (height x row) / reds.height): the red that SDL_image's surface
// of the same file gives. Returns the image's size. Throws Error "<path>: cannot load image: <why>"
// for anything but a complete, valid image; `path` is only used in that message.
LayerSize readPngLayerReds(std::FILE* stream, const std::string& path, const IntGrid& reds);

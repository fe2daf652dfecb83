// An image in memory, as the image writers take it.
#pragma once

#include <cstddef>
#include <cstdint>

// `height` rows of `width` pixels of `channels` bytes each, top row first, `stride` bytes
// apart: 3 channels are red, green, blue; 4 add alpha.
struct PixelBuffer {
    const uint8_t* pixels;
    int32_t width;
    int32_t height;
    ptrdiff_t stride;
    int32_t channels;
};

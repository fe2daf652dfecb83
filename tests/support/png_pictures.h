// PNG files of every kind for tests, written with libpng: palette, grey, grey + alpha, RGB and
// RGBA of every bit depth, with and without tRNS, plain or interlaced.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.h"

// What a test image is made of, in the file's own terms.
struct PngKind {
    const char* name;
    int colourType;
    int bitDepth;
    int paletteSize = 0;                // entries written, for palette images
    std::vector<uint8_t> paletteAlpha;  // their tRNS, when not empty
    int key = -1;                       // tRNS of grey (key) and RGB (key, key / 2, key / 3)
};

// Samples row by row, channel after channel, each of the kind's bit depth.
struct PngPicture {
    PngKind kind;
    bool interlaced = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint16_t> samples;
    std::vector<png_color> palette;
};

// The channels a pixel of the PNG colour type has.
int channelsOf(int colourType);

// The picture as a PNG file's bytes; fails the test when libpng cannot write it.
std::string pngBytes(const PngPicture& picture);

// A picture of random samples (often the kind's key, where it has one) and a random palette.
PngPicture randomPicture(const PngKind& kind, bool interlaced, uint32_t width, uint32_t height,
                         Random& random);

// Every kind of PNG there is, as far as a layer's reds go.
extern const std::vector<PngKind> kPngKinds;

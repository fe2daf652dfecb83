// Fuzzes pixel access and layer classification on surfaces over memory the input fills: every
// byte width 1 to 4 (and one wider, which the accessors must leave alone), odd pitches, random
// masks and palettes, random map sizes and class counts up to the largest 32-bit count.
// Every class index must lie within 0 to N - 1, and a stored pixel must read back cut to the
// byte width, touching only that pixel's bytes. Anything else aborts the run.
//
// Input, front to back (every value past the end reads as 0):
//   format byte (depth 8, 12, 15, 16, 24, 32 or 40 bits), width byte, height byte,
//   pitch padding byte, red, green, blue and alpha masks (4 bytes each, little end first;
//   ignored at 8 bits), at 8 bits: first colour byte, colour count byte and 3 bytes per colour,
//   map width byte, map height byte, class count (4 bytes), probe x byte, probe y byte,
//   probe value (4 bytes), then the pixel bytes, repeated to fill the surface.
#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "classify/classify_layer.h"
#include "grid/int_grid.h"
#include "image/pixel_access.h"
#include "image/surface.h"

namespace {

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "fuzz_pixels: %s\n", what.c_str());
    std::abort();
}

// Reads the input front to back.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at;

    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            value |= uint32_t{byte()} << shift;
        }
        return value;
    }
};

// The raw value of the pixel starting at `p`, read independently of getPixel.
uint32_t rawValue(const uint8_t* p, int bytesPerPixel) {
    if (bytesPerPixel == 2) {
        uint16_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
    if (bytesPerPixel == 3) {
        return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    }
    if (bytesPerPixel == 4) {
        uint32_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    }
    return bytesPerPixel == 1 ? p[0] : 0;
}

uint32_t widthMask(int bytesPerPixel) {
    return bytesPerPixel >= 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * bytesPerPixel)) - 1;
}

void checkClassification(SDL_Surface* surface, const uint8_t* pixels, size_t pixelBytes,
                         int32_t mapWidth, int32_t mapHeight, int32_t classCount) {
    std::vector<uint8_t> before(pixels, pixels + pixelBytes);
    const int32_t kUntouched = -7777;
    int32_t columns = std::max(mapWidth, 1);
    int32_t rows = std::max(mapHeight, 1);
    IntGrid grid = allocGrid(columns, rows);
    if (grid.columns == nullptr) {
        broken("cannot allocate the class grid");
    }
    for (int32_t column = 0; column < columns; ++column) {
        std::fill(grid[column], grid[column] + rows, kUntouched);
    }

    // As mapbuild classifies a layer, on a map of mapWidth × mapHeight tiles whose cells lie
    // in `grid`: for an empty map, any cell written would show there.
    {
        IntGrid map;
        map.width = mapWidth;
        map.height = mapHeight;
        map.columns = grid.columns;
        sampleLayerReds(surface, map);
        quantiseReds(map, classCount - 1);
        map.columns = nullptr;  // the cells are the grid's
    }

    if (std::memcmp(before.data(), pixels, pixelBytes) != 0) {
        broken("classification changed the layer's pixels");
    }
    bool empty = mapWidth <= 0 || mapHeight <= 0;
    int bytesPerPixel = surface->format->BytesPerPixel;
    for (int32_t column = 0; column < columns; ++column) {
        for (int32_t row = 0; row < rows; ++row) {
            int32_t found = grid[column][row];
            if (empty) {
                if (found != kUntouched) {
                    broken("a map without cells had a cell written");
                }
                continue;
            }
            if (found < 0 || found > classCount - 1) {
                broken("class " + std::to_string(found) + " out of 0.." +
                       std::to_string(classCount - 1));
            }
            int64_t x = int64_t{surface->w} * column / mapWidth;
            int64_t y = int64_t{surface->h} * row / mapHeight;
            uint32_t value =
                rawValue(pixels + y * surface->pitch + x * bytesPerPixel, bytesPerPixel);
            Uint8 red, green, blue, alpha;
            SDL_GetRGBA(value, surface->format, &red, &green, &blue, &alpha);
            int64_t expected = int64_t{red} * (classCount - 1) / 255;
            if (found != expected) {
                broken("class " + std::to_string(found) + " where red " + std::to_string(red) +
                       " gives " + std::to_string(expected));
            }
        }
    }
}

void checkRoundTrip(SDL_Surface* surface, uint8_t* pixels, size_t pixelBytes, int32_t x, int32_t y,
                    uint32_t value) {
    int bytesPerPixel = surface->format->BytesPerPixel;
    size_t offset =
        static_cast<size_t>(y) * surface->pitch + static_cast<size_t>(x) * bytesPerPixel;
    std::vector<uint8_t> before(pixels, pixels + pixelBytes);
    SurfaceLock lock(surface);

    uint32_t read = getPixel(surface, x, y);
    if (read != rawValue(pixels + offset, bytesPerPixel)) {
        broken("getPixel read another value than the pixel's bytes hold");
    }
    if (std::memcmp(before.data(), pixels, pixelBytes) != 0) {
        broken("getPixel changed the pixels");
    }

    putPixel(surface, x, y, value);
    bool accessible = bytesPerPixel >= 1 && bytesPerPixel <= 4;
    size_t touched = accessible ? static_cast<size_t>(bytesPerPixel) : 0;
    for (size_t i = 0; i < pixelBytes; ++i) {
        if ((i < offset || i >= offset + touched) && pixels[i] != before[i]) {
            broken("putPixel changed byte " + std::to_string(i) + " outside its pixel at " +
                   std::to_string(offset));
        }
    }
    uint32_t expected = accessible ? value & widthMask(bytesPerPixel) : 0;
    if (accessible && rawValue(pixels + offset, bytesPerPixel) != expected) {
        broken("putPixel stored other bytes than the value's");
    }
    if (getPixel(surface, x, y) != expected) {
        broken("getPixel after putPixel gave " + std::to_string(getPixel(surface, x, y)) +
               ", not " + std::to_string(expected));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int kDepths[] = {8, 12, 15, 16, 24, 32, 40};
    Input in{data, size, 0};
    int depth = kDepths[in.byte() % (sizeof kDepths / sizeof kDepths[0])];
    int bytesPerPixel = (depth + 7) / 8;
    int32_t width = 1 + in.byte() % 64;
    int32_t height = 1 + in.byte() % 64;
    int32_t pitch = width * bytesPerPixel + in.byte() % 16;
    uint32_t masks[4];
    for (uint32_t& mask : masks) {
        mask = in.word();
    }
    std::vector<SDL_Color> colours;
    int firstColour = 0;
    if (depth == 8) {
        std::fill(masks, masks + 4, 0);
        firstColour = in.byte();
        int count = std::min<int>(in.byte(), 256 - firstColour);
        for (int i = 0; i < count; ++i) {
            SDL_Color colour;
            colour.r = in.byte();
            colour.g = in.byte();
            colour.b = in.byte();
            colour.unused = 0;
            colours.push_back(colour);
        }
    }
    int32_t mapWidth = in.byte() % 72 - 8;
    int32_t mapHeight = in.byte() % 72 - 8;
    int32_t classCount = static_cast<int32_t>(in.word() & 0x7FFFFFFF);
    if (classCount == 0) {
        classCount = 1;
    }
    int32_t probeX = in.byte() % width;
    int32_t probeY = in.byte() % height;
    uint32_t probeValue = in.word();

    // Exactly the bytes the surface's pixels span, so that any access past them is caught.
    size_t pixelBytes =
        static_cast<size_t>(pitch) * (height - 1) + static_cast<size_t>(width) * bytesPerPixel;
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[pixelBytes]);
    size_t rest = size - std::min(in.at, size);
    for (size_t i = 0; i < pixelBytes; ++i) {
        pixels[i] = rest > 0 ? data[in.at + i % rest] : 0;
    }

    SurfacePtr surface(SDL_CreateRGBSurfaceFrom(pixels.get(), width, height, depth, pitch, masks[0],
                                                masks[1], masks[2], masks[3]));
    if (!surface) {
        broken(std::string("cannot create the surface: ") + SDL_GetError());
    }
    if (surface->format->BytesPerPixel != bytesPerPixel || surface->pitch != pitch) {
        broken("the surface has another layout than asked for");
    }
    if (!colours.empty()) {
        SDL_SetColors(surface.get(), colours.data(), firstColour, static_cast<int>(colours.size()));
    }

    checkClassification(surface.get(), pixels.get(), pixelBytes, mapWidth, mapHeight, classCount);
    checkRoundTrip(surface.get(), pixels.get(), pixelBytes, probeX, probeY, probeValue);
    return 0;
}

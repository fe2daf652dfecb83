// Fuzzes the PNG layer reader and the image header reader on arbitrary bytes. The reader must
// either give a red of 0 to 255 for every tile or throw one Error naming the file, never
// allocate much more than the file could hold, and give exactly the reds of SDL_image's
// surface wherever SDL_image loads the same bytes into a surface that fits in memory easily.
// The header reader must leave the stream at its start and agree with the reader on a PNG's
// size. Anything else aborts the run.
//
// Input: map width byte, map height byte (each 1 + the byte), then the file's bytes.
#include <SDL.h>
#include <SDL_image.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classify/classify_layer.h"
#include "classify/png_layer.h"
#include "common/error.h"
#include "fuzz/memory_file.h"
#include "grid/int_grid.h"
#include "image/image_header.h"
#include "image/surface.h"

namespace {

// SDL_image's side is only asked for surfaces of at most this many pixels (1 MiB at 4 bytes
// a pixel), which keeps the run far below its memory limit.
const int64_t kComparedPixels = 1 << 18;

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "fuzz_png_layer: %s\n", what.c_str());
    std::abort();
}

ImageHeader checkHeader(const uint8_t* file, size_t size, const char* path) {
    MemoryFile memory(file, size);
    ImageHeader header = readImageHeader(memory.stream, path);
    if (std::ftell(memory.stream) != 0) {
        broken(std::string("the header reader left the stream elsewhere than at its start, ") +
               path);
    }
    if (imageFormatName(header.format) == nullptr) {
        broken("a format without a name");
    }
    if (!header.sizeKnown && (header.width != 0 || header.height != 0)) {
        broken("a size given as unknown");
    }
    return header;
}

void checkMessage(const std::string& message) {
    const std::string start = "layer.png: cannot load image: ";
    if (message.compare(0, start.size(), start) != 0 || message.size() == start.size()) {
        broken("the message \"" + message + "\" does not say what cannot be loaded and why");
    }
    for (char c : message) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            broken("the message \"" + message + "\" is not one printable line");
        }
    }
}

// Compares every tile's red with SDL_image's surface of the same bytes, when it loads one.
void compareWithSdl(const uint8_t* file, size_t size, LayerSize layer, int32_t mapWidth,
                    int32_t mapHeight, const IntGrid& reds) {
    // The PNG library prints its errors on stderr from within SDL_image: the log would fill
    // with them.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    SurfacePtr surface(IMG_Load_RW(SDL_RWFromConstMem(file, static_cast<int>(size)), 1));
    dup2(saved, STDERR_FILENO);
    close(null);
    close(saved);
    if (!surface) {
        return;
    }
    if (surface->w != layer.width || surface->h != layer.height) {
        broken("SDL_image reads " + std::to_string(surface->w) + " x " +
               std::to_string(surface->h) + " pixels, the reader " + std::to_string(layer.width) +
               " x " + std::to_string(layer.height));
    }
    // The reds mapbuild samples from SDL_image's surfaces.
    IntGrid sdlReds = allocGrid(mapWidth, mapHeight);
    sampleLayerReds(surface.get(), sdlReds);
    for (int32_t row = 0; row < mapHeight; ++row) {
        for (int32_t column = 0; column < mapWidth; ++column) {
            if (reds[column][row] != sdlReds[column][row]) {
                broken("red " + std::to_string(reds[column][row]) + " at tile (" +
                       std::to_string(column) + ", " + std::to_string(row) +
                       ") where SDL_image gives " + std::to_string(sdlReds[column][row]));
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    int32_t mapWidth = 1 + data[0];
    int32_t mapHeight = 1 + data[1];
    const uint8_t* file = data + 2;
    size_t fileSize = size - 2;

    ImageHeader header = checkHeader(file, fileSize, "layer.png");
    checkHeader(file, fileSize, "layer.tga");

    IntGrid reds = allocGrid(mapWidth, mapHeight);
    if (reds.columns == nullptr) {
        broken("cannot allocate the grid");
    }
    const int32_t kUntouched = -1;
    for (int32_t column = 0; column < mapWidth; ++column) {
        std::fill(reds[column], reds[column] + mapHeight, kUntouched);
    }
    LayerSize layer;
    try {
        MemoryFile memory(file, fileSize);
        layer = readPngLayerReds(memory.stream, "layer.png", reds);
    } catch (const Error& error) {
        checkMessage(error.what());
        return 0;
    }

    if (layer.width < 1 || layer.height < 1) {
        broken("an image without pixels was read");
    }
    if (header.format != DetectedFormat::Png || !header.sizeKnown || header.width != layer.width ||
        header.height != layer.height) {
        broken("the header says another format or size than the reader read");
    }
    for (int32_t column = 0; column < mapWidth; ++column) {
        for (int32_t row = 0; row < mapHeight; ++row) {
            int32_t red = reds[column][row];
            if (red < 0 || red > 255) {
                broken("tile (" + std::to_string(column) + ", " + std::to_string(row) +
                       ") has red " + std::to_string(red));
            }
        }
    }
    // Within what an SDL 1.2 surface holds, and small enough to load on every input.
    if (layer.width < 16384 && layer.height < 65536 &&
        int64_t{layer.width} * layer.height <= kComparedPixels) {
        compareWithSdl(file, fileSize, layer, mapWidth, mapHeight, reds);
    }
    return 0;
}

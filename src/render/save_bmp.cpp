#include "render/save_bmp.h"

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "classify/surface.h"
#include "common/error.h"
#include "common/output_file.h"
#include "render/chunk_tiles.h"
#include "render/pixel_rows.h"

namespace {

// The writer's file and info headers take 54 bytes; the pixel rows follow.
constexpr uint32_t kHeaderBytes = 54;
// The converted rows gather in a buffer of about this size before they are written.
constexpr size_t kBufferBytes = size_t{1} << 20;

void putLittle(uint8_t* out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// SDL writes the header with the sizes of its 24-bit copy: rows padded to 4 bytes,
// the image size as rows × padded row, no resolution, no palette.
void writeHeader(uint8_t* out, int32_t width, int32_t height, uint32_t rowBytes) {
    uint32_t imageBytes = rowBytes * static_cast<uint32_t>(height);
    std::memset(out, 0, kHeaderBytes);
    out[0] = 'B';
    out[1] = 'M';
    putLittle(out + 2, kHeaderBytes + imageBytes, 4);
    putLittle(out + 10, kHeaderBytes, 4);
    putLittle(out + 14, 40, 4);
    putLittle(out + 18, static_cast<uint32_t>(width), 4);
    putLittle(out + 22, static_cast<uint32_t>(height), 4);
    putLittle(out + 26, 1, 2);
    putLittle(out + 28, 24, 2);
    putLittle(out + 34, imageBytes, 4);
}

// Writes a surface in the chunk layout through the output's stream, whose sink keeps the
// reason of a failed write for commitOutput. The rows go out bottom first, as many at a time
// as the buffer holds.
void writeChunkLayout(SDL_Surface* surface, OutputFile& output, std::vector<uint8_t>& buffer) {
    const int32_t width = surface->w;
    const int32_t height = surface->h;
    const uint32_t rowBytes = (static_cast<uint32_t>(width) * 3 + 3) & ~uint32_t{3};
    size_t rowsPerWrite = std::max<size_t>(1, kBufferBytes / rowBytes);
    rowsPerWrite = std::min<size_t>(rowsPerWrite, static_cast<size_t>(height));
    buffer.resize(std::max<size_t>(kHeaderBytes, rowsPerWrite * rowBytes));

    writeHeader(buffer.data(), width, height, rowBytes);
    if (std::fwrite(buffer.data(), 1, kHeaderBytes, output.stream) != kHeaderBytes) {
        return;
    }
    SurfaceLock lock(surface);
    const uint8_t* pixels = static_cast<const uint8_t*>(surface->pixels);
    const PixelRowRoutines& routines = pixelRowRoutines();
    int32_t y = height - 1;
    while (y >= 0) {
        size_t used = 0;
        for (size_t row = 0; row < rowsPerWrite && y >= 0; ++row, --y) {
            // SDL's writer turns each pixel into blue, green, red: its three low bytes.
            routines.toBgrRow(reinterpret_cast<const uint32_t*>(pixels + static_cast<ptrdiff_t>(y) *
                                                                             surface->pitch),
                              width, buffer.data() + used);
            used += rowBytes;
        }
        // commitOutput reports the failure; nothing written after it could be kept.
        if (std::fwrite(buffer.data(), 1, used, output.stream) != used) {
            return;
        }
    }
}

}  // namespace

int64_t bmpFileSize(int32_t width, int32_t height) {
    return kHeaderBytes + ((int64_t{width} * 3 + 3) & ~int64_t{3}) * height;
}

OutputResult saveBmp(SDL_Surface* surface, const std::string& path, std::vector<uint8_t>& buffer) {
    if (!isChunkLayout(surface->format)) {
        fail(path, "cannot write: not a surface in the chunk layout");
    }
    OutputFile output = createOutput(path);
    writeChunkLayout(surface, output, buffer);
    return commitOutput(output);
}

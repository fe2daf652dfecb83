#include "encode/save_bmp.h"

#include <SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "common/output_file.h"
#include "image/pixel_rows.h"
#include "image/surface.h"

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

}  // namespace

int64_t bmpFileSize(int32_t width, int32_t height) {
    return kHeaderBytes + ((int64_t{width} * 3 + 3) & ~int64_t{3}) * height;
}

BmpStream startBmp(const std::string& path, int32_t width, int32_t height) {
    BmpStream stream;
    stream.output = createOutput(path);
    stream.width = width;
    stream.rowsLeft = height;
    const uint32_t rowBytes = (static_cast<uint32_t>(width) * 3 + 3) & ~uint32_t{3};
    uint8_t header[kHeaderBytes];
    writeHeader(header, width, height, rowBytes);
    // commitOutput reports a failure; nothing written after it could be kept.
    std::fwrite(header, 1, kHeaderBytes, stream.output.stream);
    return stream;
}

void writeBmpRows(BmpStream& stream, const uint8_t* pixels, int32_t pitch, int32_t first) {
    const uint32_t rowBytes = (static_cast<uint32_t>(stream.width) * 3 + 3) & ~uint32_t{3};
    const size_t rowsPerWrite = std::max<size_t>(1, kBufferBytes / rowBytes);
    const PixelRowRoutines& routines = pixelRowRoutines();
    while (stream.rowsLeft > first && !std::ferror(stream.output.stream)) {
        const size_t rows = std::min<size_t>(rowsPerWrite, size_t(stream.rowsLeft - first));
        stream.buffer.resize(std::max(stream.buffer.size(), rows * rowBytes));
        size_t used = 0;
        for (size_t row = 0; row < rows; ++row) {
            const int32_t y = --stream.rowsLeft;
            // SDL's writer turns each pixel into blue, green, red: its three low bytes.
            routines.toBgrRow(
                reinterpret_cast<const uint32_t*>(pixels + static_cast<ptrdiff_t>(y) * pitch),
                stream.width, stream.buffer.data() + used);
            used += rowBytes;
        }
        std::fwrite(stream.buffer.data(), 1, used, stream.output.stream);
    }
}

OutputResult finishBmp(BmpStream& stream) {
    return commitOutput(stream.output);
}

OutputResult saveBmp(SDL_Surface* surface, const std::string& path, std::vector<uint8_t>& buffer) {
    if (!isChunkLayout(surface->format)) {
        fail(path, "cannot write: not a surface in the chunk layout");
    }
    BmpStream stream = startBmp(path, surface->w, surface->h);
    // The caller's buffer, kept between its images.
    stream.buffer.swap(buffer);
    {
        SurfaceLock lock(surface);
        writeBmpRows(stream, static_cast<const uint8_t*>(surface->pixels), surface->pitch, 0);
    }
    stream.buffer.swap(buffer);
    return finishBmp(stream);
}

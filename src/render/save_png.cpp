#include "render/save_png.h"

#include <SDL.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "classify/surface.h"
#include "common/error.h"
#include "common/output_file.h"
#include "render/chunk_tiles.h"
#include "render/pixel_rows.h"

// The fastest setting whose files stay within 1.5 x the smallest, as tilemap_png_settings
// (bench/png_settings.cpp) measured it in two runs on the 65 images of a 128 x 128-tile benchmark
// map: 0.35 to 0.36 s of CPU on one thread (BMP: 0.054 to 0.058 s) for 2.6 MiB (BMP: 48.8 MiB;
// smallest, level 9 with every filter: 1.8 MiB in 2.3 to 2.6 s). The Sub filter at level 5, as
// fast within the noise, makes files 5% larger; level 1 takes 0.18 to 0.20 s for 3.1 MiB.
const PngSettings kPngSettings = {5, PNG_FILTER_NONE, Z_DEFAULT_STRATEGY};

namespace {

// libpng hands its compressed data to the stream in pieces of this size (its own default is
// 8 KiB): fewer, larger IDAT chunks and calls.
constexpr size_t kCompressedPieceBytes = size_t{1} << 16;

// What libpng's callbacks share with savePng: the output's stream, and the message of the error
// that ended the write. Plain data only, since libpng leaves its callbacks by longjmp.
struct PngTarget {
    std::FILE* stream;
    char message[256];
};

// libpng's errors end the write through the longjmp of writeImage; nothing is printed.
[[noreturn]] void onError(png_structp png, png_const_charp message) {
    PngTarget* target = static_cast<PngTarget*>(png_get_error_ptr(png));
    std::snprintf(target->message, sizeof target->message, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// The output's stream keeps the system's reason of a failed write for savePng to report; the
// message here is only for a write that failed without one.
void writeData(png_structp png, png_bytep data, png_size_t length) {
    PngTarget* target = static_cast<PngTarget*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, target->stream) != length) {
        png_error(png, "write failed");
    }
}

// The stream is flushed once, when the output is committed.
void flushData(png_structp) {}

// Writes the whole image through `png`, converting each row of the locked surface into `row`.
// Returns false when libpng gave up, its message in the target. libpng leaves by longjmp into
// this function, so nothing here may need a destructor.
bool writeImage(png_structp png, png_infop info, const SDL_Surface* surface, uint8_t* row,
                const PngSettings& settings) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    // PNG allows any width and height below 2^31; libpng's own limits are only for reading.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, static_cast<png_uint_32>(surface->w),
                 static_cast<png_uint_32>(surface->h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
    png_set_compression_level(png, settings.zlibLevel);
    png_set_compression_strategy(png, settings.strategy);
    png_set_compression_buffer_size(png, kCompressedPieceBytes);
    // Only the image's own chunks: nothing that changes from one run to the next, like a time.
    png_write_info(png, info);
    const uint8_t* pixels = static_cast<const uint8_t*>(surface->pixels);
    const PixelRowRoutines& routines = pixelRowRoutines();
    for (int32_t y = 0; y < surface->h; ++y) {
        // Rows of a 32-bit surface start on 4-byte boundaries.
        routines.toRgbRow(
            reinterpret_cast<const uint32_t*>(pixels + static_cast<ptrdiff_t>(y) * surface->pitch),
            surface->w, row);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

// libpng's write state for one image, released however the write ends.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;

    explicit PngWriter(PngTarget* target) {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, target, onError, onWarning);
        if (png != nullptr) {
            info = png_create_info_struct(png);
        }
        if (png == nullptr || info == nullptr) {
            png_destroy_write_struct(&png, &info);
            throw std::bad_alloc();
        }
        png_set_write_fn(png, target, writeData, flushData);
    }
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
};

}  // namespace

OutputResult savePng(SDL_Surface* surface, const std::string& path, std::vector<uint8_t>& buffer,
                     const PngSettings& settings) {
    if (!isChunkLayout(surface->format)) {
        fail(path,
             "cannot write: PNG images are written from 32-bit surfaces in the chunk layout only");
    }
    OutputFile output = createOutput(path);
    buffer.resize(3 * static_cast<size_t>(surface->w > 0 ? surface->w : 0));
    PngTarget target = {output.stream, ""};
    bool written = false;
    {
        PngWriter writer(&target);
        SurfaceLock lock(surface);
        written = writeImage(writer.png, writer.info, surface, buffer.data(), settings);
    }
    if (!written) {
        // A failed write has a better reason than libpng's.
        int error = output.sink->error;
        discardOutput(output);
        if (error != 0) {
            failSystem(path, "cannot write", error);
        }
        fail(path, std::string("cannot write: ") + target.message);
    }
    return commitOutput(output);
}

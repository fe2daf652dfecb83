#include "render/pyramid_image.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <new>

#include "common/error.h"
#include "render/save_png.h"

namespace {

// What libpng's callbacks share with writePyramidPng; plain data, as libpng leaves its callbacks
// by longjmp.
struct PngTarget {
    std::FILE* stream;
    char message[256];
};

[[noreturn]] void onError(png_structp png, png_const_charp message) {
    PngTarget* target = static_cast<PngTarget*>(png_get_error_ptr(png));
    std::snprintf(target->message, sizeof target->message, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void writeData(png_structp png, png_bytep data, png_size_t length) {
    PngTarget* target = static_cast<PngTarget*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, target->stream) != length) {
        png_error(png, "write failed");
    }
}

void flushData(png_structp) {}

// libpng leaves by longjmp into this function, so nothing here may need a destructor.
bool writeRows(png_structp png, png_infop info, const PixelBuffer& image) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8,
                 image.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, kPngSettings.filters);
    png_set_compression_level(png, kPngSettings.zlibLevel);
    png_set_compression_strategy(png, kPngSettings.strategy);
    png_write_info(png, info);
    for (int32_t y = 0; y < image.height; ++y) {
        png_write_row(png, image.pixels + y * image.stride);
    }
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

OutputResult writePyramidPng(const PixelBuffer& image, const std::string& path,
                             std::vector<uint8_t>& buffer) {
    (void)buffer;  // libpng keeps its own
    OutputFile output = createOutput(path);
    PngTarget target = {output.stream, ""};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &target, onError, onWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, &info);
        throw std::bad_alloc();
    }
    png_set_write_fn(png, &target, writeData, flushData);
    bool written = writeRows(png, info, image);
    png_destroy_write_struct(&png, &info);
    if (!written) {
        int error = output.sink->error;
        discardOutput(output);
        if (error != 0) {
            failSystem(path, "cannot write", error);
        }
        fail(path, std::string("cannot write: ") + target.message);
    }
    return commitOutput(output);
}

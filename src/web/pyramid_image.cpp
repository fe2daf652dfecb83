/*
 * Moves single 256-pixel square pyramid images between memory and disk. Writing hands the pixels
 * to the WebP or PNG encoder, and only the PNG one uses the caller's buffer. Reading sizes the
 * output first, then decodes straight into it, so after a false return its contents mean nothing.
 */
#include "web/pyramid_image.h"

#include <png.h>
#include <webp/decode.h>

#include <cstdio>
#include <cstring>

#include "encode/save_png.h"
#include "encode/save_webp.h"
#include "web/pyramid.h"

OutputResult writePyramidImage(const PixelBuffer& image, const std::string& path,
                               ImageFileFormat format, std::vector<uint8_t>& buffer) {
    if (format == ImageFileFormat::Webp) {
        return writeWebp(image, path);
    }
    return writePng(image, path, buffer);
}

bool readPyramidImage(const std::string& path, ImageFileFormat format, std::vector<uint8_t>& rgba) {
    constexpr int32_t size = kPyramidImageSize;
    rgba.resize(size_t{4} * size * size);
    if (format == ImageFileFormat::Png) {
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, path.c_str())) {
            return false;
        }
        // The size is checked before decoding because the output holds exactly 256 × 256 × 4 =
        // 262,144 bytes.
        bool fits = image.width == size && image.height == size;
        image.format = PNG_FORMAT_RGBA;
        bool read = fits && png_image_finish_read(&image, nullptr, rgba.data(), 4 * size, nullptr);
        // Needed when the size check skipped the decoding call, which would otherwise have
        // released libpng's state.
        png_image_free(&image);
        return read;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    // fread returns 0 both at the end and on an error, so only this tells a complete file from a
    // cut one.
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    int width = 0, height = 0;
    if (failed || !WebPGetInfo(bytes.data(), bytes.size(), &width, &height) || width != size ||
        height != size) {
        return false;
    }
    return WebPDecodeRGBAInto(bytes.data(), bytes.size(), rgba.data(), rgba.size(), 4 * size) !=
           nullptr;
}

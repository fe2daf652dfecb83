#include "encode/save_webp.h"

#include <SDL.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

#include "common/error.h"
#include "encode/image_compression.h"
#include "image/surface.h"

// The fastest setting whose files stay within 1.5 x the smallest on both kinds of tiles, as
// tilemap_png_settings measured it; the figures are in the README.
const WebpSettings kWebpSettings = {0, 50};

const WebpSettings kWebpSmallSettings = {0, 100, 1, 100};

const WebpSettings& webpSettings() {
    return imageCompression() == ImageCompression::Small ? kWebpSmallSettings : kWebpSettings;
}

uint64_t webpEncoderBytes(int32_t width, int32_t height, const WebpSettings& settings) {
    // Measured with method 0: 23.6 bytes a pixel on noise from 64 x 64 to 8000 x 8000 pixels
    // (8 to 12 on flat and gradient tiles), and 1.1 MB whatever the size.
    const uint64_t pixels = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
    if (settings.method == 0 && settings.secondMethod < 0) {
        return pixels * 24 + (uint64_t{2} << 20);
    }
    // Measured with method 4 at effort 75 (the small setting's second) on noise: 30 bytes a
    // pixel on 2048 x 2048 pixels, and 8 to 11 MB whatever the size; the file of the first
    // setting is held meanwhile.
    const uint64_t second = pixels * 32 + (uint64_t{12} << 20);
    return settings.secondMethod < 0 ? second : second + webpEncodedBytes(width, height);
}

uint64_t webpEncodedBytes(int32_t width, int32_t height) {
    const uint64_t pixels = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0));
    return pixels * 8 + (uint64_t{64} << 10);
}

namespace {

// libwebp's picture, released however the write ends.
struct Picture {
    WebPPicture picture;
    Picture() {
        if (!WebPPictureInit(&picture)) {
            throw std::bad_alloc();
        }
    }
    ~Picture() { WebPPictureFree(&picture); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
};

// libwebp hands the file over in pieces; a failed write stops the encoder, and the output
// keeps the system's reason.
int writePiece(const uint8_t* data, size_t size, const WebPPicture* picture) {
    std::FILE* stream = static_cast<std::FILE*>(picture->custom_ptr);
    return size == 0 || std::fwrite(data, 1, size, stream) == size ? 1 : 0;
}

std::string encoderError(WebPEncodingError code) {
    switch (code) {
        case VP8_ENC_ERROR_OUT_OF_MEMORY:
        case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_ENC_ERROR_BAD_DIMENSION:
            return "WebP images measure at most " + std::to_string(kMaxWebpSize) +
                   " pixels each way";
        case VP8_ENC_ERROR_FILE_TOO_BIG:
            return "the image is too large for a WebP file";
        default:
            return "libwebp failed with error " + std::to_string(static_cast<int>(code));
    }
}

// libwebp's setting for `settings`, checked, with the size of the image at `path`. Throws Error
// "<path>: cannot write: ..." for either.
WebPConfig encoderConfig(const std::string& path, int32_t width, int32_t height,
                         const WebpSettings& settings) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) {
        throw std::bad_alloc();
    }
    config.lossless = 1;
    config.method = settings.method;
    config.quality = static_cast<float>(settings.effort);
    // Colours under transparent pixels are kept as they are.
    config.exact = 1;
    if (!WebPValidateConfig(&config)) {
        fail(path, "cannot write: libwebp refuses method " + std::to_string(settings.method) +
                       " with effort " + std::to_string(settings.effort));
    }
    if (width < 1 || height < 1 || width > kMaxWebpSize || height > kMaxWebpSize) {
        fail(path, "cannot write: WebP images measure 1 to " + std::to_string(kMaxWebpSize) +
                       " pixels each way, found " + std::to_string(width) + " x " +
                       std::to_string(height));
    }
    return config;
}

// The bytes of a file encoded into memory; a lack of memory for them stops the encoder.
struct EncodedBytes {
    std::vector<uint8_t> bytes;
    bool outOfMemory = false;
};

int appendPiece(const uint8_t* data, size_t size, const WebPPicture* picture) {
    EncodedBytes& encoded = *static_cast<EncodedBytes*>(picture->custom_ptr);
    try {
        encoded.bytes.insert(encoded.bytes.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        encoded.outOfMemory = true;
        return 0;
    }
    return 1;
}

// The bytes of the file of the pixels that `import` gives, encoded with the first setting of
// `settings` only. Throws Error "<path>: cannot write: <libwebp's reason>".
template <typename Import>
std::vector<uint8_t> encodeOnce(const std::string& path, int32_t width, int32_t height,
                                const WebpSettings& settings, Import import) {
    WebPConfig config = encoderConfig(path, width, height, settings);
    Picture picture;
    picture.picture.use_argb = 1;
    picture.picture.width = width;
    picture.picture.height = height;
    if (!import(&picture.picture)) {
        throw std::bad_alloc();
    }
    EncodedBytes encoded;
    picture.picture.writer = appendPiece;
    picture.picture.custom_ptr = &encoded;
    if (!WebPEncode(&config, &picture.picture)) {
        fail(path,
             "cannot write: " + (encoded.outOfMemory ? encoderError(VP8_ENC_ERROR_OUT_OF_MEMORY)
                                                     : encoderError(picture.picture.error_code)));
    }
    return std::move(encoded.bytes);
}

// encodeOnce with each setting of `settings`, the fewer bytes kept (the first on a tie).
template <typename Import>
std::vector<uint8_t> encodeInMemory(const std::string& path, int32_t width, int32_t height,
                                    const WebpSettings& settings, Import import) {
    std::vector<uint8_t> first = encodeOnce(path, width, height, settings, import);
    if (settings.secondMethod < 0) {
        return first;
    }
    const WebpSettings second = {settings.secondMethod, settings.secondEffort};
    std::vector<uint8_t> other = encodeOnce(path, width, height, second, import);
    return other.size() < first.size() ? other : first;
}

// Imports the pixels with `import`, then encodes them into the output.
template <typename Import>
OutputResult encodeToFile(const std::string& path, int32_t width, int32_t height,
                          const WebpSettings& settings, Import import) {
    if (settings.secondMethod >= 0) {
        return writeEncodedWebp(encodeInMemory(path, width, height, settings, import), path);
    }
    WebPConfig config = encoderConfig(path, width, height, settings);
    Picture picture;
    picture.picture.use_argb = 1;
    picture.picture.width = width;
    picture.picture.height = height;
    if (!import(&picture.picture)) {
        throw std::bad_alloc();
    }
    OutputFile output = createOutput(path);
    picture.picture.writer = writePiece;
    picture.picture.custom_ptr = output.stream;
    if (!WebPEncode(&config, &picture.picture) &&
        picture.picture.error_code != VP8_ENC_ERROR_BAD_WRITE) {
        discardOutput(output);
        fail(path, "cannot write: " + encoderError(picture.picture.error_code));
    }
    // commitOutput reports a failed write.
    return commitOutput(output);
}

// Throws Error "<path>: cannot write: ..." for a surface not in the chunk layout.
void checkChunkLayout(SDL_Surface* surface, const std::string& path) {
    if (!isChunkLayout(surface->format)) {
        fail(path,
             "cannot write: WebP images are written from 32-bit surfaces in the chunk layout only");
    }
}

// Hands the surface's pixels to libwebp as they lie, its 0x00RRGGBB words made opaque ARGB
// words by setting the unused byte: no copy of the image is made.
int importInPlace(WebPPicture* picture, SDL_Surface* surface) {
    uint8_t* pixels = static_cast<uint8_t*>(surface->pixels);
    for (int32_t y = 0; y < surface->h; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(pixels + int64_t{y} * surface->pitch);
        for (int32_t x = 0; x < surface->w; ++x) {
            row[x] |= 0xFF000000u;
        }
    }
    picture->argb = reinterpret_cast<uint32_t*>(pixels);
    picture->argb_stride = surface->pitch / 4;
    return 1;
}

}  // namespace

OutputResult writeWebp(const PixelBuffer& image, const std::string& path,
                       const WebpSettings& settings) {
    if (image.channels != 3 && image.channels != 4) {
        fail(path, "cannot write: WebP images are written from 3 or 4 channels, found " +
                       std::to_string(image.channels));
    }
    return encodeToFile(path, image.width, image.height, settings, [&image](WebPPicture* picture) {
        int stride = static_cast<int>(image.stride);
        return image.channels == 4 ? WebPPictureImportRGBA(picture, image.pixels, stride)
                                   : WebPPictureImportRGB(picture, image.pixels, stride);
    });
}

OutputResult saveWebp(SDL_Surface* surface, const std::string& path, const WebpSettings& settings) {
    checkChunkLayout(surface, path);
    SurfaceLock lock(surface);
    return encodeToFile(path, surface->w, surface->h, settings, [surface](WebPPicture* picture) {
        return importInPlace(picture, surface);
    });
}

std::vector<uint8_t> encodeWebp(SDL_Surface* surface, const std::string& path,
                                const WebpSettings& settings) {
    checkChunkLayout(surface, path);
    SurfaceLock lock(surface);
    return encodeInMemory(path, surface->w, surface->h, settings, [surface](WebPPicture* picture) {
        return importInPlace(picture, surface);
    });
}

OutputResult writeEncodedWebp(const std::vector<uint8_t>& bytes, const std::string& path) {
    OutputFile output = createOutput(path);
    if (!bytes.empty()) {
        // commitOutput reports a failed write.
        std::fwrite(bytes.data(), 1, bytes.size(), output.stream);
    }
    return commitOutput(output);
}

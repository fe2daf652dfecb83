/*
 * Encodes pictures held as loose samples into PNG files in memory through libpng. randomPicture
 * fills a PngPicture for one entry of kPngKinds, pngBytes packs its samples into rows at the
 * kind's bit depth, and encode hands those rows to libpng, whose output gathers in a string. The
 * work is split in two because libpng reports errors by longjmp: the vectors and strings live in
 * pngBytes, outside the frames that the jump abandons.
 */
#include "support/png_pictures.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>

namespace {

// The libpng side of encoding, which libpng may leave by longjmp: no destructors in scope.
struct Encoding {
    // Borrowed pointers only: pngBytes owns what they point to and keeps it alive until encode
    // returns.
    const PngPicture* picture;
    png_bytep* rows;
    std::string* out;
};

void onWriteError(png_structp png, png_const_charp message) {
    std::fprintf(stderr, "test PNG writer: %s\n", message);
    // libpng requires that an error handler does not return. The jump makes setjmp in encode come
    // back with 1, which takes its clean-up branch.
    png_longjmp(png, 1);
}

void appendBytes(png_structp png, png_bytep data, size_t size) {
    // The I/O pointer is the output string that encode registered with png_set_write_fn.
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}

// Needed although it does nothing: given no flush function, libpng falls back to its default one,
// which takes the I/O pointer for a FILE*.
void flushNothing(png_structp) {}

bool encode(Encoding* encoding) {
    const PngPicture* picture = encoding->picture;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onWriteError, nullptr);
    png_infop info = png_create_info_struct(png);
    // The jump target must be set before the calls below that can fail. png and info are not
    // changed after this point, so their values are still valid when the jump lands here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    // Indices beyond the palette are written on purpose.
    png_set_check_for_invalid_index(png, 0);
    // libpng refuses a width or height above one million by default; this raises the limit to the
    // largest size PNG allows.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_write_fn(png, encoding->out, appendBytes, flushNothing);
    png_set_IHDR(png, info, picture->width, picture->height, picture->kind.bitDepth,
                 picture->kind.colourType,
                 picture->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (picture->kind.colourType == PNG_COLOR_TYPE_PALETTE) {
        // The picture's palette may be longer than the kind's. Only paletteSize entries are
        // written, so the palette must hold at least that many.
        png_set_PLTE(png, info, picture->palette.data(), picture->kind.paletteSize);
        if (!picture->kind.paletteAlpha.empty()) {
            png_set_tRNS(png, info, picture->kind.paletteAlpha.data(),
                         static_cast<int>(picture->kind.paletteAlpha.size()), nullptr);
        }
    } else if (picture->kind.key >= 0) {
        png_color_16 key = {};
        // Grey and RGB keys are both filled in, and libpng writes the one that fits the colour
        // type. A key of 200 becomes grey 200 or RGB (200, 100, 66).
        key.gray = static_cast<png_uint_16>(picture->kind.key);
        key.red = static_cast<png_uint_16>(picture->kind.key);
        key.green = static_cast<png_uint_16>(picture->kind.key / 2);
        key.blue = static_cast<png_uint_16>(picture->kind.key / 3);
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    // Gives 7 passes for Adam7 and 1 otherwise. libpng picks each pass's pixels itself, so the
    // full set of rows is handed over again every time.
    int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < picture->height; ++y) {
            png_write_row(png, encoding->rows[y]);
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Grey and palette images both fall to the default: one sample per pixel.
int channelsOf(int colourType) {
    switch (colourType) {
        case PNG_COLOR_TYPE_RGB:
            return 3;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            return 4;
        default:
            return 1;
    }
}

// The picture as a PNG file's bytes.
std::string pngBytes(const PngPicture& picture) {
    int channels = channelsOf(picture.kind.colourType);
    int depth = picture.kind.bitDepth;
    // Rounded up to whole bytes: 5 grey pixels of 2 bits are 10 bits, and (10 + 7) / 8 gives 2
    // bytes.
    size_t rowBytes = (size_t{picture.width} * channels * depth + 7) / 8;
    // The bytes must start at zero, because samples below 16 bits are merged in with |=.
    std::vector<std::vector<png_byte>> packed(picture.height, std::vector<png_byte>(rowBytes));
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (size_t i = 0; i < size_t{picture.width} * channels; ++i) {
            unsigned value = picture.samples[y * size_t{picture.width} * channels + i];
            if (depth == 16) {
                // PNG stores 16-bit samples with the high byte first.
                packed[y][2 * i] = static_cast<png_byte>(value >> 8);
                packed[y][2 * i + 1] = static_cast<png_byte>(value);
            } else {
                size_t bit = i * depth;
                // Packs from the high bits down. At depth 2, sample 1 starts at bit 2 and is
                // shifted by 8 - 2 - 2 = 4, so a value of 3 becomes 0x30. At depth 8 the shift is
                // 0. A value wider than the depth would spill into its neighbour's bits.
                packed[y][bit / 8] |= static_cast<png_byte>(value << (8 - depth - bit % 8));
            }
        }
        // The pointer stays valid because packed got its full size up front and does not grow.
        rows.push_back(packed[y].data());
    }
    std::string out;
    Encoding encoding = {&picture, rows.data(), &out};
    if (!encode(&encoding)) {
        // Records the failure without leaving the function, so the caller still gets whatever
        // bytes were written before the error.
        ADD_FAILURE() << "cannot write the test image " << picture.kind.name;
    }
    return out;
}

PngPicture randomPicture(const PngKind& kind, bool interlaced, uint32_t width, uint32_t height,
                         Random& random) {
    PngPicture picture;
    picture.kind = kind;
    picture.interlaced = interlaced;
    picture.width = width;
    picture.height = height;
    // Largest value of the depth: 1 at one bit, 65535 at sixteen. As a mask it keeps each sample
    // within the bits that pngBytes packs.
    uint32_t largest = (1u << kind.bitDepth) - 1;
    size_t count = size_t{width} * height * channelsOf(kind.colourType);
    for (size_t i = 0; i < count; ++i) {
        // For a palette kind this can exceed the last entry: 4 bits reach 15 while the kind may
        // have 11 entries.
        uint32_t value = random.next() & largest;
        // Keyed colours appear often enough to matter.
        if (kind.key >= 0 && random.byte() < 40) {
            value = static_cast<uint32_t>(kind.key);
        }
        picture.samples.push_back(static_cast<uint16_t>(value));
    }
    // All 256 colours are drawn whatever the kind, so the palette covers any paletteSize in the
    // table.
    for (int i = 0; i < 256; ++i) {
        picture.palette.push_back(png_color{static_cast<png_byte>(random.byte()),
                                            static_cast<png_byte>(random.byte()),
                                            static_cast<png_byte>(random.byte())});
    }
    return picture;
}

// Each row gives name, colour type, bit depth, palette size, palette alpha and key, where -1 means
// no key. An alpha list shorter than the palette leaves the remaining entries opaque, as PNG
// defines: {255, 0, 255} makes index 1 alone transparent.
const std::vector<PngKind> kPngKinds = {
    {"palette 1-bit, 1 entry", PNG_COLOR_TYPE_PALETTE, 1, 1, {}, -1},
    {"palette 2-bit, 3 entries", PNG_COLOR_TYPE_PALETTE, 2, 3, {}, -1},
    {"palette 4-bit, 11 entries", PNG_COLOR_TYPE_PALETTE, 4, 11, {}, -1},
    {"palette 8-bit, 200 entries", PNG_COLOR_TYPE_PALETTE, 8, 200, {}, -1},
    {"palette 8-bit, 256 entries", PNG_COLOR_TYPE_PALETTE, 8, 256, {}, -1},
    {"palette, one transparent index", PNG_COLOR_TYPE_PALETTE, 8, 200, {255, 0, 255}, -1},
    {"palette, the first index transparent", PNG_COLOR_TYPE_PALETTE, 4, 11, {0}, -1},
    {"palette, two transparent indices", PNG_COLOR_TYPE_PALETTE, 8, 200, {0, 255, 0}, -1},
    {"palette, partial alpha", PNG_COLOR_TYPE_PALETTE, 2, 3, {255, 128}, -1},
    {"palette, alpha for every entry",
     PNG_COLOR_TYPE_PALETTE,
     4,
     11,
     {9, 0, 255, 255, 1, 2, 3, 4, 5, 6, 7},
     -1},
    {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, 0, {}, -1},
    {"grey 2-bit", PNG_COLOR_TYPE_GRAY, 2, 0, {}, -1},
    {"grey 4-bit", PNG_COLOR_TYPE_GRAY, 4, 0, {}, -1},
    {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8, 0, {}, -1},
    {"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, 0, {}, -1},
    {"grey 2-bit with a key", PNG_COLOR_TYPE_GRAY, 2, 0, {}, 1},
    {"grey 8-bit with a key", PNG_COLOR_TYPE_GRAY, 8, 0, {}, 77},
    {"grey 16-bit with a key", PNG_COLOR_TYPE_GRAY, 16, 0, {}, 40000},
    {"grey + alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 0, {}, -1},
    {"grey + alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 0, {}, -1},
    {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8, 0, {}, -1},
    {"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16, 0, {}, -1},
    {"RGB 8-bit with a key", PNG_COLOR_TYPE_RGB, 8, 0, {}, 200},
    {"RGB 16-bit with a key", PNG_COLOR_TYPE_RGB, 16, 0, {}, 65535},
    {"RGBA 8-bit", PNG_COLOR_TYPE_RGB_ALPHA, 8, 0, {}, -1},
    {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, 0, {}, -1},
};

/*
 * Checks the PNG writers by reading their files back and comparing pixels, file bytes, row
 * filters, error messages and directory contents. Surfaces filled from seeded generators go
 * through savePng, writePng or the band functions into a temporary directory; expectPngOf then
 * decodes a file twice, with libpng and with a reader built on zlib, and holds both results
 * against the surface. Where the choice of filter matters, the tests inflate the stream and work
 * out the sums of the filtered bytes themselves. Threads share the surfaces for reading but have
 * their own buffers, and are joined before their files are looked at.
 */
#include "encode/save_png.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "common/error.h"
#include "common/parallel.h"
#include "encode/image_compression.h"
#include "encode/save_bmp.h"
#include "image/surface.h"
#include "support/png_reader.h"
#include "support/test_support.h"

namespace {

// The chunk types of a PNG file in order, each CRC checked and a run of IDAT chunks shown as
// one, e.g. "IHDR IDAT IEND"; what is wrong instead when the file is not made of whole chunks.
std::string chunkTypes(const std::string& png) {
    // A file shorter than 8 bytes compares unequal as well, so the loop below starts at an offset
    // that lies within the string.
    if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return "no PNG signature";
    std::string types;
    for (size_t offset = 8; offset < png.size();) {
        // A chunk takes 12 bytes beside its data: length, type and CRC, 4 each. The first test
        // keeps the unsigned subtraction in the second from wrapping, and comparing the room left
        // with the length, instead of adding the length to the offset, keeps a huge length from
        // overflowing. With 12 bytes left, a length of 0 passes and a length of 1 is a cut chunk.
        if (png.size() - offset < 12 || png.size() - offset - 12 < big32(png, offset))
            return types + " and a cut chunk";
        uint32_t length = big32(png, offset);
        // The type and the data together, since a chunk's CRC covers both but not the length
        // before them.
        std::string typed = png.substr(offset + 4, 4 + length);
        if (crc32(typed) != big32(png, offset + 8 + length))
            return types + " and a bad CRC";
        std::string type = typed.substr(0, 4);
        // A further IDAT is dropped when the list already ends in IDAT, so "IHDR IDAT" stays as it
        // is through a run of them; an IDAT after some other chunk would be listed again. The size
        // test keeps `types.size() - 4` from wrapping while the list is empty.
        if (type != "IDAT" || types.size() < 4 || types.compare(types.size() - 4, 4, "IDAT") != 0)
            types += (types.empty() ? "" : " ") + type;
        offset += 12 + length;
    }
    return types;
}

// A PNG file decoded by libpng into red, green, blue bytes, top row first.
struct Decoded {
    std::string error;  // empty when it decoded
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Uses libpng's simplified reading interface, which reports failure by a return value of 0 and a
// text in `image.message`. On an early failure the size stays 0 x 0 and `rgb` empty; callers look
// at `error` first.
Decoded decodePng(const std::string& bytes) {
    Decoded decoded;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        decoded.error = image.message;
        return decoded;
    }
    // Set before PNG_IMAGE_SIZE is used, because that macro works out the bytes from the format: 3
    // for each pixel here, so 5 x 7 pixels need 105.
    image.format = PNG_FORMAT_RGB;
    decoded.width = static_cast<int>(image.width);
    decoded.height = static_cast<int>(image.height);
    decoded.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 asks for rows packed without padding, which is the layout expectedRgb and
    // bmpRgb build.
    if (png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr) == 0)
        decoded.error = image.message;
    png_image_free(&image);
    return decoded;
}

// The header's bit depth, colour type and interlace method, e.g. "8 2 0" for 8-bit RGB.
std::string headerFormat(const std::string& png) {
    // The signature (8), then the IHDR chunk's length (4), type (4), 13 bytes of data and CRC (4)
    // make 33. The data starts at 16 with width and height, 4 bytes each, which puts the bit depth
    // at 24, the colour type at 25 and the interlace method at 28.
    if (png.size() < 33)
        return "no header";
    return std::to_string(static_cast<uint8_t>(png[24])) + " " +
           std::to_string(static_cast<uint8_t>(png[25])) + " " +
           std::to_string(static_cast<uint8_t>(png[28]));
}

// A surface in the chunk layout filled with random values, the unused top byte included.
SurfacePtr randomSurface(int width, int height, Random& random) {
    // With all masks 0 and a depth of 32, SDL picks its default layout: red 0xFF0000, green
    // 0xFF00, blue 0xFF and no alpha, which is the chunk layout.
    SurfacePtr surface(SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0, 0, 0, 0));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = static_cast<uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < width; ++x) {
            // The top byte is random too, so a writer that let it slip into the file would give
            // other pixels than expectedRgb, which drops it.
            uint32_t value = random.next();
            std::memcpy(row + 4 * x, &value, 4);
        }
    }
    return surface;
}

// Random pixels in some rows and flat colours or gradients in others, so that every row filter
// and every compression level finds something to do.
SurfacePtr mixedSurface(int width, int height, Random& random) {
    // All rows start out random; the loop then overwrites two of every three, leaving rows 0, 3, 6
    // and so on as noise.
    SurfacePtr surface = randomSurface(width, height, random);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = static_cast<uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < width && y % 3 != 0; ++x) {
            // Rows 1, 4, 7 and so on are flat, with a top byte of 0xAB that must not show in the
            // file. Rows 2, 5, 8 and so on climb by 1 in red, 2 in green and 3 in blue for each
            // pixel, so x = 2 gives 0x00020406; from x = 86 the blue carries into the green, which
            // does no harm here.
            uint32_t value = y % 3 == 1 ? 0xAB204060u : 0x00010203u * static_cast<uint32_t>(x);
            std::memcpy(row + 4 * x, &value, 4);
        }
    }
    return surface;
}

// What the PNG must decode to: red, green, blue of each pixel, the top byte ignored.
std::vector<uint8_t> expectedRgb(SDL_Surface* surface) {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < surface->h; ++y) {
        // Rows are found by the pitch and not by the width, so the same code reads a view into a
        // larger surface.
        const uint8_t* row = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < surface->w; ++x) {
            uint32_t value;
            std::memcpy(&value, row + 4 * x, 4);
            // A pixel of 0xAB204060 gives the bytes 0x20, 0x40, 0x60: shifting drops the lower
            // colours and the cast drops what lies above.
            rgb.push_back(static_cast<uint8_t>(value >> 16));
            rgb.push_back(static_cast<uint8_t>(value >> 8));
            rgb.push_back(static_cast<uint8_t>(value));
        }
    }
    return rgb;
}

// The colours of an Image as packed red, green, blue bytes, to compare with decodePng's. Its
// pixels hold red in the top byte and the alpha in the lowest, which is left out: 0x204060FF gives
// 0x20, 0x40, 0x60.
std::vector<uint8_t> bmpRgb(const Image& image) {
    std::vector<uint8_t> rgb;
    for (uint32_t pixel : image.pixels) {
        rgb.push_back(static_cast<uint8_t>(pixel >> 24));
        rgb.push_back(static_cast<uint8_t>(pixel >> 16));
        rgb.push_back(static_cast<uint8_t>(pixel >> 8));
    }
    return rgb;
}

// The message of the Error that savePng throws for the surface, or an empty string when it
// succeeds. Exceptions of other types pass through to the caller.
std::string errorOf(SDL_Surface* surface, const std::string& path,
                    const PngSettings& settings = kPngSettings) {
    std::vector<uint8_t> buffer;
    try {
        savePng(surface, path, buffer, settings);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

// Checks that the file at `path` is an 8-bit RGB PNG of only the image's own chunks that
// decodes to exactly the surface's pixels.
void expectPngOf(const std::string& path, SDL_Surface* surface, const std::string& what) {
    std::string png = readFile(path);
    EXPECT_EQ(headerFormat(png), "8 2 0") << what;
    EXPECT_EQ(chunkTypes(png), "IHDR IDAT IEND") << what;
    Decoded decoded = decodePng(png);
    // An ASSERT leaves this function but not the test that called it, so a file that does not
    // decode is reported once here, without a misleading comparison of pixels, and the caller goes
    // on.
    ASSERT_EQ(decoded.error, "") << what;
    EXPECT_EQ(decoded.width, surface->w) << what;
    EXPECT_EQ(decoded.height, surface->h) << what;
    EXPECT_TRUE(decoded.rgb == expectedRgb(surface)) << what << ": pixels differ";
    // And by a reader that shares nothing with libpng or with the writer's compressor.
    std::string error;
    Image own = readPngByZlib(png, error);
    ASSERT_EQ(error, "") << what;
    std::vector<uint8_t> ownRgb;
    for (uint32_t pixel : own.pixels) {
        // The file has no alpha channel, so the reader must give each pixel as opaque.
        EXPECT_EQ(pixel & 0xFF, 0xFFu) << what;
        ownRgb.push_back(static_cast<uint8_t>(pixel >> 24));
        ownRgb.push_back(static_cast<uint8_t>(pixel >> 16));
        ownRgb.push_back(static_cast<uint8_t>(pixel >> 8));
    }
    EXPECT_TRUE(ownRgb == expectedRgb(surface)) << what << ": pixels differ for the own reader";
}

// Writes random surfaces of awkward sizes as PNG and as BMP and expects the same pixels from both,
// and the same PNG bytes from a second write.
TEST(SavePng, DecodesToTheSurfacesPixelsAndTheBmpsAtEverySize) {
    // Odd widths, one pixel, one column, rows longer than libpng's piece of compressed data.
    const int sizes[][2] = {{1, 1}, {3, 2}, {5, 7}, {1, 300}, {513, 3}, {1023, 5}, {64, 64}};
    TempDir dir;
    std::vector<uint8_t> buffer;  // shared by all sizes: a larger image leaves it larger
    Random random(7);
    for (const auto& size : sizes) {
        std::string what = std::to_string(size[0]) + " x " + std::to_string(size[1]);
        SurfacePtr surface = randomSurface(size[0], size[1], random);
        savePng(surface.get(), dir / "image.png", buffer);
        expectPngOf(dir / "image.png", surface.get(), what);
        saveBmp(surface.get(), dir / "image.bmp", buffer);
        Decoded decoded = decodePng(readFile(dir / "image.png"));
        EXPECT_TRUE(decoded.rgb == bmpRgb(readBmp24(dir / "image.bmp"))) << what << ": not the BMP";

        // Nothing in the file changes from one write to the next.
        std::string first = readFile(dir / "image.png");
        // The image is encoded afresh with a buffer that saveBmp has used in between; if what was
        // left in it changed the outcome, the other bytes would replace the file and show below.
        savePng(surface.get(), dir / "image.png", buffer);
        EXPECT_EQ(readFile(dir / "image.png"), first) << what;
    }
    // The exact listing also proves that no temporary file stayed behind after the writes.
    EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"image.bmp", "image.png"}));
}

// Writes a 13 x 9 view whose rows are as far apart as those of the 41 pixels wide surface it looks
// into, and checks it against a copy of that part made by SDL itself.
TEST(SavePng, AViewIntoALargerSurfaceWritesOnlyItsOwnPart) {
    Random random(11);
    SurfacePtr whole = randomSurface(41, 30, random);
    // The address of column 7 in row 5, at 4 bytes a pixel. The view made from it owns no pixels,
    // so `whole` must outlive it; being declared earlier, it is destroyed later.
    uint8_t* corner = static_cast<uint8_t*>(whole->pixels) + 5 * whole->pitch + 4 * 7;
    SurfacePtr view(
        SDL_CreateRGBSurfaceFrom(corner, 13, 9, 32, whole->pitch, 0xFF0000, 0xFF00, 0xFF, 0));
    SurfacePtr copy(SDL_CreateRGBSurface(SDL_SWSURFACE, 13, 9, 32, 0, 0, 0, 0));
    SDL_Rect part = {7, 5, 13, 9};
    // The copy has a pitch of its own, so an error in reading by the view's pitch, which
    // expectPngOf would share through expectedRgb, still shows when the file is compared with the
    // copy.
    SDL_BlitSurface(whole.get(), &part, copy.get(), nullptr);

    TempDir dir;
    std::vector<uint8_t> buffer;
    savePng(view.get(), dir / "view.png", buffer);
    expectPngOf(dir / "view.png", view.get(), "view");
    Decoded decoded = decodePng(readFile(dir / "view.png"));
    EXPECT_TRUE(decoded.rgb == expectedRgb(copy.get())) << "not the part of the whole surface";
}

// Goes through libdeflate's levels 0 to 12 with each of the seven filters, 91 files in all, each
// decoded before the next takes its place. The surface mixes noise, flat rows and gradients, and
// its odd width makes rows of 111 bytes.
TEST(SavePng, EverySettingGivesTheSamePixels) {
    const PngFilter filters[] = {PngFilter::None,    PngFilter::Sub,   PngFilter::Up,
                                 PngFilter::Average, PngFilter::Paeth, PngFilter::Adaptive,
                                 PngFilter::Smallest};
    Random random(3);
    SurfacePtr surface = mixedSurface(37, 23, random);
    TempDir dir;
    std::vector<uint8_t> buffer;
    for (int level = 0; level <= 12; ++level) {
        for (PngFilter filter : filters) {
            PngSettings settings = {level, filter};
            std::string what = "level " + std::to_string(level) + ", filter " +
                               std::to_string(static_cast<int>(filter));
            savePng(surface.get(), dir / "image.png", buffer, settings);
            expectPngOf(dir / "image.png", surface.get(), what);
        }
    }
}

// The filter type byte of each row of a PNG file, from its inflated stream.
std::vector<int> rowFilters(const std::string& png, size_t rowBytes, int height) {
    std::string stream;
    // Steps from chunk to chunk by 12 bytes and the data's length. The data of all IDAT chunks is
    // joined first, because they carry one zlib stream that may be split at any byte.
    for (size_t offset = 8; offset + 12 <= png.size(); offset += 12 + big32(png, offset)) {
        if (png.compare(offset + 4, 4, "IDAT") == 0)
            stream += png.substr(offset + 8, big32(png, offset));
    }
    // Each row is its filter byte and then `rowBytes` of filtered data, so with rows of 33 bytes
    // the filter bytes stand at 0, 34, 68 and so on.
    std::vector<uint8_t> raw((rowBytes + 1) * static_cast<size_t>(height));
    uLongf rawSize = raw.size();
    // The room is exactly the expected size: a longer stream makes uncompress fail, and a shorter
    // one leaves `rawSize` below it. Either way the list comes back empty, which callers catch by
    // asserting its size before they index it.
    if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(stream.data()),
                   stream.size()) != Z_OK ||
        rawSize != raw.size())
        return {};
    std::vector<int> filters;
    for (int y = 0; y < height; ++y)
        filters.push_back(raw[static_cast<size_t>(y) * (rowBytes + 1)]);
    return filters;
}

// Of None, Sub, Up and Paeth (types 0, 1, 2, 4), the one whose bytes of the row, read as
// signed, sum smallest in magnitude; ties to the first.
int smallestSumFilter(const uint8_t* row, const uint8_t* up, size_t bytes, size_t pixelBytes) {
    // In the order in which ties are settled. `up` must point to a row of zeros for the image's
    // top row, as the PNG format defines the row above it.
    const int types[] = {0, 1, 2, 4};
    int best = 0;
    long bestSum = -1;
    for (int type : types) {
        long sum = 0;
        for (size_t i = 0; i < bytes; ++i) {
            // The filters look back a whole pixel, 3 or 4 bytes, to the same colour of the
            // neighbour; before the first pixel of a row that neighbour counts as 0.
            int left = i >= pixelBytes ? row[i - pixelBytes] : 0;
            int upLeft = i >= pixelBytes ? up[i - pixelBytes] : 0;
            // The Paeth predictor: whichever of left, up and upper left lies nearest to left + up
            // - upper left, ties going in that order. With left 10, up 20 and upper left 10, p is
            // 20 and the distances are 10, 0 and 10, so 20 is predicted.
            int p = left + up[i] - upLeft;
            int toLeft = std::abs(p - left), toUp = std::abs(p - up[i]),
                toUpLeft = std::abs(p - upLeft);
            int paeth = toLeft <= toUp && toLeft <= toUpLeft ? left
                        : toUp <= toUpLeft                   ? up[i]
                                                             : upLeft;
            int predicted = type == 0 ? 0 : type == 1 ? left : type == 2 ? up[i] : paeth;
            // The difference is kept modulo 256, as the file stores it. A byte of 5 predicted as
            // 10 becomes 251, which read as signed is -5 and so adds 256 - 251 = 5 to the sum.
            int value = static_cast<uint8_t>(row[i] - predicted);
            sum += value < 128 ? value : 256 - value;
        }
        // Strictly less, so that of equal sums the earlier type stays; a `bestSum` of -1 means
        // that no type has been tried yet.
        if (bestSum < 0 || sum < bestSum) {
            best = type;
            bestSum = sum;
        }
    }
    return best;
}

// Compares the filter bytes found in the file with smallestSumFilter, a plain calculation byte by
// byte, for RGB and RGBA rows of many lengths.
TEST(SavePng, TheAdaptiveFilterTakesForEachRowTheFilterOfTheSmallestSum) {
    // Rows shorter than a vector register, as long as one, and longer ones of every remainder;
    // random, flat and graded rows so that each filter wins some.
    const int widths[] = {1, 11, 12, 13, 21, 22, 37, 100, 171};
    Random random(17);
    TempDir dir;
    std::vector<uint8_t> buffer;
    std::set<int> chosen;
    for (int channels : {3, 4}) {
        for (int width : widths) {
            std::string what = std::to_string(width) + " x " + std::to_string(channels);
            SurfacePtr surface = mixedSurface(width, 30, random);
            std::vector<uint8_t> pixels = expectedRgb(surface.get());
            if (channels == 4) {
                std::vector<uint8_t> rgba;
                // Steps over the RGB bytes a pixel at a time. `i` is a multiple of 3, so `i % 7 ==
                // 0` holds for every seventh pixel, which gets a random alpha while the others are
                // opaque.
                for (size_t i = 0; i < pixels.size(); i += 3) {
                    rgba.insert(rgba.end(), pixels.begin() + i, pixels.begin() + i + 3);
                    rgba.push_back(static_cast<uint8_t>(i % 7 == 0 ? random.next() : 255));
                }
                pixels = rgba;
            }
            const size_t rowBytes = static_cast<size_t>(width * channels);
            // The rows lie without padding, which the pointer arithmetic below relies on when it
            // steps back `rowBytes` to the row above.
            PixelBuffer image = {pixels.data(), width, 30, static_cast<ptrdiff_t>(rowBytes),
                                 channels};
            writePng(image, dir / "image.png", buffer, {1, PngFilter::Adaptive});
            std::vector<int> filters = rowFilters(readFile(dir / "image.png"), rowBytes, 30);
            // rowFilters gives an empty list for a stream it cannot read; stopping here keeps
            // `filters[y]` within bounds.
            ASSERT_EQ(filters.size(), 30u) << what;
            const std::vector<uint8_t> zeros(rowBytes, 0);
            for (int y = 0; y < 30; ++y) {
                const uint8_t* row = pixels.data() + y * rowBytes;
                const uint8_t* up = y == 0 ? zeros.data() : row - rowBytes;
                EXPECT_EQ(filters[y], smallestSumFilter(row, up, rowBytes, channels))
                    << what << ", row " << y;
                chosen.insert(filters[y]);
            }
        }
    }
    // All four candidates must have won some row, or the comparisons above would leave one of them
    // untried; Average, type 3, is not among them and must not turn up.
    EXPECT_EQ(chosen, (std::set<int>{0, 1, 2, 4}));
}

// Writes pixel buffers directly, with 3 and 4 channels and with rows padded or not, and reads them
// back with both readers, alpha included.
TEST(SavePng, RgbAndRgbaBuffersWithTheirStrideDecodeToTheirPixels) {
    // 700 x 500 random pixels do not compress: the stream takes several IDAT chunks.
    struct Case {
        int width, height, channels, padding;
    };
    const Case cases[] = {{1, 1, 3, 0}, {5, 7, 4, 3}, {33, 2, 3, 5}, {700, 500, 4, 0}};
    Random random(21);
    TempDir dir;
    std::vector<uint8_t> buffer;
    for (const Case& c : cases) {
        std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                           std::to_string(c.channels);
        // The bytes from one row to the next: for 5 pixels of 4 channels with 3 of padding that is
        // 23, which is no multiple of 4, so rows start at odd addresses too.
        ptrdiff_t stride = c.width * c.channels + c.padding;
        std::vector<uint8_t> pixels(static_cast<size_t>(stride) * c.height);
        // The padding is filled with random bytes like the pixels, so reading across the end of a
        // row would change the image.
        for (uint8_t& byte : pixels)
            byte = static_cast<uint8_t>(random.next() >> 5);
        PixelBuffer image = {pixels.data(), c.width, c.height, stride, c.channels};
        writePng(image, dir / "image.png", buffer);
        std::string png = readFile(dir / "image.png");
        EXPECT_EQ(headerFormat(png), c.channels == 4 ? "8 6 0" : "8 2 0") << what;
        EXPECT_EQ(chunkTypes(png), "IHDR IDAT IEND") << what;
        std::string error;
        Image own = readPngByZlib(png, error);
        ASSERT_EQ(error, "") << what;
        ASSERT_EQ(own.width, c.width) << what;
        ASSERT_EQ(own.height, c.height) << what;
        bool same = true;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const uint8_t* p = pixels.data() + y * stride + x * c.channels;
                // An RGB image has no alpha to compare, so the reader is expected to give 255.
                same = same && own.at(x, y) == rgba(p[0], p[1], p[2], c.channels == 4 ? p[3] : 255);
            }
        }
        EXPECT_TRUE(same) << what << ": pixels differ";
        // libpng reads it the same.
        png_image read = {};
        read.version = PNG_IMAGE_VERSION;
        ASSERT_NE(png_image_begin_read_from_memory(&read, png.data(), png.size()), 0) << what;
        read.format = PNG_FORMAT_RGBA;
        std::vector<uint8_t> rgbaBytes(PNG_IMAGE_SIZE(read));
        ASSERT_NE(png_image_finish_read(&read, nullptr, rgbaBytes.data(), 0, nullptr), 0) << what;
        // libpng's pixels are held against those of the own reader, which were compared with the
        // input above. `same` is carried on, so a mismatch found there fails this check as well.
        for (size_t i = 0; i < own.pixels.size(); ++i) {
            const uint8_t* p = rgbaBytes.data() + 4 * i;
            same = same && own.pixels[i] == rgba(p[0], p[1], p[2], p[3]);
        }
        EXPECT_TRUE(same) << what << ": libpng reads other pixels";
    }
}

// Four threads write six images each at the same moment, and every file must still hold its own
// surface.
TEST(SavePng, ThreadsWriteAtOnceEachWithItsOwnBuffer) {
    constexpr int kThreads = 4;
    constexpr int kImages = 6;
    TempDir dir;
    std::vector<SurfacePtr> surfaces;
    Random random(5);
    // All surfaces are drawn before any thread starts, as they come from one generator. Each has
    // its own size, from 60 x 40 to 83 x 17, so files mixed up between threads would be noticed.
    for (int i = 0; i < kThreads * kImages; ++i)
        surfaces.push_back(mixedSurface(60 + i, 40 - i, random));
    // One string for each thread, allocated beforehand, so that threads can note their errors
    // without a lock.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buffer;
            for (int i = t * kImages; i < (t + 1) * kImages; ++i) {
                // An exception that left the thread's function would end the whole program, so an
                // Error is kept as text and checked after the join.
                try {
                    savePng(surfaces[i].get(), dir / (std::to_string(i) + ".png"), buffer);
                } catch (const Error& error) {
                    failures[t] += error.what();
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(kThreads));
    for (int i = 0; i < kThreads * kImages; ++i)
        expectPngOf(dir / (std::to_string(i) + ".png"), surfaces[i].get(), std::to_string(i));
}

// The compressors and the room kept by each thread, and the near-optimal levels' compressors
// lent from a pool smaller than the threads, give the bytes of one thread writing alone: with
// more threads than the pool lends at once, images growing and shrinking on each thread, and
// the thread's encoder released half-way.
TEST(SavePng, KeptAndLentCompressorsGiveTheBytesOfOneThreadAlone) {
    // Twice the processors, and at least 4 threads even where there is a single processor, so that
    // they compete for the lent compressors.
    const int threadCount = 2 * static_cast<int>(std::max<int64_t>(2, usableProcessors()));
    constexpr int kImages = 4;
    const PngSettings settings[] = {kPngSettings, kPngSmallSettings, {12, PngFilter::Smallest}};
    TempDir dir;
    Random random(21);
    std::vector<SurfacePtr> surfaces;
    for (int i = 0; i < kImages; ++i) {
        // Larger, then smaller, then larger again: the room grows on a thread and is reused.
        const int side = i % 2 == 0 ? 40 + 20 * i : 12;
        surfaces.push_back(mixedSurface(side, side + 3, random));
    }
    // One thread alone, a fresh one for each image and setting.
    std::vector<std::string> alone;
    for (const PngSettings& setting : settings) {
        for (int i = 0; i < kImages; ++i) {
            // Joined at once, so that nothing kept by a thread can pass from one reference image
            // to the next: it is freed when the thread ends.
            std::thread([&] {
                std::vector<uint8_t> buffer;
                savePng(surfaces[i].get(), dir / "alone.png", buffer, setting);
            }).join();
            // Stored setting by setting and image by image; `k` in the threads below counts in the
            // same order, so file `k` belongs to `alone[k]`, with 12 in all.
            alone.push_back(readFile(dir / "alone.png"));
        }
    }
    std::vector<std::string> failures(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buffer;
            size_t k = 0;
            for (const PngSettings& setting : settings) {
                for (int i = 0; i < kImages; ++i, ++k) {
                    const std::string path =
                        dir / (std::to_string(t) + "_" + std::to_string(k) + ".png");
                    try {
                        savePng(surfaces[i].get(), path, buffer, setting);
                    } catch (const Error& error) {
                        failures[t] += error.what();
                    }
                    // The threads of odd number let go after their sixth image, the second of
                    // kPngSmallSettings, and must build up again for the third, while the even
                    // ones go on with what they have kept.
                    if (t % 2 == 1 && k == 5) {
                        releasePngEncoder();
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(threadCount));
    for (int t = 0; t < threadCount; ++t) {
        for (size_t k = 0; k < alone.size(); ++k) {
            EXPECT_EQ(readFile(dir / (std::to_string(t) + "_" + std::to_string(k) + ".png")),
                      alone[k])
                << "thread " << t << ", image " << k;
        }
    }
}

// Goes through a missing directory, surfaces of unsuitable layout or size, and a level past
// libdeflate's 12, checking message, earlier file and directory after each.
TEST(SavePng, FailuresToCreateOrWriteNameTheFileAndLeaveNothingBehind) {
    Random random(9);
    SurfacePtr surface = randomSurface(4, 4, random);
    TempDir dir;
    EXPECT_EQ(errorOf(surface.get(), dir / "absent/image.png"),
              dir / "absent/image.png: cannot create: No such file or directory");

    // Neither a surface that PNG or this writer cannot take nor a level that the compressor lacks
    // leaves a partial file; the reason follows "cannot write".
    SurfacePtr noColumns(SDL_CreateRGBSurface(SDL_SWSURFACE, 0, 3, 32, 0, 0, 0, 0));
    // Right in its colours but with an alpha mask, where the chunk layout has none; the next one
    // has no alpha but red and blue exchanged.
    SurfacePtr withAlpha(
        SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000));
    SurfacePtr blueFirst(SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 32, 0xFF, 0xFF00, 0xFF0000, 0));
    struct Case {
        const char* what;
        SDL_Surface* surface;
        PngSettings settings;
    };
    const Case cases[] = {
        {"no columns", noColumns.get(), kPngSettings},
        {"alpha", withAlpha.get(), kPngSettings},
        {"blue first", blueFirst.get(), kPngSettings},
        {"no such level", surface.get(), {13, PngFilter::Up}},
    };
    std::string path = dir / "image.png";
    writeFile(path, "an earlier image");
    for (const Case& c : cases) {
        ASSERT_NE(c.surface, nullptr) << c.what;
        std::string error = errorOf(c.surface, path, c.settings);
        // Searching backwards from position 0 can match at the very start alone, so this tests
        // that the message begins with the path and "cannot write". The next line asks that a
        // reason follows.
        EXPECT_EQ(error.rfind(path + ": cannot write: ", 0), 0u) << c.what << ": " << error;
        EXPECT_GT(error.size(), (path + ": cannot write: ").size()) << c.what;
        EXPECT_EQ(readFile(path), "an earlier image") << c.what;
        EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"image.png"}) << c.what;
    }
}

// Runs savePng in a child limited to files of `limit` bytes, with SIGXFSZ ignored so that the
// write fails with EFBIG, and returns the child's error message.
std::string errorUnderFileSizeLimit(SDL_Surface* surface, const std::string& path, rlim_t limit) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return "no pipe";
    // A child process is used because the size limit and the ignored signal hold for a whole
    // process; the parent must go on writing its own files freely.
    pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        signal(SIGXFSZ, SIG_IGN);
        // Both the soft and the hard limit. It applies to files and not to pipes, so the message
        // still gets out, even with a limit of 0.
        struct rlimit rlimit = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rlimit);
        std::string message = errorOf(surface, path);
        ssize_t written = write(pipeEnds[1], message.data(), message.size());
        // _exit skips the exit handlers and the flushing of stdio buffers inherited from the
        // parent, so the test program's output is not printed twice. The status tells the parent
        // whether the whole message was sent.
        _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    // The parent's copy of the writing end must be closed before reading, or the loop below would
    // wait for ever: read returns 0 once no writing end is open.
    close(pipeEnds[1]);
    std::string message;
    char piece[256];
    ssize_t got;
    while ((got = read(pipeEnds[0], piece, sizeof piece)) > 0)
        message.append(piece, static_cast<size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    // Waits after the pipe has been drained, so that a child with a long message cannot block on a
    // full pipe while the parent waits for it.
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child did not finish: status " + std::to_string(status);
    return message;
}

// Makes the system refuse the bytes at different moments, and expects the same message each time,
// the earlier file intact and no temporary file left.
TEST(SavePng, AWriteBeyondTheFileSizeLimitIsFileTooLargeAndKeepsTheEarlierFile) {
    // Random pixels do not compress: a large image fails while it is written, on its first
    // piece or a later one; a small one only when the output is flushed at the end.
    struct Case {
        int width, height;
        rlim_t limit;
    };
    // 300 x 300 random pixels are 270,000 bytes, well above both of the first limits; 8 x 8 are
    // 192, above the limit of 100.
    const Case cases[] = {{300, 300, 0}, {300, 300, 100000}, {8, 8, 100}};
    Random random(13);
    for (const Case& c : cases) {
        std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + ", limit " +
                           std::to_string(c.limit);
        SurfacePtr surface = randomSurface(c.width, c.height, random);
        TempDir dir;
        writeFile(dir / "image.png", "an earlier image");
        EXPECT_EQ(errorUnderFileSizeLimit(surface.get(), dir / "image.png", c.limit),
                  dir / "image.png: cannot write: File too large")
            << what;
        EXPECT_EQ(readFile(dir / "image.png"), "an earlier image") << what;
        EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"image.png"}) << what;
    }
}

}  // namespace

namespace {

// Splits one image into bands in three ways and encodes them out of order on two threads; the file
// must decode to the same surface whatever the split and filter.
TEST(SavePngBands, BandsEncodedInAnyOrderByAnyThreadsMakeTheWholeImage) {
    // Bands of one row, uneven bands, one band for all; rows of random pixels and of flat
    // colours, so that each filter has its say.
    Random random(17);
    SurfacePtr surface = mixedSurface(45, 23, random);
    const std::vector<int32_t> splits[] = {
        {0},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22},
        {0, 5, 6, 20}};
    TempDir dir;
    for (const std::vector<int32_t>& starts : splits) {
        for (PngFilter filter :
             {PngFilter::None, PngFilter::Paeth, PngFilter::Adaptive, PngFilter::Smallest}) {
            std::string what = std::to_string(starts.size()) + " bands, filter " +
                               std::to_string(static_cast<int>(filter));
            PngBands bands =
                pngBands(dir / "bands.png", surface->w, surface->h, starts, {1, filter});
            // From the last band up, two threads taking every other one.
            std::vector<std::thread> threads;
            for (size_t t = 0; t < 2; ++t) {
                threads.emplace_back([&, t] {
                    std::vector<uint8_t> buffer;
                    // The decrement after the test lets the unsigned counter run from the last
                    // band to 0 without wrapping. One thread takes the even bands and the other
                    // the odd, so no band is encoded twice; with a single band, the second thread
                    // has nothing to do.
                    for (size_t b = starts.size(); b-- > 0;)
                        if (b % 2 == t)
                            encodePngBand(bands, b, static_cast<const uint8_t*>(surface->pixels),
                                          surface->pitch, buffer);
                });
            }
            // writePngBands needs every band in place, so both threads must have finished first.
            for (std::thread& thread : threads)
                thread.join();
            writePngBands(bands);
            expectPngOf(dir / "bands.png", surface.get(), what);
        }
    }
}

// Squares of 16 x 16 pixels as the tiles of a map draw them: a flat colour with a shade that
// repeats every 4 pixels, or a smooth ramp with a little noise.
SurfacePtr tiledSurface(int width, int height, Random& random) {
    SurfacePtr surface(SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0, 0, 0, 0));
    std::vector<uint32_t> colours;
    for (int i = 0; i < 6; ++i)
        colours.push_back(random.next() & 0xFFFFFF);
    for (int y = 0; y < height; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                                    y * surface->pitch);
        for (int x = 0; x < width; ++x) {
            // Six kinds of tile, shifted by three from one row of tiles to the next: the pixel at
            // x = 20, y = 16 lies in tile 1 + 3 = 4. Even kinds are flat with the repeating shade,
            // odd ones are ramps.
            int tile = (x / 16 + 3 * (y / 16)) % 6;
            uint32_t value = colours[static_cast<size_t>(tile)];
            if (tile % 2 == 0) {
                value += static_cast<uint32_t>(x % 4 == 0 ? 0x010101 : 0);
            } else {
                uint32_t ramp =
                    static_cast<uint32_t>(4 * (x % 16) + 2 * (y % 16)) + (random.next() & 1);
                value = (value & 0xFF0000) | ramp << 8 | ramp;
            }
            row[x] = value;
        }
    }
    return surface;
}

// Uses a surface like a real map, with repeats to find and ramps to predict, so that the stronger
// setting has something to gain; random pixels would hardly compress with either.
TEST(SavePng, TheSmallSettingGivesTheSamePixelsInFewerBytes) {
    Random random(21);
    SurfacePtr surface = tiledSurface(256, 160, random);
    TempDir dir;
    std::vector<uint8_t> buffer;
    savePng(surface.get(), dir / "fast.png", buffer, kPngSettings);
    savePng(surface.get(), dir / "small.png", buffer, kPngSmallSettings);
    expectPngOf(dir / "fast.png", surface.get(), "fast");
    expectPngOf(dir / "small.png", surface.get(), "small");
    EXPECT_LT(readFile(dir / "small.png").size(), readFile(dir / "fast.png").size());
    // An RGBA buffer of the same pixels, some of them transparent.
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> rgb = expectedRgb(surface.get());
    // `i` counts bytes in steps of 3, so every eleventh pixel becomes fully transparent and the
    // rest stay opaque.
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgba.insert(rgba.end(), rgb.begin() + i, rgb.begin() + i + 3);
        rgba.push_back(i % 11 == 0 ? 0 : 255);
    }
    PixelBuffer image = {rgba.data(), 256, 160, 256 * 4, 4};
    writePng(image, dir / "fast-rgba.png", buffer, kPngSettings);
    writePng(image, dir / "small-rgba.png", buffer, kPngSmallSettings);
    std::string error;
    Image fast = readPngByZlib(readFile(dir / "fast-rgba.png"), error);
    EXPECT_EQ(error, "");
    Image small = readPngByZlib(readFile(dir / "small-rgba.png"), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(small.width, 256);
    // The two files are compared with each other, not with the buffer they were written from.
    EXPECT_TRUE(small.pixels == fast.pixels);
    EXPECT_LT(readFile(dir / "small-rgba.png").size(), readFile(dir / "fast-rgba.png").size());
}

// The sums of magnitudes of None, Sub, Up and Paeth (types 0, 1, 2, 4) on a row, as
// smallestSumFilter finds them.
std::vector<long> filterSums(const uint8_t* row, const uint8_t* up, size_t bytes,
                             size_t pixelBytes) {
    std::vector<long> sums;
    // The sums are in the order of this list, so the index is a position and not a filter type:
    // `sums[3]` belongs to Paeth, type 4.
    for (int type : {0, 1, 2, 4}) {
        long sum = 0;
        for (size_t i = 0; i < bytes; ++i) {
            int left = i >= pixelBytes ? row[i - pixelBytes] : 0;
            int upLeft = i >= pixelBytes ? up[i - pixelBytes] : 0;
            int p = left + up[i] - upLeft;
            int toLeft = std::abs(p - left), toUp = std::abs(p - up[i]),
                toUpLeft = std::abs(p - upLeft);
            int paeth = toLeft <= toUp && toLeft <= toUpLeft ? left
                        : toUp <= toUpLeft                   ? up[i]
                                                             : upLeft;
            int predicted = type == 0 ? 0 : type == 1 ? left : type == 2 ? up[i] : paeth;
            int value = static_cast<uint8_t>(row[i] - predicted);
            sum += value < 128 ? value : 256 - value;
        }
        sums.push_back(sum);
    }
    return sums;
}

// Checks that each row's filter is one of the two with the least sums, which holds whether the
// trials by row or the Adaptive filtering of the whole image won.
TEST(SavePng, TheSmallestFilterTakesOneOfTheTwoFiltersOfTheLeastSums) {
    Random random(23);
    TempDir dir;
    std::vector<uint8_t> buffer;
    int besideTheLeastSum = 0;
    for (int width : {1, 13, 100, 171}) {
        SurfacePtr surface =
            width == 171 ? tiledSurface(width, 40, random) : mixedSurface(width, 40, random);
        savePng(surface.get(), dir / "image.png", buffer, {6, PngFilter::Smallest});
        expectPngOf(dir / "image.png", surface.get(), std::to_string(width));
        const size_t rowBytes = static_cast<size_t>(width) * 3;
        std::vector<int> filters = rowFilters(readFile(dir / "image.png"), rowBytes, 40);
        ASSERT_EQ(filters.size(), 40u);
        std::vector<uint8_t> pixels = expectedRgb(surface.get());
        const std::vector<uint8_t> zeros(rowBytes, 0);
        for (int y = 0; y < 40; ++y) {
            const uint8_t* row = pixels.data() + y * rowBytes;
            std::vector<long> sums =
                filterSums(row, y == 0 ? zeros.data() : row - rowBytes, rowBytes, 3);
            // The ranks of the four by sum, ties to the first.
            std::vector<int> order = {0, 1, 2, 3};
            // Sorts positions instead of sums, keeping equal ones in order. Sums of 50, 20, 20 and
            // 90 give the order 1, 2, 0, 3, so types 1 and 2 are allowed for that row.
            std::stable_sort(order.begin(), order.end(),
                             [&](int a, int b) { return sums[a] < sums[b]; });
            const int types[] = {0, 1, 2, 4};
            const int first = types[order[0]], second = types[order[1]];
            EXPECT_TRUE(filters[y] == first || filters[y] == second)
                << width << ", row " << y << ": filter " << filters[y];
            // Adds 1 for a row that took the second filter although its sum was really larger;
            // rows where the two sums tie prove nothing and are not counted.
            besideTheLeastSum += filters[y] == second && sums[order[0]] != sums[order[1]];
        }
    }
    // The trials choose otherwise than the sums on some rows.
    EXPECT_GT(besideTheLeastSum, 0);
}

// Follows the setting from its names to the file's bytes. It expects Fast at the start, so no
// earlier test in the same process may leave it on Small.
TEST(ImageCompression, TheCompressionSetGivesTheWritersTheirSettings) {
    EXPECT_EQ(imageCompression(), ImageCompression::Fast);
    // Compares addresses: pngSettings must return the constant itself, not a copy with equal
    // values.
    EXPECT_EQ(&pngSettings(), &kPngSettings);
    EXPECT_EQ(imageCompression("small"), ImageCompression::Small);
    EXPECT_EQ(imageCompression("fast"), ImageCompression::Fast);
    Random random(29);
    SurfacePtr surface = tiledSurface(64, 48, random);
    TempDir dir;
    std::vector<uint8_t> buffer;
    savePng(surface.get(), dir / "small.png", buffer, kPngSmallSettings);
    setImageCompression(ImageCompression::Small);
    EXPECT_EQ(&pngSettings(), &kPngSmallSettings);
    // Written without settings: the default argument calls pngSettings anew at each call, so it
    // picks up Small, and the file must match the one written with kPngSmallSettings by name.
    savePng(surface.get(), dir / "default.png", buffer);
    // Put back so that later tests which rely on the default settings are not affected.
    setImageCompression(ImageCompression::Fast);
    EXPECT_EQ(&pngSettings(), &kPngSettings);
    EXPECT_EQ(readFile(dir / "default.png"), readFile(dir / "small.png"));
}

// Covers the Small settings in bands, where encodePngBand filters into a shared block that is
// compressed when the file is written, and the memory foretold for it.
TEST(SavePngBands, TheSmallSettingsBandsMakeTheImage) {
    Random random(31);
    SurfacePtr surface = tiledSurface(70, 45, random);
    TempDir dir;
    std::vector<uint8_t> buffer;
    savePng(surface.get(), dir / "whole.png", buffer, kPngSmallSettings);
    const std::vector<int32_t> splits[] = {{0}, {0, 16, 17, 40}};
    for (const std::vector<int32_t>& starts : splits) {
        PngBands bands =
            pngBands(dir / "bands.png", surface->w, surface->h, starts, kPngSmallSettings);
        // From the last band to the first on one thread, so a single buffer can serve them all;
        // each call is given the start of the whole image, not of the band.
        for (size_t b = starts.size(); b-- > 0;)
            encodePngBand(bands, b, static_cast<const uint8_t*>(surface->pixels), surface->pitch,
                          buffer);
        writePngBands(bands);
        expectPngOf(dir / "bands.png", surface.get(), std::to_string(starts.size()) + " bands");
        // One band is filtered as writePng filters the image, the whole compressed at once.
        if (starts.size() == 1) {
            EXPECT_EQ(readFile(dir / "bands.png"), readFile(dir / "whole.png"));
        }
    }
    // Rows of 70 * 3 bytes and a filter byte, 45 times, make 9,495 bytes; the estimate must exceed
    // twice that, 18,990, as the filtered image is held while it is compressed.
    EXPECT_GT(pngBandsHeldBytes(70, 45, kPngSmallSettings), uint64_t{2} * (70 * 3 + 1) * 45);
    EXPECT_EQ(pngBandsHeldBytes(70, 45, kPngSettings), 0u);
}

}  // namespace

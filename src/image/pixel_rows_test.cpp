#include "image/pixel_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/row_variant_test.h"
#include "support/test_support.h"

namespace {

class PixelRows : public EachRowVariant {};

const PixelRowRoutines& portable() {
    return allPixelRowRoutines()[0];
}

TEST_P(PixelRows, BlendWrapsAndCarriesAsUnsignedArithmeticDoesAndKeepsOpaqueColours) {
    struct Case {
        uint32_t source, target, expected;
        const char* what;
    };
    const Case cases[] = {
        {0x00FFFFFF, 0x7F123456, 0x7F123456, "alpha 0 keeps the target, top byte too"},
        {0xFF112233, 0x5A000000, 0x5A112233, "alpha 255 over less gives the source, top byte kept"},
        {0x80FFFFFF, 0x00000000, 0x00808080, "half over black rounds up"},
        {0x01FFFFFF, 0x00000000, 0x00010101, "alpha 1 over black"},
        // Alpha 255 is the source exactly, also over more: the blend's rounding would give one
        // more where the target is brighter.
        {0xFF403F3E, 0x00414041, 0x00403F3E, "alpha 255 one and three below"},
        {0xFF3C2814, 0x00FFFFFF, 0x003C2814, "alpha 255 over white"},
        // Below the target the difference wraps: one less stays as it was, and a carry out of
        // blue sets bit 24 while those of green and red are lost.
        {0xFE403F3E, 0x00414041, 0x0141403F, "alpha 254 one and three below"},
        {0x80000000, 0x00808080, 0x01404040, "half of black over grey"},
        {0x02000000, 0x00FFFFFF, 0x01FEFEFE, "alpha 2 of black over white"},
        {0x01000000, 0x00FFFFFF, 0x00FFFFFF, "alpha 1 of black over white stays white"},
        {0xFF00FFFF, 0x00FF0000, 0x0000FFFF, "alpha 255 red below, the source"},
        {0xFFFF00FF, 0x0000FF00, 0x00FF00FF, "alpha 255 green below, the source"},
        {0xFFFFFF00, 0x000000FF, 0x00FFFF00, "alpha 255 blue below, the source"},
        {0xFE00FFFF, 0x00FF0000, 0x0002FEFE, "red wraps, its carry lost"},
        {0xFEFF00FF, 0x0000FF00, 0x00FE02FE, "green wraps, its carry lost"},
        {0xFEFFFF00, 0x000000FF, 0x01FEFE02, "blue wraps, its carry in bit 24"},
    };
    // Long enough rows that every pixel goes through a vector loop and a few through the rest.
    const int32_t count = 19;
    for (const Case& c : cases) {
        std::vector<uint32_t> source(count, c.source), target(count, c.target);
        routines().blendRow(source.data(), target.data(), count);
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_EQ(target[i], c.expected)
                << c.what << ", pixel " << i << ": " << std::hex << target[i];
        }
    }
}

TEST_P(PixelRows, RowsHoldEachPixelsBytesInImageOrder) {
    // Pixel x: red x, green 0x40 + x, blue 0x80 + x, noise in the unused top byte.
    for (int32_t count : {0, 1, 2, 3, 4, 17, 33}) {
        std::vector<uint32_t> pixels(count);
        std::vector<uint8_t> bgr, rgb;
        for (int32_t x = 0; x < count; ++x) {
            uint32_t r = x, g = 0x40 + x, b = 0x80 + x;
            pixels[x] = ((0xF0u ^ x) << 24) | (r << 16) | (g << 8) | b;
            bgr.insert(bgr.end(), {uint8_t(b), uint8_t(g), uint8_t(r)});
            rgb.insert(rgb.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
        }
        bgr.resize((bgr.size() + 3) / 4 * 4, 0);
        // One byte more than each row: it must stay as it is.
        std::vector<uint8_t> out(bgr.size() + 1, 0xA5);
        routines().toBgrRow(pixels.data(), count, out.data());
        bgr.push_back(0xA5);
        EXPECT_EQ(out, bgr) << count << " pixels, BMP order";
        out.assign(rgb.size() + 1, 0xA5);
        routines().toRgbRow(pixels.data(), count, out.data());
        rgb.push_back(0xA5);
        EXPECT_EQ(out, rgb) << count << " pixels, PNG order";
    }
}

// The conversions of the zoom pyramid's images, against bytes made here one by one: rows of
// every length up to past two vector widths, from and to every start within a vector, with
// bytes after them that must stay as they are. The RGBA rows read end where the allocation
// ends, so that the sanitizer build catches a read beyond them.
TEST_P(PixelRows, PyramidRowsHoldEachPixelsBytesInRgbaOrder) {
    Random random(2025);
    const size_t guard = 16;
    for (int32_t count = 0; count <= 41; ++count) {
        for (size_t at = 0; at < 8; ++at) {
            // Random pixels, noise in the chunk layout's unused top byte.
            std::vector<uint32_t> pixels(at + count);
            std::vector<uint8_t> rgba(4 * (at + count)), rgb;
            for (size_t x = 0; x < pixels.size(); ++x) {
                pixels[x] = random.next();
                rgba[4 * x] = static_cast<uint8_t>(pixels[x] >> 16);
                rgba[4 * x + 1] = static_cast<uint8_t>(pixels[x] >> 8);
                rgba[4 * x + 2] = static_cast<uint8_t>(pixels[x]);
                rgba[4 * x + 3] = 255;
            }
            std::vector<uint8_t> out(4 * count + at + guard, 0xA5);
            std::vector<uint8_t> expected = out;
            std::copy(rgba.begin() + 4 * at, rgba.end(), expected.begin() + at);
            routines().toRgbaRow(pixels.data() + at, count, out.data() + at);
            ASSERT_EQ(out, expected) << count << " pixels from " << at << " to RGBA";

            // Random RGBA bytes, each alpha among them.
            for (uint8_t& byte : rgba) {
                byte = static_cast<uint8_t>(random.byte());
            }
            out.assign(3 * count + at + guard, 0xA5);
            expected = out;
            for (int32_t x = 0; x < count; ++x) {
                for (int32_t k = 0; k < 3; ++k) {
                    expected[at + 3 * x + k] = rgba[4 * (at + x) + k];
                }
            }
            routines().rgbaToRgbRow(rgba.data() + 4 * at, count, out.data() + at);
            ASSERT_EQ(out, expected) << count << " pixels from " << at << " RGBA to RGB";
        }
    }
}

uint32_t randomAlpha(Random& random) {
    uint32_t pick = random.next() % 4;
    return pick == 0 ? 0 : pick == 1 ? 255 : random.byte();
}

// Rows of every length and start against the portable routines. The rows read end where the
// allocation ends, so that the sanitizer build catches a read beyond them; the rows written
// have bytes before and after them that must stay as they are.
TEST_P(PixelRows, RandomRowsOfEveryLengthAndStartGiveThePortableBytes) {
    Random random(2024);
    const size_t guard = 16;
    for (int32_t count = 0; count <= 67; ++count) {
        for (size_t first = 0; first < 8; ++first) {
            std::vector<uint32_t> pixels(first + count);
            for (uint32_t& pixel : pixels) {
                pixel = random.next();
            }
            for (size_t at = 0; at < 8; ++at) {
                std::vector<uint32_t> source(at + count), target(first + count);
                for (uint32_t& pixel : source) {
                    pixel = (random.next() & 0xFFFFFF) | (randomAlpha(random) << 24);
                }
                for (uint32_t& pixel : target) {
                    pixel = random.next();
                }
                std::vector<uint32_t> expected = target;
                portable().blendRow(source.data() + at, expected.data() + first, count);
                routines().blendRow(source.data() + at, target.data() + first, count);
                ASSERT_EQ(target, expected) << count << " pixels from " << at << " onto " << first;
            }
            for (size_t at = 0; at < 16; ++at) {
                size_t bytes = 3 * static_cast<size_t>(count);
                struct Order {
                    const char* name;
                    void (*PixelRowRoutines::*convert)(const uint32_t*, int32_t, uint8_t*);
                    size_t bytes;
                };
                const Order orders[] = {{"BMP", &PixelRowRoutines::toBgrRow, (bytes + 3) & ~3},
                                        {"PNG", &PixelRowRoutines::toRgbRow, bytes}};
                for (const Order& order : orders) {
                    std::vector<uint8_t> out(at + order.bytes + guard, 0xA5);
                    std::vector<uint8_t> expected = out;
                    (portable().*order.convert)(pixels.data() + first, count, expected.data() + at);
                    (routines().*order.convert)(pixels.data() + first, count, out.data() + at);
                    ASSERT_EQ(out, expected) << order.name << " order, " << count << " pixels from "
                                             << first << " to byte " << at;
                }
            }
        }
    }
}

// Blocks of rows, of tile widths with and without a tail of 4 and of single pixels, each row
// of source and target at its own pitch and start, against the portable routine row by row;
// the pixels between the rows must stay as they are.
TEST_P(PixelRows, BlocksOfRowsBlendAsEachRowAlone) {
    Random random(77);
    for (int32_t count : {1, 3, 4, 7, 8, 12, 16, 29, 32, 48}) {
        for (int32_t rows : {0, 1, 2, 5, 8, 12}) {
            const ptrdiff_t sourceStride = count + 3, targetStride = count + 11;
            std::vector<uint32_t> source(static_cast<size_t>(sourceStride * rows + 1));
            std::vector<uint32_t> target(static_cast<size_t>(targetStride * rows + 5));
            for (uint32_t& pixel : source) {
                pixel = (random.next() & 0xFFFFFF) | (randomAlpha(random) << 24);
            }
            for (uint32_t& pixel : target) {
                pixel = random.next();
            }
            std::vector<uint32_t> expected = target;
            for (int32_t row = 0; row < rows; ++row) {
                portable().blendRow(source.data() + 1 + sourceStride * row,
                                    expected.data() + 5 + targetStride * row, count);
            }
            routines().blendRows(source.data() + 1, sourceStride * 4, target.data() + 5,
                                 targetStride * 4, count, rows);
            ASSERT_EQ(target, expected) << rows << " rows of " << count << " pixels";
        }
    }
}

// Rows written without reading the target against the portable blend of each row over a
// target of 0: every component and alpha, in blocks of rows at their own pitches, the
// pixels between the rows kept as they are.
TEST_P(PixelRows, RowsOntoClearAreThoseBlendedOverZero) {
    // Every source component and alpha once: 256 × 256 pixels in rows of 256.
    std::vector<uint32_t> every(256 * 256);
    for (uint32_t alpha = 0; alpha < 256; ++alpha)
        for (uint32_t s = 0; s < 256; ++s)
            every[alpha * 256 + s] =
                (alpha << 24) | (((s * 37) & 0xFF) << 16) | ((255 - s) << 8) | s;
    std::vector<uint32_t> target(every.size(), 0xA5A5A5A5), expected(every.size(), 0);
    portable().blendRows(every.data(), 256 * 4, expected.data(), 256 * 4, 256, 256);
    routines().blendRowsOntoClear(every.data(), 256 * 4, target.data(), 256 * 4, 256, 256);
    ASSERT_EQ(target, expected) << "every component and alpha";
    Random random(78);
    for (int32_t count : {1, 3, 4, 7, 8, 12, 13, 16, 29, 32}) {
        for (int32_t rows : {0, 1, 2, 5, 8}) {
            const ptrdiff_t sourceStride = count + 3, targetStride = count + 11;
            std::vector<uint32_t> source(static_cast<size_t>(sourceStride * rows + 1));
            std::vector<uint32_t> dirty(static_cast<size_t>(targetStride * rows + 5));
            for (uint32_t& pixel : source)
                pixel = (random.next() & 0xFFFFFF) | (randomAlpha(random) << 24);
            for (uint32_t& pixel : dirty)
                pixel = random.next() | 0x01000000;
            std::vector<uint32_t> over = dirty;
            for (int32_t row = 0; row < rows; ++row) {
                uint32_t* to = over.data() + 5 + targetStride * row;
                std::fill(to, to + count, 0u);
                portable().blendRow(source.data() + 1 + sourceStride * row, to, count);
            }
            routines().blendRowsOntoClear(source.data() + 1, sourceStride * 4, dirty.data() + 5,
                                          targetStride * 4, count, rows);
            ASSERT_EQ(dirty, over) << rows << " rows of " << count << " pixels";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryVariant, PixelRows,
                         testing::Range(size_t{0}, allPixelRowRoutines().size()), rowVariantName);

TEST(PixelRowRoutines, TheChosenVariantIsTheLastThisProcessorRuns) {
    const std::vector<PixelRowRoutines>& all = allPixelRowRoutines();
    ASSERT_FALSE(all.empty());
    EXPECT_STREQ(all[0].name, "portable");
    EXPECT_TRUE(all[0].supported());
    size_t last = 0;
    for (size_t n = 0; n < all.size(); ++n) {
        if (all[n].supported()) {
            last = n;
        }
    }
    EXPECT_EQ(&pixelRowRoutines(), &all[last]) << pixelRowRoutines().name;
}

}  // namespace

/*
 * Builds surfaces and buffers from numbers drawn from Random, has them written as WebP, decodes
 * the files and compares them with a reference image worked out from the same memory. mixedSurface
 * makes the input, expectedImage the reference, and expectWebpOf checks a file on disk against it,
 * while errorOf and errorOfEncoding turn a thrown Error into text to compare. Saving a surface
 * sets the top byte of the pixels it encodes, so the reference ignores that byte and may be taken
 * before or after a save.
 */
#include "encode/save_webp.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/error.h"
#include "encode/save_bmp.h"
#include "image/surface.h"
#include "support/test_support.h"

namespace {

// A surface in the chunk layout: random pixels in some rows, flat colours or gradients in
// others, and noise in the unused top byte.
SurfacePtr mixedSurface(int width, int height, Random& random) {
    // With all masks zero SDL picks its default 32-bit layout, red 0xFF0000, green 0xFF00, blue
    // 0xFF and no alpha, which is the layout saveWebp accepts.
    SurfacePtr surface(SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0, 0, 0, 0));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = static_cast<uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < width; ++x) {
            // The flat rows hold red 0x20, green 0x40, blue 0x60 under a top byte of 0xAB. In the
            // gradient rows x = 5 gives 0x05050A0F, that is red 5, green 10, blue 15; from x = 86
            // the blue product passes 255 and carries into green, and unsigned arithmetic wraps
            // harmlessly for the widest surfaces.
            uint32_t value = y % 3 == 0   ? random.next()
                             : y % 3 == 1 ? 0xAB204060u
                                          : 0x01010203u * static_cast<uint32_t>(x);
            std::memcpy(row + 4 * x, &value, 4);
        }
    }
    return surface;
}

// What the WebP must decode to: the surface's red, green and blue, alpha 255.
Image expectedImage(SDL_Surface* surface) {
    Image image(surface->w, surface->h);
    for (int y = 0; y < surface->h; ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < surface->w; ++x) {
            uint32_t value;
            std::memcpy(&value, row + 4 * x, 4);
            // The shift binds tighter than the mask, so 0xAB204060 gives 0x20, 0x40 and 0x60, and
            // the 0xAB is dropped.
            image.at(x, y) = rgb(value >> 16 & 0xFF, value >> 8 & 0xFF, value & 0xFF);
        }
    }
    return image;
}

// The pixels are compared with == inside EXPECT_TRUE, so a mismatch prints one line and not two
// whole images.
void expectWebpOf(const std::string& path, const Image& expected, const std::string& what) {
    std::string bytes = readFile(path);
    // The length is asserted first because substr throws when it starts past the end. A failure
    // here leaves this helper only; the calling test goes on.
    ASSERT_GE(bytes.size(), 16u) << what;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF") << what;
    // Lossless: a VP8L bitstream.
    EXPECT_EQ(bytes.substr(8, 8), "WEBPVP8L") << what;
    Image decoded = decodeWebp(path);
    EXPECT_EQ(decoded.width, expected.width) << what;
    EXPECT_EQ(decoded.height, expected.height) << what;
    EXPECT_TRUE(decoded.pixels == expected.pixels) << what << ": pixels differ";
}

// Only Error is caught, so an exception of another type, such as std::bad_alloc, still reaches the
// caller.
std::string errorOf(SDL_Surface* surface, const std::string& path,
                    const WebpSettings& settings = kWebpSettings) {
    try {
        saveWebp(surface, path, settings);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

// The path serves the message alone here: encodeWebp opens no file.
std::string errorOfEncoding(SDL_Surface* surface, const std::string& path,
                            const WebpSettings& settings) {
    try {
        encodeWebp(surface, path, settings);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

TEST(SaveWebp, DecodesToTheSurfacesPixelsAndTheBmpsAtEverySize) {
    Random random(4);
    TempDir dir;
    for (int size : {1, 2, 3, 17, 64, 301}) {
        // The added 1 keeps the height above zero: size 1 gives 1 x 1, size 17 gives 17 x 12 and
        // size 301 gives 301 x 201.
        SurfacePtr surface = mixedSurface(size, size * 2 / 3 + 1, random);
        std::string what = std::to_string(surface->w) + " x " + std::to_string(surface->h);
        saveWebp(surface.get(), dir / "image.webp");
        expectWebpOf(dir / "image.webp", expectedImage(surface.get()), what);
        std::vector<uint8_t> buffer;
        // The BMP comes from the same surface after the WebP save, when its top bytes are already
        // 0xFF, and gives a second reference that does not depend on expectedImage.
        saveBmp(surface.get(), dir / "image.bmp", buffer);
        EXPECT_TRUE(decodeWebp(dir / "image.webp").pixels == readBmp24(dir / "image.bmp").pixels)
            << what << ": not the BMP's pixels";
    }
}

TEST(SaveWebp, EverySettingGivesTheSamePixelsAndAViewOnlyItsOwnPart) {
    Random random(6);
    SurfacePtr whole = mixedSurface(40, 30, random);
    // The view borrows the memory of the whole surface and steps by its pitch, so each row skips
    // the 17 pixels to the right of the view. It is declared after the whole surface and therefore
    // destroyed before it.
    SurfacePtr view(SDL_CreateRGBSurfaceFrom(whole->pixels, 23, 19, 32, whole->pitch, 0, 0, 0, 0));
    TempDir dir;
    for (int method = 0; method <= 6; ++method) {
        for (int effort : {0, 30, 100}) {
            std::string what =
                "method " + std::to_string(method) + ", effort " + std::to_string(effort);
            // Two values in the braces leave secondMethod at -1, so each of the 21 pairs is
            // encoded once, straight into the file.
            saveWebp(whole.get(), dir / "whole.webp", {method, effort});
            expectWebpOf(dir / "whole.webp", expectedImage(whole.get()), what);
            saveWebp(view.get(), dir / "view.webp", {method, effort});
            expectWebpOf(dir / "view.webp", expectedImage(view.get()), what + ", view");
        }
    }
}

TEST(SaveWebp, AViewIsEncodedInPlaceAsItsRgbBufferIsAndOnlyItsUnusedByteChanges) {
    Random random(7);
    SurfacePtr whole = mixedSurface(40, 30, random);
    const int width = 23, height = 19;
    SurfacePtr view(
        SDL_CreateRGBSurfaceFrom(whole->pixels, width, height, 32, whole->pitch, 0, 0, 0, 0));
    const uint8_t* bytes = static_cast<const uint8_t*>(whole->pixels);
    // This copy must be taken before the first save, since `bytes` keeps pointing at the live
    // pixels that the save changes.
    const std::vector<uint8_t> before(bytes, bytes + whole->pitch * whole->h);
    std::vector<uint8_t> rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t value;
            std::memcpy(&value, bytes + y * whole->pitch + 4 * x, 4);
            // Each cast keeps the low eight bits, so the top byte never reaches the RGB buffer.
            rgb.insert(rgb.end(), {uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
        }
    }
    TempDir dir;
    saveWebp(view.get(), dir / "view.webp");
    // Both calls take the default settings, without which the files could differ. The 3-channel
    // import makes the pixels opaque, which matches the 0xFF that saveWebp puts into the surface's
    // top byte.
    writeWebp({rgb.data(), width, height, width * 3, 3}, dir / "buffer.webp");
    EXPECT_EQ(readFile(dir / "view.webp"), readFile(dir / "buffer.webp"));
    // Encoded into memory and written later, the same bytes.
    std::vector<uint8_t> encoded = encodeWebp(view.get(), dir / "later.webp");
    EXPECT_EQ(writeEncodedWebp(encoded, dir / "later.webp").bytesWritten, encoded.size());
    EXPECT_EQ(readFile(dir / "later.webp"), readFile(dir / "buffer.webp"));
    // Only the top bytes within the 23 x 19 view may differ from the copy, 0xAB204060 becoming
    // 0xFF204060; columns 23 to 39 and rows 19 to 29 must stay as they were.
    std::vector<uint8_t> expected = before;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t value;
            std::memcpy(&value, &expected[y * whole->pitch + 4 * x], 4);
            value |= 0xFF000000u;
            std::memcpy(&expected[y * whole->pitch + 4 * x], &value, 4);
        }
    }
    // Checked after both saveWebp and encodeWebp have run, so it covers the in-place change of
    // each.
    EXPECT_TRUE(std::vector<uint8_t>(bytes, bytes + whole->pitch * whole->h) == expected);
}

TEST(SaveWebp, RgbAndRgbaBuffersKeepEveryPixelColoursUnderTransparencyToo) {
    struct Case {
        int width, height, channels, padding;
    };
    const Case cases[] = {{1, 1, 4, 0}, {9, 5, 3, 2}, {31, 12, 4, 4}};
    Random random(8);
    TempDir dir;
    for (const Case& c : cases) {
        std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) + " x " +
                           std::to_string(c.channels);
        // The padding makes rows longer than their pixels: 9 x 3 + 2 = 29 bytes and 31 x 4 + 4 =
        // 128. An encoder that ignored the stride would shift each row after the first.
        ptrdiff_t stride = c.width * c.channels + c.padding;
        std::vector<uint8_t> pixels(static_cast<size_t>(stride) * c.height);
        Image expected(c.width, c.height);
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                uint8_t* p = pixels.data() + y * stride + x * c.channels;
                for (int i = 0; i < c.channels; ++i)
                    p[i] = random.byte();
                // Alpha 0, 255 and between, with colours of their own under each.
                if (c.channels == 4)
                    p[3] = x % 3 == 0 ? 0 : x % 3 == 1 ? 255 : p[3];
                // Three-channel input has no alpha and must decode as opaque. The 1 x 1 case has
                // only x = 0, so it is a single transparent pixel whose colour must survive, which
                // relies on `exact` in the encoder's configuration.
                expected.at(x, y) = rgba(p[0], p[1], p[2], c.channels == 4 ? p[3] : 255);
            }
        }
        writeWebp({pixels.data(), c.width, c.height, stride, c.channels}, dir / "image.webp");
        expectWebpOf(dir / "image.webp", expected, what);
    }
}

TEST(SaveWebp, ThreadsWriteAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kImages = 5;
    TempDir dir;
    std::vector<SurfacePtr> surfaces;
    Random random(5);
    // The surfaces are made before the threads start because they share one generator. Their sizes
    // run from 50 x 40 to 69 x 21, all different, so files swapped between threads would show.
    for (int i = 0; i < kThreads * kImages; ++i)
        surfaces.push_back(mixedSurface(50 + i, 40 - i, random));
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it. Thread 2 takes images 10
        // to 14: no surface is shared, which matters as saving writes into it, and each thread
        // appends only to its own element of `failures`, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int i = t * kImages; i < (t + 1) * kImages; ++i)
                failures[t] += errorOf(surfaces[i].get(), dir / (std::to_string(i) + ".webp"));
        });
    }
    // Joining comes before any look at `failures` or the files, and keeps the captured locals
    // alive while the threads use them.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(kThreads));
    for (int i = 0; i < kThreads * kImages; ++i)
        expectWebpOf(dir / (std::to_string(i) + ".webp"), expectedImage(surfaces[i].get()),
                     std::to_string(i));
}

TEST(SaveWebp, FailuresNameTheFileAndLeaveNothingBehind) {
    Random random(9);
    SurfacePtr surface = mixedSurface(4, 4, random);
    TempDir dir;
    EXPECT_EQ(errorOf(surface.get(), dir / "absent/image.webp"),
              dir / "absent/image.webp: cannot create: No such file or directory");
    try {
        // Encoding gets a path without the temporary directory, so the expected message can only
        // come from the writing step.
        writeEncodedWebp(encodeWebp(surface.get(), "absent/image.webp"), dir / "absent/image.webp");
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  dir / "absent/image.webp: cannot create: No such file or directory");
    }

    // One pixel wide and 16384 high, one past the limit, which takes only 64 KiB.
    SurfacePtr tooHigh(SDL_CreateRGBSurface(SDL_SWSURFACE, 1, kMaxWebpSize + 1, 32, 0, 0, 0, 0));
    // The colour masks are those of the chunk layout; the alpha mask alone makes it refused.
    SurfacePtr withAlpha(
        SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000));
    struct Case {
        const char* what;
        SDL_Surface* surface;
        WebpSettings settings;
        const char* reason;
    };
    const Case cases[] = {
        {"too high", tooHigh.get(), kWebpSettings,
         "WebP images measure 1 to 16383 pixels each way, found 1 x 16384"},
        {"alpha", withAlpha.get(), kWebpSettings,
         "WebP images are written from 32-bit surfaces in the chunk layout only"},
        {"no such method", surface.get(), {7, 50}, "libwebp refuses method 7 with effort 50"},
        {"no such effort", surface.get(), {3, 101}, "libwebp refuses method 3 with effort 101"},
    };
    std::string path = dir / "image.webp";
    writeFile(path, "an earlier image");
    for (const Case& c : cases) {
        ASSERT_NE(c.surface, nullptr) << c.what;
        EXPECT_EQ(errorOf(c.surface, path, c.settings), path + ": cannot write: " + c.reason)
            << c.what;
        // Both routes reach the same layout, setting and size checks, so the text must be equal
        // word for word.
        EXPECT_EQ(errorOfEncoding(c.surface, path, c.settings),
                  path + ": cannot write: " + c.reason)
            << c.what << ", into memory";
        // These checks throw before any output is created, so the earlier file is untouched and
        // the listing shows no temporary file beside it.
        EXPECT_EQ(readFile(path), "an earlier image") << c.what;
        EXPECT_EQ(listDir(dir.path), std::vector<std::string>{"image.webp"}) << c.what;
    }
}

TEST(SaveWebp, TheSmallSettingGivesTheSamePixelsInNoMoreBytes) {
    Random random(41);
    SurfacePtr surface = mixedSurface(120, 70, random);
    // Flat rows repeating in a pattern, as tiles draw them, in the lower half.
    for (int y = 35; y < 70; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                                    y * surface->pitch);
        // Blocks are 8 pixels wide: at y = 35, x = 16 gives 2 + 4 = 6, divisible by 3, hence
        // 0x336699, while x = 0 gives 4 and the other colour, whose blue runs from 0x33 to 0x36
        // with x % 4.
        for (int x = 0; x < 120; ++x)
            row[x] =
                (x / 8 + y / 8) % 3 == 0 ? 0x336699u : 0x996633u + static_cast<uint32_t>(x % 4);
    }
    const Image expected = expectedImage(surface.get());
    TempDir dir;
    saveWebp(surface.get(), dir / "fast.webp", kWebpSettings);
    saveWebp(surface.get(), dir / "small.webp", kWebpSmallSettings);
    expectWebpOf(dir / "fast.webp", expected, "fast");
    expectWebpOf(dir / "small.webp", expected, "small");
    const std::string small = readFile(dir / "small.webp");
    // Neither pass of the small setting equals the fast one, so this result depends on the pixels
    // above and not just on keeping the smaller file.
    EXPECT_LE(small.size(), readFile(dir / "fast.webp").size());
    // The smaller of its two settings' files, which encodeWebp gives too.
    saveWebp(surface.get(), dir / "first.webp",
             {kWebpSmallSettings.method, kWebpSmallSettings.effort});
    saveWebp(surface.get(), dir / "second.webp",
             {kWebpSmallSettings.secondMethod, kWebpSmallSettings.secondEffort});
    EXPECT_EQ(small.size(),
              std::min(readFile(dir / "first.webp").size(), readFile(dir / "second.webp").size()));
    std::vector<uint8_t> encoded =
        encodeWebp(surface.get(), dir / "later.webp", kWebpSmallSettings);
    EXPECT_EQ(std::string(encoded.begin(), encoded.end()), small);

    // An RGBA buffer keeps the colours under transparent pixels with the small setting too.
    std::vector<uint8_t> pixels;
    Image withAlpha(40, 20);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 40; ++x) {
            uint8_t pixel[4] = {
                static_cast<uint8_t>(random.byte()), static_cast<uint8_t>(random.byte()),
                static_cast<uint8_t>(random.byte()), static_cast<uint8_t>(x % 3 == 0 ? 0 : 255)};
            pixels.insert(pixels.end(), pixel, pixel + 4);
            withAlpha.at(x, y) = rgba(pixel[0], pixel[1], pixel[2], pixel[3]);
        }
    }
    // The stride is 40 x 4 = 160 bytes. The buffer is imported afresh for each of the two passes,
    // so whichever file is kept must hold the colours under alpha 0.
    writeWebp({pixels.data(), 40, 20, 160, 4}, dir / "alpha.webp", kWebpSmallSettings);
    expectWebpOf(dir / "alpha.webp", withAlpha, "alpha");
}

}  // namespace

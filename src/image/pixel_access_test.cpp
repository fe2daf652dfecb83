/*
 * Checks getPixel and putPixel on surfaces laid over memory the test owns, so that it can inspect
 * the bytes directly. RawSurface supplies memory and surface together; the tests cover round
 * trips, byte order, pitch and unsupported widths.
 */
#include "image/pixel_access.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A surface over memory of our own, so that pitch and every byte around a pixel are known.
struct RawSurface {
    // SDL neither copies nor frees these pixels, so the vector must outlive the surface and must
    // not be resized.
    std::vector<uint8_t> memory;
    SDL_Surface* surface;
    RawSurface(int bytesPerPixel, int width, int height, int pitch)
        : memory(pitch * height + 8, 0xAA) {
        surface = SDL_CreateRGBSurfaceFrom(memory.data(), width, height, bytesPerPixel * 8, pitch,
                                           0, 0, 0, 0);
    }
    ~RawSurface() { SDL_FreeSurface(surface); }
};

TEST(PixelAccess, RoundTripCutsToTheByteWidthAndTouchesOnlyThatPixel) {
    struct Case {
        int bytes;
        uint32_t value;
        uint32_t readBack;
    };
    // Values too wide for the pixel lose their high bits: 300 is 256 + 44 and reads back as 44.
    const Case cases[] = {
        {1, 300, 44},
        {1, 0xFF, 0xFF},
        {2, 0x12345, 0x2345},
        {2, 0xFFFF, 0xFFFF},
        {3, 0xFF123456, 0x123456},
        {4, 0xFF123456, 0xFF123456},
        {4, 0x01000000, 0x01000000},
    };
    for (const Case& c : cases) {
        // Three spare bytes per row make the pitch differ from width times bytes, and put some
        // wider pixels at unaligned addresses.
        RawSurface raw(c.bytes, 4, 3, 4 * c.bytes + 3);
        ASSERT_NE(raw.surface, nullptr);
        std::vector<uint8_t> before = raw.memory;
        putPixel(raw.surface, 1, 2, c.value);
        EXPECT_EQ(getPixel(raw.surface, 1, 2), c.readBack) << c.bytes << " " << c.value;
        // For three bytes the pitch is 15, so pixel (1, 2) takes bytes 33 to 35.
        size_t first = 2 * raw.surface->pitch + c.bytes;
        for (size_t i = 0; i < raw.memory.size(); ++i) {
            if (i < first || i >= first + c.bytes) {
                EXPECT_EQ(raw.memory[i], before[i]) << "byte " << i << " width " << c.bytes;
            }
        }
    }
}

TEST(PixelAccess, ThreeBytePixelsAreLowestAddressFirst) {
    RawSurface raw(3, 2, 2, 8);
    uint8_t* p = raw.memory.data() + raw.surface->pitch + 3;
    p[0] = 1;
    p[1] = 2;
    p[2] = 3;
    EXPECT_EQ(getPixel(raw.surface, 1, 1), 197121u);
}

TEST(PixelAccess, RowsAreFoundThroughThePitch) {
    RawSurface raw(4, 2, 2, 20);
    uint32_t marker = 0xDEADBEEF;
    // Row 1 starts at byte 20, although a row's pixels fill only 8.
    std::memcpy(raw.memory.data() + 20, &marker, 4);
    EXPECT_EQ(getPixel(raw.surface, 0, 1), marker);
    putPixel(raw.surface, 1, 1, 7);
    uint32_t stored;
    std::memcpy(&stored, raw.memory.data() + 24, 4);
    EXPECT_EQ(stored, 7u);
}

TEST(PixelAccess, UnknownByteWidthReadsZeroAndWritesNothing) {
    RawSurface raw(4, 2, 2, 8);
    // A copy is altered because SDL may share one format between surfaces.
    SDL_PixelFormat format = *raw.surface->format;
    SDL_PixelFormat* original = raw.surface->format;
    for (Uint8 width : {Uint8{0}, Uint8{5}}) {
        format.BytesPerPixel = width;
        raw.surface->format = &format;
        std::vector<uint8_t> before = raw.memory;
        EXPECT_EQ(getPixel(raw.surface, 1, 1), 0u);
        putPixel(raw.surface, 1, 1, 0x12345678);
        EXPECT_EQ(raw.memory, before);
    }
    // Put back before the destructor runs, so that SDL releases its own format and not the local
    // copy.
    raw.surface->format = original;
}

}  // namespace

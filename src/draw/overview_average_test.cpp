/*
 * Tests the span arithmetic on its own, then the averaging filter on small surfaces: shrinking,
 * enlarging and empty rectangles. Surfaces are filled with raw pixel values, averaged inside a
 * block that holds their locks, and read back one pixel at a time once that block has ended.
 */
#include "draw/overview_average.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "draw/overview_scaler.h"
#include "image/pixel_access.h"
#include "image/surface.h"

namespace {

// Masks of 0 leave the 32-bit layout to SDL. The fill is a raw pixel value, top byte included, and
// a null rectangle covers the whole surface.
SurfacePtr surface32(int w, int h, uint32_t fill) {
    SurfacePtr surface(SDL_CreateRGBSurface(SDL_HWSURFACE, w, h, 32, 0, 0, 0, 0));
    SDL_FillRect(surface.get(), nullptr, fill);
    return surface;
}

uint32_t rawAt(SDL_Surface* surface, int x, int y) {
    SurfaceLock lock(surface);
    return getPixel(surface, x, y);
}

TEST(OverviewAverage, SpansStartWhereNearestSamplingTakesItsPixel) {
    struct Case {
        int32_t source, target;
        std::vector<SourceSpan> spans;
    };
    // Each case lists only the first spans. They cover an even division, an uneven one with spans
    // of 3 and 4 pixels, enlarging, equal sizes and a single target pixel. In 25 to 64, j = 3
    // starts at ⌊75 ÷ 64⌋ = 1 and would also end at 1, so its end is raised to 2.
    const Case cases[] = {
        {512, 64, {{0, 8}, {8, 16}, {16, 24}}},
        {100, 30, {{0, 3}, {3, 6}, {6, 10}, {10, 13}}},
        {25, 64, {{0, 1}, {0, 1}, {0, 1}, {1, 2}, {1, 2}, {1, 2}, {2, 3}}},
        {7, 7, {{0, 1}, {1, 2}, {2, 3}}},
        {7, 1, {{0, 7}}},
    };
    for (const Case& c : cases) {
        for (size_t j = 0; j < c.spans.size(); ++j) {
            SourceSpan span = sourceSpan(static_cast<int32_t>(j), c.source, c.target);
            EXPECT_EQ(span.first, c.spans[j].first) << c.source << " to " << c.target << " " << j;
            EXPECT_EQ(span.end, c.spans[j].end) << c.source << " to " << c.target << " " << j;
            EXPECT_EQ(span.first, static_cast<int32_t>(int64_t{c.source} * j / c.target));
        }
    }
}

TEST(OverviewAverage, AveragesEachAreaInLinearLight) {
    // A 4 x 2 chunk: a black and white checker on the left half, a flat colour on the right,
    // with the top byte set where the blend's carry may leave it.
    SurfacePtr chunk = surface32(4, 2, 0);
    {
        SurfaceLock lock(chunk.get());
        putPixel(chunk.get(), 0, 0, 0x00000000);
        putPixel(chunk.get(), 1, 0, 0x00FFFFFF);
        putPixel(chunk.get(), 0, 1, 0x01FFFFFF);
        putPixel(chunk.get(), 1, 1, 0x00000000);
        for (int y = 0; y < 2; ++y)
            for (int x = 2; x < 4; ++x)
                putPixel(chunk.get(), x, y, 0x00123456);
    }
    // The fill has a nonzero top byte, so an untouched pixel is told from a written one, whose top
    // byte must be 0.
    SurfacePtr overview = surface32(5, 3, 0xEE00EE00);
    {
        SurfaceLock overviewLock(overview.get());
        SurfaceLock chunkLock(chunk.get());
        // Two target pixels over 4 x 2 source pixels: each averages a 2 x 2 area.
        copyAveraged(overview.get(), chunk.get(), 1, 1, 2, 1);
    }
    // 0xBC is 188, the linear mean of black and white; the 0x01 in one source pixel's top byte
    // must not reach the result.
    EXPECT_EQ(rawAt(overview.get(), 1, 1), 0x00BCBCBCu);
    EXPECT_EQ(rawAt(overview.get(), 2, 1), 0x00123456u);
    // Nothing outside the rectangle is written.
    EXPECT_EQ(rawAt(overview.get(), 0, 1), 0xEE00EE00u);
    EXPECT_EQ(rawAt(overview.get(), 3, 1), 0xEE00EE00u);
    EXPECT_EQ(rawAt(overview.get(), 1, 0), 0xEE00EE00u);
    EXPECT_EQ(rawAt(overview.get(), 1, 2), 0xEE00EE00u);
}

// When enlarging, each span is one pixel long, so the mean is that pixel's own value and its bytes
// come back exactly. The result must therefore equal that of copyScaled.
TEST(OverviewAverage, EnlargingGivesTheNearestSamplesColours) {
    SurfacePtr chunk = surface32(3, 2, 0);
    {
        SurfaceLock lock(chunk.get());
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                putPixel(chunk.get(), x, y, static_cast<uint32_t>(0x102030 * (x + 3 * y + 1)));
    }
    // Six distinct colours, up to 0x102030 × 6 = 0x60C120, so a wrong sample shows and the top
    // byte stays 0 for the comparison.
    SurfacePtr averaged = surface32(7, 5, 0);
    SurfacePtr nearest = surface32(7, 5, 0);
    {
        SurfaceLock a(averaged.get()), n(nearest.get()), c(chunk.get());
        copyAveraged(averaged.get(), chunk.get(), 0, 0, 7, 5);
        copyScaled(nearest.get(), chunk.get(), 0, 0, 7, 5);
    }
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(rawAt(averaged.get(), x, y), rawAt(nearest.get(), x, y)) << x << "," << y;
}

TEST(OverviewAverage, AnEmptyRectangleWritesNothing) {
    SurfacePtr chunk = surface32(4, 4, 0x00FFFFFF);
    SurfacePtr overview = surface32(2, 2, 0xEE00EE00);
    {
        SurfaceLock a(overview.get()), c(chunk.get());
        // One side is zero at a time, so each half of the early return is tried alone.
        copyAveraged(overview.get(), chunk.get(), 0, 0, 0, 2);
        copyAveraged(overview.get(), chunk.get(), 0, 0, 2, 0);
    }
    EXPECT_EQ(rawAt(overview.get(), 0, 0), 0xEE00EE00u);
}

}  // namespace

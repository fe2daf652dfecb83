/*
 * Checks copyScaled by giving each source pixel a value that encodes its own position, so that a
 * pixel read back from the overview tells where it was sampled. The helpers build such a chunk and
 * an overview filled with one marker value, run the copy under both locks and read single raw
 * pixels. The tests cover sampling along either axis, writes outside the target, same-size copies,
 * empty targets and the lock state left behind.
 */
#include "draw/overview_scaler.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "image/pixel_access.h"
#include "image/surface.h"

namespace {

// The top byte, 0xEE, differs from the 0xC1 of the numbered chunks, so a copied pixel cannot be
// mistaken for an untouched one.
const uint32_t kUntouched = 0xEE00EE00;

SurfacePtr surface32(int w, int h) {
    return SurfacePtr(SDL_CreateRGBSurface(SDL_HWSURFACE, w, h, 32, 0, 0, 0, 0));
}

// A chunk whose raw pixel (x, y) is x + (y << 12), with the top byte set as well: the layout
// leaves it without colour, and it must be copied all the same.
SurfacePtr numberedChunk(int w, int h) {
    SurfacePtr chunk = surface32(w, h);
    SurfaceLock lock(chunk.get());
    // x takes the low 12 bits and y those above, which stay apart while x is below 4096; the
    // largest source here is 512.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            putPixel(chunk.get(), x, y, 0xC1000000u | x | (y << 12));
    return chunk;
}

SurfacePtr blankOverview(int w, int h) {
    SurfacePtr overview = surface32(w, h);
    SurfaceLock lock(overview.get());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            putPixel(overview.get(), x, y, kUntouched);
    return overview;
}

uint32_t rawAt(SDL_Surface* surface, int x, int y) {
    SurfaceLock lock(surface);
    return getPixel(surface, x, y);
}

// copyScaled as the renderer makes it: with the overview, then the chunk, locked around it.
void scaleIntoOverview(SDL_Surface* overview, SDL_Surface* chunk, int32_t x0, int32_t y0,
                       int32_t width, int32_t height) {
    SurfaceLock overviewLock(overview);
    SurfaceLock chunkLock(chunk);
    copyScaled(overview, chunk, x0, y0, width, height);
}

TEST(OverviewScaler, SamplesTheSourceAtTheTopLeftOfEachTargetPixelsArea) {
    struct Case {
        int source;
        int target;
        std::vector<int> firstSamples;
    };
    // Sample k is k × source / target, cut down: for 100 into 30, k = 4 gives 400 / 30 = 13. 25
    // into 64 enlarges, so source pixels repeat.
    const Case cases[] = {
        {512, 64, {0, 8, 16, 24, 32}},
        {100, 30, {0, 3, 6, 10, 13, 16, 20, 23, 26, 30}},
        {25, 64, {0, 0, 0, 1, 1, 1, 2, 2, 3}},
        {7, 7, {0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        for (bool vertical : {false, true}) {
            int sw = vertical ? 3 : c.source, sh = vertical ? c.source : 3;
            int tw = vertical ? 2 : c.target, th = vertical ? c.target : 2;
            SurfacePtr chunk = numberedChunk(sw, sh);
            // Placed at (3, 1), the target has margins of 3 left, 2 right, 1 above and 3 below, so
            // a write past an edge, or with the offsets swapped, lands on marker pixels.
            SurfacePtr overview = blankOverview(tw + 5, th + 4);
            scaleIntoOverview(overview.get(), chunk.get(), 3, 1, tw, th);
            for (size_t k = 0; k < c.firstSamples.size(); ++k) {
                int s = c.firstSamples[k];
                // The other axis: 3 source pixels into 2 target pixels samples 0 and 1.
                for (int other = 0; other < 2; ++other) {
                    int j = vertical ? other : static_cast<int>(k);
                    int i = vertical ? static_cast<int>(k) : other;
                    // For 100 into 30 along columns, target 4 with other = 1 must hold 0xC100100D:
                    // x = 13, y = 1.
                    uint32_t expected =
                        0xC1000000u | (vertical ? other : s) | ((vertical ? s : other) << 12);
                    EXPECT_EQ(rawAt(overview.get(), 3 + j, 1 + i), expected)
                        << c.source << " into " << c.target << (vertical ? " rows" : " columns")
                        << ", target " << k;
                }
            }
            // Nothing outside the target rectangle changes.
            int changed = 0;
            for (int y = 0; y < overview->h; ++y)
                for (int x = 0; x < overview->w; ++x) {
                    bool inside = x >= 3 && x < 3 + tw && y >= 1 && y < 1 + th;
                    changed += !inside && rawAt(overview.get(), x, y) != kUntouched;
                }
            EXPECT_EQ(changed, 0) << c.source << " into " << c.target;
        }
    }
}

TEST(OverviewScaler, SameSizeIsAnExactCopyOfAll32Bits) {
    SurfacePtr chunk = numberedChunk(9, 5);
    SurfacePtr overview = blankOverview(9, 5);
    scaleIntoOverview(overview.get(), chunk.get(), 0, 0, 9, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(rawAt(overview.get(), x, y), rawAt(chunk.get(), x, y)) << x << ", " << y;
}

TEST(OverviewScaler, EmptyTargetsWriteNothingAndBothSurfacesEndUnlocked) {
    SurfacePtr chunk = numberedChunk(4, 4);
    SurfacePtr overview = blankOverview(4, 4);
    // With height 0 the row loop never starts, and with width 0 the column loop never does, so
    // neither division by zero is reached.
    for (auto size : {std::make_pair(0, 3), std::make_pair(3, 0), std::make_pair(0, 0)}) {
        scaleIntoOverview(overview.get(), chunk.get(), 1, 1, size.first, size.second);
        EXPECT_EQ(chunk->locked, 0u);
        EXPECT_EQ(overview->locked, 0u);
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(rawAt(overview.get(), x, y), kUntouched);
    // And after a copy too: the next chunk's tiles are blitted onto the chunk surface.
    scaleIntoOverview(overview.get(), chunk.get(), 0, 0, 2, 2);
    EXPECT_EQ(chunk->locked, 0u);
    EXPECT_EQ(overview->locked, 0u);
    // SDL refuses to blit while either surface is locked, so a result of 0 also shows that both
    // locks are gone.
    EXPECT_EQ(SDL_UpperBlit(overview.get(), nullptr, chunk.get(), nullptr), 0);
}

}  // namespace

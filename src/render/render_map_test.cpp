#include "render/render_map.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "common/error.h"

namespace {

TEST(RenderMap, FileNamesFollowTheTileNumberAndTheChunksFirstTile) {
    EXPECT_EQ(tilePath(0, "png"), "tuiles/0.png");
    EXPECT_EQ(tilePath(2147483647, "bmp"), "tuiles/2147483647.bmp");
    EXPECT_EQ(chunkImagePath("isle", 16, 32, ImageFileFormat::Bmp), "map/isle_16_32.bmp");
    EXPECT_EQ(chunkImagePath("isle", 0, 0, ImageFileFormat::Png), "map/isle_0_0.png");
    EXPECT_EQ(overviewImagePath("west/isle", ImageFileFormat::Bmp), "map/west/isle_apercu.bmp");
}

TEST(RenderMap, UsedTileNumbersAscendOnceEachWhateverTheTileCount) {
    // The same grid with a few tile numbers (a flag per number) and with many more tile
    // numbers than tiles (the grid's numbers sorted).
    const int32_t numbers[2][4] = {{7, 3, 7, 0}, {2000000000, 3, 5, 0}};
    IntGrid grid = allocGrid(4, 2);
    IntGrid topRow = allocGrid(4, 1);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            grid[c][r] = numbers[r][c] == 2000000000 ? 9 : numbers[r][c];
    for (int c = 0; c < 4; ++c)
        topRow[c][0] = grid[c][0];
    EXPECT_EQ(usedTileNumbers(grid, 10), (std::vector<int32_t>{0, 3, 5, 7, 9}));
    EXPECT_EQ(usedTileNumbers(topRow, 10), (std::vector<int32_t>{0, 3, 7}));
    grid[0][1] = 2000000000;
    std::vector<int32_t> used = usedTileNumbers(grid, 2147483647);
    EXPECT_EQ(used, (std::vector<int32_t>{0, 3, 5, 7, 2000000000}));

    // Renumbered, the grid indexes the used numbers.
    renumberTiles(grid, used);
    const int32_t slots[2][4] = {{3, 1, 3, 0}, {4, 1, 2, 0}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(grid[c][r], slots[r][c]) << c << ", " << r;
}

// The memory this process holds now, in bytes.
int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

TEST(RenderMap, AFreshSurfaceIsBlackWithoutAnyOfItsPagesWritten) {
    // 256 MiB of pixels from fresh pages, which come zero: none of them is touched before it
    // is drawn on.
    int64_t before = residentBytes();
    SurfacePtr surface = createRenderSurface(8192, 8192, "chunk surface");
    ASSERT_TRUE(surface);
    EXPECT_LT(residentBytes() - before, int64_t{16} << 20);
    EXPECT_EQ(surface->pitch, 8192 * 4);
    SurfaceLock lock(surface.get());
    const uint32_t* pixels = static_cast<const uint32_t*>(surface->pixels);
    EXPECT_TRUE(std::all_of(pixels, pixels + 8192 * 8192, [](uint32_t p) { return p == 0; }));
}

TEST(RenderMap, SurfacesThatCannotBeCreatedSayWhy) {
    SurfacePtr surface = createRenderSurface(3, 2, "chunk surface");
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->format->BitsPerPixel, 32);
    EXPECT_EQ(surface->format->Amask, 0u);
    std::string message;
    try {
        createRenderSurface(16384, 1, "overview surface");
    } catch (const Error& error) {
        message = error.what();
    }
    EXPECT_EQ(
        message,
        "cannot create the overview surface of 16384 x 1 pixels: Width or height is too large");
}

}  // namespace

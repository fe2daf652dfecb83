#include "draw/render_map.h"
#include "draw/render_memory.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include "common/error.h"
#include "common/memory.h"
#include "config/map_config.h"
#include "encode/save_webp.h"
#include "support/test_support.h"

namespace {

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

// A map of 4 x 4 chunks of 512 x 512 pixels and an overview of 256 x 256.
MapGeometry sixteenChunks() {
    MapGeometry geometry;
    geometry.mapWidth = geometry.mapHeight = 64;
    geometry.tileWidth = geometry.tileHeight = 32;
    geometry.chunkWidth = geometry.chunkHeight = 16;
    geometry.columns = geometry.rows = 4;
    geometry.lastWidth = geometry.lastHeight = 16;
    geometry.overviewWidth = geometry.overviewHeight = 256;
    geometry.cellWidth = geometry.cellHeight = 64;
    geometry.lastCellWidth = geometry.lastCellHeight = 64;
    return geometry;
}

TEST(RenderMap, AWebpRenderIsReckonedWithItsEncodersMemory) {
    const MapGeometry geometry = sixteenChunks();
    const TileSet noTiles;
    const uint64_t MiB = uint64_t{1} << 20, chunk = 512 * 512, overview = 256 * 256;
    // BMP and PNG: the chunk surface and an image buffer; WebP: the surface and libwebp's
    // encoder for each drawer, and the overview's encoding and its bytes once.
    struct Case {
        ImageFileFormat format;
        uint64_t shared, perDrawer;
    };
    const Case cases[] = {
        {ImageFileFormat::Bmp, overview * 4, chunk * 8},
        {ImageFileFormat::Png, overview * 4, chunk * 8},
        {ImageFileFormat::Webp,
         overview * 4 + webpEncoderBytes(256, 256) + webpEncodedBytes(256, 256),
         chunk * 4 + webpEncoderBytes(512, 512)},
    };
    for (const Case& c : cases) {
        RenderMemory memory = renderMemory(geometry, noTiles, c.format);
        EXPECT_EQ(memory.shared, c.shared) << imageExtension(c.format);
        EXPECT_EQ(memory.perDrawer, c.perDrawer) << imageExtension(c.format);
        EXPECT_EQ(memory.perThread, threadAddressSpace()) << imageExtension(c.format);
    }
    EXPECT_EQ(webpEncoderBytes(512, 512), chunk * 24 + 2 * MiB);

    // Where eight BMP or PNG drawers fit, fewer WebP drawers do; where one BMP drawer fits
    // alone, a WebP one does not.
    const uint64_t bmpFirst = overview * 4 + chunk * 8, bmpMore = chunk * 8 + threadAddressSpace();
    const Case& webp = cases[2];
    const uint64_t eight = bmpFirst + 7 * bmpMore;
    EXPECT_EQ(drawersThatFit(geometry, noTiles, ImageFileFormat::Bmp, 8, eight), 8);
    EXPECT_EQ(drawersThatFit(geometry, noTiles, ImageFileFormat::Png, 8, eight), 8);
    const uint64_t webpDrawers =
        1 + (eight - webp.shared - webp.perDrawer) / (webp.perDrawer + threadAddressSpace());
    EXPECT_EQ(drawersThatFit(geometry, noTiles, ImageFileFormat::Webp, 8, eight),
              static_cast<int32_t>(webpDrawers));
    EXPECT_LT(webpDrawers, 8u);
    EXPECT_EQ(drawersThatFit(geometry, noTiles, ImageFileFormat::Bmp, 8, bmpFirst), 1);
    std::string message;
    try {
        drawersThatFit(geometry, noTiles, ImageFileFormat::Webp, 8, bmpFirst);
    } catch (const Error& error) {
        message = error.what();
    }
    EXPECT_EQ(message,
              "configMap.txt: drawing chunks of 512 x 512 pixels as WebP takes 14 MiB of memory "
              "with one drawer, more than the 3 MiB available");
}

// The images below map/ and their bytes.
std::map<std::string, std::string> imagesIn(const TempDir& dir) {
    std::map<std::string, std::string> images;
    for (const std::string& name : listDir(dir / "map")) {
        images[name] = readFile(dir / ("map/" + name));
    }
    return images;
}

TEST(RenderMap, BandsOverwrittenOnceGivenDrawAsTheWholeGrid) {
    // 10 x 7 tiles of 4 x 3 pixels in chunks of 3 x 2: 4 x 4 chunks, the last column and row
    // one tile across; the tiles three plain colours.
    MapConfig config = {};
    config.mapWidth = 10;
    config.mapHeight = 7;
    config.tileWidth = 4;
    config.tileHeight = 3;
    config.chunkWidth = 3;
    config.chunkHeight = 2;
    config.overviewWidth = 20;
    config.overviewHeight = 14;
    const MapGeometry geometry = mapGeometry(config);
    TileSet tileSet;
    for (int32_t n = 0; n < 3; ++n) {
        SurfacePtr tile = createRenderSurface(4, 3, "tile");
        SDL_FillRect(tile.get(), nullptr, SDL_MapRGB(tile->format, 80 * n, 255 - 60 * n, 7 * n));
        tileSet.numbers.push_back(n);
        tileSet.tiles.push_back(tile.release());
    }
    IntGrid grid = allocGrid(geometry.mapWidth, geometry.mapHeight);
    for (int32_t column = 0; column < grid.width; ++column) {
        for (int32_t row = 0; row < grid.height; ++row) {
            grid[column][row] = (column * 7 + row * 3) % 3;
        }
    }
    for (ImageFileFormat format : {ImageFileFormat::Bmp, ImageFileFormat::Png}) {
        RenderSettings settings;
        settings.jobs = 3;
        settings.format = format;
        TempDir whole;
        {
            WorkingFolder inside(whole.path);
            makeDir("map");
            renderMap(grid, geometry, "w", tileSet, settings);
        }
        // Band by band of one chunk row, from the bottom and from the top: each band's grid is
        // given, then overwritten and freed while its last chunks may still be drawn.
        for (bool fromBottom : {true, false}) {
            TempDir dir;
            WorkingFolder inside(dir.path);
            makeDir("map");
            MapRenderPtr render = startRender(geometry, "w", tileSet, settings);
            for (int32_t turn = 0; turn < geometry.rows; ++turn) {
                const int32_t l = fromBottom ? geometry.rows - 1 - turn : turn;
                const int32_t first = l * geometry.chunkHeight;
                const int32_t rows = std::min(geometry.chunkHeight, geometry.mapHeight - first);
                IntGrid rowsOf = allocGrid(geometry.mapWidth, rows);
                for (int32_t column = 0; column < grid.width; ++column) {
                    std::copy(grid[column] + first, grid[column] + first + rows, rowsOf[column]);
                }
                renderChunkRows(*render, rowsOf, l, l + 1);
                for (int32_t column = 0; column < rowsOf.width; ++column) {
                    std::fill(rowsOf[column], rowsOf[column] + rows, 2);
                }
            }
            finishRender(*render);
            EXPECT_EQ(imagesIn(dir), imagesIn(whole))
                << imageExtension(format) << (fromBottom ? " from the bottom" : " from the top");
            EXPECT_EQ(imagesIn(dir).size(), 17u);
        }
    }
}

}  // namespace

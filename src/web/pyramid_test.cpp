#include "web/pyramid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "encode/save_webp.h"
#include "support/test_support.h"

namespace {

using ImageId = std::tuple<int32_t, int64_t, int64_t>;

PyramidGeometry geometryOf(int64_t width, int64_t height) {
    PyramidGeometry geometry = {width, height, 0};
    while ((int64_t{kPyramidImageSize} << geometry.top) < std::max(width, height)) {
        ++geometry.top;
    }
    return geometry;
}

// The windows of consecutive row ranges cut at `cuts` (level Z rows, ascending, repeats making
// empty windows), the last one to the bottom.
std::vector<PyramidWindow> windowsCutAt(const std::vector<int64_t>& cuts) {
    std::vector<PyramidWindow> windows;
    int64_t first = 0;
    for (int64_t cut : cuts) {
        PyramidWindow window;
        window.first = first;
        window.end = cut;
        windows.push_back(window);
        first = cut;
    }
    PyramidWindow last;
    last.first = first;
    last.toBottom = true;
    windows.push_back(last);
    return windows;
}

TEST(PyramidWindows, EveryRowIsComputedByAWindowOrMadeOfImagesLeftBelow) {
    struct Case {
        int64_t width, height;
        std::vector<int64_t> cuts;
    };
    const Case cases[] = {
        {600, 630, {140, 280, 420, 560}},
        {600, 630, {0, 140, 140, 280, 420}},
        {16384, 16384, {4096, 8192, 12288}},
        {1000, 3000, {1, 2, 3, 999, 1001, 2047}},
        {256, 256, {}},
        {300, 5000, {70, 1400, 1401}},
        {5000, 300, {35, 70, 105, 140, 175}},
    };
    for (const Case& c : cases) {
        const PyramidGeometry geometry = geometryOf(c.width, c.height);
        const std::vector<PyramidWindow> windows = windowsCutAt(c.cuts);
        std::set<ImageId> left;
        for (const PyramidPiece& image : piecedPyramidImages(geometry, windows)) {
            left.insert(ImageId(image.z, image.x, image.y));
        }
        // Each image is computed whole by one window at most, and left when by none.
        for (int32_t z = 0; z <= geometry.top; ++z) {
            for (int64_t y = 0; y < pyramidRows(geometry, z); ++y) {
                int owners = 0;
                for (const PyramidWindow& window : windows) {
                    int64_t first = 0, end = 0;
                    pyramidWindowRows(geometry, window, z, first, end);
                    owners += first <= y * kPyramidImageSize && end >= (y + 1) * kPyramidImageSize;
                }
                EXPECT_LE(owners, 1) << c.width << " x " << c.height << " z " << z << " y " << y;
                for (int64_t x = 0; x < pyramidColumns(geometry, z); ++x) {
                    EXPECT_EQ(left.count(ImageId(z, x, y)), owners == 0 ? 1u : 0u)
                        << c.width << " x " << c.height << " z " << z << " x " << x << " y " << y;
                }
            }
        }
        // The rows of a left image that no window computed come from images left below.
        std::set<std::tuple<int32_t, int64_t, int64_t, int64_t>> computed;  // z, x, y, row
        for (const PyramidWindow& window : windows) {
            for (const PyramidPiece& piece : pyramidPieces(geometry, window)) {
                EXPECT_LT(piece.first, piece.end);
                EXPECT_LE(piece.y * kPyramidImageSize, piece.first);
                EXPECT_LE(piece.end, (piece.y + 1) * kPyramidImageSize);
                EXPECT_EQ(left.count(ImageId(piece.z, piece.x, piece.y)), 1u);
                for (int64_t row = piece.first; row < piece.end; ++row) {
                    EXPECT_TRUE(computed.emplace(piece.z, piece.x, piece.y, row).second)
                        << "a row computed twice";
                }
            }
        }
        for (const ImageId& image : left) {
            int32_t z = std::get<0>(image);
            int64_t x = std::get<1>(image), y = std::get<2>(image);
            for (int64_t row = y * kPyramidImageSize; row < (y + 1) * kPyramidImageSize; ++row) {
                if (computed.count(std::make_tuple(z, x, y, row)) > 0) {
                    continue;
                }
                ASSERT_LT(z, geometry.top) << "a top-level row no window computed";
                int64_t below = 2 * row / kPyramidImageSize;
                if (below >= pyramidRows(geometry, z + 1)) {
                    continue;  // outside the map: transparent
                }
                for (int64_t column = 2 * x;
                     column < std::min<int64_t>(2 * x + 2, pyramidColumns(geometry, z + 1));
                     ++column) {
                    EXPECT_EQ(left.count(ImageId(z + 1, column, below)), 1u)
                        << c.width << " x " << c.height << " z " << z << " row " << row;
                }
            }
        }
    }
}

TEST(WritePyramid, ALinkAtALevelOrColumnFolderIsRefusedAsTheCheckRefusesIt) {
    // 600 x 300 pixels: levels 0 to 2, three columns at the top.
    MapGeometry geometry;
    geometry.mapWidth = 20;
    geometry.mapHeight = 10;
    geometry.tileWidth = geometry.tileHeight = 30;
    const TileSet noTiles;
    for (const char* link : {"map/x_tiles/1", "map/x_tiles/2/2"}) {
        TempDir dir;
        WorkingFolder inside(dir.path);
        for (const char* folder : {"map", "map/x_tiles", "map/x_tiles/2", "elsewhere"}) {
            makeDir(folder);
        }
        // Made after the checks, the link is refused before anything is written through it.
        ASSERT_EQ(symlink((dir / "elsewhere").c_str(), link), 0);
        try {
            writePyramid(IntGrid(), geometry, noTiles, {"x", ImageFileFormat::Png, 1});
            ADD_FAILURE() << link << ": written through";
        } catch (const Error& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string(link) +
                          ": a link, not a folder (below map/x_tiles every folder must be one of "
                          "its own; to keep the pyramid elsewhere, make map/x_tiles itself the "
                          "link)");
        }
        EXPECT_EQ(listDir("elsewhere").size(), 0u);
        EXPECT_THROW(checkPyramidFolders("x", pyramidGeometry(geometry)), Error);
    }
}

// A map of width x height tiles of 32 px.
MapGeometry mapOfTiles(int32_t width, int32_t height) {
    MapGeometry map;
    map.mapWidth = width;
    map.mapHeight = height;
    map.tileWidth = map.tileHeight = 32;
    map.chunkWidth = map.chunkHeight = 16;
    return map;
}

TEST(PyramidMemory, CountsAnImageALevelForEachWorkerAndItsEncoder) {
    const TileSet noTiles;
    const uint64_t image = 256 * 256 * 4;
    // 2048 x 1536 pixels, levels 0 to 3; 16384 pixels square, levels 0 to 6.
    const MapGeometry small = mapOfTiles(64, 48), large = mapOfTiles(512, 512);
    for (ImageFileFormat format :
         {ImageFileFormat::Bmp, ImageFileFormat::Png, ImageFileFormat::Webp}) {
        SCOPED_TRACE(imageExtension(format));
        const PyramidMemory a = pyramidMemory(small, noTiles, format);
        const PyramidMemory b = pyramidMemory(large, noTiles, format);
        // The canvas, the RGB copy and an image of each level at least, and an encoder beside.
        EXPECT_GT(a.perWorker, image * 4 + image + image / 4 * 3);
        EXPECT_EQ(b.perWorker - a.perWorker, 3 * image);
        EXPECT_EQ(a.perThread, threadAddressSpace());
        // The images above the subtrees' level that wait for their last quadrant, one a level:
        // levels 0 to 2 above the top level's 48 images, 0 to 4 above level 5's 1,024.
        EXPECT_GE(a.shared, 3 * image);
        EXPECT_LT(a.shared, 4 * image);
        EXPECT_GE(b.shared, 5 * image);
        EXPECT_LT(b.shared, 6 * image);
    }
    // BMP chunks give a PNG pyramid; a WebP one takes libwebp's encoder and its output.
    EXPECT_EQ(pyramidMemory(small, noTiles, ImageFileFormat::Bmp).perWorker,
              pyramidMemory(small, noTiles, ImageFileFormat::Png).perWorker);
    EXPECT_GT(pyramidMemory(small, noTiles, ImageFileFormat::Webp).perWorker,
              webpEncoderBytes(256, 256) + webpEncodedBytes(256, 256) + 5 * image);
}

TEST(PyramidMemory, TheWorkersAreAsManyAsFitAtMostOneASubtree) {
    const TileSet noTiles;
    const MapGeometry small = mapOfTiles(64, 48), large = mapOfTiles(512, 512);
    const PyramidMemory memory = pyramidMemory(large, noTiles, ImageFileFormat::Png);
    const uint64_t first = memory.shared + memory.perWorker;
    const uint64_t more = memory.perWorker + memory.perThread;
    struct Case {
        const MapGeometry* map;
        int32_t jobs;
        uint64_t available;
        int32_t workers;
    };
    const uint64_t plenty = first + 200 * more;
    const int32_t processors = static_cast<int32_t>(std::min<int64_t>(usableProcessors(), 1024));
    const Case cases[] = {
        {&large, 64, first, 1},
        {&large, 64, first + more - 1, 1},
        {&large, 64, first + more, 2},
        {&large, 64, first + 2 * more + more / 2, 3},
        {&large, 2, first + 2 * more, 2},  // at most -j
        {&large, 0, plenty, processors},   // one per processor
        {&large, 150, plenty, 150},
        {&small, 150, plenty, 48},  // one per image of level 3, the subtrees' level
        {&small, 1, plenty, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pyramidWorkersThatFit(*c.map, noTiles, ImageFileFormat::Png, c.jobs, c.available),
                  c.workers)
            << c.map->mapWidth << " tiles, -j " << c.jobs << ", " << c.available << " bytes";
    }

    // Where not even one fits: refused, with the sizes.
    std::string message;
    try {
        pyramidWorkersThatFit(large, noTiles, ImageFileFormat::Png, 8, first - 1);
    } catch (const Error& error) {
        message = error.what();
    }
    // What it takes rounded up, what there is rounded down.
    EXPECT_EQ(message, "configMap.txt: making the zoom pyramid of 16384 x 16384 pixels takes " +
                           std::to_string((first + (1 << 20) - 1) >> 20) +
                           " MiB of memory with one worker, more than the " +
                           std::to_string((first - 1) >> 20) + " MiB available");
    EXPECT_NE(std::to_string((first + (1 << 20) - 1) >> 20), std::to_string((first - 1) >> 20));
    EXPECT_NO_THROW(pyramidWorkersThatFit(large, noTiles, ImageFileFormat::Png, 8, first));
}

}  // namespace

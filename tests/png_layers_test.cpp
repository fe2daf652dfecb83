// End to end: mapbuild reads PNG layers of every kind as SDL_image reads them, PNG layers far
// wider than SDL can hold, and small files that declare huge rows in little memory.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>
#include <zlib.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "classify/classify_layer.h"
#include "image/surface.h"
#include "support/build_fixture.h"
#include "support/png_pictures.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

// The tile index grid of a map whose third layer has 256 classes, so that each tile number is
// the red sampled for it: the reds of SDL_image's surface of `png`, sampled as mapbuild samples
// the layers that go through SDL_image.
std::string gridThroughSdl(const std::string& png, int mapWidth, int mapHeight) {
    SurfacePtr surface(
        IMG_Load_RW(SDL_RWFromConstMem(png.data(), static_cast<int>(png.size())), 1));
    if (!surface) {
        ADD_FAILURE() << "SDL_image cannot load the layer: " << IMG_GetError();
        return "";
    }
    IntGrid reds = allocGrid(mapWidth, mapHeight);
    sampleLayerReds(surface.get(), reds);
    std::ostringstream grid;
    for (int row = 0; row < mapHeight; ++row) {
        for (int column = 0; column < mapWidth; ++column)
            grid << reds[column][row] << ' ';
        grid << '\n';
    }
    return grid.str();
}

// A build folder whose tile numbers are the third layer's reds.
BuildSetup redsAsTileNumbers(const TempDir& dir, int mapWidth, int mapHeight) {
    BuildSetup setup;
    setup.mapWidth = mapWidth;
    setup.mapHeight = mapHeight;
    setup.tileWidth = setup.tileHeight = 1;
    setup.chunkWidth = std::min(mapWidth, 1000);
    setup.chunkHeight = mapHeight;
    setup.overviewWidth = std::min(mapWidth, 4000);
    setup.overviewHeight = mapHeight;
    setup.classCounts[2] = 256;
    writeBuildFolder(dir, setup);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    return setup;
}

TEST(PngLayers, EveryKindGivesTheGridThatSdlImageReadsInIt) {
    Random random(1103);
    for (const PngKind& kind : kPngKinds) {
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (interlaced ? ", interlaced" : ""));
            TempDir dir;
            // 29 x 13 pixels on 11 x 17 tiles: columns skipped, rows repeated.
            redsAsTileNumbers(dir, 11, 17);
            std::string png = pngBytes(randomPicture(kind, interlaced, 29, 13, random));
            writeFile(dir / "layer3.png", png);
            RunResult result = runIn(dir.path, kMapbuild);
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(readFile(dir / "grid.txt"), gridThroughSdl(png, 11, 17));
        }
    }
}

TEST(PngLayers, ALayerFortyThousandPixelsWideBuildsItsMap) {
    TempDir dir;
    redsAsTileNumbers(dir, 40000, 2);
    // One pixel per tile, the red telling the column apart; stored small, as it compresses.
    PngKind grey = {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8, 0, {}, -1};
    PngPicture picture;
    picture.kind = grey;
    picture.width = 40000;
    picture.height = 2;
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 40000; ++x)
            picture.samples.push_back(static_cast<uint16_t>((x * 7 + y * 100) % 256));
    std::string png = pngBytes(picture);
    EXPECT_LT(png.size(), 20000u);
    writeFile(dir / "layer3.png", png);
    RunResult result = runIn(dir.path, kMapbuild);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::ostringstream expected;
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 40000; ++x)
            expected << (x * 7 + y * 100) % 256 << ' ';
        expected << '\n';
    }
    EXPECT_TRUE(readFile(dir / "grid.txt") == expected.str());
    EXPECT_EQ(listDir(dir / "map").size(), 41u);
}

// A PNG of width x 1 RGB pixels, all black but those of `reds` (x, red), compressed as far as
// zlib goes without the row ever being held whole; `padding` bytes of a chunk that readers
// skip stand before the image data, and only its first `dataBytes` are kept (all when 0).
std::string wideRowPng(uint32_t width, const std::vector<std::pair<uint32_t, int>>& reds,
                       size_t padding = 0, size_t dataBytes = 0) {
    std::string header;
    putBig32(header, width);
    putBig32(header, 1);
    header += std::string("\x08\x02\x00\x00\x00", 5);
    z_stream zip = {};
    deflateInit(&zip, 9);
    std::string data;
    std::vector<unsigned char> piece(1 << 20), out(1 << 16);
    // The filter byte, then the pixels, a piece at a time.
    uint64_t rowBytes = uint64_t{width} * 3 + 1;
    for (uint64_t at = 0; at < rowBytes && (dataBytes == 0 || data.size() < dataBytes);) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(piece.size(), rowBytes - at));
        std::fill(piece.begin(), piece.begin() + size, 0);
        for (const auto& red : reds) {
            uint64_t byte = 1 + uint64_t{red.first} * 3;
            if (byte >= at && byte < at + size)
                piece[byte - at] = static_cast<unsigned char>(red.second);
        }
        at += size;
        zip.next_in = piece.data();
        zip.avail_in = static_cast<uInt>(size);
        int flush = at == rowBytes ? Z_FINISH : Z_NO_FLUSH;
        do {
            zip.next_out = out.data();
            zip.avail_out = static_cast<uInt>(out.size());
            deflate(&zip, flush);
            data.append(reinterpret_cast<char*>(out.data()), out.size() - zip.avail_out);
        } while (zip.avail_out == 0);
    }
    deflateEnd(&zip);
    if (dataBytes != 0)
        data.resize(dataBytes);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
           (padding > 0 ? pngChunk("paDd", std::string(padding, '\0')) : "") +
           pngChunk("IDAT", data) + pngChunk("IEND", "");
}

// The run failed with one line that starts and ends as given, in less than 100 MB.
void expectFailureInLittleMemory(const RunResult& result, const std::string& start,
                                 const std::string& end) {
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(lineCount(result.err), 1) << result.err;
    EXPECT_EQ(result.err.compare(0, start.size(), start), 0) << result.err;
    ASSERT_GE(result.err.size(), end.size());
    EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end) << result.err;
    EXPECT_LT(result.peakResidentBytes, 100 * 1000 * 1000);
}

TEST(PngLayers, ASmallFileDeclaringAHugeRowFailsInLittleMemory) {
    // 400,000,000 x 1 pixels: 1.2 GB a row, in a file of 1.2 MB that only a skipped chunk
    // fills, which does not count as image data.
    TempDir dir;
    redsAsTileNumbers(dir, 4, 1);
    std::string png = wideRowPng(400000000, {}, 1200000, 20);
    EXPECT_GT(png.size(), 1200000u);
    writeFile(dir / "layer3.png", png);
    expectFailureInLittleMemory(runIn(dir.path, kMapbuild),
                                "mapbuild: layer3.png: cannot load image: the file's 20 bytes of "
                                "image data cannot hold an image of 400000000 x 1 pixels\n",
                                "\n");
}

// A valid layer of 40,000,000 x 1 pixels, 120 MB a row in a file of some 120 KB, sampled at
// four tiles.
void writeWideLayer(const TempDir& dir) {
    redsAsTileNumbers(dir, 4, 1);
    std::string png =
        wideRowPng(40000000, {{0, 10}, {10000000, 20}, {20000000, 30}, {30000000, 40}});
    EXPECT_LT(png.size(), 200000u);
    writeFile(dir / "layer3.png", png);
}

TEST(PngLayers, AWideLayerBuildsInTwoOfItsRowsAndLittleMore) {
    TempDir dir;
    writeWideLayer(dir);
    RunResult result = runIn(dir.path, kMapbuild);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(dir / "grid.txt"), "10 20 30 40 \n");
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer's own memory comes on top.
    EXPECT_LE(result.peakResidentBytes, 2 * 120000000 + (int64_t{64} << 20));
#endif
}

TEST(PngLayers, AWideLayerWhoseRowsDoNotFitTheMemoryLeftFailsBeforeTakingThem) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    TempDir dir;
    writeWideLayer(dir);
    std::string before = readFile(dir / "grid.txt");
    RunOptions options;
    options.addressSpaceLimit = rlim_t{200} << 20;
    expectFailureInLittleMemory(runIn(dir.path, kMapbuild, options),
                                "mapbuild: layer3.png: cannot load image: an image of 40000000 x "
                                "1 pixels needs 229 MiB of memory for two of its rows, more than "
                                "the ",
                                " MiB available\n");
    EXPECT_EQ(readFile(dir / "grid.txt"), before);
    EXPECT_EQ(listDir(dir / "map"), std::vector<std::string>());
#endif
}

}  // namespace

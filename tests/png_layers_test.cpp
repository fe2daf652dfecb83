// End to end: mapbuild reads PNG layers of every kind as SDL_image reads them, and PNG layers
// far wider than SDL can hold.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "classify/classify_layer.h"
#include "classify/surface.h"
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

}  // namespace

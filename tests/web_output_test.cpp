// End to end: the averaged overview, checked against the mean of the chunk images computed here
// in floating point.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

RunResult runMapbuild(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

// The sRGB curve and its 16-bit tables, as the averaging filters define them.
double linearOf(double u) {
    return u <= 0.04045 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4);
}

struct LinearTables {
    int linear[256];
    int threshold[256];
    LinearTables() {
        for (int c = 0; c < 256; ++c) {
            linear[c] = static_cast<int>(std::lround(65535.0 * linearOf(c / 255.0)));
            threshold[c] =
                c == 0 ? 0 : static_cast<int>(std::ceil(65535.0 * linearOf((c - 0.5) / 255.0)));
        }
    }
    int byteOf(int64_t m) const {
        int k = 255;
        while (threshold[k] > m) {
            --k;
        }
        return k;
    }
};
const LinearTables kTables;

// One component (shift 24 red, 16 green, 8 blue) of the mean of `image` over a rectangle, every
// alpha 255.
int meanComponent(const Image& image, int x0, int x1, int y0, int y1, int shift) {
    int64_t sum = 0, alphas = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            sum += int64_t{kTables.linear[(image.at(x, y) >> shift) & 0xFF]} * 255;
            alphas += 255;
        }
    return kTables.byteOf((sum + alphas / 2) / alphas);
}

void writeRandomTiles(const TempDir& dir, const BuildSetup& setup, int count, uint32_t seed) {
    Random random(seed);
    for (int n = 0; n < count; ++n) {
        Image tile(setup.tileWidth, setup.tileHeight);
        for (uint32_t& pixel : tile.pixels)
            pixel = rgb(random.byte(), random.byte(), random.byte());
        writePngRgb(dir / ("tuiles/" + std::to_string(n) + ".png"), tile);
    }
}

// A map of 10 x 7 tiles of 3 x 2 pixels whose tile numbers vary, in chunks of 4 x 3 with edge
// chunks, into an overview of `overviewWidth` x `overviewHeight`.
BuildSetup variedMap(const TempDir& dir, int overviewWidth, int overviewHeight) {
    BuildSetup setup;
    setup.mapWidth = 10;
    setup.mapHeight = 7;
    setup.tileWidth = 3;
    setup.tileHeight = 2;
    setup.chunkWidth = 4;
    setup.chunkHeight = 3;
    setup.overviewWidth = overviewWidth;
    setup.overviewHeight = overviewHeight;
    setup.classCounts[0] = 16;
    writeBuildFolder(dir, setup);
    writeRandomTiles(dir, setup, 16, 7);
    std::vector<int> reds;
    for (int i = 0; i < setup.mapWidth * setup.mapHeight; ++i)
        reds.push_back((i * 7 % 16) * 17);
    writeRedImage(dir / "layer1.png", setup.mapWidth, setup.mapHeight, reds);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    return setup;
}

TEST(OverviewFilter, NearestIsTheDefaultAndGivesItsBytes) {
    TempDir dir;
    variedMap(dir, 23, 17);
    RunResult plain = runIn(dir.path, kMapbuild);
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::string overview = readFile(dir / "map/test_apercu.bmp");
    RunResult nearest = runMapbuild(dir, {"--overview=nearest", "--force"});
    ASSERT_EQ(nearest.status, 0) << nearest.err;
    EXPECT_EQ(nearest.err, "");
    EXPECT_EQ(readFile(dir / "map/test_apercu.bmp"), overview);
}

TEST(OverviewFilter, AverageTakesTheMeanOfEachPixelsAreaInLinearLight) {
    // Reductions with cells cut to whole pixels, a pixel or two per chunk, and enlargement.
    const int sizes[][2] = {{23, 17}, {6, 7}, {61, 40}};
    for (const auto& size : sizes) {
        TempDir dir;
        BuildSetup setup = variedMap(dir, size[0], size[1]);
        RunResult result = runMapbuild(dir, {"--overview=average"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out + result.err, "");
        Image overview = readBmp24(dir / "map/test_apercu.bmp");
        Image expected(size[0], size[1], rgb(0, 0, 0));
        int cellWidth = setup.chunkWidth * size[0] / setup.mapWidth;
        int cellHeight = setup.chunkHeight * size[1] / setup.mapHeight;
        for (int cx = 0; cx < setup.mapWidth; cx += setup.chunkWidth) {
            for (int cy = 0; cy < setup.mapHeight; cy += setup.chunkHeight) {
                Image chunk = readBmp24(
                    dir / ("map/test_" + std::to_string(cx) + "_" + std::to_string(cy) + ".bmp"));
                int tilesAcross = std::min(setup.chunkWidth, setup.mapWidth - cx);
                int tilesDown = std::min(setup.chunkHeight, setup.mapHeight - cy);
                int width = tilesAcross * cellWidth / setup.chunkWidth;
                int height = tilesDown * cellHeight / setup.chunkHeight;
                int x0 = cx / setup.chunkWidth * cellWidth,
                    y0 = cy / setup.chunkHeight * cellHeight;
                for (int i = 0; i < height; ++i) {
                    int sy0 = i * chunk.height / height;
                    int sy1 = std::max((i + 1) * chunk.height / height, sy0 + 1);
                    for (int j = 0; j < width; ++j) {
                        int sx0 = j * chunk.width / width;
                        int sx1 = std::max((j + 1) * chunk.width / width, sx0 + 1);
                        expected.at(x0 + j, y0 + i) =
                            rgb(meanComponent(chunk, sx0, sx1, sy0, sy1, 24),
                                meanComponent(chunk, sx0, sx1, sy0, sy1, 16),
                                meanComponent(chunk, sx0, sx1, sy0, sy1, 8));
                    }
                }
            }
        }
        int wrong = 0;
        for (int y = 0; y < size[1]; ++y)
            for (int x = 0; x < size[0]; ++x)
                if (overview.at(x, y) != expected.at(x, y) && wrong++ < 3)
                    ADD_FAILURE() << size[0] << " x " << size[1] << ": pixel (" << x << ", " << y
                                  << ") is " << std::hex << overview.at(x, y) << ", expected "
                                  << expected.at(x, y);
        EXPECT_EQ(wrong, 0) << size[0] << " x " << size[1];
    }
}

TEST(OverviewFilter, ABlackAndWhiteCheckerAveragesTo188) {
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 4;
    setup.mapHeight = 4;
    setup.overviewWidth = 4;
    setup.overviewHeight = 4;
    writeBuildFolder(dir, setup);
    Image checker(2, 2);
    checker.at(0, 0) = checker.at(1, 1) = rgb(0, 0, 0);
    checker.at(1, 0) = checker.at(0, 1) = rgb(255, 255, 255);
    writePngRgb(dir / "tuiles/0.png", checker);
    for (int layer = 1; layer <= 3; ++layer)
        writeSolidLayer(dir / ("layer" + std::to_string(layer) + ".png"), 0);
    RunResult result = runMapbuild(dir, {"--overview=average", "--format=png"});
    ASSERT_EQ(result.status, 0) << result.err;
    Image overview = decodeImage(dir / "map/test_apercu.png");
    ASSERT_EQ(overview.width, 4);
    for (uint32_t pixel : overview.pixels)
        EXPECT_EQ(pixel, rgb(188, 188, 188));
}

}  // namespace

// End to end: the averaged overview and the zoom pyramid, checked against the chunk images of
// the map and averages computed here in floating point.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

// The tests write small maps into temporary folders, run the mapbuild program on them and compare
// the files it leaves with expectations worked out here. variedMap serves the overview tests and
// pyramidMap the pyramid tests; both must write their tiles and layers before the program runs.
// Colour expectations go through one shared table, kTables, which turns bytes into linear light
// and back. For the overview they are computed from the chunk images the build wrote, and for the
// pyramid from a second build of the same map in one chunk. Whole-tree comparisons then show which
// files a run wrote, changed or left alone.
const std::string kMapbuild = MAPBUILD_PATH;

// Runs with the map's folder as working directory, which is why the expected messages below name
// relative paths such as map/test_tiles.
RunResult runMapbuild(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

// The sRGB curve and its 16-bit tables, as the averaging filters define them.
double linearOf(double u) {
    // The short straight part near black avoids the power curve's behaviour there; both branches
    // take and give values from 0 to 1.
    return u <= 0.04045 ? u / 12.92 : std::pow((u + 0.055) / 1.055, 2.4);
}

// Integer tables for averaging: `linear` takes a byte to 0..65535, and `threshold` holds the least
// linear value that goes back to each byte. The boundary between two bytes lies halfway between
// them on the sRGB curve, not halfway between their linear values.
struct LinearTables {
    int linear[256];
    int threshold[256];
    LinearTables() {
        for (int c = 0; c < 256; ++c) {
            linear[c] = static_cast<int>(std::lround(65535.0 * linearOf(c / 255.0)));
            // Rounding up keeps the comparison exact for whole numbers: a whole m reaches the real
            // boundary just when it reaches its ceiling. Byte 1 has linear value 20 and threshold
            // 10, byte 2 has threshold 30, so 10 to 29 all give byte 1. Entry 0 is set to 0
            // because half a step below black would be negative.
            threshold[c] =
                c == 0 ? 0 : static_cast<int>(std::ceil(65535.0 * linearOf((c - 0.5) / 255.0)));
        }
    }
    // Searches down from 255 for the highest byte whose threshold m reaches. The value must not be
    // negative: threshold[0] is 0, and that is what ends the loop.
    int byteOf(int64_t m) const {
        int k = 255;
        while (threshold[k] > m) {
            --k;
        }
        return k;
    }
};
// Built once before the tests run and constant afterwards, so all tests can share it.
const LinearTables kTables;

// One component (shift 24 red, 16 green, 8 blue) of the mean of `image` over a rectangle, every
// alpha 255.
int meanComponent(const Image& image, int x0, int x1, int y0, int y1, int shift) {
    // x1 and y1 are exclusive, and the rectangle must hold at least one pixel, or the division
    // below would be by zero. Sums are kept in 64 bits, since a single white pixel already adds
    // 65535 * 255, about 16.7 million.
    int64_t sum = 0, alphas = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // The weight of 255 is an opaque pixel's alpha, so that the rounding is that of the
            // alpha-weighted mean in boxFilter.
            sum += int64_t{kTables.linear[(image.at(x, y) >> shift) & 0xFF]} * 255;
            alphas += 255;
        }
    // Adding half the divisor rounds to nearest instead of down. The conversion to a byte comes
    // last, after the mean is taken in linear light.
    return kTables.byteOf((sum + alphas / 2) / alphas);
}

// Writes opaque tiles numbered from 0, each exactly the size of a cell, so none reaches over a
// neighbour. The colours need only be varied: the overview expectations are read from the built
// chunks, not from these tiles.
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
    // Sixteen classes on the first layer match the sixteen tiles written below and the sixteen red
    // values 0, 17, ... 255 that choose them.
    setup.classCounts[0] = 16;
    writeBuildFolder(dir, setup);
    writeRandomTiles(dir, setup, 16, 7);
    std::vector<int> reds;
    // One layer pixel per map cell, row by row. As 7 and 16 share no factor, any 16 cells in a row
    // take all 16 values; cell 3 gives 21 % 16 = 5, so red 85. A row of 10 cells does not divide
    // 16 evenly, so the pattern shifts from row to row.
    for (int i = 0; i < setup.mapWidth * setup.mapHeight; ++i)
        reds.push_back((i * 7 % 16) * 17);
    writeRedImage(dir / "layer1.png", setup.mapWidth, setup.mapHeight, reds);
    // The other two layers are flat, so only the first makes cells differ.
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    return setup;
}

TEST(OverviewFilter, NearestIsTheDefaultAndGivesItsBytes) {
    TempDir dir;
    variedMap(dir, 23, 17);
    RunResult plain = runIn(dir.path, kMapbuild);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Read before the second run, which writes its overview to the same path.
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
        // Starts black because whole-pixel cells need not fill the overview, and the pixels they
        // leave over must be black. At 23 x 17 the cells end at column 21 and row 15, which leaves
        // column 22 and row 16.
        Image expected(size[0], size[1], rgb(0, 0, 0));
        // A full chunk's share of the overview, rounded down to whole pixels: 4 * 23 / 10 = 9 wide
        // and 3 * 17 / 7 = 7 high for the first size.
        int cellWidth = setup.chunkWidth * size[0] / setup.mapWidth;
        int cellHeight = setup.chunkHeight * size[1] / setup.mapHeight;
        for (int cx = 0; cx < setup.mapWidth; cx += setup.chunkWidth) {
            for (int cy = 0; cy < setup.mapHeight; cy += setup.chunkHeight) {
                Image chunk = readBmp24(
                    dir / ("map/test_" + std::to_string(cx) + "_" + std::to_string(cy) + ".bmp"));
                int tilesAcross = std::min(setup.chunkWidth, setup.mapWidth - cx);
                int tilesDown = std::min(setup.chunkHeight, setup.mapHeight - cy);
                // An edge chunk takes its part of a full cell. With 23 columns, the last chunk has
                // 2 of 4 tiles, so 2 * 9 / 4 = 4 pixels, and it still starts at a multiple of the
                // full cell width, 18.
                int width = tilesAcross * cellWidth / setup.chunkWidth;
                int height = tilesDown * cellHeight / setup.chunkHeight;
                int x0 = cx / setup.chunkWidth * cellWidth,
                    y0 = cy / setup.chunkHeight * cellHeight;
                for (int i = 0; i < height; ++i) {
                    int sy0 = i * chunk.height / height;
                    // When enlarging, the start and end of a pixel's source range can round to the
                    // same row; the range is then widened to one row so that the mean has
                    // something to average. The columns below are handled alike.
                    int sy1 = std::max((i + 1) * chunk.height / height, sy0 + 1);
                    for (int j = 0; j < width; ++j) {
                        // At 23 wide, a full chunk of 12 pixels goes into 9: pixel 1 covers source
                        // column 1 alone, and pixel 2 covers columns 2 and 3. At 61 wide it goes
                        // into 24, so pixels 0 and 1 both take column 0.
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
        // Counts every wrong pixel but describes only the first three, so that a broken filter
        // does not flood the log.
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

// Half black and half white has a linear mean of 32768, which lies in the range of byte 188 (it
// starts at 32762). Averaging the bytes themselves would give about 128, so this catches a filter
// that skips the conversion to linear light.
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
    // PNG output here, where the other overview tests read BMP, so the averaged overview is also
    // covered in that format.
    RunResult result = runMapbuild(dir, {"--overview=average", "--format=png"});
    ASSERT_EQ(result.status, 0) << result.err;
    Image overview = decodeImage(dir / "map/test_apercu.png");
    ASSERT_EQ(overview.width, 4);
    for (uint32_t pixel : overview.pixels)
        EXPECT_EQ(pixel, rgb(188, 188, 188));
}

// The pyramid's test map: 23 x 13 tiles of 24 x 20 pixels (552 x 260 pixels, top level 2) in
// chunks of 5 x 4, with tiles taller and wider than their cells, alpha, and tiles smaller than
// their cells, so that tiles reach across chunk cuts and pyramid image edges.
const int kPyramidTiles = 6;
// The layer's red value that selects each tile number: six classes spread evenly over 0 to 255, in
// steps of 51.
const int kRedOfTile[kPyramidTiles] = {0, 51, 102, 153, 204, 255};

// The overrides map a (column, row) cell to the tile number it must have; the other cells follow
// the formula below. The seed is fixed, so calls for different folders, or again for the same one,
// give the same tiles, and builds can be compared with each other.
BuildSetup pyramidMap(const TempDir& dir, int chunkWidth, int chunkHeight,
                      const std::map<std::pair<int, int>, int>& overrides = {}) {
    BuildSetup setup;
    setup.mapWidth = 23;
    setup.mapHeight = 13;
    setup.tileWidth = 24;
    setup.tileHeight = 20;
    setup.chunkWidth = chunkWidth;
    setup.chunkHeight = chunkHeight;
    setup.overviewWidth = 46;
    setup.overviewHeight = 26;
    setup.classCounts[0] = kPyramidTiles;
    writeBuildFolder(dir, setup);
    Random random(11);
    const int sizes[kPyramidTiles][2] = {{24, 20}, {24, 50}, {40, 20}, {50, 45}, {24, 20}, {10, 8}};
    for (int n = 0; n < kPyramidTiles; ++n) {
        Image tile(sizes[n][0], sizes[n][1]);
        for (uint32_t& pixel : tile.pixels) {
            uint32_t alpha = 255;
            // Tile 1 has every degree of alpha, while tile 3 has pixels either clear or opaque,
            // about two in five of them clear. Together they cover blending and plain cut-outs.
            if (n == 1)
                alpha = random.byte();
            if (n == 3)
                alpha = random.byte() < 100 ? 0 : 255;
            pixel = rgba(random.byte(), random.byte(), random.byte(), alpha);
        }
        std::string path = dir / ("tuiles/" + std::to_string(n) + ".png");
        if (n == 1 || n == 3)
            writePngRgba(path, tile);
        else
            writePngRgb(path, tile);
    }
    std::vector<int> reds;
    for (int r = 0; r < setup.mapHeight; ++r)
        for (int c = 0; c < setup.mapWidth; ++c) {
            auto found = overrides.find({c, r});
            // Without an override, cell (10, 12) gives 70 + 60 + 120 = 250, and 250 % 6 = 4, so
            // tile 4.
            int n = found != overrides.end() ? found->second : (c * 7 + r * 5 + c * r) % 6;
            reds.push_back(kRedOfTile[n]);
        }
    writeRedImage(dir / "layer1.png", setup.mapWidth, setup.mapHeight, reds);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    return setup;
}

// Column folder first, then row file, relative to the build folder. The name ends in .png; the
// WebP test swaps that ending itself.
std::string pyramidImage(int z, int x, int y) {
    return "map/test_tiles/" + std::to_string(z) + "/" + std::to_string(x) + "/" +
           std::to_string(y) + ".png";
}

// The pyramid's images and folders by level: level 2 is 3 x 2 images, level 1 2 x 1, level 0 one.
const int kLevels[3][2] = {{1, 1}, {2, 1}, {3, 2}};

// A PNG file's colour type: 2 for RGB, 6 for RGBA.
int colourType(const std::string& path) {
    // A PNG starts with 8 signature bytes, then the header chunk's length and type (8), width and
    // height (8) and bit depth (1), so the colour type is at offset 25. On a shorter file `at`
    // throws instead of reading past the end.
    return static_cast<uint8_t>(readFile(path).at(25));
}

// Four pixels 0xRRGGBBAA reduced as the pyramid reduces them, from the floating-point tables.
uint32_t boxFilter(const uint32_t pixels[4]) {
    int64_t alphas = 0;
    for (int i = 0; i < 4; ++i)
        alphas += pixels[i] & 0xFF;
    // Four clear pixels have no colour to weigh and would divide by zero; the result is clear
    // black.
    if (alphas == 0)
        return 0;
    // Alpha is a plain rounded mean, while each colour below is weighted by alpha, so clear pixels
    // do not darken it. One opaque white pixel among three clear ones gives alpha (255 + 2) / 4 =
    // 64 and still pure white.
    uint32_t out = static_cast<uint32_t>((alphas + 2) / 4);
    for (int shift : {24, 16, 8}) {
        int64_t weighted = 0;
        for (int i = 0; i < 4; ++i)
            weighted += int64_t{kTables.linear[(pixels[i] >> shift) & 0xFF]} * (pixels[i] & 0xFF);
        out |= static_cast<uint32_t>(kTables.byteOf((weighted + alphas / 2) / alphas)) << shift;
    }
    return out;
}

// Returns the number of wrong pixels, or 1 for a wrong size, so that callers can add up the
// results of many images and check for 0 once. The label names the image in each message.
int expectSameImage(const Image& actual, const Image& expected, const std::string& label) {
    EXPECT_EQ(actual.width, expected.width) << label;
    EXPECT_EQ(actual.height, expected.height) << label;
    // Pixels are compared only when the sizes agree, since otherwise the loops could read outside
    // the smaller image.
    if (actual.width != expected.width || actual.height != expected.height)
        return 1;
    int wrong = 0;
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x)
            if (actual.at(x, y) != expected.at(x, y) && wrong++ < 3)
                ADD_FAILURE() << label << ": pixel (" << x << ", " << y << ") is " << std::hex
                              << actual.at(x, y) << ", expected " << expected.at(x, y);
    return wrong;
}

TEST(Pyramid, WritesEveryLevelAndOnlyItsOwnFolders) {
    TempDir dir;
    pyramidMap(dir, 5, 4);
    // Starts from the files present before the build; the expected outputs are added to them, so
    // the final comparison finds both a missing output and a stray one.
    std::set<std::string> expected;
    for (const auto& entry : treeState(dir.path))
        expected.insert(entry.first);
    RunResult result = runMapbuild(dir, {"--web"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    for (const char* name : {"grid.txt", "map/test_apercu.bmp", "map/test_tiles", "map/test.html",
                             "map/test_tiles/data"})
        expected.insert(name);
    for (int cx = 0; cx < 23; cx += 5)
        for (int cy = 0; cy < 13; cy += 4) {
            expected.insert("map/test_" + std::to_string(cx) + "_" + std::to_string(cy) + ".bmp");
            // The viewer's data file of each chunk.
            expected.insert("map/test_tiles/data/" + std::to_string(cx) + "_" + std::to_string(cy) +
                            ".js");
        }
    for (int z = 0; z < 3; ++z) {
        expected.insert("map/test_tiles/" + std::to_string(z));
        for (int x = 0; x < kLevels[z][0]; ++x) {
            expected.insert("map/test_tiles/" + std::to_string(z) + "/" + std::to_string(x));
            for (int y = 0; y < kLevels[z][1]; ++y) {
                expected.insert(pyramidImage(z, x, y));
                // Only the two images of level 2 inside the map are without alpha.
                int type = colourType(dir / pyramidImage(z, x, y));
                // Level 2 images 0 and 1 of the top row cover x 0 to 511 and y 0 to 255, all
                // within 552 x 260. Column 2 has only 40 pixels of map and row 1 only 4, and the
                // levels below inherit that empty space.
                EXPECT_EQ(type, z == 2 && y == 0 && x < 2 ? 2 : 6) << pyramidImage(z, x, y);
            }
        }
    }
    std::set<std::string> after;
    for (const auto& entry : treeState(dir.path))
        after.insert(entry.first);
    EXPECT_EQ(after, expected);
}

TEST(Pyramid, TopLevelIsTheMapInOnePieceAndEachLevelBelowHalvesIt) {
    TempDir whole;
    // One chunk as large as the map: its image has no chunk cuts, so it shows what tiles reaching
    // across the cuts of the other build must look like.
    pyramidMap(whole, 23, 13);
    RunResult one = runMapbuild(whole, {});
    ASSERT_EQ(one.status, 0) << one.err;
    Image map = readBmp24(whole / "map/test_0_0.bmp");
    ASSERT_EQ(map.width, 552);
    ASSERT_EQ(map.height, 260);

    TempDir dir;
    pyramidMap(dir, 5, 4);
    RunResult result = runMapbuild(dir, {"--web", "--format=png"});
    ASSERT_EQ(result.status, 0) << result.err;
    // Level 2 from the one-chunk image, transparent outside the map; each level below from
    // the one above.
    std::vector<Image> level(6, Image(256, 256, 0));
    // Images are stored row by row, at y * columns + x, on every level.
    for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 2; ++y)
            for (int j = 0; j < 256; ++j)
                for (int i = 0; i < 256; ++i)
                    if (256 * x + i < 552 && 256 * y + j < 260)
                        level[y * 3 + x].at(i, j) = map.at(256 * x + i, 256 * y + j);
    int wrong = 0;
    for (int z = 2; z >= 0; --z) {
        int columns = kLevels[z][0], rows = kLevels[z][1];
        for (int x = 0; x < columns; ++x)
            for (int y = 0; y < rows; ++y)
                wrong += expectSameImage(decodeImage(dir / pyramidImage(z, x, y)),
                                         level[y * columns + x], pyramidImage(z, x, y));
        if (z == 0)
            break;
        int upColumns = kLevels[z - 1][0], upRows = kLevels[z - 1][1];
        std::vector<Image> up(upColumns * upRows, Image(256, 256, 0));
        for (int x = 0; x < upColumns; ++x)
            for (int y = 0; y < upRows; ++y)
                for (int j = 0; j < 256; ++j)
                    for (int i = 0; i < 256; ++i) {
                        // Pixel (2i, 2j) and its three neighbours of the level above, if any.
                        int cx = 2 * x + i / 128, cy = 2 * y + j / 128;
                        // The quarter has no image above and stays transparent. For level 1's
                        // second image, i = 200 asks for column 3 of level 2, which has only
                        // columns 0 to 2.
                        if (cx >= columns || cy >= rows)
                            continue;
                        const Image& child = level[cy * columns + cx];
                        int sx = 2 * (i % 128), sy = 2 * (j % 128);
                        uint32_t four[4] = {child.at(sx, sy), child.at(sx + 1, sy),
                                            child.at(sx, sy + 1), child.at(sx + 1, sy + 1)};
                        up[y * upColumns + x].at(i, j) = boxFilter(four);
                    }
        level = up;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(Pyramid, WithWebpChunksItsImagesAreLosslessWebpOfThePngPyramidsPixels) {
    TempDir png, webp;
    pyramidMap(png, 5, 4);
    pyramidMap(webp, 5, 4);
    ASSERT_EQ(runMapbuild(png, {"--web", "--format=png"}).status, 0);
    RunResult result = runMapbuild(webp, {"--web", "--format=webp"});
    ASSERT_EQ(result.status, 0) << result.err;
    int wrong = 0;
    for (int z = 0; z < 3; ++z)
        for (int x = 0; x < kLevels[z][0]; ++x)
            for (int y = 0; y < kLevels[z][1]; ++y) {
                std::string name = pyramidImage(z, x, y);
                std::string webpName = name.substr(0, name.size() - 4) + ".webp";
                // The WebP build must write its images in place of PNG ones, not beside them.
                EXPECT_FALSE(fileExists(webp / name)) << name;
                wrong +=
                    expectSameImage(decodeWebp(webp / webpName), decodeImage(png / name), webpName);
            }
    EXPECT_EQ(wrong, 0);
}

TEST(Pyramid, TheSameBytesForEveryNumberOfThreads) {
    std::map<std::string, std::string> first;
    for (const char* jobs : {"-j1", "-j2", "-j7", "-j64"}) {
        TempDir dir;
        pyramidMap(dir, 5, 4);
        RunResult result = runMapbuild(dir, {"--web", jobs});
        ASSERT_EQ(result.status, 0) << result.err;
        std::map<std::string, std::string> images;
        // Only images are compared here; the data folder's .js files are filtered out by their
        // ending.
        for (const std::string& path : filesBelow(dir / "map/test_tiles"))
            if (path.size() > 4 && path.substr(path.size() - 4) == ".png")
                images[path] = readFile(dir / ("map/test_tiles/" + path));
        // Six, two and one images on the three levels. The check also keeps an empty result from
        // passing as equal.
        EXPECT_EQ(images.size(), 9u) << jobs;
        // The one-thread build comes first and is the reference for the others; with 64 threads
        // there are more threads than images.
        if (first.empty())
            first = images;
        EXPECT_TRUE(images == first) << jobs;
    }
}

TEST(Pyramid, ARebuildRewritesOnlyTheImagesOverWhatChanged) {
    TempDir dir;
    // The repainted tile's cell, (10, 12), spans four images of level 2; its left neighbour is
    // a plain tile, so that nothing else lies over it.
    pyramidMap(dir, 5, 4, {{{9, 12}, 0}, {{10, 12}, 0}});
    RunResult result = runMapbuild(dir, {"--web"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto before = treeState(dir / "map");
    result = runMapbuild(dir, {"--web"});
    ASSERT_EQ(result.status, 0) << result.err;
    // A second build of unchanged inputs must leave the whole tree as it was, before the changed
    // build is judged against it.
    auto unchanged = treeState(dir / "map");
    EXPECT_TRUE(unchanged == before) << treeDifferences(before, unchanged);

    // The cell covers x 240 to 263 and y 240 to 259, so it crosses pixel 256 both ways. Without
    // the override its left neighbour would be tile 3, which is larger than its cell and partly
    // clear.
    pyramidMap(dir, 5, 4, {{{9, 12}, 0}, {{10, 12}, 4}});
    result = runMapbuild(dir, {"--web"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto after = treeState(dir / "map");
    std::set<std::string> changed;
    // Folders are left out and only files compared. A path that was not there before makes `at`
    // throw, so a new file fails the test too.
    for (const auto& entry : after)
        if (!entry.second.folder && before.at(entry.first) != entry.second)
            changed.insert(entry.first);
    // The chunk's data file holds the new number, and the page's legend the new counts.
    std::set<std::string> expected = {"test_10_12.bmp", "test_apercu.bmp", "test.html",
                                      "test_tiles/data/10_12.js"};
    // The four images of level 2 that meet at (256, 256), the one of level 1 above them and level
    // 0. Image 1/1/0 starts at map pixel 512, clear of the change, so it must stay as it was.
    for (const char* image : {"2/0/0", "2/1/0", "2/0/1", "2/1/1", "1/0/0", "0/0/0"})
        expected.insert(std::string("test_tiles/") + image + ".png");
    EXPECT_EQ(changed, expected);
}

TEST(Pyramid, WhatStandsInThePyramidsOrThePagesWayIsRefusedBeforeAnyWrite) {
    // `folder` tells whether the obstacle is made as a folder or as a plain file, the opposite of
    // what the build needs at that path.
    struct Case {
        const char* path;
        bool folder;
        const char* message;
    };
    const Case cases[] = {
        {"map/test_tiles", false, "mapbuild: map/test_tiles: not a folder\n"},
        {"map/test.html", true, "mapbuild: map/test.html: cannot replace: Is a directory\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        pyramidMap(dir, 5, 4);
        if (c.folder)
            makeDir(dir / c.path);
        else
            writeFile(dir / c.path, "in the way");
        RunResult result = runMapbuild(dir, {"--web"});
        EXPECT_EQ(result.status, 1) << c.path;
        EXPECT_EQ(result.err, c.message);
        EXPECT_FALSE(fileExists(dir / "grid.txt")) << c.path;
        // The obstacle itself is the one entry allowed in the map folder: no chunk, overview or
        // page may have been written before the refusal.
        EXPECT_EQ(listDir(dir / "map").size(), 1u) << c.path;
    }
}

TEST(Pyramid, CheckTellsWhatWebWouldWriteAndWarnsOfImagesItWouldNot) {
    TempDir dir;
    pyramidMap(dir, 5, 4);
    // Left from a larger map, another format, and files of other names, a number with a
    // leading zero among them, which no build writes.
    for (const char* folder :
         {"map/test_tiles", "map/test_tiles/2", "map/test_tiles/2/3", "map/test_tiles/2/1",
          "map/test_tiles/3", "map/test_tiles/3/0", "map/test_tiles/1", "map/test_tiles/1/00"})
        makeDir(dir / folder);
    // On level 2, column 3 and row 2 are beyond its 3 x 2 images, and level 3 is above the top
    // level. The files under 1/00 and notes.txt are not counted as images, which leaves five.
    for (const char* file :
         {"map/test_tiles/2/3/0.png", "map/test_tiles/2/1/2.png", "map/test_tiles/2/1/1.webp",
          "map/test_tiles/3/0/0.png", "map/test_tiles/1/00/0.png", "map/test_tiles/2/1/1.png",
          "map/test_tiles/2/1/notes.txt"})
        writeFile(dir / file, "old");
    auto before = treeState(dir.path);
    // Without --web, the pyramid is no part of the build: all five of its images are an
    // earlier --web build's (--clean would remove them), told of in one line after the
    // fixture's layers.
    RunResult plain = runMapbuild(dir, {"--check"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("zoom pyramid"), std::string::npos);
    const std::string allFive =
        "mapbuild: map/test_tiles/: the zoom pyramid (5 images) of an earlier --web build, kept "
        "as it is; build with --web to update it, or --clean to remove it\n";
    // Must hold before the subtraction below, which would wrap around on a shorter message.
    ASSERT_GE(plain.err.size(), allFive.size());
    EXPECT_EQ(plain.err.substr(plain.err.size() - allFive.size()), allFive) << plain.err;
    // The first and last places of the word are the same, so it occurs once: no second warning
    // about the pyramid.
    EXPECT_EQ(plain.err.find("pyramid"), plain.err.rfind("pyramid")) << plain.err;

    RunResult result = runMapbuild(dir, {"--check", "--web"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  map/test_tiles/: the zoom pyramid, levels 0 to 2, 9 images of "
                              "256 x 256 pixels (png)\n  map/test.html: the viewer page\n"),
              std::string::npos)
        << result.out;
    // map/test_tiles/2/1/1.png is one of this build's; the other four are not: 2/1/2.png,
    // 2/3/0.png and 3/0/0.png in its format, 2/1/1.webp in another.
    EXPECT_EQ(result.err,
              plain.err.substr(0, plain.err.size() - allFive.size()) +
                  "mapbuild: 3 web pyramid images of another map size, e.g. "
                  "map/test_tiles/2/1/2.png: this build would not write them (--clean removes "
                  "them)\n"
                  "mapbuild: map/test_tiles/2/1/1.webp: a web pyramid image of another format: "
                  "this build would not write it (--clean removes it)\n");
    // A check only reports, so after both runs the tree must be exactly as it was, leftovers
    // included.
    auto after = treeState(dir.path);
    EXPECT_TRUE(after == before) << treeDifferences(before, after);
}

}  // namespace

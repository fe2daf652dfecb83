// End to end: --transitions, the higher terrain's tile spilling over the edges of lower
// neighbours, against pixels computed here from the masks; custom masks and their errors; the
// same bytes for every way of running; the pyramid's top level showing the chunks' pixels.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/shard_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

RunResult build(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

void expectBuilt(const TempDir& dir, const std::vector<std::string>& args, const std::string& label,
                 const std::string& err = "") {
    RunResult result = build(dir, args);
    EXPECT_EQ(result.status, 0) << label << ": " << result.err;
    EXPECT_EQ(result.err, err) << label;
}

// A map of solid colour tiles (tileColour(n)), of `classes` first-layer classes and one class
// in the other two layers, so that tile number n is class n; cells of 12 × 8 pixels.
struct SolidMap {
    int width, height;  // in tiles
    int chunkWidth, chunkHeight;
    int classes;
    std::vector<int> cells;  // class by cell, row by row
    int at(int column, int row) const { return cells[row * width + column]; }
};

const int kCellWidth = 12, kCellHeight = 8;

SolidMap randomMap(int width, int height, int chunkWidth, int chunkHeight, int classes,
                   uint32_t seed) {
    SolidMap map{width, height, chunkWidth, chunkHeight, classes, {}};
    Random random(seed);
    for (int i = 0; i < width * height; ++i)
        map.cells.push_back(static_cast<int>(random.next() % static_cast<uint32_t>(classes)));
    return map;
}

void writeSolidMap(const TempDir& dir, const SolidMap& map) {
    BuildSetup setup;
    setup.mapWidth = map.width;
    setup.mapHeight = map.height;
    setup.tileWidth = kCellWidth;
    setup.tileHeight = kCellHeight;
    setup.chunkWidth = map.chunkWidth;
    setup.chunkHeight = map.chunkHeight;
    setup.overviewWidth = map.width * 3;
    setup.overviewHeight = map.height * 2;
    setup.classCounts[0] = map.classes;
    writeBuildFolder(dir, setup);
    std::vector<int> reds;
    for (int c : map.cells)
        reds.push_back((255 * c + map.classes - 2) / (map.classes - 1));  // ⌈255 c ÷ (N − 1)⌉
    writeRedImage(dir / "layer1.png", map.width, map.height, reds);
    // The other layers of the map's shape, so that a check warns of nothing.
    writeRedImage(dir / "layer2.png", map.width, map.height, std::vector<int>(reds.size(), 0));
    writeRedImage(dir / "layer3.png", map.width, map.height, std::vector<int>(reds.size(), 0));
}

// The masks of a cell as the test forms them: top and left, values by pixel row by row.
struct Masks {
    std::vector<int> top, left;
};

Masks builtInMasks() {
    Masks masks;
    const int h = kCellHeight / 4, w = kCellWidth / 4;
    for (int y = 0; y < kCellHeight; ++y)
        for (int x = 0; x < kCellWidth; ++x) {
            masks.top.push_back(y < h ? 255 * (h - y) / (h + 1) : 0);
            masks.left.push_back(x < w ? 255 * (w - x) / (w + 1) : 0);
        }
    return masks;
}

// The mask of side s (top, right, bottom, left, top-left, top-right, bottom-right,
// bottom-left) at cell pixel (x, y).
int maskAt(const Masks& m, int side, int x, int y) {
    auto top = [&](int px, int py) { return m.top[py * kCellWidth + px]; };
    auto left = [&](int px, int py) { return m.left[py * kCellWidth + px]; };
    const int t = top(x, y), b = top(x, kCellHeight - 1 - y);
    const int l = left(x, y), r = left(kCellWidth - 1 - x, y);
    const int values[8] = {
        t, r, b, l, std::min(t, l), std::min(t, r), std::min(b, r), std::min(b, l)};
    return values[side];
}

// One channel blended as the drawing blends a tile pixel of alpha a over d.
uint32_t blendChannel(uint32_t s, uint32_t d, uint32_t a) {
    if (a == 0)
        return d;
    if (a == 255)
        return s;
    return ((((s - d) * a + 255) >> 8) + d) & 0xFF;
}

uint32_t blendPixel(uint32_t s, uint32_t d, uint32_t a) {
    uint32_t out = 0xFF;
    for (int shift : {24, 16, 8})
        out |= blendChannel((s >> shift) & 0xFF, (d >> shift) & 0xFF, a) << shift;
    return out;
}

// The whole map's pixels, 0xRRGGBBAA, drawn here: each cell's colour, then its spills in order.
Image expectedMap(const SolidMap& map, const Masks& masks) {
    Image image(map.width * kCellWidth, map.height * kCellHeight);
    const int offsets[8][2] = {{0, -1},  {1, 0},  {0, 1}, {-1, 0},
                               {-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    const int edgesOf[4][2] = {{0, 3}, {0, 1}, {2, 1}, {2, 3}};
    for (int r = 0; r < map.height; ++r)
        for (int c = 0; c < map.width; ++c) {
            const int own = map.at(c, r);
            int classOf[8];
            for (int side = 0; side < 8; ++side) {
                const int nc = c + offsets[side][0], nr = r + offsets[side][1];
                classOf[side] =
                    nc < 0 || nr < 0 || nc >= map.width || nr >= map.height ? -1 : map.at(nc, nr);
            }
            std::vector<std::pair<int, int>> spills;  // (class, side)
            for (int side = 0; side < 8; ++side) {
                const int b = classOf[side];
                if (b <= own)
                    continue;
                if (side >= 4 &&
                    (classOf[edgesOf[side - 4][0]] == b || classOf[edgesOf[side - 4][1]] == b))
                    continue;
                spills.push_back({b, side});
            }
            std::sort(spills.begin(), spills.end());
            for (int y = 0; y < kCellHeight; ++y)
                for (int x = 0; x < kCellWidth; ++x) {
                    uint32_t pixel = tileColour(own);
                    for (const auto& spill : spills)
                        pixel =
                            blendPixel(tileColour(spill.first), pixel,
                                       static_cast<uint32_t>(maskAt(masks, spill.second, x, y)));
                    image.at(c * kCellWidth + x, r * kCellHeight + y) = pixel;
                }
        }
    return image;
}

// Whether two pixels differ by at most 1 in each channel.
bool near(uint32_t a, uint32_t b) {
    for (int shift : {24, 16, 8, 0}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > 1 || d < -1)
            return false;
    }
    return true;
}

// The map as its chunk images (BMP, or PNG) show it, laid side by side.
Image chunksLaidOut(const TempDir& dir, const SolidMap& map) {
    Image image(map.width * kCellWidth, map.height * kCellHeight);
    for (int cx = 0; cx < map.width; cx += map.chunkWidth)
        for (int cy = 0; cy < map.height; cy += map.chunkHeight) {
            const std::string path =
                dir / ("map/test_" + std::to_string(cx) + "_" + std::to_string(cy));
            Image chunk =
                fileExists(path + ".bmp") ? readBmp24(path + ".bmp") : decodeImage(path + ".png");
            for (int y = 0; y < chunk.height; ++y)
                for (int x = 0; x < chunk.width; ++x)
                    image.at(cx * kCellWidth + x, cy * kCellHeight + y) = chunk.at(x, y);
        }
    return image;
}

// The number of pixels where the two differ by more than 1, and the first of them.
std::string differences(const Image& got, const Image& want) {
    int count = 0;
    std::string first;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            if (!near(got.at(x, y), want.at(x, y)) && count++ == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "first at (%d, %d): %08x, expected %08x", x, y,
                              got.at(x, y), want.at(x, y));
                first = text;
            }
    return count == 0 ? "" : std::to_string(count) + " pixels differ, " + first;
}

TEST(Transitions, SolidTilesSpillAsTheMasksSayAcrossChunkCutsAndUpToTheMapEdges) {
    // Two and three classes, chunks that cut the map unevenly, and a small hand-made map whose
    // cells hold an edge neighbour, a corner whose edge neighbour is of its class, a corner
    // whose edge neighbours are of another class and the map's edges and corners.
    std::vector<SolidMap> maps = {randomMap(9, 7, 4, 3, 3, 11), randomMap(9, 7, 2, 5, 2, 5),
                                  randomMap(5, 4, 5, 4, 3, 3)};
    maps.push_back(SolidMap{4,
                            4,
                            3,
                            3,
                            3,
                            {0, 0, 0, 2,  //
                             0, 1, 0, 0,  //
                             2, 0, 2, 1,  //
                             0, 1, 0, 0}});
    for (const SolidMap& map : maps) {
        TempDir dir;
        writeSolidMap(dir, map);
        expectBuilt(dir, {"--transitions"}, "build");
        const Image want = expectedMap(map, builtInMasks());
        const Image got = chunksLaidOut(dir, map);
        EXPECT_EQ(differences(got, want), "")
            << map.width << " x " << map.height << ", " << map.classes << " classes";
        // The spills are there at all: not every pixel is its cell's own colour.
        int spilled = 0;
        for (int y = 0; y < want.height; ++y)
            for (int x = 0; x < want.width; ++x)
                spilled += want.at(x, y) != tileColour(map.at(x / kCellWidth, y / kCellHeight));
        EXPECT_GT(spilled, 0);
    }
}

TEST(Transitions, TheHandMadeMapShowsEachRule) {
    const SolidMap map{4,
                       4,
                       3,
                       3,
                       3,
                       {0, 0, 0, 2,  //
                        0, 1, 0, 0,  //
                        2, 0, 2, 1,  //
                        0, 1, 0, 0}};
    TempDir dir;
    writeSolidMap(dir, map);
    expectBuilt(dir, {"--transitions"}, "build");
    const Image got = chunksLaidOut(dir, map);
    auto pixel = [&](int column, int row, int x, int y) {
        return got.at(column * kCellWidth + x, row * kCellHeight + y);
    };
    // Cell (0, 0): class 0, its bottom-right corner (1, 1) of class 1 with no edge neighbour
    // of class 1: the corner spills; its own top-left corner is off the map.
    EXPECT_NE(pixel(0, 0, kCellWidth - 1, kCellHeight - 1), tileColour(0));
    EXPECT_EQ(pixel(0, 0, 0, 0), tileColour(0));
    // Cell (0, 1): class 0, below it (0, 2) of class 2: the bottom edge spills, the whole row.
    for (int x = 0; x < kCellWidth; ++x)
        EXPECT_NE(pixel(0, 1, x, kCellHeight - 1), tileColour(0)) << x;
    // Cell (1, 2): class 0 between (0, 2) and (2, 2) of class 2, below (1, 1) of class 1: the
    // corner (0, 1) of class 0 does nothing, and the corner (2, 3) of class 0 neither.
    EXPECT_EQ(pixel(1, 2, kCellWidth / 2, kCellHeight / 2), tileColour(0));
    // Cell (3, 2): class 1 at the map's right edge, nothing spills from beyond it.
    EXPECT_EQ(pixel(3, 2, kCellWidth - 1, kCellHeight / 2), tileColour(1));
    // Cell (2, 1): class 0 whose top-right corner (3, 0) is of class 2 and whose right
    // neighbour (3, 1) is class 0, above it (2, 0) class 0: the corner spills.
    EXPECT_NE(pixel(2, 1, kCellWidth - 1, 0), tileColour(0));
    // Cell (2, 3): class 0 whose top neighbour (2, 2) is of class 2 and top-right corner (3, 2)
    // of class 1: both spill, class 1 first, so the class 2 top edge lies over it.
    EXPECT_NE(pixel(2, 3, kCellWidth - 1, 0), tileColour(0));
}

TEST(Transitions, CustomMasksTakeTheirAlphaOrTheirRed) {
    const SolidMap map = randomMap(7, 5, 3, 2, 3, 21);
    TempDir dir;
    writeSolidMap(dir, map);
    makeDir(dir / "tuiles/masks");
    Masks masks;
    Image top(kCellWidth, kCellHeight), left(kCellWidth, kCellHeight);
    for (int y = 0; y < kCellHeight; ++y)
        for (int x = 0; x < kCellWidth; ++x) {
            const int alpha = (x * 23 + y * 41) % 256;
            const int red = (255 - y * 30 + x * 3) % 256;
            // The top mask's colours do not count, only its alpha; the left one has none.
            top.at(x, y) = rgba(200, 10, 30, static_cast<uint32_t>(alpha));
            left.at(x, y) = rgb(static_cast<uint32_t>(red), 99, 7);
            masks.top.push_back(alpha);
            masks.left.push_back(red);
        }
    writePngRgba(dir / "tuiles/masks/top.png", top);
    writePngRgb(dir / "tuiles/masks/left.png", left);
    expectBuilt(dir, {"--transitions"}, "build");
    EXPECT_EQ(differences(chunksLaidOut(dir, map), expectedMap(map, masks)), "");

    // A mask changed is a build input: the chunks are drawn again.
    for (int y = 0; y < kCellHeight; ++y)
        for (int x = 0; x < kCellWidth; ++x) {
            left.at(x, y) = rgb(static_cast<uint32_t>(x * 20), 0, 0);
            masks.left[static_cast<size_t>(y * kCellWidth + x)] = x * 20;
        }
    writePngRgb(dir / "tuiles/masks/left.png", left);
    expectBuilt(dir, {"--transitions"}, "build with another mask");
    EXPECT_EQ(differences(chunksLaidOut(dir, map), expectedMap(map, masks)), "");
}

TEST(Transitions, AMaskAloneOrOfAnotherSizeIsAnErrorNamingIt) {
    struct Case {
        std::vector<std::pair<std::string, Image>> masks;
        std::string message;
    };
    const Image cell(kCellWidth, kCellHeight, rgb(255, 0, 0));
    const Image small(kCellWidth, kCellHeight - 1, rgb(255, 0, 0));
    const Case cases[] = {
        {{{"top.png", cell}},
         "mapbuild: tuiles/masks/left.png: missing: the masks are both there or neither, and "
         "tuiles/masks/top.png is there\n"},
        {{{"left.png", cell}},
         "mapbuild: tuiles/masks/top.png: missing: the masks are both there or neither, and "
         "tuiles/masks/left.png is there\n"},
        {{{"top.png", cell}, {"left.png", small}},
         "mapbuild: tuiles/masks/left.png: is 12 x 7 pixels: a mask is the tile cell's size, 12 "
         "x 8\n"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--transitions"},
              std::vector<std::string>{"--transitions", "--band-rows=1"},
              std::vector<std::string>{"--transitions", "--shard=0/2"}}) {
            TempDir dir;
            writeSolidMap(dir, randomMap(4, 4, 2, 2, 2, 1));
            makeDir(dir / "tuiles/masks");
            for (const auto& mask : c.masks)
                writePngRgb(dir / ("tuiles/masks/" + mask.first), mask.second);
            RunResult result = build(dir, args);
            EXPECT_EQ(result.status, 1) << args.back();
            EXPECT_EQ(result.err, c.message) << args.back();
            EXPECT_EQ(listDir(dir / "map"), std::vector<std::string>()) << args.back();
            EXPECT_FALSE(fileExists(dir / "grid.txt")) << args.back();
        }
        // --check reports the same failure, after its report.
        TempDir dir;
        writeSolidMap(dir, randomMap(4, 4, 2, 2, 2, 1));
        makeDir(dir / "tuiles/masks");
        for (const auto& mask : c.masks)
            writePngRgb(dir / ("tuiles/masks/" + mask.first), mask.second);
        RunResult check = build(dir, {"--check", "--transitions"});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.err, c.message);
        // Without --transitions the masks are not read.
        expectBuilt(dir, {}, "without --transitions");
    }
}

std::map<std::string, std::string> outputsOf(const TempDir& dir) {
    std::map<std::string, std::string> files = mapFiles(dir);
    // A build in bands or shards keeps no build record.
    files.erase("map/.test.build");
    return files;
}

TEST(Transitions, EveryWayOfRunningGivesTheSameBytes) {
    struct Case {
        std::vector<std::string> options;
        void (*write)(const TempDir&);
    };
    auto solid = [](const TempDir& dir) { writeSolidMap(dir, randomMap(9, 11, 4, 2, 3, 17)); };
    const Case cases[] = {
        {{"--transitions", "--web", "--format=png"}, writeTallTiles},
        {{"--transitions", "--overview=average"}, writeTallTiles},
        {{"--transitions", "--format=webp", "--web"}, solid},
        {{"--transitions", "--web"}, solid},
    };
    for (const Case& c : cases) {
        const std::string label = c.options[1];
        TempDir wholeDir;
        c.write(wholeDir);
        expectBuilt(wholeDir, c.options, "whole " + label);
        const std::map<std::string, std::string> whole = outputsOf(wholeDir);
        auto with = [&](std::vector<std::string> more) {
            std::vector<std::string> args = c.options;
            args.insert(args.end(), more.begin(), more.end());
            return args;
        };
        for (const std::vector<std::string>& more :
             {std::vector<std::string>{"-j1"}, std::vector<std::string>{"-j3"},
              std::vector<std::string>{"--band-rows=1"},
              std::vector<std::string>{"--band-rows=2", "-j2"},
              std::vector<std::string>{"--band-rows=3"}}) {
            TempDir dir;
            c.write(dir);
            expectBuilt(dir, with(more), label + " " + more[0]);
            EXPECT_EQ(fileDifferences(outputsOf(dir), whole), "") << label << " " << more[0];
        }
        for (int count : {2, 3, 5}) {
            TempDir dir;
            c.write(dir);
            for (int index = count - 1; index >= 0; --index)
                expectBuilt(
                    dir, with({"--shard=" + std::to_string(index) + "/" + std::to_string(count)}),
                    label + " shard");
            expectBuilt(dir, with({"--merge=" + std::to_string(count)}), label + " merge");
            EXPECT_EQ(fileDifferences(outputsOf(dir), whole), "") << label << " " << count;
        }
    }
}

TEST(Transitions, PlaceholdersSpillLikeAnyTile) {
    TempDir a, b;
    for (const TempDir* dir : {&a, &b}) {
        writeSolidMap(*dir, randomMap(8, 6, 3, 3, 3, 9));
        std::remove((*dir / "tuiles/2.png").c_str());
    }
    const std::string warning =
        "mapbuild: 1 tile image missing, drawn as placeholders: tuiles/2.png\n";
    expectBuilt(a, {"--transitions", "--placeholders", "-j1"}, "one drawer", warning);
    expectBuilt(b, {"--transitions", "--placeholders", "--web"}, "with --web", warning);
    std::map<std::string, std::string> one = outputsOf(a), web = outputsOf(b);
    for (auto it = web.begin(); it != web.end();)
        it = one.count(it->first) == 0 ? web.erase(it) : std::next(it);
    EXPECT_EQ(fileDifferences(one, web), "");
    // The placeholder of class 2 spills over its class 0 and 1 neighbours.
    const SolidMap map = randomMap(8, 6, 3, 3, 3, 9);
    const Image got = chunksLaidOut(a, map);
    bool spilled = false;
    for (int r = 0; r < map.height; ++r)
        for (int c = 0; c + 1 < map.width; ++c)
            if (map.at(c, r) < 2 && map.at(c + 1, r) == 2)
                spilled |= got.at(c * kCellWidth + kCellWidth - 1, r * kCellHeight + 4) !=
                           tileColour(map.at(c, r));
    EXPECT_TRUE(spilled);
}

TEST(Transitions, ThePyramidsTopLevelShowsTheChunksPixels) {
    // 360 x 176 pixels: two images at the top level, cut across the chunks.
    const SolidMap map = randomMap(30, 22, 7, 6, 3, 4);
    TempDir dir;
    writeSolidMap(dir, map);
    expectBuilt(dir, {"--transitions", "--web", "--format=png"}, "build");
    const Image chunks = chunksLaidOut(dir, map);
    EXPECT_EQ(differences(chunks, expectedMap(map, builtInMasks())), "");
    for (int x = 0; x < 2; ++x) {
        const Image top = decodeImage(dir / ("map/test_tiles/1/" + std::to_string(x) + "/0.png"));
        ASSERT_EQ(top.width, 256);
        int differing = 0;
        for (int y = 0; y < chunks.height; ++y)
            for (int px = 0; px < 256 && x * 256 + px < chunks.width; ++px)
                differing += (top.at(px, y) | 0xFF) != chunks.at(x * 256 + px, y);
        EXPECT_EQ(differing, 0) << x;
    }
}

TEST(Transitions, ARebuildDrawsTheChunksNextToAChangedCellAgain) {
    SolidMap map = randomMap(8, 6, 2, 2, 3, 13);
    TempDir dir;
    writeSolidMap(dir, map);
    expectBuilt(dir, {"--transitions"}, "first build");
    // The cell at the corner of four chunks becomes the highest class: it spills over cells
    // in the three chunks around it.
    map.cells[2 * map.width + 2] = 2;
    map.cells[1 * map.width + 1] = 0;
    map.cells[1 * map.width + 2] = 0;
    map.cells[2 * map.width + 1] = 0;
    std::vector<int> reds;
    for (int c : map.cells)
        reds.push_back((255 * c + 1) / 2);
    writeRedImage(dir / "layer1.png", map.width, map.height, reds);
    expectBuilt(dir, {"--transitions"}, "rebuild");
    EXPECT_EQ(differences(chunksLaidOut(dir, map), expectedMap(map, builtInMasks())), "");
}

TEST(Transitions, TheTiledMapHoldsTheTilesWithoutTransitionsAndACheckSaysSo) {
    TempDir with, without;
    writeSolidMap(with, randomMap(6, 4, 3, 2, 2, 8));
    writeSolidMap(without, randomMap(6, 4, 3, 2, 2, 8));
    expectBuilt(with, {"--transitions", "--tmx"}, "with");
    expectBuilt(without, {"--tmx"}, "without");
    EXPECT_EQ(readFile(with / "map/test.tmx"), readFile(without / "map/test.tmx"));
    EXPECT_EQ(readFile(with / "map/test.tsx"), readFile(without / "map/test.tsx"));
    const std::string warning =
        "mapbuild: option '--transitions': the Tiled map holds the tiles without their "
        "transitions, which only the chunk images and the pyramid show\n";
    RunResult check = build(with, {"--check", "--tmx", "--transitions"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.err, warning);
    EXPECT_EQ(build(with, {"--check", "--transitions", "--tmx", "--web"}).err, warning);
    EXPECT_EQ(build(with, {"--check", "--transitions"}).err.find("Tiled map holds"),
              std::string::npos);
    EXPECT_EQ(build(with, {"--check", "--tmx"}).err, "");
    // A build's closing line counts it as --check tells it.
    const std::string closing = build(with, {"--transitions", "--tmx", "--progress"}).err;
    EXPECT_NE(closing.find(", 1 warning"), std::string::npos) << closing;
}

TEST(Transitions, AWatchBuildsAgainOnceTheMasksAreSaved) {
    const SolidMap map = randomMap(6, 4, 3, 2, 3, 31);
    TempDir dir;
    writeSolidMap(dir, map);
    RunOptions options;
    options.args = {"--watch", "--transitions"};
    StartedRun run = startIn(dir.path, kMapbuild, options);
    // Each chunk image is renamed into place whole: once the last is there, the first build
    // has drawn them all.
    ASSERT_TRUE(waitForName(run, dir / "map", "test_3_2.bmp"));
    // Waits, a bounded time, until the chunks show what the masks give.
    auto showsMasks = [&](const Masks& masks) {
        const Image want = expectedMap(map, masks);
        for (int turn = 0; turn < 600; ++turn) {
            if (differences(chunksLaidOut(dir, map), want).empty())
                return true;
            const struct timespec pause = {0, 50 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        return false;
    };
    EXPECT_TRUE(showsMasks(builtInMasks()));
    makeDir(dir / "tuiles/masks");
    Masks masks;
    Image top(kCellWidth, kCellHeight), left(kCellWidth, kCellHeight);
    for (int y = 0; y < kCellHeight; ++y)
        for (int x = 0; x < kCellWidth; ++x) {
            top.at(x, y) = rgb(static_cast<uint32_t>(250 - 30 * y), 0, 0);
            left.at(x, y) = rgb(static_cast<uint32_t>(x * 21), 0, 0);
            masks.top.push_back(250 - 30 * y);
            masks.left.push_back(x * 21);
        }
    // The left mask first: a build between the two saves fails, and the watch goes on.
    writePngRgb(dir / "tuiles/masks/left.png", left);
    writePngRgb(dir / "tuiles/masks/top.png", top);
    EXPECT_TRUE(showsMasks(masks));
    ASSERT_EQ(kill(run.pid, SIGTERM), 0);
    RunResult result = finishRun(run);
    EXPECT_NE(result.err.find("mapbuild: built in "), std::string::npos) << result.err;
}

}  // namespace

namespace {

TEST(Transitions, AMergeTakesThePartsOnlyWithTheOptionAndTheMasksTheyWereBuiltWith) {
    TempDir dir;
    writeSolidMap(dir, randomMap(6, 6, 3, 2, 2, 3));
    for (int index = 0; index < 3; ++index)
        expectBuilt(dir, {"--transitions", "--shard=" + std::to_string(index) + "/3"}, "shard");
    RunResult without = build(dir, {"--merge=3"});
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.err.find("with --transitions"), std::string::npos) << without.err;
    EXPECT_NE(without.err.find("mapbuild --transitions --merge=3"), std::string::npos)
        << without.err;
    // Masks saved since the shards ran: their parts are stale.
    makeDir(dir / "tuiles/masks");
    writePngRgb(dir / "tuiles/masks/top.png", Image(kCellWidth, kCellHeight, rgb(90, 0, 0)));
    writePngRgb(dir / "tuiles/masks/left.png", Image(kCellWidth, kCellHeight, rgb(90, 0, 0)));
    RunResult stale = build(dir, {"--merge=3", "--transitions"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("the masks tuiles/masks/top and left"), std::string::npos)
        << stale.err;
    EXPECT_FALSE(fileExists(dir / "map/test_apercu.bmp"));
}

}  // namespace

namespace {

TEST(Transitions, NoOutputMayTakeTheNameOfAMask) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--transitions"},
          std::vector<std::string>{"--transitions", "--band-rows=1"}}) {
        TempDir dir;
        writeSolidMap(dir, randomMap(4, 4, 2, 2, 2, 1));
        makeDir(dir / "tuiles/masks");
        std::string config = readFile(dir / "configMap.txt");
        config.replace(config.find("grid.txt"), 8, "tuiles/masks/left.png");
        writeFile(dir / "configMap.txt", config);
        RunResult result = build(dir, args);
        EXPECT_EQ(result.status, 1) << args.back();
        EXPECT_EQ(result.err,
                  "mapbuild: tuiles/masks/left.png and tuiles/masks/left.png name the same file\n")
            << args.back();
        EXPECT_FALSE(fileExists(dir / "tuiles/masks/left.png"));
        // Without --transitions it is a file like any other.
        expectBuilt(dir, {}, "without --transitions");
    }
}

}  // namespace

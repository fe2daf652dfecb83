// End to end: with --seamless every chunk image is its rectangle of the map drawn whole, the
// tiles that reach across chunk cuts included, and every way of running gives its bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/shard_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

RunResult build(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

void expectBuilt(const TempDir& dir, const std::vector<std::string>& args,
                 const std::string& label) {
    RunResult result = build(dir, args);
    EXPECT_EQ(result.status, 0) << label << ": " << result.err;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_EQ(result.err, "") << label;
}

std::vector<std::string> with(std::vector<std::string> args, const std::string& more) {
    args.push_back(more);
    return args;
}

// The map of writeTallTiles (6 x 9 tiles of 100 x 70 pixels; tile images up to 220 wide and
// 295 high, reaching two columns right and four rows up, some translucent) in chunks of
// `chunkWidth` x `chunkHeight` tiles and an overview of 300 x 315 pixels.
BuildSetup tallTiles(int chunkWidth, int chunkHeight) {
    BuildSetup setup = fiveChunkRows();
    setup.tileWidth = 100;
    setup.tileHeight = 70;
    setup.chunkWidth = chunkWidth;
    setup.chunkHeight = chunkHeight;
    setup.overviewWidth = 300;
    setup.overviewHeight = 315;
    return setup;
}

void writeTallTilesIn(const TempDir& dir, const BuildSetup& setup) {
    writeTallTiles(dir);
    writeFile(dir / "configMap.txt", mapConfigText(setup));
}

void writeTallTilesInChunksOf4x2(const TempDir& dir) {
    writeTallTilesIn(dir, tallTiles(4, 2));
}

// Decodes a chunk image of any format the builder writes.
Image decoded(const std::string& path) {
    return path.size() > 5 && path.compare(path.size() - 5, 5, ".webp") == 0 ? decodeWebp(path)
                                                                             : decodeImage(path);
}

std::string chunkPath(int column, int row, const std::string& extension) {
    return "map/test_" + std::to_string(column) + "_" + std::to_string(row) + "." + extension;
}

// The first pixel of `part` that is not the rectangle of `whole` from (left, top), or "".
std::string firstDifference(const Image& whole, int left, int top, const Image& part) {
    for (int y = 0; y < part.height; ++y) {
        for (int x = 0; x < part.width; ++x) {
            if (part.at(x, y) != whole.at(left + x, top + y)) {
                char text[128];
                std::snprintf(text, sizeof text, "pixel (%d, %d) is %08x, the whole map's %08x", x,
                              y, part.at(x, y), whole.at(left + x, top + y));
                return text;
            }
        }
    }
    return "";
}

// Every chunk image of the build in `dir` against its rectangle of the map drawn as one chunk
// in `one`: "" when each holds exactly its pixels.
std::string chunksAgainstOneChunk(const TempDir& dir, const TempDir& one, const BuildSetup& setup,
                                  const std::string& extension) {
    const Image whole = decoded(one / chunkPath(0, 0, extension));
    if (whole.width != setup.mapWidth * setup.tileWidth ||
        whole.height != setup.mapHeight * setup.tileHeight) {
        return "the one chunk is " + std::to_string(whole.width) + " x " +
               std::to_string(whole.height);
    }
    std::string text;
    for (int column = 0; column < setup.mapWidth; column += setup.chunkWidth) {
        for (int row = 0; row < setup.mapHeight; row += setup.chunkHeight) {
            const std::string path = chunkPath(column, row, extension);
            const Image chunk = decoded(dir / path);
            const int across = std::min(setup.chunkWidth, setup.mapWidth - column);
            const int down = std::min(setup.chunkHeight, setup.mapHeight - row);
            if (chunk.width != across * setup.tileWidth ||
                chunk.height != down * setup.tileHeight) {
                text += path + ": of another size\n";
                continue;
            }
            const std::string difference =
                firstDifference(whole, column * setup.tileWidth, row * setup.tileHeight, chunk);
            if (!difference.empty()) {
                text += path + ": " + difference + "\n";
            }
        }
    }
    return text;
}

TEST(Seamless, EachChunkIsItsRectangleOfTheMapBuiltAsOneChunk) {
    struct Case {
        std::vector<std::string> options;
        std::string extension;
        int chunkWidth, chunkHeight;
        bool placeholders;  // three tile images missing, drawn as placeholders
    };
    const Case cases[] = {
        {{}, "bmp", 4, 2, false},
        {{"--format=png"}, "png", 1, 1, false},
        {{"--format=webp"}, "webp", 3, 4, false},
        {{"--format=png", "--web", "--overview=average"}, "png", 2, 3, false},
        {{"--placeholders"}, "bmp", 4, 2, true},
    };
    for (const Case& c : cases) {
        const std::string label = "chunks of " + std::to_string(c.chunkWidth) + " x " +
                                  std::to_string(c.chunkHeight) + " as " + c.extension;
        auto write = [&](const TempDir& dir, const BuildSetup& setup) {
            writeTallTilesIn(dir, setup);
            if (c.placeholders) {
                for (int n : {5, 9, 13})
                    ASSERT_EQ(unlink((dir / ("tuiles/" + std::to_string(n) + ".png")).c_str()), 0);
            }
        };
        auto built = [&](const TempDir& dir, const std::vector<std::string>& args,
                         const std::string& what) {
            RunResult result = build(dir, args);
            EXPECT_EQ(result.status, 0) << label << ", " << what << ": " << result.err;
            if (c.placeholders)
                EXPECT_NE(result.err.find("drawn as placeholders"), std::string::npos) << label;
            else
                EXPECT_EQ(result.err, "") << label << ", " << what;
        };
        // The map drawn whole: one chunk of 6 x 9 tiles, without the option and with it.
        const BuildSetup whole = tallTiles(6, 9);
        TempDir one, oneSeamless;
        write(one, whole);
        write(oneSeamless, whole);
        built(one, c.options, "one chunk");
        built(oneSeamless, with(c.options, "--seamless"), "one chunk, --seamless");
        const std::string oneChunk = chunkPath(0, 0, c.extension);
        EXPECT_EQ(readFile(one / oneChunk), readFile(oneSeamless / oneChunk))
            << label << ": a map of one chunk is drawn as without the option";

        const BuildSetup setup = tallTiles(c.chunkWidth, c.chunkHeight);
        TempDir seamless, cut;
        write(seamless, setup);
        write(cut, setup);
        built(seamless, with(c.options, "--seamless"), "--seamless");
        built(cut, c.options, "without --seamless");
        EXPECT_EQ(chunksAgainstOneChunk(seamless, one, setup, c.extension), "") << label;
        // Without the option the tiles are cut at the chunks' edges.
        EXPECT_NE(chunksAgainstOneChunk(cut, one, setup, c.extension), "") << label;
    }
}

TEST(Seamless, TilesReachIntoTheChunksBelowAndRightOfTheirCells) {
    // One tall and wide opaque tile at column 0, row 1 of a map of 2 x 2 cells of 4 x 4 pixels
    // in chunks of one tile; every other cell a tile of 2 x 2 pixels, leaving black around it.
    BuildSetup setup;
    setup.mapWidth = 2;
    setup.mapHeight = 2;
    setup.tileWidth = 4;
    setup.tileHeight = 4;
    setup.chunkWidth = 1;
    setup.chunkHeight = 1;
    setup.overviewWidth = 2;
    setup.overviewHeight = 2;
    setup.classCounts[0] = 2;
    TempDir dir;
    writeBuildFolder(dir, setup);
    writeRedImage(dir / "layer1.png", 2, 2, {0, 0, 255, 0});
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    const uint32_t small = rgb(10, 20, 30), large = rgb(200, 100, 50);
    writePngRgb(dir / "tuiles/0.png", Image(2, 2, small));
    writePngRgb(dir / "tuiles/1.png", Image(6, 7, large));
    // One drawer draws every chunk on its one surface: nothing may carry over.
    expectBuilt(dir, {"--seamless", "-j1"}, "--seamless");
    const uint32_t black = rgb(0, 0, 0);
    // The large tile covers map pixels x 0 to 5, y 1 to 7, drawn last, over the small tiles of
    // the row above and of the cell right of it; each other cell has its small tile at the
    // bottom left.
    for (int column = 0; column < 2; ++column) {
        for (int row = 0; row < 2; ++row) {
            const Image chunk = readBmp24(dir / chunkPath(column, row, "bmp"));
            ASSERT_EQ(chunk.width, 4);
            ASSERT_EQ(chunk.height, 4);
            for (int y = 0; y < 4; ++y) {
                for (int x = 0; x < 4; ++x) {
                    const int mapX = 4 * column + x, mapY = 4 * row + y;
                    const uint32_t expected = mapX < 6 && mapY >= 1 ? large
                                              : x < 2 && y >= 2     ? small
                                                                    : black;
                    EXPECT_EQ(chunk.at(x, y), expected)
                        << "chunk " << column << ", " << row << " pixel " << x << ", " << y;
                }
            }
        }
    }
    // Without the option the large tile stays in its own chunk.
    expectBuilt(dir, {}, "without --seamless");
    EXPECT_EQ(readBmp24(dir / chunkPath(0, 0, "bmp")).at(0, 3), small);
    EXPECT_EQ(readBmp24(dir / chunkPath(1, 1, "bmp")).at(0, 3), small);
}

// The overview built from the chunk images as the nearest filter reduces them.
Image overviewOfChunks(const TempDir& dir, const BuildSetup& setup) {
    Image overview(setup.overviewWidth, setup.overviewHeight, rgb(0, 0, 0));
    const int cellWidth = setup.chunkWidth * setup.overviewWidth / setup.mapWidth;
    const int cellHeight = setup.chunkHeight * setup.overviewHeight / setup.mapHeight;
    for (int column = 0; column < setup.mapWidth; column += setup.chunkWidth) {
        for (int row = 0; row < setup.mapHeight; row += setup.chunkHeight) {
            const Image chunk = readBmp24(dir / chunkPath(column, row, "bmp"));
            const int across = std::min(setup.chunkWidth, setup.mapWidth - column);
            const int down = std::min(setup.chunkHeight, setup.mapHeight - row);
            const int width = across * cellWidth / setup.chunkWidth;
            const int height = down * cellHeight / setup.chunkHeight;
            const int x0 = column / setup.chunkWidth * cellWidth;
            const int y0 = row / setup.chunkHeight * cellHeight;
            for (int i = 0; i < height; ++i)
                for (int j = 0; j < width; ++j)
                    overview.at(x0 + j, y0 + i) =
                        chunk.at(j * chunk.width / width, i * chunk.height / height);
        }
    }
    return overview;
}

TEST(Seamless, TheOverviewIsReducedFromTheSeamlessChunks) {
    const BuildSetup setup = tallTiles(4, 2);
    TempDir seamless, cut;
    writeTallTilesIn(seamless, setup);
    writeTallTilesIn(cut, setup);
    expectBuilt(seamless, {"--seamless"}, "--seamless");
    expectBuilt(cut, {}, "without --seamless");
    const Image overview = readBmp24(seamless / "map/test_apercu.bmp");
    const Image expected = overviewOfChunks(seamless, setup);
    ASSERT_EQ(overview.width, expected.width);
    EXPECT_EQ(firstDifference(expected, 0, 0, overview), "");
    EXPECT_NE(firstDifference(readBmp24(cut / "map/test_apercu.bmp"), 0, 0, overview), "")
        << "the overview without the option is that of the cut chunks";
    EXPECT_EQ(
        firstDifference(overviewOfChunks(cut, setup), 0, 0, readBmp24(cut / "map/test_apercu.bmp")),
        "");
}

std::string shardArg(int index, int count) {
    return "--shard=" + std::to_string(index) + "/" + std::to_string(count);
}

TEST(Seamless, EveryWayOfRunningGivesTheBytesOfOneWholeBuild) {
    struct Case {
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {{"--seamless"}},
        {{"--seamless", "--format=png", "--web"}},
        {{"--seamless", "--format=webp", "--overview=average", "--tmx"}},
    };
    for (const Case& c : cases) {
        const std::string label = c.options.back();
        TempDir whole;
        writeTallTilesInChunksOf4x2(whole);
        expectBuilt(whole, c.options, label + ", whole");
        const std::map<std::string, std::string> wholeFiles = mapFiles(whole);
        // Bands of every size, from the top and (BMP) from the bottom, and any number of drawers.
        for (const std::vector<std::string>& more :
             std::vector<std::vector<std::string>>{{"--band-rows=1"},
                                                   {"--band-rows=2", "-j1"},
                                                   {"--band-rows=3", "-j3"},
                                                   {"--band-rows=1000"},
                                                   {"-j1"},
                                                   {"-j2"}}) {
            TempDir dir;
            writeTallTilesInChunksOf4x2(dir);
            std::vector<std::string> args = c.options;
            args.insert(args.end(), more.begin(), more.end());
            const std::string what = label + " " + more[0] + (more.size() > 1 ? " " + more[1] : "");
            expectBuilt(dir, args, what);
            EXPECT_EQ(fileDifferences(mapFiles(dir), wholeFiles), "") << what;
        }
        // Shards in any order, some twice, then the merge.
        struct Shards {
            int count;
            std::vector<int> order;
            std::vector<std::string> more;
        };
        for (const Shards& s : std::vector<Shards>{{3, {2, 0, 1, 0}, {}},
                                                   {5, {4, 3, 2, 1, 0}, {"-j1"}},
                                                   {2, {1, 0}, {"--band-rows=1"}}}) {
            if (!s.more.empty() && s.more[0] == "--band-rows=1" &&
                std::find(c.options.begin(), c.options.end(), "--web") != c.options.end()) {
                continue;  // --web builds a shard's rows at once
            }
            TempDir dir;
            writeTallTilesInChunksOf4x2(dir);
            std::vector<std::string> args = c.options;
            args.insert(args.end(), s.more.begin(), s.more.end());
            const std::string what = label + ", " + std::to_string(s.count) + " shards";
            for (int index : s.order)
                expectBuilt(dir, with(args, shardArg(index, s.count)), what);
            expectBuilt(dir, with(c.options, "--merge=" + std::to_string(s.count)), what);
            EXPECT_EQ(fileDifferences(mapFiles(dir), wholeFiles), "") << what;
        }
    }
}

TEST(Seamless, AMergeRefusesPartsBuiltWithOrWithoutIt) {
    TempDir dir;
    writeTallTilesInChunksOf4x2(dir);
    expectBuilt(dir, {"--seamless", shardArg(0, 2)}, "shard 0");
    expectBuilt(dir, {shardArg(1, 2)}, "shard 1");
    RunResult merged = build(dir, {"--merge=2"});
    EXPECT_EQ(merged.status, 1);
    EXPECT_NE(merged.err.find("part 0 built with --seamless"), std::string::npos) << merged.err;
    merged = build(dir, {"--seamless", "--merge=2"});
    EXPECT_EQ(merged.status, 1);
    EXPECT_NE(merged.err.find("part 1 built without --seamless"), std::string::npos) << merged.err;
}

TEST(Seamless, ARebuildRewritesTheChunksATileReachesIntoAndNothingElse) {
    const std::vector<std::string> web = {"--web", "--format=png"};
    const std::vector<std::string> seamless = with(web, "--seamless");
    TempDir dir, fresh;
    writeTallTilesInChunksOf4x2(dir);
    writeTallTilesInChunksOf4x2(fresh);
    expectBuilt(dir, web, "without --seamless");
    const std::map<std::string, FileState> cut = treeState(dir.path);
    // With the option the chunks that tiles reach into and the overview are drawn again, as a
    // fresh build draws them; the grid file, the pyramid and the page are left as they were.
    expectBuilt(dir, seamless, "--seamless over a build without");
    expectBuilt(fresh, seamless, "fresh --seamless");
    EXPECT_EQ(fileDifferences(mapFiles(dir), mapFiles(fresh)), "");
    std::map<std::string, FileState> after = treeState(dir.path);
    int chunksRedrawn = 0;
    for (const auto& file : cut) {
        const bool chunk = file.first.compare(0, 9, "map/test_") == 0 &&
                           file.first.find('/', 4) == std::string::npos;
        if (chunk && after.at(file.first) != file.second) {
            ++chunksRedrawn;
        } else if (!chunk && file.first.compare(0, 4, "map/") == 0 &&
                   file.first.find("/.") == std::string::npos) {
            EXPECT_EQ(after.at(file.first), file.second) << file.first;
        }
    }
    EXPECT_GT(chunksRedrawn, 1);
    EXPECT_EQ(after.at("grid.txt"), cut.at("grid.txt"));
    // Again: nothing changes.
    std::map<std::string, FileState> before = treeState(dir.path);
    expectBuilt(dir, seamless, "unchanged");
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
    // A tall and wide tile image repainted, its size kept: the chunks its cells reach into are
    // drawn again, test_4_2 among them, which it reaches into from column 2 only, and the
    // others are left as they were.
    for (const TempDir* folder : {&dir, &fresh}) {
        Image tile = decodeImage(*folder / "tuiles/2.png");
        ASSERT_EQ(tile.height, 220);
        for (uint32_t& pixel : tile.pixels)
            pixel = (pixel ^ 0xFFFFFF00u) | 0xFF;
        writePngRgb(*folder / "tuiles/2.png", tile);
    }
    before = treeState(dir.path);
    expectBuilt(dir, seamless, "a tile repainted");
    expectBuilt(fresh, with(seamless, "--force"), "a tile repainted, fresh");
    EXPECT_EQ(fileDifferences(mapFiles(dir), mapFiles(fresh)), "");
    after = treeState(dir.path);
    int rewritten = 0, kept = 0;
    for (const auto& file : before) {
        if (file.first.compare(0, 9, "map/test_") != 0 ||
            file.first.find('/', 4) != std::string::npos ||
            file.first.find("apercu") != std::string::npos)
            continue;
        (after.at(file.first) != file.second ? rewritten : kept) += 1;
    }
    EXPECT_GT(rewritten, 0);
    EXPECT_GT(kept, 0);
    EXPECT_NE(after.at("map/test_4_2.png"), before.at("map/test_4_2.png"));
}

}  // namespace

// The map of the tall tiles' layers with tiles of its own, most of the cell's size so that the
// transitions show (tall tiles from below would cover most of them), and both terrain classes:
// every fourth tile number's image a row taller, every third's 60 pixels wider, every fifth's
// translucent; tile numbers 0, 2, 4, ... have one variant, multiples of three a second, of other
// sizes and colours.
void writeLookMap(const TempDir& dir, const BuildSetup& setup) {
    writeTallTilesIn(dir, setup);
    // Both terrain classes, in patches that meet at edges and corners across the chunk cuts.
    std::vector<int> reds;
    for (int y = 0; y < setup.mapHeight; ++y)
        for (int x = 0; x < setup.mapWidth; ++x)
            reds.push_back((x * 7 + y * 3) % 5 < 2 ? 255 : 0);
    writeRedImage(dir / "layer1.png", setup.mapWidth, setup.mapHeight, reds);
    for (int n = 0; n < 2 * 3 * 4; ++n) {
        const int count = (n % 2 == 0 ? 1 : 0) + (n % 3 == 0 ? 1 : 0);
        for (int k = 0; k <= count; ++k) {
            Image tile(100 + ((n + k) % 3 == 2 ? 60 : 0), 70 + ((n + k) % 4 == 3 ? 75 : 0));
            for (int y = 0; y < tile.height; ++y)
                for (int x = 0; x < tile.width; ++x)
                    tile.at(x, y) = rgba((n * 30 + k * 70 + y) % 256, (x * 3 + k * 50) % 256,
                                         (n * 11 + x + y) % 256, n % 5 == 0 ? 160 : 255);
            const std::string name =
                k == 0 ? std::to_string(n) : std::to_string(n) + "_" + std::to_string(k);
            writePngRgba(dir / ("tuiles/" + name + ".png"), tile);
        }
    }
}

const std::vector<std::string> kAllLooks = {"--seamless", "--transitions", "--variants"};

TEST(AllLooksTogether, EachChunkIsItsRectangleOfTheMapBuiltAsOneChunk) {
    struct Case {
        std::vector<std::string> options;
        std::string extension;
        int chunkWidth, chunkHeight;
    };
    const Case cases[] = {
        {{}, "bmp", 4, 2},
        {{"--format=png"}, "png", 1, 1},
        {{"--format=png", "--web", "--band-rows=1"}, "png", 3, 4},
        {{"-j1", "--band-rows=2"}, "bmp", 2, 3},
    };
    for (const Case& c : cases) {
        const std::string label = "chunks of " + std::to_string(c.chunkWidth) + " x " +
                                  std::to_string(c.chunkHeight) + " as " + c.extension;
        std::vector<std::string> args = kAllLooks;
        args.insert(args.end(), c.options.begin(), c.options.end());
        TempDir one, chunked;
        writeLookMap(one, tallTiles(6, 9));
        expectBuilt(one, args, label + ", one chunk");
        const BuildSetup setup = tallTiles(c.chunkWidth, c.chunkHeight);
        writeLookMap(chunked, setup);
        expectBuilt(chunked, args, label);
        EXPECT_EQ(chunksAgainstOneChunk(chunked, one, setup, c.extension), "") << label;
    }
}

TEST(AllLooksTogether, EveryWayOfRunningGivesTheBytesOfOneWholeBuild) {
    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{}, {"--format=png", "--web", "--tmx"}}) {
        std::vector<std::string> options = kAllLooks;
        options.insert(options.end(), extra.begin(), extra.end());
        const std::string label = extra.empty() ? "bmp" : "png --web --tmx";
        TempDir whole;
        writeLookMap(whole, tallTiles(4, 2));
        RunResult wholeRun = build(whole, options);
        EXPECT_EQ(wholeRun.status, 0) << label << ": " << wholeRun.err;
        const std::map<std::string, std::string> wholeFiles = mapFiles(whole);
        for (const std::vector<std::string>& more : std::vector<std::vector<std::string>>{
                 {"--band-rows=1"}, {"--band-rows=2", "-j1"}, {"--band-rows=3", "-j3"}, {"-j1"}}) {
            TempDir dir;
            writeLookMap(dir, tallTiles(4, 2));
            std::vector<std::string> args = options;
            args.insert(args.end(), more.begin(), more.end());
            const std::string what = label + " " + more[0];
            RunResult run = build(dir, args);
            EXPECT_EQ(run.status, 0) << what << ": " << run.err;
            EXPECT_EQ(run.err, wholeRun.err) << what;
            EXPECT_EQ(fileDifferences(mapFiles(dir), wholeFiles), "") << what;
        }
        for (int count : {2, 5}) {
            TempDir dir;
            writeLookMap(dir, tallTiles(4, 2));
            const std::string what = label + ", " + std::to_string(count) + " shards";
            for (int index = count - 1; index >= 0; --index) {
                RunResult shard = build(dir, with(options, shardArg(index, count)));
                EXPECT_EQ(shard.status, 0) << what << ": " << shard.err;
            }
            RunResult merged = build(dir, with(options, "--merge=" + std::to_string(count)));
            EXPECT_EQ(merged.status, 0) << what << ": " << merged.err;
            EXPECT_EQ(fileDifferences(mapFiles(dir), wholeFiles), "") << what;
        }
    }
}

TEST(AllLooksTogether, ARebuildAfterAnEditGivesTheBytesOfAFreshBuild) {
    TempDir dir, fresh;
    writeLookMap(dir, tallTiles(4, 2));
    expectBuilt(dir, kAllLooks, "first build");
    // A variant added, a tile repainted, and the first layer changed in one cell.
    auto edit = [](const TempDir& at) {
        writePngRgb(at / "tuiles/1_1.png", Image(100, 70, rgb(250, 10, 10)));
        writePngRgb(at / "tuiles/7.png", Image(150, 90, rgb(10, 250, 10)));
    };
    edit(dir);
    writeLookMap(fresh, tallTiles(4, 2));
    edit(fresh);
    expectBuilt(dir, kAllLooks, "rebuild");
    expectBuilt(fresh, kAllLooks, "fresh build");
    std::map<std::string, std::string> rebuilt = mapFiles(dir), made = mapFiles(fresh);
    rebuilt.erase("map/.test.build");
    made.erase("map/.test.build");
    EXPECT_EQ(fileDifferences(rebuilt, made), "");
}

TEST(AllLooksTogether, EachLookChangesTheChunksOfThisMap) {
    TempDir all;
    writeLookMap(all, tallTiles(4, 2));
    expectBuilt(all, kAllLooks, "all three");
    const std::map<std::string, std::string> allFiles = mapFiles(all);
    for (const std::string& left : kAllLooks) {
        std::vector<std::string> args;
        for (const std::string& look : kAllLooks)
            if (look != left)
                args.push_back(look);
        TempDir dir;
        writeLookMap(dir, tallTiles(4, 2));
        expectBuilt(dir, args, "without " + left);
        const std::string differences = fileDifferences(mapFiles(dir), allFiles);
        EXPECT_NE(differences.find("differs: map/test_0_2.bmp"), std::string::npos)
            << "without " << left << ":\n"
            << differences;
    }
}

TEST(AllLooksTogether, ThePyramidsTopLevelIsTheMapDrawnAsOneChunk) {
    TempDir one;
    writeLookMap(one, tallTiles(6, 9));
    expectBuilt(one, with(kAllLooks, "--format=png"), "one chunk");
    const Image whole = decoded(one / chunkPath(0, 0, "png"));
    ASSERT_EQ(whole.width, 600);
    ASSERT_EQ(whole.height, 630);
    // Whole, in bands, and in shards whose cuts (every 140 pixels) cross the pyramid's images.
    for (const std::vector<std::string>& way :
         std::vector<std::vector<std::string>>{{}, {"--band-rows=1"}, {shardArg(0, 3)}}) {
        const std::string label = way.empty() ? "whole" : way[0];
        std::vector<std::string> args = with(with(kAllLooks, "--format=png"), "--web");
        TempDir dir;
        writeLookMap(dir, tallTiles(4, 2));
        if (way.empty() || way[0] != shardArg(0, 3)) {
            args.insert(args.end(), way.begin(), way.end());
            expectBuilt(dir, args, label);
        } else {
            for (int index = 0; index < 3; ++index)
                expectBuilt(dir, with(args, shardArg(index, 3)), label);
            expectBuilt(dir, with(args, "--merge=3"), label);
        }
        // The top level holds the map's pixels one for one, 256 x 256 an image.
        int top = 0;
        while (access((dir / ("map/test_tiles/" + std::to_string(top + 1))).c_str(), F_OK) == 0)
            ++top;
        int compared = 0;
        for (int x = 0; x * 256 < whole.width; ++x) {
            for (int y = 0; y * 256 < whole.height; ++y) {
                const std::string path = "map/test_tiles/" + std::to_string(top) + "/" +
                                         std::to_string(x) + "/" + std::to_string(y) + ".png";
                const Image image = decoded(dir / path);
                ASSERT_GT(image.width, 0) << label << ": " << path;
                Image inside(std::min(image.width, whole.width - x * 256),
                             std::min(image.height, whole.height - y * 256));
                for (int py = 0; py < inside.height; ++py)
                    for (int px = 0; px < inside.width; ++px)
                        inside.at(px, py) = image.at(px, py);
                EXPECT_EQ(firstDifference(whole, x * 256, y * 256, inside), "")
                    << label << ": " << path;
                ++compared;
            }
        }
        EXPECT_EQ(compared, 9) << label;
    }
}

// End to end: a map built band by band, or shard by shard and merged, gives the bytes of one
// whole build.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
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

// The outputs of one whole build with `args`, in a folder of its own.
std::map<std::string, std::string> wholeBuild(const std::vector<std::string>& args,
                                              void (*write)(const TempDir&) = writeFiveChunkRows) {
    TempDir dir;
    write(dir);
    expectBuilt(dir, args, "whole build");
    return mapFiles(dir);
}

std::vector<std::string> with(std::vector<std::string> args, const std::string& more) {
    args.push_back(more);
    return args;
}

TEST(Bands, EveryBandSizeGivesTheBytesOfTheWholeBuild) {
    struct Case {
        std::vector<std::string> options;
        void (*write)(const TempDir&);
    };
    const Case cases[] = {{{"--tmx"}, writeFiveChunkRows},
                          {{"--format=png", "--overview=average"}, writeFiveChunkRows},
                          {{"--format=webp"}, writeFiveChunkRows},
                          {{"--format=png", "--web"}, writeTallTiles},
                          {{"--web", "--tmx"}, writeFiveChunkRows}};
    for (const Case& c : cases) {
        const std::vector<std::string>& options = c.options;
        const std::map<std::string, std::string> whole = wholeBuild(options, c.write);
        ASSERT_EQ(whole.count("map/test.tmx") + whole.count("map/test_4_8.png") +
                      whole.count("map/test_4_8.webp"),
                  1u);
        for (int rows : {1, 2, 3, 4, 5, 6, 1000}) {
            TempDir dir;
            c.write(dir);
            std::string label = "--band-rows=" + std::to_string(rows) + " " + options[0];
            expectBuilt(dir, with(options, "--band-rows=" + std::to_string(rows)), label);
            EXPECT_EQ(fileDifferences(mapFiles(dir), whole), "") << label;
        }
    }
}

// The map of five chunk rows with class counts n1 x n2 x n3, its layers only of reds 0 and 255
// (the first and the last class), so that the eight tile images of those classes do: with
// large counts, tile numbers beyond 255 and beyond 65535.
template <int N1, int N2, int N3>
void writeLargeClassCounts(const TempDir& dir) {
    BuildSetup setup = fiveChunkRows();
    setup.classCounts[0] = setup.classCounts[1] = setup.classCounts[2] = 1;
    writeBuildFolder(dir, setup);
    const int counts[3] = {N1, N2, N3};
    for (int layer = 0; layer < 3; ++layer) {
        std::string text = std::to_string(counts[layer]) + "\n";
        for (int c = 0; c < counts[layer]; ++c)
            text += "c" + std::to_string(c) + "\n";
        writeFile(dir / setup.classListPaths[layer], text);
    }
    for (int c1 : {0, N1 - 1})
        for (int c2 : {0, N2 - 1})
            for (int c3 : {0, N3 - 1}) {
                int n = (c1 * N2 + c2) * N3 + c3;
                writePngRgb(dir / ("tuiles/" + std::to_string(n) + ".png"),
                            Image(setup.tileWidth, setup.tileHeight, tileColour(n)));
            }
    Random random(11);
    auto reds = [&](int count) {
        std::vector<int> values;
        for (int i = 0; i < count; ++i)
            values.push_back(random.byte() < 128 ? 0 : 255);
        return values;
    };
    writeRedImage(dir / "layer1.png", 13, 19, reds(13 * 19));
    writeRedImage(dir / "layer3.png", 4, 3, reds(12));
    Image bmp(6, 9, rgb(0, 0, 0));
    std::vector<int> second = reds(6 * 9);
    for (int i = 0; i < 6 * 9; ++i)
        bmp.pixels[i] = rgb(second[i], 0, 0);
    writeBmp24(dir / "layer2.bmp", bmp);
}

TEST(Bands, LargeTileNumbersComeBackFromBandToBand) {
    struct Case {
        const char* label;
        void (*write)(const TempDir&);
        long beyond;  // a tile number above it is in the grid
    };
    const Case cases[] = {
        {"800 tile numbers", writeLargeClassCounts<2, 20, 20>, 255},
        {"180000 tile numbers", writeLargeClassCounts<2, 300, 300>, 65535},
    };
    for (const Case& c : cases) {
        const std::map<std::string, std::string> whole = wholeBuild({"--tmx"}, c.write);
        std::istringstream grid(whole.at("grid.txt"));
        long largest = 0;
        for (long number; grid >> number;)
            largest = std::max(largest, number);
        EXPECT_GT(largest, c.beyond) << c.label;
        for (int rows : {1, 2}) {
            TempDir dir;
            c.write(dir);
            std::string label = std::string(c.label) + ", --band-rows=" + std::to_string(rows);
            expectBuilt(dir, {"--tmx", "--band-rows=" + std::to_string(rows)}, label);
            EXPECT_EQ(fileDifferences(mapFiles(dir), whole), "") << label;
        }
    }
}

TEST(Bands, ADamagedLayerEndFailsAsInAWholeBuild) {
    TempDir dir;
    writeFiveChunkRows(dir);
    std::string png = readFile(dir / "layer1.png");
    // Cut inside the image data: the rows the tiles sample may come out, the end does not.
    writeFile(dir / "layer1.png", png.substr(0, png.size() - 20));
    RunResult whole = build(dir, {});
    RunResult banded = build(dir, {"--band-rows=1"});
    EXPECT_EQ(whole.status, 1);
    EXPECT_EQ(banded.status, 1);
    EXPECT_EQ(banded.err, whole.err);
    EXPECT_NE(banded.err.find("mapbuild: layer1.png: cannot load image"), std::string::npos)
        << banded.err;
    EXPECT_FALSE(fileExists(dir / "grid.txt"));
}

TEST(Bands, ACheckInBandsTellsWhatACheckOfTheWholeMapTells) {
    // The layers' random reds paint no class exactly here and there: the first such tile is
    // found band by band. A missing tile image is counted over every band.
    struct Case {
        std::vector<std::string> options;
        bool tileMissing;
    };
    const Case cases[] = {{{"--check"}, false}, {{"--check", "--tmx"}, false}, {{"--check"}, true}};
    for (const Case& c : cases) {
        TempDir dir;
        writeFiveChunkRows(dir);
        // The first layer paints its classes exactly in its top rows: its first tile off them
        // lies in a band below the first.
        std::vector<int> reds;
        for (int i = 0; i < 13 * 19; ++i)
            reds.push_back(i < 13 * 12 ? 0 : i * 37 % 256);
        writeRedImage(dir / "layer1.png", 13, 19, reds);
        if (c.tileMissing) {
            expectBuilt(dir, {}, "a build");
            std::string grid = readFile(dir / "grid.txt");
            int used = std::stoi(grid.substr(grid.rfind('\n', grid.size() - 2) + 1));
            std::remove((dir / ("tuiles/" + std::to_string(used) + ".png")).c_str());
        }
        RunResult whole = build(dir, c.options);
        std::string label = c.options.back() + (c.tileMissing ? " with a tile missing" : "");
        EXPECT_EQ(whole.status, c.tileMissing ? 1 : 0) << label << ": " << whole.err;
        // A check that finds a tile image missing fails as the build would, with its message.
        EXPECT_NE(whole.err.find(c.tileMissing ? "cannot open" : "paints no class exactly"),
                  std::string::npos)
            << whole.err;
        EXPECT_NE(whole.out, "");
        std::map<std::string, FileState> before = treeState(dir.path);
        for (int rows : {1, 2, 3, 4}) {
            RunResult banded = build(dir, with(c.options, "--band-rows=" + std::to_string(rows)));
            EXPECT_EQ(banded.status, whole.status) << label << ", --band-rows=" << rows;
            // Only the room on the disk differs: a build in bands keeps a scratch file.
            EXPECT_EQ(withoutRoomReport(banded.out), withoutRoomReport(whole.out))
                << label << ", --band-rows=" << rows;
            EXPECT_NE(banded.out.find("room on the disk:\n"), std::string::npos) << banded.out;
            EXPECT_EQ(banded.err, whole.err) << label << ", --band-rows=" << rows;
        }
        EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << label;
    }
}

std::string shardArg(int index, int count) {
    return "--shard=" + std::to_string(index) + "/" + std::to_string(count);
}

TEST(Shards, ShardsInAnyOrderAndAgainThenTheMergeGiveTheBytesOfOneRun) {
    struct Case {
        std::vector<std::string> options;
        int count;
        std::vector<int> order;  // the shards as run, some twice
        void (*write)(const TempDir&) = writeFiveChunkRows;
    };
    const Case cases[] = {
        {{"--tmx"}, 1, {0, 0}},
        {{"--tmx"}, 3, {2, 1, 0, 1}},
        {{"--tmx", "--band-rows=1"}, 7, {6, 5, 4, 3, 2, 1, 0, 5, 0}},
        {{"--format=png"}, 3, {1, 2, 0, 2}},
        {{"--format=png", "--overview=average", "-j1"}, 7, {0, 2, 4, 6, 1, 3, 5, 3}},
        {{"--format=webp", "--tmx"}, 3, {2, 0, 1}},
        {{"--web", "--format=png"}, 1, {0, 0}, writeTallTiles},
        {{"--web", "--format=png"}, 3, {2, 1, 0, 1}, writeTallTiles},
        {{"--web", "--format=png", "-j1"}, 7, {6, 5, 4, 3, 2, 1, 0, 5, 0}, writeTallTiles},
        {{"--web", "--format=webp", "--tmx"}, 4, {3, 1, 2, 0, 3}, writeTallTiles},
        {{"--web", "--overview=average"}, 7, {0, 2, 4, 6, 1, 3, 5, 3}},
    };
    for (const Case& c : cases) {
        // -j does not change the bytes: the one run takes the default.
        std::vector<std::string> wholeOptions;
        for (const std::string& option : c.options)
            if (option != "-j1" && option != "--band-rows=1")
                wholeOptions.push_back(option);
        const std::map<std::string, std::string> whole = wholeBuild(wholeOptions, c.write);
        TempDir dir;
        c.write(dir);
        std::string label =
            std::to_string(c.count) + " shards, " + c.options[0] + " " + c.options.back();
        for (int index : c.order)
            expectBuilt(dir, with(c.options, shardArg(index, c.count)), label);
        for (int index = 0; index < c.count; ++index) {
            EXPECT_TRUE(fileExists(dir / ("map/.test.part-" + std::to_string(index) + "-of-" +
                                          std::to_string(c.count))))
                << label;
        }
        // The shards wrote every chunk image, and no shard the grid file or the overview.
        EXPECT_FALSE(fileExists(dir / "grid.txt")) << label;
        expectBuilt(dir, with(c.options, "--merge=" + std::to_string(c.count)), label);
        EXPECT_EQ(fileDifferences(mapFiles(dir), whole), "") << label;

        // Merging again changes nothing.
        std::map<std::string, FileState> before = treeState(dir.path);
        expectBuilt(dir, with(c.options, "--merge=" + std::to_string(c.count)), label);
        EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << label;
    }
}

TEST(Shards, AShardWithoutRowsWritesOnlyItsPart) {
    TempDir dir;
    writeFiveChunkRows(dir);
    std::map<std::string, FileState> before = treeState(dir.path);
    // Of 7 shards over 5 chunk rows, shard 0 has none: rows 0 to 0 of ⌊0 × 5 ÷ 7⌋ to ⌊5 ÷ 7⌋.
    expectBuilt(dir, {shardArg(0, 7)}, "shard 0 of 7");
    std::map<std::string, FileState> after = treeState(dir.path);
    ASSERT_EQ(after.count("map/.test.part-0-of-7"), 1u);
    after.erase("map/.test.part-0-of-7");
    after.erase("map");
    before.erase("map");
    EXPECT_EQ(treeDifferences(before, after), "");
}

TEST(Shards, EachShardChecksTheChunkImagesItWrites) {
    TempDir dir;
    writeFiveChunkRows(dir);
    // The first chunk of the last chunk row, tile row 8, cannot be written.
    makeDir(dir / "map/test_0_8.bmp");
    const std::string message = "mapbuild: map/test_0_8.bmp: cannot replace: Is a directory\n";
    RunResult whole = build(dir, {});
    EXPECT_EQ(whole.status, 1);
    EXPECT_EQ(whole.err, message);
    // Shard 0 of 5 writes chunk row 0 only; shard 4 writes the last one.
    expectBuilt(dir, {shardArg(0, 5)}, "shard 0 of 5");
    EXPECT_TRUE(fileExists(dir / "map/test_0_0.bmp"));
    RunResult last = build(dir, {shardArg(4, 5)});
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.err, message);
    EXPECT_FALSE(fileExists(dir / "map/.test.part-4-of-5"));
}

TEST(Shards, MissingAndStalePartsAreNamedAndNothingIsWritten) {
    TempDir dir;
    writeFiveChunkRows(dir);
    const std::vector<std::string> tmx = {"--tmx"};
    auto refused = [&](const std::vector<std::string>& args, const std::string& why) {
        std::map<std::string, FileState> before = treeState(dir.path);
        RunResult result = build(dir, args);
        EXPECT_EQ(result.status, 1) << why;
        EXPECT_EQ(result.err, "mapbuild: map/.test.part-*-of-3: cannot merge: " + why + "\n");
        EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << why;
    };
    expectBuilt(dir, with(tmx, shardArg(0, 3)), "shard 0");
    expectBuilt(dir, with(tmx, shardArg(2, 3)), "shard 2");
    refused(with(tmx, "--merge=3"),
            "missing part 1 of 3; run that shard again (mapbuild --shard=1/3)");
    expectBuilt(dir, with(tmx, shardArg(1, 3)), "shard 1");

    // Options that change the images' bytes make every part stale, and so does --web, whose
    // parts carry the pyramid's rows.
    refused({"--merge=3", "--format=png"},
            "parts 0, 1 and 2 built with --format=bmp; run those shards again (mapbuild "
            "--format=png --shard=I/3), or merge as they were built (mapbuild --merge=3)");
    refused({"--merge=3", "--tmx", "--web"},
            "parts 0, 1 and 2 built without --web; run those shards again (mapbuild --web "
            "--shard=I/3), or merge as they were built (mapbuild --tmx --merge=3)");
    // A changed layer image, even where no tile samples it.
    std::string layer = readFile(dir / "layer3.png");
    writeRedImage(dir / "layer3.png", 4, 3, std::vector<int>(12, 0));
    refused(with(tmx, "--merge=3"),
            "layer layer3.png changed since parts 0, 1 and 2; run those shards again (mapbuild "
            "--shard=I/3)");
    writeFile(dir / "layer3.png", layer);
    // A changed tile image: only the parts that drew it.
    std::string grid;
    expectBuilt(dir, {"--band-rows=1"}, "whole build");
    grid = readFile(dir / "grid.txt");
    std::remove((dir / "grid.txt").c_str());
    int lastTile = std::stoi(grid.substr(grid.rfind('\n', grid.size() - 2) + 1));
    std::string tile = "tuiles/" + std::to_string(lastTile) + ".png";
    std::string tileBytes = readFile(dir / tile);
    writeFile(dir / tile, tileBytes + "x");
    RunResult result = build(dir, with(tmx, "--merge=3"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot merge: tile " + std::to_string(lastTile) + " changed since "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(" 2; run th"), std::string::npos) << result.err;
    writeFile(dir / tile, tileBytes);
    // A damaged part.
    std::string part = readFile(dir / "map/.test.part-1-of-3");
    writeFile(dir / "map/.test.part-1-of-3", part.substr(0, part.size() / 2));
    refused(with(tmx, "--merge=3"), "part 1 damaged; run that shard again (mapbuild --shard=1/3)");
    expectBuilt(dir, with(tmx, shardArg(1, 3)), "shard 1 again");
    expectBuilt(dir, with(tmx, "--merge=3"), "merge");
    EXPECT_FALSE(fileExists(dir / "map/.test.part-0-of-3"));
    EXPECT_EQ(fileDifferences(mapFiles(dir), wholeBuild(tmx)), "");
}

// A map big enough that a shard is caught writing an image.
void writeBusyFolder(const TempDir& dir) {
    BuildSetup setup;
    setup.mapWidth = 64;
    setup.mapHeight = 64;
    setup.tileWidth = setup.tileHeight = 8;
    setup.chunkWidth = setup.chunkHeight = 4;
    setup.overviewWidth = setup.overviewHeight = 64;
    setup.classCounts[2] = 4;
    writeBuildFolder(dir, setup);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    std::vector<int> reds;
    for (int i = 0; i < 64 * 64; ++i)
        reds.push_back(i * 37 % 256);
    writeRedImage(dir / "layer3.png", 64, 64, reds);
}

TEST(Shards, AShardKilledMidImageRunAgainCompletesTheSet) {
    const std::vector<std::vector<std::string>> optionSets = {{}, {"--web", "--format=png"}};
    for (const std::vector<std::string>& extra : optionSets) {
        auto args = [&](std::vector<std::string> more) {
            more.insert(more.end(), extra.begin(), extra.end());
            return more;
        };
        const std::string label = extra.empty() ? "plain" : extra[0];
        bool completed = false;
        for (int attempt = 0; attempt < 5 && !completed; ++attempt) {
            TempDir dir;
            writeBusyFolder(dir);
            // Its images there from an earlier run, and its part not: run again over them, the
            // shard writes each image under a temporary name, which shows it in the middle of
            // one (a new image is written without a name).
            expectBuilt(dir, args({shardArg(1, 2)}), label + ": shard 1 before");
            ASSERT_EQ(std::remove((dir / "map/.test.part-1-of-2").c_str()), 0) << label;
            RunOptions options;
            options.args = args({shardArg(1, 2), "-j1", "--force"});
            StartedRun run = startIn(dir.path, kMapbuild, options);
            bool caught = waitForName(run, dir / "map", ".tmp-") && stopRun(run);
            if (caught) {
                kill(run.pid, SIGTERM);
                continueRun(run);
            }
            RunResult result = finishRun(run);
            if (!caught || result.status == 0) {
                continue;
            }
            EXPECT_EQ(result.status, 128 + SIGTERM) << label << ": " << result.err;
            EXPECT_FALSE(fileExists(dir / "map/.test.part-1-of-2")) << label;
            expectBuilt(dir, args({shardArg(0, 2)}), label + ": shard 0");
            RunResult early = build(dir, args({"--merge=2"}));
            EXPECT_EQ(early.err,
                      "mapbuild: map/.test.part-*-of-2: cannot merge: missing part 1 of 2; "
                      "run that shard again (" +
                          std::string(extra.empty() ? "mapbuild" : "mapbuild --format=png --web") +
                          " --shard=1/2)\n")
                << label;
            expectBuilt(dir, args({shardArg(1, 2)}), label + ": shard 1 again");
            expectBuilt(dir, args({"--merge=2"}), label + ": merge");
            TempDir whole;
            writeBusyFolder(whole);
            expectBuilt(whole, args({}), label + ": whole build");
            EXPECT_EQ(fileDifferences(mapFiles(dir), mapFiles(whole)), "") << label;
            completed = true;
        }
        if (!completed) {
            ADD_FAILURE() << label << ": every shard ended before it was caught writing an image";
        }
    }
}

}  // namespace

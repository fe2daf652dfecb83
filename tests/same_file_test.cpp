// End to end: an output named like another file of the build (a shard's part, the merge's
// record, a layer image) is refused before anything is written, naming both; only the grid file
// may take a layer image's name. So is an input named like an output's temporary file, which a
// build removes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

// A map of 4 x 4 tiles in chunks of 2 x 2 (test_0_0.bmp, test_2_0.bmp, test_0_2.bmp and
// test_2_2.bmp), two chunk rows for two shards, with the layers `layers`.
BuildSetup twoChunkRows(const std::vector<std::string>& layers = {}) {
    BuildSetup setup;
    setup.mapWidth = 4;
    setup.mapHeight = 4;
    setup.chunkWidth = 2;
    setup.chunkHeight = 2;
    setup.classCounts[0] = 2;
    setup.classCounts[2] = 2;
    for (size_t layer = 0; layer < layers.size(); ++layer) {
        if (!layers[layer].empty())
            setup.layerPaths[layer] = layers[layer];
    }
    return setup;
}

// The tile numbers (2 × the first layer's class + the third's) of the layers that
// writeLayers writes, as the grid file holds them.
const std::string kGrid = "0 2 1 3 \n2 0 3 1 \n0 2 1 3 \n2 0 3 1 \n";

// Writes the three layers of `setup`, one pixel per tile: the first a checkerboard, the second
// plain, the third its left half 0 and its right half 255.
void writeLayers(const TempDir& dir, const BuildSetup& setup) {
    std::vector<int> checkerboard, halves;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            checkerboard.push_back((x + y) % 2 == 1 ? 255 : 0);
            halves.push_back(x < 2 ? 0 : 255);
        }
    }
    writeRedImage(dir / setup.layerPaths[0], 4, 4, checkerboard);
    writeSolidLayer(dir / setup.layerPaths[1], 0);
    writeRedImage(dir / setup.layerPaths[2], 4, 4, halves);
}

// A build folder of `setup` with its layers, an earlier grid file, an earlier overview and
// the folders of the pyramid's first image, as a first build with --web leaves them.
void writeFolder(const TempDir& dir, const BuildSetup& setup) {
    writeBuildFolder(dir, setup);
    for (const char* folder : {"map/test_tiles", "map/test_tiles/0", "map/test_tiles/0/0"})
        makeDir(dir / folder);
    writeFile(dir / "grid.txt", "earlier grid\n");
    writeFile(dir / "map/test_apercu.bmp", "earlier overview");
    writeLayers(dir, setup);
}

RunResult run(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

void expectRuns(const TempDir& dir, const std::vector<std::string>& args) {
    RunResult result = run(dir, args);
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(result.err, "");
}

// Both shards of two, run with a sound configuration before the case sets its trap.
void runBothShards(const TempDir& dir, const std::vector<std::string>& options = {}) {
    for (const char* shard : {"--shard=0/2", "--shard=1/2"}) {
        std::vector<std::string> args = options;
        args.push_back(shard);
        expectRuns(dir, args);
    }
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args)
        text += " " + arg;
    return text;
}

struct Refusal {
    const char* name;
    std::vector<std::string> layers;             // as twoChunkRows takes them
    std::string gridPath;                        // empty for "grid.txt"
    std::function<void(const TempDir&)> setUp;   // runs and changes once the folder is written
    std::vector<std::vector<std::string>> runs;  // each refused, from the same folder
    std::string message;
};

void makeLink(const TempDir& dir, const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0) << name;
}

TEST(SameFile, AnOutputNamedLikeAPartTheRecordOrALayerIsRefusedBeforeAnyWrite) {
    const auto nothing = [](const TempDir&) {};
    const Refusal refusals[] = {
        // The part files and the merge's record are outputs like the others.
        {"the grid file at a part: the shard's own and the other's",
         {},
         "map/.test.part-0-of-2",
         nothing,
         {{"--shard=0/2"}, {"--shard=1/2"}, {"--shard=0/2", "--web"}},
         "map/.test.part-0-of-2 and map/.test.part-0-of-2 name the same file"},
        {"the grid file at another shard's part, by another path",
         {},
         "map/../map/.test.part-1-of-2",
         nothing,
         {{"--shard=0/2"}},
         "map/../map/.test.part-1-of-2 and map/.test.part-1-of-2 name the same file"},
        {"the grid file at the merge's record",
         {},
         "map/.test.merged",
         nothing,
         {{"--shard=0/2"}, {"--shard=1/2"}},
         "map/.test.merged and map/.test.merged name the same file"},
        {"the grid file at the build record, which a whole build writes and others remove",
         {},
         "map/.test.build",
         nothing,
         {{}, {"--check"}, {"--band-rows=1"}, {"--shard=0/2"}},
         "map/.test.build and map/.test.build name the same file"},
        {"a layer at the build record",
         {"", "map/.test.build"},
         "",
         nothing,
         {{}, {"--check"}, {"--band-rows=1"}, {"--shard=1/2"}},
         "map/.test.build and map/.test.build name the same file"},
        {"the grid file through a link onto a part, at the merge",
         {},
         "",
         [](const TempDir& d) {
             runBothShards(d);
             std::remove((d / "grid.txt").c_str());
             makeLink(d, "map/.test.part-1-of-2", "grid.txt");
         },
         {{"--merge=2"}},
         "grid.txt and map/.test.part-1-of-2 name the same file"},
        {"the merge's record through a link onto the grid file",
         {},
         "",
         [](const TempDir& d) {
             runBothShards(d);
             makeLink(d, "../grid.txt", "map/.test.merged");
         },
         {{"--merge=2"}},
         "grid.txt and map/.test.merged name the same file"},
        {"the Tiled map through a link onto the other shard's part",
         {},
         "",
         [](const TempDir& d) { makeLink(d, ".test.part-1-of-2", "map/test.tmx"); },
         {{"--shard=0/2", "--tmx"}},
         "map/test.tmx and map/.test.part-1-of-2 name the same file"},

        // Layer images are inputs like the others: only the grid file may replace one.
        {"a chunk image at a layer",
         {"map/test_0_0.bmp"},
         "",
         nothing,
         {{}, {"--check"}, {"--band-rows=1"}, {"--shard=0/2"}},
         "map/test_0_0.bmp and map/test_0_0.bmp name the same file"},
        {"a chunk image of the second shard at a layer, by another path",
         {"", "", "map/./test_2_2.bmp"},
         "",
         nothing,
         {{"--shard=1/2"}, {"--format=bmp"}},
         "map/test_2_2.bmp and map/./test_2_2.bmp name the same file"},
        {"the overview at a layer",
         {"", "map/test_apercu.bmp"},
         "",
         nothing,
         {{}, {"--check"}, {"--band-rows=1"}, {"--shard=1/2"}},
         "map/test_apercu.bmp and map/test_apercu.bmp name the same file"},
        {"the overview through a link onto a layer, at the merge",
         {},
         "",
         [](const TempDir& d) {
             runBothShards(d);
             std::remove((d / "map/test_apercu.bmp").c_str());
             makeLink(d, "../layer3.png", "map/test_apercu.bmp");
         },
         {{"--merge=2"}},
         "map/test_apercu.bmp and layer3.png name the same file"},
        {"the Tiled map at a layer",
         {"map/test.tmx"},
         "",
         nothing,
         {{"--tmx"}, {"--tmx", "--check"}},
         "map/test.tmx and map/test.tmx name the same file"},
        {"the Tiled tile set a hard link of a layer",
         {},
         "",
         [](const TempDir& d) {
             ASSERT_EQ(::link((d / "layer2.png").c_str(), (d / "map/test.tsx").c_str()), 0);
         },
         {{"--tmx"}, {"--tmx", "--check"}},
         "map/test.tsx and layer2.png name the same file"},
        {"the viewer page at a layer",
         {"", "", "map/test.html"},
         "",
         nothing,
         {{"--web"}, {"--web", "--check"}},
         "map/test.html and map/test.html name the same file"},
        {"a pyramid image at a layer",
         {"", "map/test_tiles/0/0/0.png"},
         "",
         nothing,
         {{"--web"}, {"--web", "--check"}, {"--web", "--shard=0/2"}},
         "map/test_tiles/0/0/0.png and map/test_tiles/0/0/0.png name the same file"},
        {"a pyramid image that straddles the shards through a link onto a layer, at the merge",
         {},
         "",
         [](const TempDir& d) {
             runBothShards(d, {"--web"});
             makeLink(d, "../../../../layer1.png", "map/test_tiles/0/0/0.png");
         },
         {{"--merge=2", "--web"}},
         "map/test_tiles/0/0/0.png and layer1.png name the same file"},
        {"a part at a layer",
         {"map/.test.part-1-of-2"},
         "",
         nothing,
         {{"--shard=0/2"}, {"--shard=1/2"}},
         "map/.test.part-1-of-2 and map/.test.part-1-of-2 name the same file"},
        {"a layer named like a chunk image's temporary file, which a build removes",
         {"map/.test_0_0.bmp.tmp-Ab12cD"},
         "",
         nothing,
         {{}, {"--check"}, {"--shard=0/2"}},
         "map/.test_0_0.bmp.tmp-Ab12cD: named like a temporary file of map/test_0_0.bmp, which "
         "a build removes as left by a run that ended; rename it"},
        {"the merge's record at a layer",
         {"", "", "map/.test.merged"},
         "",
         nothing,
         {{"--shard=1/2"}},
         "map/.test.merged and map/.test.merged name the same file"},
    };
    for (const Refusal& refusal : refusals) {
        TempDir dir;
        BuildSetup setup = twoChunkRows(refusal.layers);
        if (!refusal.gridPath.empty())
            setup.gridPath = refusal.gridPath;
        writeFolder(dir, setup);
        refusal.setUp(dir);
        std::map<std::string, FileState> before = treeState(dir.path);
        for (const std::vector<std::string>& args : refusal.runs) {
            std::string label = std::string(refusal.name) + ":" + joined(args);
            RunResult result = run(dir, args);
            EXPECT_EQ(result.status, 1) << label;
            EXPECT_EQ(result.out, "") << label;
            // A check prints its warnings before the refusal a build would meet first.
            const std::string refused = "mapbuild: " + refusal.message + "\n";
            bool check = std::find(args.begin(), args.end(), "--check") != args.end();
            std::string err = result.err;
            if (check && err.size() > refused.size())
                err = err.substr(err.size() - refused.size());
            EXPECT_EQ(err, refused) << label << "\n" << result.err;
            std::map<std::string, FileState> after = treeState(dir.path);
            EXPECT_TRUE(after == before) << label << "\n" << treeDifferences(before, after);
            before = after;
        }
    }
}

TEST(SameFile, TheGridFileMayReplaceALayerReadBeforeIt) {
    // Whole, in bands, by shards and their merge; the layer as named and by another path.
    const std::vector<std::vector<std::vector<std::string>>> builds = {
        {{}},
        {{"--band-rows=1"}},
        {{"--tmx", "--web"}},
        {{"--shard=0/2"}, {"--shard=1/2"}, {"--merge=2"}},
        {{"--shard=1/2", "--web"}, {"--shard=0/2", "--web"}, {"--merge=2", "--web"}},
    };
    for (const char* gridPath : {"layer1.png", "map/../layer3.png"}) {
        for (const std::vector<std::vector<std::string>>& runs : builds) {
            std::string label = gridPath;
            for (const std::vector<std::string>& args : runs)
                label += " |" + joined(args);
            TempDir dir;
            BuildSetup setup = twoChunkRows();
            setup.gridPath = gridPath;
            writeFolder(dir, setup);
            // A check reads the layer and leaves it as it is.
            std::map<std::string, FileState> before = treeState(dir.path);
            RunResult check = run(dir, {"--check"});
            EXPECT_EQ(check.status, 0) << label << ": " << check.err;
            EXPECT_TRUE(treeState(dir.path) == before) << label;
            for (const std::vector<std::string>& args : runs) {
                RunResult result = run(dir, args);
                EXPECT_EQ(result.status, 0) << label << ": " << result.err;
                EXPECT_EQ(result.err, "") << label;
            }
            EXPECT_EQ(readFile(dir / gridPath), kGrid) << label;
            for (const char* output :
                 {"map/test_0_0.bmp", "map/test_2_2.bmp", "map/test_apercu.bmp"})
                EXPECT_NE(decodeImage(dir / output).width, 0) << label << ": " << output;
        }
    }
}

}  // namespace

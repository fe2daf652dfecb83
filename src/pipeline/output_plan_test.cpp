#include "pipeline/output_plan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "grid/map_geometry.h"
#include "support/test_support.h"

namespace {

// 64 x 48 tiles of 32 pixels in chunks of 16 x 16 tiles: 4 x 3 chunks, a pyramid of 2048 x 1536
// pixels up to level 3.
OutputPlan plan(bool web) {
    MapConfig config;
    config.tileIndexGridPath = "grid.txt";
    config.mapWidth = 64;
    config.mapHeight = 48;
    config.tileExtension = "png";
    config.tileWidth = 32;
    config.tileHeight = 32;
    config.mapName = "north";
    config.chunkWidth = 16;
    config.chunkHeight = 16;
    config.overviewWidth = 256;
    config.overviewHeight = 192;
    OutputPlan outputs = planOutputs(config, mapGeometry(config), ImageFileFormat::Bmp, true);
    if (web) {
        outputs.viewerPagePath = "map/north.html";
    }
    return outputs;
}

TEST(OutputPaths, EveryOutputInTheOrderItIsWrittenThePyramidBeforeItsPage) {
    std::vector<std::string> plain = outputPaths(plan(false));
    ASSERT_EQ(plain.size(), 1u + 2u + 12u + 1u);
    EXPECT_EQ(std::vector<std::string>(plain.begin(), plain.begin() + 5),
              (std::vector<std::string>{"grid.txt", "map/north.tsx", "map/north.tmx",
                                        "map/north_0_0.bmp", "map/north_0_16.bmp"}));
    EXPECT_EQ(plain.back(), "map/north_apercu.bmp");
    EXPECT_EQ(pyramidImagePaths(plan(false)), std::vector<std::string>());

    // Levels of 1 x 1, 2 x 2, 4 x 3 and 8 x 6 images, in PNG for BMP chunks.
    std::vector<std::string> pyramid = pyramidImagePaths(plan(true));
    ASSERT_EQ(pyramid.size(), 1u + 4u + 12u + 48u);
    EXPECT_EQ(std::vector<std::string>(pyramid.begin(), pyramid.begin() + 4),
              (std::vector<std::string>{"map/north_tiles/0/0/0.png", "map/north_tiles/1/0/0.png",
                                        "map/north_tiles/1/0/1.png", "map/north_tiles/1/1/0.png"}));
    EXPECT_EQ(pyramid[5], "map/north_tiles/2/0/0.png");
    EXPECT_EQ(pyramid.back(), "map/north_tiles/3/7/5.png");

    std::vector<std::string> web = outputPaths(plan(true));
    std::vector<std::string> expected = plain;
    expected.insert(expected.end(), pyramid.begin(), pyramid.end());
    // The viewer's data file of each chunk, in the order of the chunk images.
    for (const char* chunk : {"0_0", "0_16", "0_32", "16_0", "16_16", "16_32", "32_0", "32_16",
                              "32_32", "48_0", "48_16", "48_32"})
        expected.push_back(std::string("map/north_tiles/data/") + chunk + ".js");
    expected.push_back("map/north.html");
    EXPECT_EQ(web, expected);
}

TEST(RereadInputs, TheConfigurationFilesTheClassListsAndTheTileImagesInUse) {
    ListConfig lists;
    lists.classListPath[0] = "soil.txt";
    lists.classListPath[1] = "relief.txt";
    lists.classListPath[2] = "soil.txt";
    EXPECT_EQ(rereadInputs(lists, {0, 7, 120}, "webp"),
              (std::vector<std::string>{"configMap.txt", "configListe.txt", "soil.txt",
                                        "relief.txt", "soil.txt", "tuiles/0.webp", "tuiles/7.webp",
                                        "tuiles/120.webp"}));
}

TEST(RemovedSummary, CountsEachKindSingularOrPluralAndSaysNothingOfNone) {
    const StaleFile chunk = {"map/north_0_8.bmp", StaleKind::ChunkOfAnotherSize, "map"};
    const StaleFile png = {"map/north_0_0.png", StaleKind::ChunkOfAnotherFormat, "map"};
    const StaleFile overview = {"map/north_apercu.png", StaleKind::OverviewOfAnotherFormat, "map"};
    const StaleFile image = {"map/north_tiles/4/0/0.png", StaleKind::PyramidImage,
                             "map/north_tiles"};
    const StaleFile page = {"map/north.html", StaleKind::ViewerPage, "map"};
    const StaleFile tiled = {"map/north.tmx", StaleKind::TiledFile, "map"};
    const struct {
        std::vector<StaleFile> removed;
        const char* summary;
    } cases[] = {
        {{}, ""},
        {{chunk}, "removed 1 chunk image"},
        {{chunk, png}, "removed 2 chunk images"},
        {{image, image, image, chunk, image}, "removed 1 chunk image and 4 pyramid images"},
        {{tiled, page, overview}, "removed 1 overview image, 1 viewer page and 1 Tiled file"},
        {{tiled, tiled, page, page, image, overview, overview, chunk, png, png},
         "removed 3 chunk images, 2 overview images, 1 pyramid image, 2 viewer pages and 2 "
         "Tiled files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(removedSummary(c.removed), c.summary);
    }
}

TEST(BuildFiles, TheRereadInputsThenTheLayerImagesAndNoRecords) {
    MapConfig config;
    config.layerImagePath[0] = "terrain.png";
    config.layerImagePath[1] = "relief.bmp";
    config.layerImagePath[2] = "terrain.png";
    config.tileExtension = "png";
    ListConfig lists;
    lists.classListPath[0] = "soil.txt";
    lists.classListPath[1] = "relief.txt";
    lists.classListPath[2] = "rain.txt";
    RunFiles files = buildFiles(config, lists, {3});
    EXPECT_EQ(files.inputs, rereadInputs(lists, {3}, "png"));
    EXPECT_EQ(files.layers, (std::vector<std::string>{"terrain.png", "relief.bmp", "terrain.png"}));
    EXPECT_TRUE(files.records.empty());
}

// What checkDistinctOutputs throws for the plan of 4 x 3 chunks with `files`, run in a folder
// holding map/, the files `existing` and the links `links` (name, then target); empty when it
// throws nothing.
std::string distinctFailure(const RunFiles& files, const std::vector<std::string>& existing = {},
                            const std::vector<std::pair<std::string, std::string>>& links = {}) {
    TempDir dir;
    makeDir(dir / "map");
    for (const std::string& name : existing)
        writeFile(dir / name, name);
    for (const auto& link : links)
        EXPECT_EQ(symlink(link.second.c_str(), (dir / link.first).c_str()), 0) << link.first;
    WorkingFolder folder(dir.path);
    try {
        checkDistinctOutputs(plan(false), files);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

TEST(CheckDistinctOutputs, OnlyTheGridFileMayReplaceALayer) {
    RunFiles files;
    files.inputs = {"configMap.txt", "configListe.txt"};
    files.layers = {"layer.png", "map/north_0_16.bmp", "map/north.tmx"};
    // The chunk and the Tiled map would replace a layer: the output is named first, and the
    // first output in the order they are written is told.
    EXPECT_EQ(distinctFailure(files), "map/north.tmx and map/north.tmx name the same file");
    files.layers.pop_back();
    EXPECT_EQ(distinctFailure(files),
              "map/north_0_16.bmp and map/north_0_16.bmp name the same file");

    // The grid file on a layer, by its name or another, is allowed; not on one that is also an
    // input the next run reads again.
    files.layers = {"layer.png", "grid.txt", "other.png"};
    EXPECT_EQ(distinctFailure(files), "");
    files.layers = {"./grid.txt"};
    EXPECT_EQ(distinctFailure(files, {"grid.txt"}), "");
    files.inputs.push_back("grid.txt");
    EXPECT_EQ(distinctFailure(files), "grid.txt and grid.txt name the same file");
}

TEST(CheckDistinctOutputs, TheRecordsAreOutputsWrittenAfterThePlans) {
    RunFiles files;
    files.inputs = {"configMap.txt", "map/.north.part-0-of-2"};
    files.records = {"map/.north.merged"};
    EXPECT_EQ(distinctFailure(files), "");
    // A record on an output: the output, written first, is named first.
    files.records = {"map/../grid.txt"};
    EXPECT_EQ(distinctFailure(files), "grid.txt and map/../grid.txt name the same file");
    // A record on an input, or on a layer: the record is named first.
    files.records = {"map/./.north.part-0-of-2"};
    EXPECT_EQ(distinctFailure(files),
              "map/./.north.part-0-of-2 and map/.north.part-0-of-2 name the same file");
    files.records = {"map/.north.part-1-of-2"};
    files.layers = {"map/.north.part-1-of-2"};
    EXPECT_EQ(distinctFailure(files),
              "map/.north.part-1-of-2 and map/.north.part-1-of-2 name the same file");
}

TEST(CheckDistinctOutputs, NoInputOrOutputAtANameOfTheShardsParts) {
    RunFiles files;
    files.inputs = {"configMap.txt"};
    files.parts = {"map/.north.part-0-of-3", "map/./.north.part-1-of-3"};
    files.partPrefix = "map/.north.part-";
    files.partCount = 3;
    EXPECT_EQ(distinctFailure(files, {"map/.north.part-0-of-3", "map/.north.part-1-of-3"}), "");
    // An output reaching a part of the count through a link, the output named first; another
    // count, an index beyond it or written otherwise is another file.
    EXPECT_EQ(distinctFailure(files, {}, {{"grid.txt", "map/.north.part-2-of-3"}}),
              "grid.txt and map/.north.part-2-of-3 name the same file");
    for (const char* target : {"map/.north.part-2-of-4", "map/.north.part-3-of-3",
                               "map/.north.part-02-of-3", "map/.north.part--of-3"})
        EXPECT_EQ(distinctFailure(files, {}, {{"grid.txt", target}}), "") << target;
    // A layer, or an input, at a part's name: the part is named first.
    files.layers = {"map/../map/.north.part-1-of-3"};
    EXPECT_EQ(distinctFailure(files),
              "map/.north.part-1-of-3 and map/../map/.north.part-1-of-3 name the same file");
    files.layers.clear();
    files.inputs.push_back("map/.north.part-0-of-3");
    EXPECT_EQ(distinctFailure(files),
              "map/.north.part-0-of-3 and map/.north.part-0-of-3 name the same file");
}

TEST(CheckDistinctOutputs, AnInputNamedLikeATemporaryFileOfAnOutput) {
    RunFiles files;
    files.inputs = {"configMap.txt"};
    files.records = {"map/.north.part-0-of-2"};
    // Six letters or digits after ".<output>.tmp-", as mkstemp makes them, for an output of
    // the plan; not for a record, whose left temporary files a build does not remove.
    for (const char* name : {"map/.north_0_16.bmp.tmp-a1B2c3", "map/.north.part-0-of-2.tmp-abcdef",
                             "map/.north_0_16.bmp.tmp-abcde", "map/.north_0_16.bmp.tmp-abc_de",
                             "map/north_0_16.bmp.tmp-abcdef", "map/.north_0_1.bmp.tmp-abcdef"}) {
        files.layers = {name};
        std::string why = distinctFailure(files, {name});
        if (name == std::string("map/.north_0_16.bmp.tmp-a1B2c3")) {
            EXPECT_EQ(why, std::string(name) +
                               ": named like a temporary file of map/north_0_16.bmp, which a "
                               "build removes as left by a run that ended; rename it");
        } else {
            EXPECT_EQ(why, "") << name;
        }
    }
    // The grid file's, in its folder.
    files.layers = {};
    files.inputs = {"./.grid.txt.tmp-XYZ789"};
    EXPECT_EQ(distinctFailure(files, {".grid.txt.tmp-XYZ789"}),
              "./.grid.txt.tmp-XYZ789: named like a temporary file of grid.txt, which a build "
              "removes as left by a run that ended; rename it");
}

}  // namespace

// End to end: what mapbuild tells a map maker, line by line: every warning of --check whatever
// else it finds, class lists with more names than their count, what to do where the map's
// folder or a tile image is missing, what left each stale file, and placeholders that differ.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;
const std::string kMaplegend = MAPLEGEND_PATH;

// What a build adds to the message of a tile image that does not load, after its classes.
const std::string kAdvice =
    "; mapbuild --check lists every missing tile; --placeholders draws them\n";

RunResult run(const std::string& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir, kMapbuild, options);
}

// Makes the folders of `path` below `dir` and writes it.
void writeBelow(const TempDir& dir, const std::string& path, const std::string& content) {
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (!fileExists(dir / path.substr(0, slash)))
            makeDir(dir / path.substr(0, slash));
    writeFile(dir / path, content);
}

// Layers of the map's shape whose reds paint their classes exactly, so that only what a case
// is about is warned of: the first layer's tiles 0 and 255 by turns along a row, the others
// class 0.
void writeExactLayers(const TempDir& dir, int width, int height) {
    std::vector<int> reds;
    for (int i = 0; i < width * height; ++i)
        reds.push_back(i % 2 == 1 ? 255 : 0);
    writeRedImage(dir / "layer1.png", width, height, reds);
    writeRedImage(dir / "layer2.png", width, height, std::vector<int>(width * height, 0));
    writeRedImage(dir / "layer3.png", width, height, std::vector<int>(width * height, 0));
}

// A map of 4 x 2 tiles in chunk rows of one, two classes in the first layer: tile numbers 0 and
// 1 by turns, four tiles each.
BuildSetup writeTwoTileMap(const TempDir& dir) {
    BuildSetup setup;
    setup.classCounts[0] = 2;
    setup.chunkWidth = 4;
    setup.chunkHeight = 1;
    writeBuildFolder(dir, setup);
    writeExactLayers(dir, 4, 2);
    return setup;
}

TEST(Warnings, ACheckPrintsEveryWarningThenTheMissingTileAndFailsAsTheBuildDoes) {
    TempDir dir;
    writeTwoTileMap(dir);
    // A finding of each kind: a name after the count, a layer of another shape, a chunk of a
    // larger map, a pyramid of an earlier --web build; and tile 1's image missing.
    writeFile(dir / "classes3.txt", "1 class3_0 forest\n");
    writeRedImage(dir / "layer2.png", 10, 2, std::vector<int>(20, 0));
    writeFile(dir / "map/test_8_0.bmp", "an earlier chunk");
    writeBelow(dir, "map/test_tiles/0/0/0.png", "an earlier pyramid image");
    std::remove((dir / "tuiles/1.png").c_str());
    const std::string warnings =
        "mapbuild: classes3.txt: 2 class names for a count of 1; name 2 is not read\n"
        "mapbuild: layer2.png: 10 x 2 pixels are not the shape of the map of 4 x 2 tiles: the "
        "layer is stretched unevenly over it\n"
        "mapbuild: map/test_8_0.bmp: a chunk image outside the map: this build would not write "
        "it (--clean removes it)\n"
        "mapbuild: map/test_tiles/: the zoom pyramid (1 image) of an earlier --web build, kept "
        "as it is; build with --web to update it, or --clean to remove it\n";
    const std::string missing =
        "mapbuild: tuiles/1.png: cannot open: No such file or directory; tile 1 (class1_1, "
        "class2_0, class3_0) is used by 4 tiles" +
        kAdvice;
    std::map<std::string, FileState> before = treeState(dir.path);

    // Whole and band by band, as a check reads a map either way.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--check"}, {"--check", "--band-rows=1"}}) {
        RunResult checked = run(dir.path, args);
        EXPECT_EQ(checked.status, 1) << args.size();
        EXPECT_EQ(checked.err, warnings + missing) << args.size();
        EXPECT_NE(checked.out.find("  1 (class1_1, class2_0, class3_0): 4 tiles; tuiles/1.png: "
                                   "cannot open: No such file or directory\n"),
                  std::string::npos)
            << checked.out;
    }
    // A build says only why it stops, whole and in bands.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--band-rows=1"}}) {
        RunResult built = run(dir.path, args);
        EXPECT_EQ(built.status, 1) << args.size();
        EXPECT_EQ(built.err, missing) << args.size();
    }
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");

    // With the tile drawn: the check passes with the same warnings, and a build stays silent
    // and leaves the earlier pyramid as it is.
    writePngRgb(dir / "tuiles/1.png", Image(2, 2, tileColour(1)));
    RunResult checked = run(dir.path, {"--check"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.err, warnings);
    RunResult built = run(dir.path, {});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out + built.err, "");
    EXPECT_EQ(readFile(dir / "map/test_tiles/0/0/0.png"), "an earlier pyramid image");
}

TEST(Warnings, ACheckRefusedBeforeWritingPrintsItsWarningsFirst) {
    TempDir dir;
    BuildSetup setup = writeTwoTileMap(dir);
    writeRedImage(dir / "layer2.png", 10, 2, std::vector<int>(20, 0));
    // The grid file would replace a class list, which the next run reads again.
    setup.gridPath = "classes2.txt";
    writeFile(dir / "configMap.txt", mapConfigText(setup));
    RunResult built = run(dir.path, {});
    EXPECT_EQ(built.status, 1);
    EXPECT_EQ(built.err, "mapbuild: classes2.txt and classes2.txt name the same file\n");
    RunResult checked = run(dir.path, {"--check"});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.err,
              "mapbuild: layer2.png: 10 x 2 pixels are not the shape of the map of 4 x 2 tiles: "
              "the layer is stretched unevenly over it\n" +
                  built.err);
}

TEST(ClassLists, NamesAfterTheCountAreValidAndOnlyACheckPointsThemOut) {
    struct Case {
        const char* list;     // classes1.txt, for a layer of two classes
        std::string warning;  // the check's line, empty for none
    };
    const Case cases[] = {
        {"2 water land\n", ""},
        {"2\r\nwater\r\nland\r\n\r\n", ""},
        {"2 water land marsh\n",
         "classes1.txt: 3 class names for a count of 2; name 3 is not read"},
        {"2\nwater\nland\nmarsh\nice\nrock\n",
         "classes1.txt: 5 class names for a count of 2; names 3 to 5 are not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        TempDir dir;
        BuildSetup setup;
        setup.classCounts[0] = 2;
        // One list for two layers is pointed out once.
        setup.classCounts[1] = 2;
        setup.classListPaths[1] = "classes1.txt";
        writeBuildFolder(dir, setup);
        writeExactLayers(dir, 4, 2);
        writeFile(dir / "classes1.txt", c.list);
        const std::string expected = c.warning.empty() ? "" : "mapbuild: " + c.warning + "\n";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--check"}, {"--check", "--tmx"}}) {
            RunResult checked = run(dir.path, args);
            EXPECT_EQ(checked.status, 0) << checked.err;
            EXPECT_EQ(checked.err, expected) << args.size();
            EXPECT_NE(checked.out.find("  class 1 (land): 4 tiles\n"), std::string::npos)
                << checked.out;
        }
        // The build and the legend read the first two names and say nothing.
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--tmx"}}) {
            RunResult built = run(dir.path, args);
            EXPECT_EQ(built.status, 0) << built.err;
            EXPECT_EQ(built.out + built.err, "");
        }
        RunResult legend = runIn(dir.path, kMaplegend);
        EXPECT_EQ(legend.status, 0) << legend.err;
        EXPECT_EQ(legend.out + legend.err, "");
        EXPECT_EQ(readFile(dir / "legend.txt"),
                  "0 : water, water, class3_0.\n1 : water, land, class3_0.\n"
                  "2 : land, water, class3_0.\n3 : land, land, class3_0.\n");
    }
}

TEST(WrongFolder, WithoutConfigMapTheMessageSaysWhereTheMapIs) {
    TempDir root;
    makeDir(root / "isle");
    writeBuildFolder(root / "isle", BuildSetup());
    for (const char* layer : {"isle/layer1.png", "isle/layer2.png", "isle/layer3.png"})
        writeRedImage(root / layer, 4, 2, std::vector<int>(8, 0));
    makeDir(root / "empty");
    const std::string cannot = ": cannot open: No such file or directory (";
    struct Case {
        std::string folder;  // below root
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"empty",
         {},
         "configMap.txt" + cannot + "run mapbuild in the map's folder, or name it with -C DIR)"},
        {".",
         {"-C", "empty", "--check"},
         "empty/configMap.txt" + cannot +
             "run mapbuild in the map's folder, or name it with -C DIR)"},
        {"isle/map",
         {},
         "configMap.txt" + cannot +
             "this folder is the output folder of the map in ..: run mapbuild there, or name it "
             "with -C ..)"},
        {"isle/map",
         {"--check"},
         "configMap.txt" + cannot +
             "this folder is the output folder of the map in ..: run mapbuild there, or name it "
             "with -C ..)"},
        {"isle",
         {"-C", "map"},
         "map/configMap.txt" + cannot +
             "map is the output folder of the map in .: run mapbuild there, or name it with -C .)"},
        {"empty",
         {"-C", "../isle/map/"},
         "../isle/map/configMap.txt" + cannot +
             "../isle/map/ is the output folder of the map in ../isle: run mapbuild there, or "
             "name it with -C ../isle)"},
        {"isle/tuiles",
         {},
         "configMap.txt" + cannot +
             "the folder above, .., holds the map's configMap.txt: run mapbuild there, or name "
             "it with -C ..)"},
    };
    for (const Case& c : cases) {
        RunResult result = run(root / c.folder, c.args);
        EXPECT_EQ(result.status, 1) << c.folder;
        EXPECT_EQ(result.out, "") << c.folder;
        EXPECT_EQ(result.err, "mapbuild: " + c.message + "\n") << c.folder;
    }
    // A name that is there but leads nowhere is no wrong folder.
    ASSERT_EQ(symlink("nowhere.txt", (root / "empty/configMap.txt").c_str()), 0);
    EXPECT_EQ(run(root / "empty", {}).err,
              "mapbuild: configMap.txt: cannot open: No such file or directory\n");
    // What the message says to do works.
    RunResult followed = run(root / "isle/map", {"-C", ".."});
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_TRUE(fileExists(root / "isle/map/test_apercu.bmp"));
}

TEST(MissingTiles, TheBuildNamesTheTilesClassesAndCountAndWhatToDoHoweverItRuns) {
    TempDir dir;
    BuildSetup setup;
    setup.classCounts[0] = 3;
    setup.classCounts[2] = 2;
    setup.chunkWidth = 4;
    setup.chunkHeight = 1;
    writeBuildFolder(dir, setup);
    writeFile(dir / "classes1.txt", "3 sea sand rock\n");
    // Tile (1 × 1 + 0) × 2 + 1 = 3, sand and class3_1, three times in the top row, once in
    // the bottom one.
    writeRedImage(dir / "layer1.png", 4, 2, {128, 128, 128, 0, 0, 128, 0, 0});
    writeRedImage(dir / "layer2.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer3.png", 4, 2, {255, 255, 255, 0, 0, 255, 0, 0});
    std::remove((dir / "tuiles/3.png").c_str());
    const std::string line =
        "mapbuild: tuiles/3.png: cannot open: No such file or directory; "
        "tile 3 (sand, class2_0, class3_1) is used by ";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{}, line + "4 tiles" + kAdvice},
        {{"--band-rows=1"}, line + "4 tiles" + kAdvice},
        {{"--tmx"}, line + "4 tiles" + kAdvice},
        {{"--web"}, line + "4 tiles" + kAdvice},
        {{"--check"}, line + "4 tiles" + kAdvice},
        // A shard counts the tiles of its own rows.
        {{"--shard=0/2"}, line + "3 tiles" + kAdvice},
        {{"--shard=1/2"}, line + "1 tile" + kAdvice},
    };
    std::map<std::string, FileState> before = treeState(dir.path);
    for (const Case& c : cases) {
        RunResult result = run(dir.path, c.args);
        EXPECT_EQ(result.status, 1) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(result.err, c.err) << (c.args.empty() ? "" : c.args[0]);
    }
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
    // As the message says, --placeholders draws it.
    RunResult placeholders = run(dir.path, {"--placeholders"});
    EXPECT_EQ(placeholders.status, 0) << placeholders.err;
    EXPECT_EQ(placeholders.err,
              "mapbuild: 1 tile image missing, drawn as placeholders: "
              "tuiles/3.png\n");
}

// The stale files of a build of `args`, as its check names them.
std::string staleLines(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> check = {"--check"};
    check.insert(check.end(), args.begin(), args.end());
    RunResult checked = run(dir.path, check);
    EXPECT_EQ(checked.status, 0) << checked.err;
    return checked.err;
}

TEST(StaleFiles, EachIsNamedByWhatLeftIt) {
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 8;
    setup.chunkWidth = 4;
    setup.chunkHeight = 2;
    writeBuildFolder(dir, setup);
    writeExactLayers(dir, 8, 2);
    ASSERT_EQ(run(dir.path, {}).status, 0);
    // The map shrinks to 4 x 2 tiles: its second chunk image is outside it.
    setup.mapWidth = 4;
    writeFile(dir / "configMap.txt", mapConfigText(setup));
    writeExactLayers(dir, 4, 2);
    EXPECT_EQ(staleLines(dir, {}),
              "mapbuild: map/test_4_0.bmp: a chunk image outside the map: this build would not "
              "write it (--clean removes it)\n");
    ASSERT_EQ(run(dir.path, {"--clean"}).status, 0);
    // Chunks of 2 x 2 tiles, then back to one chunk: test_2_0.bmp is of another chunk size.
    setup.chunkWidth = 2;
    writeFile(dir / "configMap.txt", mapConfigText(setup));
    ASSERT_EQ(run(dir.path, {}).status, 0);
    setup.chunkWidth = 4;
    writeFile(dir / "configMap.txt", mapConfigText(setup));
    EXPECT_EQ(staleLines(dir, {}),
              "mapbuild: map/test_2_0.bmp: a chunk image of another chunk size: this build would "
              "not write it (--clean removes it)\n");
    ASSERT_EQ(run(dir.path, {"--clean"}).status, 0);
    // Built as PNG, checked as BMP.
    ASSERT_EQ(run(dir.path, {"--format=png"}).status, 0);
    EXPECT_EQ(staleLines(dir, {}),
              "mapbuild: map/test_0_0.png: a chunk image of another format: this build would not "
              "write it (--clean removes it)\n"
              "mapbuild: map/test_apercu.png: an overview of another format: this build would "
              "not write it (--clean removes it)\n");
    EXPECT_EQ(staleLines(dir, {"--format=png"}),
              "mapbuild: map/test_0_0.bmp: a chunk image of another format: this build would not "
              "write it (--clean removes it)\n"
              "mapbuild: map/test_apercu.bmp: an overview of another format: this build would "
              "not write it (--clean removes it)\n");
}

TEST(StaleFiles, PyramidImagesAreNamedByWhatLeftThemAndAnEarlierWebBuildIsToldOfOnce) {
    // Tiles of 100 x 100 pixels: a map of 4 x 2 tiles is 400 x 200 pixels, a pyramid of levels
    // 0 and 1 with 1 and 2 images.
    TempDir dir;
    BuildSetup setup;
    setup.tileWidth = setup.tileHeight = 100;
    setup.overviewWidth = 40;
    setup.overviewHeight = 20;
    writeBuildFolder(dir, setup);
    writeExactLayers(dir, 4, 2);
    ASSERT_EQ(run(dir.path, {"--web"}).status, 0);
    ASSERT_TRUE(fileExists(dir / "map/test_tiles/1/1/0.png"));

    // Without --web: the pyramid and its page, in one line; a build leaves them as they are.
    const std::string earlier =
        "mapbuild: map/test_tiles/ and map/test.html: the zoom pyramid (3 images) and the "
        "viewer page of an earlier --web build, kept as they are; build with --web to update "
        "them, or --clean to remove them\n";
    EXPECT_EQ(staleLines(dir, {}), earlier);
    std::map<std::string, FileState> before = treeState(dir.path + "/map");
    RunResult built = run(dir.path, {});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(treeDifferences(before, treeState(dir.path + "/map")), "");
    EXPECT_EQ(staleLines(dir, {"--web"}), "");

    // The map shrinks to 2 x 2 tiles, one image of 200 x 200 pixels: level 1 is of another
    // map size.
    setup.mapWidth = 2;
    setup.overviewWidth = 20;
    writeFile(dir / "configMap.txt", mapConfigText(setup));
    writeExactLayers(dir, 2, 2);
    EXPECT_EQ(staleLines(dir, {"--web"}),
              "mapbuild: 2 web pyramid images of another map size, e.g. map/test_tiles/1/0/0.png: "
              "this build would not write them (--clean removes them)\n");
    ASSERT_EQ(run(dir.path, {"--web", "--clean"}).status, 0);

    // Built as WebP, checked as BMP: the pyramid's PNG images are this build's, the WebP ones
    // of another format.
    ASSERT_EQ(run(dir.path, {"--web", "--format=webp"}).status, 0);
    EXPECT_EQ(staleLines(dir, {"--web"}),
              "mapbuild: map/test_0_0.webp: a chunk image of another format: this build would not "
              "write it (--clean removes it)\n"
              "mapbuild: map/test_apercu.webp: an overview of another format: this build would "
              "not write it (--clean removes it)\n"
              "mapbuild: map/test_tiles/0/0/0.webp: a web pyramid image of another format: this "
              "build would not write it (--clean removes it)\n");
    // A page left alone, or a pyramid alone.
    ASSERT_EQ(run(dir.path, {"--clean"}).status, 0);
    writeFile(dir / "map/test.html", "an earlier page");
    EXPECT_EQ(staleLines(dir, {}),
              "mapbuild: map/test.html: the viewer page of an earlier --web build, kept as it is; "
              "build with --web to update it, or --clean to remove it\n");
    std::remove((dir / "map/test.html").c_str());
    writeBelow(dir, "map/test_tiles/0/0/0.png", "an earlier image");
    EXPECT_EQ(staleLines(dir, {}),
              "mapbuild: map/test_tiles/: the zoom pyramid (1 image) of an earlier --web build, "
              "kept as it is; build with --web to update it, or --clean to remove it\n");
}

// The fill of tile n's placeholder, worked out here from the README's formula: the hue of n
// golden turns, value 224, saturation 144, in integers.
uint32_t placeholderFill(int64_t n) {
    const int64_t h = n * 40503 % 65536, i = 6 * h / 65536, f = 6 * h % 65536;
    const int64_t v = 224, s = 144, whole = 255 * 65536;
    const int64_t p = v * (255 - s) / 255;
    const int64_t q = v * (whole - s * f) / whole;
    const int64_t t = v * (whole - s * (65536 - f)) / whole;
    const int64_t rgbs[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    return rgb(static_cast<uint32_t>(rgbs[i][0]), static_cast<uint32_t>(rgbs[i][1]),
               static_cast<uint32_t>(rgbs[i][2]));
}

TEST(Placeholders, EachTileNumberHasAHueOfItsOwnAndDigitsThatShowOnIt) {
    // A row of tile numbers of one layer of 200 classes, each tile's image missing.
    const std::vector<int> numbers = {0, 1, 2, 3, 7, 9, 10, 11, 123, 199};
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = static_cast<int>(numbers.size());
    setup.mapHeight = 1;
    setup.tileWidth = 9;
    setup.tileHeight = 9;
    setup.classCounts[0] = 200;
    writeBuildFolder(dir, setup);
    std::vector<int> reds;
    for (int n : numbers) {
        reds.push_back((255 * n + 198) / 199);  // the first red of class n of 200
        std::remove((dir / ("tuiles/" + std::to_string(n) + ".png")).c_str());
    }
    writeRedRow(dir / "layer1.png", reds);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    ASSERT_EQ(run(dir.path, {"--placeholders", "--format=png"}).status, 0);
    Image chunk = decodeImage(dir / "map/test_0_0.png");
    ASSERT_EQ(chunk.width, 9 * static_cast<int>(numbers.size()));
    std::set<uint32_t> fills;
    for (size_t t = 0; t < numbers.size(); ++t) {
        const int n = numbers[t], left = 9 * static_cast<int>(t);
        SCOPED_TRACE(n);
        const uint32_t fill = placeholderFill(n);
        fills.insert(fill);
        // Every fill is light: the digits are black, and so is the frame.
        const uint32_t r = fill >> 24, g = fill >> 16 & 0xFF, b = fill >> 8 & 0xFF;
        EXPECT_GE(r + g + b, 384u);
        EXPECT_EQ(chunk.at(left, 0), rgb(0, 0, 0));
        EXPECT_EQ(chunk.at(left + 1, 1), fill);
        int inked = 0, filled = 0;
        for (int y = 1; y < 8; ++y)
            for (int x = 1; x < 8; ++x) {
                uint32_t pixel = chunk.at(left + x, y);
                inked += pixel == rgb(0, 0, 0);
                filled += pixel == fill;
            }
        EXPECT_GT(inked, 0);
        EXPECT_EQ(inked + filled, 49);
    }
    // No two alike: 1 and 9, 0 and 10 among them.
    EXPECT_EQ(fills.size(), numbers.size());
    EXPECT_NE(placeholderFill(1), placeholderFill(9));
}

}  // namespace

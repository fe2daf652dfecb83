// End to end: the real mapbuild on real image files, checked through its tile index grid file.
#include <gtest/gtest.h>

#include <sstream>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

// Each test here fills a temporary folder with configuration, class files and layer images, runs
// mapbuild in it and compares the whole grid file as text. A BuildSetup carries the map's sizes
// and paths. It goes first to writeBuildFolder and then to buildGrid, which runs the program and
// reads the file named by gridPath. Tests that need other configuration text or files overwrite
// them between those two calls. The expected grids follow from two truncating divisions: one picks
// the pixel a tile samples, the other turns its red into a class.
const std::string kMapbuild = MAPBUILD_PATH;

// The expected grid file of a map whose tile numbers are given row by row.
std::string gridText(int width, const std::vector<int>& numbers) {
    std::ostringstream text;
    for (size_t i = 0; i < numbers.size(); ++i) {
        // A space follows the last number of a row too, so a row reads "0 5 7 " before its
        // newline. The comparison is exact and needs that space.
        text << numbers[i] << ' ';
        // The width must not be zero. The last row gets its newline only if the count of numbers
        // is a multiple of the width.
        if ((i + 1) % width == 0)
            text << '\n';
    }
    return text.str();
}

// Runs mapbuild and expects a clean, silent success.
std::string buildGrid(const TempDir& dir, const BuildSetup& setup, const RunOptions& options = {}) {
    // The caller must have written the folder already. The checks are EXPECT and not ASSERT
    // because googletest's ASSERT macros return without a value and so cannot stand in a function
    // that returns a string; after a failed run the grid is still read and compared.
    RunResult result = runIn(dir.path, kMapbuild, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    return readFile(dir / setup.gridPath);
}

TEST(MapbuildGrid, TileNumbersCombineTheThreeLayersClassesRowByRow) {
    // Classes (c1, c2, c3) with N1 = N2 = N3 = 2: top row (0,0,0) (1,0,1) (1,1,1),
    // bottom row (0,1,0) (0,0,1) (1,1,0).
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 3;
    setup.mapHeight = 2;
    setup.classCounts[0] = setup.classCounts[1] = setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    // With two classes only red 255 reaches class 1, so this layer's classes are 0 1 1 over 0 0 1.
    writeRedImage(dir / "layer1.png", 3, 2, {0, 255, 255, 0, 0, 255});
    writeRedImage(dir / "layer2.png", 3, 2, {0, 0, 255, 255, 0, 255});
    writeRedImage(dir / "layer3.png", 3, 2, {0, 255, 255, 0, 255, 0});
    // The number is (c1 × 2 + c2) × 2 + c3: (1,0,1) gives 5, (0,1,0) gives 2 and (1,1,0) gives 6.
    // The three layers weigh 4, 2 and 1, so swapping two of them would change the grid.
    EXPECT_EQ(buildGrid(dir, setup), "0 5 7 \n2 1 6 \n");
}

TEST(MapbuildGrid, OneSamplePerTileAtTheTopLeftOfItsPart) {
    struct Case {
        int imageSize;
        int mapSize;
        std::vector<int> samples;
    };
    // Tile i samples position i × imageSize / mapSize, rounded down: for 100 on 8, tile 3 takes
    // 300 / 8 = 37. An image smaller than the map repeats positions, as 3 on 4 gives 0, 0, 1, 2.
    const Case cases[] = {
        {100, 8, {0, 12, 25, 37, 50, 62, 75, 87}},
        {3, 4, {0, 0, 1, 2}},
        {5, 10, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
    };
    for (const Case& c : cases) {
        // Both directions use the same numbers, so a mix-up of width and height shows in one of
        // them.
        for (bool vertical : {false, true}) {
            // 256 classes: each tile's number is the red, that is the position, it sampled.
            TempDir dir;
            BuildSetup setup;
            setup.mapWidth = vertical ? 1 : c.mapSize;
            setup.mapHeight = vertical ? c.mapSize : 1;
            setup.classCounts[0] = 256;
            setup.tileWidth = setup.tileHeight = 1;
            writeBuildFolder(dir, setup);
            std::vector<int> reds;
            // Pixel i has red i, which can tell positions apart only up to 256 pixels; the largest
            // image here has 100.
            for (int i = 0; i < c.imageSize; ++i)
                reds.push_back(i);
            writeRedImage(dir / "layer1.png", vertical ? 1 : c.imageSize,
                          vertical ? c.imageSize : 1, reds);
            // The other two layers have one class each, so even red 255 adds nothing to the tile
            // number.
            writeSolidLayer(dir / "layer2.png", 255);
            writeSolidLayer(dir / "layer3.png", 255);
            EXPECT_EQ(buildGrid(dir, setup), gridText(setup.mapWidth, c.samples))
                << c.imageSize << " on " << c.mapSize << (vertical ? " vertically" : "");
        }
    }
}

TEST(MapbuildGrid, RedIsQuantisedByTruncationAtTheClassBoundaries) {
    struct Case {
        int classCount;
        std::vector<int> reds;
        std::vector<int> classes;
    };
    // The class is red × (N - 1) / 255, rounded down. With three classes 127 gives 254 / 255 = 0
    // and 128 gives 256 / 255 = 1. The top class is reached by red 255 alone, so 254 still falls
    // in the one below.
    const Case cases[] = {
        {2, {0, 254, 255}, {0, 0, 1}},
        {3, {0, 127, 128, 254, 255}, {0, 0, 1, 1, 2}},
        {4, {0, 84, 85, 169, 170, 254, 255}, {0, 0, 1, 1, 2, 2, 3}},
        {5, {0, 63, 64, 127, 128, 191, 192, 254, 255}, {0, 0, 1, 1, 2, 2, 3, 3, 4}},
    };
    for (const Case& c : cases) {
        // The class under test is the third layer's, so it is the tile number itself.
        TempDir dir;
        BuildSetup setup;
        // The map is as wide as the list of reds, so each tile samples exactly one of them.
        setup.mapWidth = static_cast<int>(c.reds.size());
        setup.mapHeight = 1;
        setup.classCounts[2] = c.classCount;
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 255);
        writeSolidLayer(dir / "layer2.png", 255);
        writeRedRow(dir / "layer3.png", c.reds);
        EXPECT_EQ(buildGrid(dir, setup), gridText(setup.mapWidth, c.classes))
            << c.classCount << " classes";
    }
}

TEST(MapbuildGrid, OnlyTheRedComponentCountsWhateverTheImageFormat) {
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 5;
    setup.mapHeight = 1;
    setup.classCounts[0] = 2;
    setup.classCounts[1] = 4;
    setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    // First layer, RGBA: white, red, black, blue and a fully transparent red.
    Image colours(5, 1);
    colours.at(0, 0) = rgb(255, 255, 255);
    colours.at(1, 0) = rgb(255, 0, 0);
    colours.at(2, 0) = rgb(0, 0, 0);
    colours.at(3, 0) = rgb(0, 0, 255);
    // Alpha has no say: this pixel is class 1 just like the opaque red one.
    colours.at(4, 0) = rgba(255, 0, 0, 0);
    writePngRgba(dir / "layer1.png", colours);
    // Second layer, 8-bit palette: the index never counts, the entry's red does.
    // Index 3 is red 255 (class 3), index 0 red 90 (class 1), index 2 red 0 (class 0).
    writePngPalette(dir / "layer2.png", 5, 1, {3, 0, 2, 3, 0},
                    {rgb(90, 0, 0), rgb(200, 200, 200), rgb(0, 255, 255), rgb(255, 0, 0)});
    // Third layer, 24-bit BMP.
    Image bmp(5, 1);
    bmp.at(0, 0) = rgb(255, 0, 0);
    // Red 254 stays in class 0 of two although green and blue are full; a brightness average or a
    // swap of red and blue would give another class.
    bmp.at(1, 0) = rgb(254, 255, 255);
    bmp.at(2, 0) = rgb(255, 255, 0);
    bmp.at(3, 0) = rgb(0, 0, 0);
    bmp.at(4, 0) = rgb(255, 9, 9);
    setup.layerPaths[2] = "layer3.bmp";
    // The layer's path changed after writeBuildFolder, so the configuration is written again to
    // name the BMP file.
    writeFile(dir / "configMap.txt", mapConfigText(setup));
    writeBmp24(dir / "layer3.bmp", bmp);
    // (c1 × 4 + c2) × 2 + c3 with c1 = 1 1 0 0 1, c2 = 3 1 0 3 1, c3 = 1 0 1 0 1.
    EXPECT_EQ(buildGrid(dir, setup), "15 10 1 6 11 \n");
}

TEST(MapbuildGrid, ConfigurationLayoutsAllReadAlike) {
    const std::string values[14] = {"layer1.png", "layer2.png", "layer3.png", "grid.txt", "4",
                                    "2",          "png",        "2",          "2",        "test",
                                    "4",          "2",          "8",          "4"};
    // The separator also follows the last value, so the end text comes after it.
    auto join = [&](const std::string& separator, const std::string& end) {
        std::string text;
        for (const std::string& value : values)
            text += value + separator;
        return text + end;
    };
    // The last layout mixes blanks, plus signs and leading zeros. The zeros must not mean octal,
    // in which 08 is no number, and the words after the last value are ignored.
    const std::string layouts[] = {
        join("\n", ""),
        join(" ", ""),
        join("\t\t", "\n"),
        join("\r\n", ""),
        "  \n\n layer1.png\tlayer2.png\r\n\r\n   layer3.png grid.txt\n+4 0002\npng 002 +02\n"
        "test\n\t00004\n+2 08 +0004 and words after the last value\n",
    };
    for (const std::string& layout : layouts) {
        // All layouts expect the same grid, so each gets its own folder; a grid left by an earlier
        // one could hide a failure.
        TempDir dir;
        BuildSetup setup;
        setup.classCounts[2] = 2;
        writeBuildFolder(dir, setup);
        writeFile(dir / "configMap.txt", layout);
        // A configListe.txt of only the three words the builder reads, with CR LF.
        writeFile(dir / "configListe.txt", "classes1.txt\r\nclasses2.txt\r\nclasses3.txt");
        writeFile(dir / "classes3.txt", "\t+002\r\n");
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        // Two pixels spread over four columns: columns 0 and 1 sample the first, 2 and 3 the
        // second. The single pixel row serves both map rows.
        writeRedImage(dir / "layer3.png", 2, 1, {0, 255});
        EXPECT_EQ(buildGrid(dir, setup), "0 0 1 1 \n0 0 1 1 \n") << layout;
    }
}

TEST(MapbuildGrid, NoTerminalOrDisplayIsUsed) {
    TempDir dir;
    BuildSetup setup;
    setup.classCounts[0] = 3;
    writeBuildFolder(dir, setup);
    // With three classes 200 gives 400 / 255 = 1, the same class as 128.
    writeRedRow(dir / "layer1.png", {0, 128, 255, 200});
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    RunOptions options;
    // The environment offers a colour terminal and selects SDL's x11 driver. As buildGrid expects
    // empty output, a single escape sequence would fail the test.
    options.env = {"TERM=xterm-256color", "DISPLAY", "SDL_VIDEODRIVER=x11"};
    EXPECT_EQ(buildGrid(dir, setup, options), "0 1 2 1 \n0 1 2 1 \n");
}

TEST(MapbuildGrid, AllClassCountsOneGiveOnlyZeros) {
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 3;
    setup.mapHeight = 3;
    writeBuildFolder(dir, setup);
    // With N = 1 the factor N - 1 is zero, so every red gives class 0, even 255.
    writeRedRow(dir / "layer1.png", {255, 0, 255});
    writeSolidLayer(dir / "layer2.png", 255);
    writeSolidLayer(dir / "layer3.png", 128);
    EXPECT_EQ(buildGrid(dir, setup), "0 0 0 \n0 0 0 \n0 0 0 \n");
}

TEST(MapbuildGrid, GridFileMayReplaceALayerImageAfterReadingIt) {
    TempDir dir;
    BuildSetup setup;
    setup.classCounts[0] = 2;
    // The grid goes to the path of the first layer's image, so that image must be read completely
    // before the grid is written. The expected classes come from the image that the grid then
    // replaces.
    setup.gridPath = "layer1.png";
    writeBuildFolder(dir, setup);
    writeRedRow(dir / "layer1.png", {255, 0, 0, 255});
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    EXPECT_EQ(buildGrid(dir, setup), "1 0 0 1 \n1 0 0 1 \n");
}

TEST(MapbuildGrid, PathsIntoFoldersAndLongWords) {
    TempDir dir;
    BuildSetup setup;
    std::string folder(120, 'd');
    // The path is 120 + 1 + 150 + 4 = 275 characters long, while each part stays below the 255
    // bytes that common Linux file systems allow for one name.
    setup.layerPaths[0] = folder + "/" + std::string(150, 'l') + ".png";
    setup.gridPath = folder + "/grid.txt";
    setup.mapName = std::string(40, 'n');
    // The folder must exist before the layer image is written into it, and mapbuild later puts the
    // grid there as well.
    makeDir(dir / folder);
    writeBuildFolder(dir, setup);
    writeSolidLayer(dir / setup.layerPaths[0], 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    EXPECT_EQ(buildGrid(dir, setup), "0 0 0 0 \n0 0 0 0 \n");
}

}  // namespace

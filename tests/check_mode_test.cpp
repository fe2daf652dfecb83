// End to end: mapbuild --check reads and checks what a build would, reports, warns, and
// changes nothing at all.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

// Runs the mapbuild program on small map folders and compares its exit status, report and messages
// with expected text. A test fills a BuildSetup, lets writeBuildFolder lay out the folder, and
// then overwrites layers, lists or tiles with what the case needs, so the fixture call has to come
// before those writes. Where the folder must stay unchanged, treeState is taken after the last
// set-up write and compared after the run. Several tests then run a real build in the same folder
// to hold its messages or images against the check; a build that succeeds writes files, so the
// trees are compared before it.
const std::string kMapbuild = MAPBUILD_PATH;

// A grey JPEG image of the given size and value, as a camera or a paint program saves one.
void writeGreyJpeg(const std::string& path, int width, int height, int grey) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // A fatal assertion returns from this function alone, so the calling test goes on without the
    // image and fails at its own expectations.
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The error handler goes in before jpeg_create_compress, which already reports through it. The
    // standard handler prints the message and exits the process, so a libjpeg error ends the whole
    // test program instead of failing one test.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    // The image goes in as RGB with three equal samples per pixel, which is why a row holds 3 x
    // width samples: 12 for a width of 4.
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so this call comes after the input format is set. It
    // comes before the quality, which it would otherwise overwrite with its own.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(3 * width, static_cast<JSAMPLE>(grey));
    // jpeg_write_scanlines advances next_scanline by the lines it took, which ends the loop. One
    // row buffer serves for the whole image, as its rows are alike.
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    // Finishing writes out what the compressor still holds, so it must come before fclose. libjpeg
    // does not close the file itself.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
}

// Runs mapbuild in the folder with --check first and any further arguments after it. Nothing is
// judged here: the caller gets status, stdout and stderr and sets its own expectations.
RunResult check(const TempDir& dir, const std::vector<std::string>& more = {}) {
    RunOptions options;
    options.args = {"--check"};
    options.args.insert(options.args.end(), more.begin(), more.end());
    return runIn(dir.path, kMapbuild, options);
}

// Compares both streams in full, so a message too many fails as surely as one missing. Layer 1 is
// 4 x 1 pixels and serves both map rows, so each of its pixels counts for two tiles: reds 0, 250,
// 255, 0 give 3 x 2 = 6 tiles of class 0 and 2 of class 1.
TEST(CheckMode, ReportsTheLayersAndOutputsWarnsOfEachFindingAndChangesNothing) {
    TempDir dir;
    BuildSetup setup;
    // Class counts of 2, 3 and 1 make 2 x 3 x 1 = 6 tile numbers. Layer 2 is class 1 throughout,
    // so just (0 x 3 + 1) x 1 + 0 = 1 and (1 x 3 + 1) x 1 + 0 = 4 occur: the report's 2 of 6.
    setup.classCounts[0] = 2;
    setup.classCounts[1] = 3;
    setup.layerPaths[2] = "layer3.jpg";
    writeBuildFolder(dir, setup);
    // Red 250 on a layer of two classes reads as class 0: only 255 is class 1.
    writeRedRow(dir / "layer1.png", {0, 250, 255, 0});
    // 10 x 2 pixels for a map of 4 x 2 tiles.
    writeRedImage(dir / "layer2.png", 10, 2, std::vector<int>(20, 128));
    // With a single class in layer 3 no red is off value, so the warning about JPEG is the only
    // one this layer brings, whatever the compression does to 200.
    writeGreyJpeg(dir / "layer3.jpg", 4, 2, 200);
    // An old grid and an old chunk under names that a build would write: the check must neither
    // change them nor count them among the files left over.
    writeFile(dir / "grid.txt", "an earlier grid\n");
    writeFile(dir / "map/test_0_0.bmp", "an earlier chunk");
    // Images of this map that a build of today's configuration would not write, and others.
    for (const char* name :
         {"test_0_64.bmp", "test_8_8.png", "test_apercu.png", "test_apercu.bmp", "other_0_0.bmp",
          "test_x_0.bmp", "testing_0_0.bmp", "test_0_0_0.bmp", "test_1_2.txt"})
        if (!fileExists(dir / ("map/" + std::string(name))))
            writeFile(dir / ("map/" + std::string(name)), "image");
    std::map<std::string, FileState> before = treeState(dir.path);

    RunResult result = check(dir);
    EXPECT_EQ(result.status, 0) << result.err;
    // The section on disk room is left out of this comparison; the rest has to match to the
    // letter.
    EXPECT_EQ(withoutRoomReport(result.out),
              "map test: 4 x 2 tiles of 2 x 2 pixels, chunks of 4 x 2 tiles\n"
              "layer 1: layer1.png, 4 x 1 pixels, 2 classes (classes1.txt)\n"
              "  class 0 (class1_0): 6 tiles\n"
              "  class 1 (class1_1): 2 tiles\n"
              "layer 2: layer2.png, 10 x 2 pixels, 3 classes (classes2.txt)\n"
              "  class 1 (class2_1): 8 tiles\n"
              "layer 3: layer3.jpg, 4 x 2 pixels, 1 class (classes3.txt)\n"
              "  class 0 (class3_0): 8 tiles\n"
              "tile images: the map uses 2 of the 6 tile numbers; every one of their images "
              "loads\n"
              "a build would write:\n"
              "  grid.txt: the tile index grid\n"
              "  map/test_0_0.bmp: 1 chunk image of 8 x 4 pixels\n"
              "  map/test_apercu.bmp: the overview, 8 x 4 pixels\n");
    // The order is part of the expectation: layers first, in their own order, then the files in
    // map/. Of the planted names, test_0_64.bmp and test_8_8.png count as chunk images of this
    // map. The names test_x_0, testing_0_0, test_0_0_0, other_0_0 and test_1_2.txt do not fit its
    // naming and go unmentioned.
    EXPECT_EQ(result.err,
              "mapbuild: layer1.png: 2 tiles sample a red that paints no class exactly; the "
              "first, column 1 row 0, has red 250, which reads as class 0 (painted by red 0; "
              "class 1 starts at red 255)\n"
              "mapbuild: layer2.png: 10 x 2 pixels are not the shape of the map of 4 x 2 tiles: "
              "the layer is stretched unevenly over it\n"
              "mapbuild: layer3.jpg: a JPEG image: lossy compression changes reds, and with them "
              "classes; save layers in a lossless format such as PNG\n"
              "mapbuild: 2 chunk images outside the map, e.g. map/test_0_64.bmp: this build "
              "would not write them (--clean removes them)\n"
              "mapbuild: map/test_apercu.png: an overview of another format: this build would "
              "not write it (--clean removes it)\n");
    // Compared as text, so that a failure prints what changed instead of a bare false.
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
}

// Layer 3 carries the reds under test. The expected classes fit red x (classes - 1) / 255 rounded
// down: with 5 classes, 254 x 4 / 255 is 3.98, so class 3. The exact red of a class is the lowest
// one that reads as it, here 192.
TEST(CheckMode, OffValueRedsAreCountedAgainstEachClassCount) {
    struct Case {
        int classCount;
        std::vector<int> reds;  // one row, one tile each
        std::string warning;    // empty: none
    };
    // With three classes 128 x 2 / 255 is just over 1 and 127 x 2 / 255 just under it, so one step
    // of red changes the class. With four, 86 stays in class 1 and still draws a warning, since
    // only 0, 85, 170 and 255 are exact. With one class there is nothing to mix up, and no red is
    // warned of.
    const Case cases[] = {
        {1, {0, 17, 250, 255}, ""},
        {2, {0, 255, 0}, ""},
        {3, {0, 128, 255, 128}, ""},
        // A JPEG turned 128 into 127: class 0 of three where class 1 was meant.
        {3,
         {0, 128, 127, 255, 127},
         "layer3.png: 2 tiles sample a red that paints no class "
         "exactly; the first, column 2 row 0, has red 127, which "
         "reads as class 0 (painted by red 0; class 1 starts at red "
         "128)"},
        {4,
         {85, 170, 86},
         "layer3.png: 1 tile samples a red that paints no class exactly; the "
         "first, column 2 row 0, has red 86, which reads as class 1 (painted "
         "by red 85; class 2 starts at red 170)"},
        {5,
         {254},
         "layer3.png: 1 tile samples a red that paints no class exactly; the first, "
         "column 0 row 0, has red 254, which reads as class 3 (painted by red 192; "
         "class 4 starts at red 255)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        BuildSetup setup;
        // One tile per red in a single row, so the column in a warning is the index into reds and
        // the tile count is the number of off-value entries.
        setup.mapWidth = static_cast<int>(c.reds.size());
        setup.mapHeight = 1;
        setup.classCounts[2] = c.classCount;
        writeBuildFolder(dir, setup);
        // Red 0 is exact for class 0, so layers 1 and 2 add no red warnings and those that come
        // belong to layer 3.
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeRedRow(dir / "layer3.png", c.reds);
        RunResult result = check(dir);
        EXPECT_EQ(result.status, 0) << result.err;
        // The solid 1 x 1 layers are not the map's shape unless the map is one tile.
        std::string warnings;
        // Layers are warned of in their order, so these lines come before that of layer 3. Among
        // the cases only the last one, a map of one tile, gets none of them.
        for (const std::string& line : {std::string("layer1.png"), std::string("layer2.png")})
            if (c.reds.size() > 2)
                warnings += "mapbuild: " + line +
                            ": 1 x 1 pixels are not the shape of the map of " +
                            std::to_string(c.reds.size()) +
                            " x 1 tiles: the layer is stretched unevenly over it\n";
        if (!c.warning.empty())
            warnings += "mapbuild: " + c.warning + "\n";
        EXPECT_EQ(result.err, warnings) << c.classCount;
    }
}

// Runs the check and then a real build in the same spoilt folder. The check has to fail with the
// build's own message as its last line, after any warnings of its own.
TEST(CheckMode, AFailingBuildFailsTheCheckWithTheSameMessage) {
    struct Case {
        const char* name;
        // Breaks one thing in a folder that would otherwise build.
        std::function<void(const TempDir&)> spoil;
        std::string listed;  // a line of the report, which a failing check prints only here
        // The warnings a failing check prints before the build's message, once it has found
        // them: here the two solid layers' shape.
        std::string warnings;
    };
    // Layer 1 is not among them: its 4 x 1 pixels over 4 x 2 tiles draw no such warning, while 1 x
    // 1 pixels do.
    const std::string shapes =
        "mapbuild: layer2.png: 1 x 1 pixels are not the shape of the map of 4 x 2 tiles: the "
        "layer is stretched unevenly over it\n"
        "mapbuild: layer3.png: 1 x 1 pixels are not the shape of the map of 4 x 2 tiles: the "
        "layer is stretched unevenly over it\n";
    // The missing tile is found after the layers have been read and counted, so that case has a
    // report line and warnings. The other four stop the check before it prints a report, and there
    // both strings are empty.
    const Case cases[] = {
        {"a used tile missing", [](const TempDir& d) { std::remove((d / "tuiles/1.png").c_str()); },
         "  1 (class1_1, class2_0, class3_0): 4 tiles; tuiles/1.png: cannot open: No such file or "
         "directory\n",
         shapes},
        {"no map folder", [](const TempDir& d) { rmdir((d / "map").c_str()); }, "", ""},
        {"a layer not an image", [](const TempDir& d) { writeFile(d / "layer2.png", "text"); }, "",
         ""},
        {"a class count of 0", [](const TempDir& d) { writeFile(d / "classes1.txt", "0\n"); }, "",
         ""},
        {"no configListe.txt",
         [](const TempDir& d) { std::remove((d / "configListe.txt").c_str()); }, "", ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        BuildSetup setup;
        setup.classCounts[0] = 2;
        writeBuildFolder(dir, setup);
        // Layer 1 alternates its two classes over both rows, so tile numbers 0 and 1 are used by 4
        // tiles each. The first case takes away the image of number 1.
        writeRedRow(dir / "layer1.png", {0, 255, 0, 255});
        writeSolidLayer(dir / "layer2.png", 0);
        writeSolidLayer(dir / "layer3.png", 0);
        writeFile(dir / "grid.txt", "an earlier grid\n");
        // Spoiling comes after the folder is complete, or a later write could put back what the
        // case took away. rmdir removes empty folders only, so nothing may be put into map/ before
        // this call.
        c.spoil(dir);
        std::map<std::string, FileState> before = treeState(dir.path);
        RunResult checked = check(dir);
        EXPECT_EQ(checked.status, 1) << c.name;
        // An empty listed asks for more than no line to look for: stdout must then be empty.
        if (c.listed.empty())
            EXPECT_EQ(checked.out, "") << c.name;
        else
            EXPECT_NE(checked.out.find(c.listed), std::string::npos) << c.name << checked.out;
        // One line beyond the expected warnings, the failure itself. The count also catches a
        // second error line, which the comparison with the build would miss if the build printed
        // it too.
        EXPECT_EQ(lineCount(checked.err), lineCount(c.warnings) + 1)
            << c.name << ": " << checked.err;
        // Compared before the build below, so that a difference can only come from the check.
        EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << c.name;
        RunResult built = runIn(dir.path, kMapbuild);
        EXPECT_EQ(built.status, 1) << c.name;
        // The build says nothing of the layers' shape, so the warnings have to be put in front of
        // its message.
        EXPECT_EQ(checked.err, c.warnings + built.err) << c.name;
    }
}

// An uncompressed 24-bit TGA image, top row first, of one colour.
void writeTga(const std::string& path, int width, int height, uint32_t colour) {
    // The header is 18 bytes. Those left at zero say that there is no image ID and no colour map,
    // so the pixels follow right after it.
    std::string tga(18, '\0');
    tga[2] = 2;  // true colour, uncompressed
    // Sizes are 16-bit values, low byte first: a width of 300 is stored as 44, 1, since 1 x 256 +
    // 44 = 300.
    tga[12] = static_cast<char>(width & 0xFF);
    tga[13] = static_cast<char>(width >> 8);
    tga[14] = static_cast<char>(height & 0xFF);
    tga[15] = static_cast<char>(height >> 8);
    tga[16] = 24;
    tga[17] = 0x20;  // the first row is the top one
    // Rows carry no padding, so a 2 x 2 image takes 4 x 3 = 12 bytes after the header.
    for (int i = 0; i < width * height; ++i) {
        // TGA stores blue, green, red, while the colour holds red in its top byte and leaves its
        // lowest byte unused here: 0x11223344 is written as 33, 22, 11 in hexadecimal.
        tga += static_cast<char>(colour >> 8);
        tga += static_cast<char>(colour >> 16);
        tga += static_cast<char>(colour >> 24);
    }
    writeFile(path, tga);
}

// A tile format that mapbuild draws but Tiled may not read is warned of with --tmx only, and the
// check still succeeds.
TEST(CheckMode, WithTmxTheTiledFilesAreNamedAndATileFormatTiledMayNotReadIsWarnedOf) {
    TempDir dir;
    BuildSetup setup;
    setup.tileExtension = "tga";
    setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    // Layers 1 and 2 are class 0 throughout, so the tile number is the class of layer 3, 0 or 1,
    // and two images are enough.
    for (int n = 0; n < 2; ++n)
        writeTga(dir / ("tuiles/" + std::to_string(n) + ".tga"), 2, 2, tileColour(n));
    // Layers of the map's shape, so that no other warning comes.
    writeRedImage(dir / "layer1.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer2.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer3.png", 4, 2, {0, 255, 0, 255, 255, 0, 255, 0});
    std::map<std::string, FileState> before = treeState(dir.path);
    RunResult result = check(dir, {"--tmx", "--format=png"});
    EXPECT_EQ(result.status, 0) << result.err;
    // One search text for four lines, so their order counts too: the Tiled files stand ahead of
    // the images, which take the ending of --format.
    EXPECT_NE(result.out.find("  map/test.tsx: the Tiled tile set\n  map/test.tmx: the Tiled map\n"
                              "  map/test_0_0.png: 1 chunk image of 8 x 4 pixels\n"
                              "  map/test_apercu.png: the overview, 8 x 4 pixels\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err,
              "mapbuild: configMap.txt: value 7 (tileExtension) \"tga\": Tiled may not read such "
              "images (it reads png, bmp, gif, jpg, jpeg, ppm, pgm, pbm and xpm)\n");
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
    // Without --tmx the extension is no matter, and the build draws the TGA tiles.
    EXPECT_EQ(check(dir).err, "");
    RunResult built = runIn(dir.path, kMapbuild);
    EXPECT_EQ(built.status, 0) << built.err;
    // Pixel 2 of the top row lies in map column 1, as tiles are 2 pixels wide. Layer 3 has red 255
    // there, class 1 of two, so tile 1 is drawn. Swapped colour bytes in the TGA would show here.
    EXPECT_EQ(readBmp24(dir / "map/test_0_0.bmp").at(2, 0), tileColour(1));
}

// The extension is in mixed case: the tile files carry it as configured, and the warning has to
// know it as WebP and still quote it unchanged.
TEST(CheckMode, WithTmxWebpTilesAreWarnedOfAsNeedingTiledsQtImagePlugins) {
    TempDir dir;
    BuildSetup setup;
    setup.tileExtension = "WebP";
    setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    // SDL_image 1.2 reads lossy WebP images only.
    for (int n = 0; n < 2; ++n)
        writeWebpLossy(dir / ("tuiles/" + std::to_string(n) + ".WebP"), Image(2, 2, tileColour(n)));
    writeRedImage(dir / "layer1.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer2.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer3.png", 4, 2, {0, 255, 0, 255, 255, 0, 255, 0});
    std::map<std::string, FileState> before = treeState(dir.path);
    // With every image format.
    for (const char* format : {"bmp", "png", "webp"}) {
        // The warning concerns the tile images that Tiled would load, so the format of the chunk
        // images must make no difference to it.
        RunResult result = check(dir, {"--tmx", std::string("--format=") + format});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(std::string("  map/test_0_0.") + format + ": 1 chunk image"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.err,
                  "mapbuild: configMap.txt: value 7 (tileExtension) \"WebP\": Tiled reads WebP "
                  "images only through the Qt image format plugins (Debian's "
                  "qt5-image-formats-plugins)\n")
            << format;
    }
    // One comparison covers the three checks above.
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
    EXPECT_EQ(check(dir).err, "");
    RunResult built = runIn(dir.path, kMapbuild);
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(fileExists(dir / "map/test_0_0.bmp"));
}

// Check and build both have to stop on the configuration: stderr is the one message, without any
// line on layers or tiles, and the folder stays as it was.
TEST(CheckMode, WebpImagesBeyondItsSizeAreRefusedBeforeAnyOutput) {
    // Chunks of 1 x 16384 pixels and an overview of 16384 rows: BMP and PNG take them.
    struct Case {
        int tileHeight, overviewHeight;
        const char* message;
    };
    // Each case passes the limit of 16383 by one in one place, first the chunk images and then the
    // overview. The other height stays at 1 or 2 pixels, so a single message applies.
    const Case cases[] = {
        {16384, 2,
         "mapbuild: configMap.txt: chunk images of chunkHeight 1 x tileHeight 16384 = 16384 "
         "pixels are too high for WebP: at most 16383 allowed\n"},
        {1, 16384,
         "mapbuild: configMap.txt: value 14 (overviewHeight): expected at most 16383 for WebP, "
         "found 16384\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        BuildSetup setup;
        // With one tile to a chunk, the chunk image is as large as the tile: 1 x 16384 pixels in
        // the first case.
        setup.mapWidth = setup.mapHeight = 2;
        setup.chunkWidth = setup.chunkHeight = 1;
        setup.tileWidth = 1;
        setup.tileHeight = c.tileHeight;
        setup.overviewWidth = 2;
        setup.overviewHeight = c.overviewHeight;
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeSolidLayer(dir / "layer3.png", 0);
        std::map<std::string, FileState> before = treeState(dir.path);
        // The real build runs after the check against the same snapshot, so neither of them may
        // leave anything behind.
        for (bool checkOnly : {true, false}) {
            RunOptions options;
            options.args = {"--format=webp"};
            if (checkOnly)
                options.args.push_back("--check");
            RunResult result = runIn(dir.path, kMapbuild, options);
            EXPECT_EQ(result.status, 1) << c.message;
            EXPECT_EQ(result.err, c.message);
            EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << c.message;
        }
        RunOptions png;
        // The same folder passes under PNG, so the refusal comes from the format and not from the
        // sizes as such. A check is enough for that and spares writing the tall images.
        png.args = {"--format=png", "--check"};
        EXPECT_EQ(runIn(dir.path, kMapbuild, png).status, 0) << c.message;
    }
}

TEST(CheckMode, EveryMissingOrUnloadableTileIsListedWithItsClassesMostUsedFirst) {
    // Tile numbers (c1 x 2 + c2) x 2 + c3 of 2 x 2 x 2 classes; the second list names only its
    // first class, so class 1 shows as #1.
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 6;
    setup.mapHeight = 1;
    setup.classCounts[0] = setup.classCounts[1] = setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    writeFile(dir / "classes2.txt", "2\nflat\n");
    // Tiles 0, 7, 7, 2, 7, 2: 7 used three times, 2 twice, 0 once.
    writeRedRow(dir / "layer1.png", {0, 255, 255, 0, 255, 0});
    // By column the classes of the three layers are 000, 111, 111, 010, 111, 010; the fourth gives
    // (0 x 2 + 1) x 2 + 0 = 2. Layer 2 is class 1 in five columns, the count expected further
    // down.
    writeRedRow(dir / "layer2.png", {0, 255, 255, 255, 255, 255});
    writeRedRow(dir / "layer3.png", {0, 255, 255, 0, 255, 0});
    // One image is gone and the other is there but holds text, because the two fail with different
    // messages.
    std::remove((dir / "tuiles/7.png").c_str());
    writeFile(dir / "tuiles/2.png", "not an image");
    std::map<std::string, FileState> before = treeState(dir.path);
    RunResult checked = check(dir);
    EXPECT_EQ(checked.status, 1);
    // The text runs on to the heading of the outputs, so the list must hold these two lines and
    // nothing more; tile 0, which loads, must not be in it.
    EXPECT_NE(checked.out.find(
                  "tile images: the map uses 3 of the 8 tile numbers; 2 of their images are "
                  "missing or do not load, most used first:\n"
                  "  7 (class1_1, #1, class3_1): 3 tiles; tuiles/7.png: cannot open: No such file "
                  "or directory\n"
                  "  2 (class1_0, #1, class3_0): 2 tiles; tuiles/2.png: cannot load image: "
                  "Unsupported image format\n"
                  "a build would write:\n"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("  class 1 (#1): 5 tiles\n"), std::string::npos) << checked.out;
    // One line, the build's own: it stops at the lowest tile number. The check's warnings come
    // before it.
    RunResult built = runIn(dir.path, kMapbuild);
    EXPECT_EQ(built.status, 1);
    EXPECT_EQ(built.err,
              "mapbuild: tuiles/2.png: cannot load image: Unsupported image format; tile 2 "
              "(class1_0, #1, class3_0) is used by 2 tiles; mapbuild --check lists every missing "
              "tile; --placeholders draws them\n");
    EXPECT_EQ(checked.err,
              "mapbuild: classes2.txt: 2 class names expected, the file ends after 1: maplegend "
              "will refuse it\n" +
                  built.err);
    // The failed build ran in between, so this shows that it too left the folder as it was.
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
    // With --placeholders the build would succeed: the same list, exit 0, the warning.
    RunResult drawn = check(dir, {"--placeholders"});
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    // The report keeps its order by use, 7 before 2, while the warning on stderr goes by tile
    // number, 2 before 7.
    EXPECT_NE(drawn.out.find("2 of their images are missing or do not load, drawn as "
                             "placeholders, most used first:\n  7 (class1_1, #1, class3_1)"),
              std::string::npos)
        << drawn.out;
    EXPECT_NE(
        drawn.err.find("mapbuild: 2 tile images missing, drawn as placeholders: tuiles/2.png, "
                       "tuiles/7.png\n"),
        std::string::npos)
        << drawn.err;
}

// Several findings in one folder fix the order of the warnings: class list, configuration, layers,
// tile images. None of them changes the exit status.
TEST(CheckMode, ShortClassListsExtraValuesAndSmallTilesAreWarnedOfWithoutFailing) {
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 3;
    setup.mapHeight = 1;
    setup.tileWidth = 4;
    setup.tileHeight = 3;
    setup.classCounts[2] = 3;
    // One short list named for two layers is warned of once.
    setup.classListPaths[1] = "classes3.txt";
    writeBuildFolder(dir, setup);
    // Replaces the list that the fixture wrote. The count 3 is followed by two names, so class 2
    // has none and is reported as #2.
    writeFile(dir / "classes3.txt", "3 sea sand\n");
    // Two values follow the 14 of the configuration. The second is not even a number, which does
    // not matter because they are ignored.
    writeFile(dir / "configMap.txt", mapConfigText(setup) + "16\nextra\n");
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    // Reds 0, 128 and 255 are classes 0, 1 and 2. With layers 1 and 2 at class 0, the tiles used
    // are 0, 1 and 2, those whose images follow.
    writeRedRow(dir / "layer3.png", {0, 128, 255});
    // One short side is enough for the warning: against a cell of 4 x 3 the first image fails on
    // its width and the second on its height.
    writePngRgb(dir / "tuiles/1.png", Image(3, 3, tileColour(1)));  // narrower
    writePngRgb(dir / "tuiles/2.png", Image(4, 2, tileColour(2)));  // lower
    writePngRgb(dir / "tuiles/0.png", Image(5, 6, tileColour(0)));  // larger: no matter
    RunResult checked = check(dir);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("  class 2 (#2): 1 tile\n"), std::string::npos) << checked.out;
    const std::string shape =
        ": 1 x 1 pixels are not the shape of the map of 3 x 1 tiles: the layer is stretched "
        "unevenly over it\n";
    EXPECT_EQ(checked.err,
              "mapbuild: classes3.txt: 3 class names expected, the file ends after 2: maplegend "
              "will refuse it\n"
              "mapbuild: configMap.txt: 2 values after the 14th, from \"16\" on: mapbuild reads "
              "14 values and ignores the rest\n"
              "mapbuild: layer1.png" +
                  shape + "mapbuild: layer2.png" + shape +
                  "mapbuild: 2 tile images that the map uses are smaller than the cell of 4 x 3 "
                  "pixels: tuiles/1.png (3 x 3), tuiles/2.png (4 x 2); the rest of their cells "
                  "shows what lies beneath\n");
    // A build takes them all as before, silently.
    RunResult built = runIn(dir.path, kMapbuild);
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
}

// Fills map/ with names of this map and with near misses. One chunk covers the 4 x 2 tiles, so
// isle_0_0 lies inside the map and offsets 8 and 16 outside. Names like isle_01_0, isle_+1_0 and
// isle_0_0_0 go unreported, which the comparison of the whole stderr proves.
TEST(CheckMode, FilesABuildWouldNotWriteAreSummedUpPerKind) {
    TempDir dir;
    BuildSetup setup;
    setup.mapName = "isle";
    writeBuildFolder(dir, setup);
    writeSolidLayer(dir / "layer1.png", 0);
    writeRedImage(dir / "layer2.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer3.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer1.png", 4, 2, std::vector<int>(8, 0));
    for (const char* name :
         {"isle_0_8.bmp", "isle_8_0.bmp", "isle_16_16.bmp", "isle_0_0.png", "isle_0_8.webp",
          "isle_apercu.png", "isle.html", "isle.tmx", "isle.tsx", "isle_01_0.bmp", "isle_0_0_0.bmp",
          "isle_+1_0.bmp", "other_0_0.bmp", "isle_tiles/0/0/0.png", "isle_tiles/1/0/1.webp",
          "isle_tiles/1/a/0.png", "isle_tiles/1/0/notes.txt"}) {
        std::string path = dir / ("map/" + std::string(name));
        // Makes the folders beneath map/ one level at a time. The search starts 5 characters after
        // the temporary folder's path, the length of "/map/", so map itself is skipped. For
        // isle_tiles/0/0/0.png it makes isle_tiles, isle_tiles/0 and isle_tiles/0/0.
        for (std::string::size_type slash = path.find('/', dir.path.size() + 5);
             slash != std::string::npos; slash = path.find('/', slash + 1))
            if (!fileExists(path.substr(0, slash)))
                makeDir(path.substr(0, slash));
        writeFile(path, "old");
    }
    RunResult checked = check(dir);
    EXPECT_EQ(checked.status, 0) << checked.err;
    // The four outside the map are isle_0_8, isle_8_0 and isle_16_16 as BMP and isle_0_8 as WebP,
    // which counts here and not as another format. The pyramid has 2 images, since
    // isle_tiles/1/a/0.png has a letter for a number and notes.txt is no image.
    EXPECT_EQ(checked.err,
              "mapbuild: 4 chunk images outside the map, e.g. map/isle_0_8.bmp: this build "
              "would not write them (--clean removes them)\n"
              "mapbuild: map/isle_0_0.png: a chunk image of another format: this build would not "
              "write it (--clean removes it)\n"
              "mapbuild: map/isle_apercu.png: an overview of another format: this build would not "
              "write it (--clean removes it)\n"
              "mapbuild: 2 Tiled files, e.g. map/isle.tmx: this build would not write them "
              "(--clean removes them)\n"
              "mapbuild: map/isle_tiles/ and map/isle.html: the zoom pyramid (2 images) and the "
              "viewer page of an earlier --web build, kept as they are; build with --web to "
              "update them, or --clean to remove them\n");
    // With --tmx the Tiled files are outputs.
    RunResult tmx = check(dir, {"--tmx"});
    // Looks for this one phrase, as the other files left over still draw their warnings.
    EXPECT_EQ(tmx.err.find("Tiled files"), std::string::npos) << tmx.err;
}

// Chunks are named by the tile column and row they begin at. Ten columns in steps of 4 begin at 0,
// 4 and 8, seven rows at 0 and 4, so there are 3 x 2 = 6 chunks. The last column has 10 - 8 = 2
// tiles, 4 pixels, and the last row 7 - 4 = 3 tiles, 6 pixels.
TEST(CheckMode, EdgeChunksAndOtherFormatsAreNamedAsABuildWouldWriteThem) {
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 10;
    setup.mapHeight = 7;
    setup.chunkWidth = setup.chunkHeight = 4;
    setup.overviewWidth = 20;
    setup.overviewHeight = 14;
    writeBuildFolder(dir, setup);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    RunResult result = check(dir);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("  map/test_0_0.bmp to map/test_8_4.bmp: 6 chunk images of 8 x 8 "
                              "pixels, the last column 4 wide, the last row 6 high\n"),
              std::string::npos)
        << result.out;
}

}  // namespace

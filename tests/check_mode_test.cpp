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

const std::string kMapbuild = MAPBUILD_PATH;

// A grey JPEG image of the given size and value, as a camera or a paint program saves one.
void writeGreyJpeg(const std::string& path, int width, int height, int grey) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(3 * width, static_cast<JSAMPLE>(grey));
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(file);
}

RunResult check(const TempDir& dir, const std::vector<std::string>& more = {}) {
    RunOptions options;
    options.args = {"--check"};
    options.args.insert(options.args.end(), more.begin(), more.end());
    return runIn(dir.path, kMapbuild, options);
}

TEST(CheckMode, ReportsTheLayersAndOutputsWarnsOfEachFindingAndChangesNothing) {
    TempDir dir;
    BuildSetup setup;
    setup.classCounts[0] = 2;
    setup.classCounts[1] = 3;
    setup.layerPaths[2] = "layer3.jpg";
    writeBuildFolder(dir, setup);
    // Red 250 on a layer of two classes reads as class 0: only 255 is class 1.
    writeRedRow(dir / "layer1.png", {0, 250, 255, 0});
    // 10 x 2 pixels for a map of 4 x 2 tiles.
    writeRedImage(dir / "layer2.png", 10, 2, std::vector<int>(20, 128));
    writeGreyJpeg(dir / "layer3.jpg", 4, 2, 200);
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
    EXPECT_EQ(result.out,
              "map test: 4 x 2 tiles of 2 x 2 pixels, chunks of 4 x 2 tiles\n"
              "layer 1: layer1.png, 4 x 1 pixels, 2 classes (classes1.txt)\n"
              "  class 0: 6 tiles\n"
              "  class 1: 2 tiles\n"
              "layer 2: layer2.png, 10 x 2 pixels, 3 classes (classes2.txt)\n"
              "  class 1: 8 tiles\n"
              "layer 3: layer3.jpg, 4 x 2 pixels, 1 class (classes3.txt)\n"
              "  class 0: 8 tiles\n"
              "tile images: the map uses 2 of the 6 tile numbers; every one of their images "
              "loads\n"
              "a build would write:\n"
              "  grid.txt: the tile index grid\n"
              "  map/test_0_0.bmp: 1 chunk image of 8 x 4 pixels\n"
              "  map/test_apercu.bmp: the overview, 8 x 4 pixels\n");
    EXPECT_EQ(result.err,
              "mapbuild: layer1.png: 2 tiles sample a red that paints no class exactly; the "
              "first, column 1 row 0, has red 250, which reads as class 0 (painted by red 0; "
              "class 1 starts at red 255)\n"
              "mapbuild: layer2.png: 10 x 2 pixels are not the shape of the map of 4 x 2 tiles: "
              "the layer is stretched unevenly over it\n"
              "mapbuild: layer3.jpg: a JPEG image: lossy compression changes reds, and with them "
              "classes; save layers in a lossless format such as PNG\n"
              "mapbuild: map/test_0_64.bmp: an image of this map that this build would not "
              "write (left from an earlier chunk size or format?)\n"
              "mapbuild: map/test_8_8.png: an image of this map that this build would not write "
              "(left from an earlier chunk size or format?)\n"
              "mapbuild: map/test_apercu.png: an image of this map that this build would not "
              "write (left from an earlier chunk size or format?)\n");
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
}

TEST(CheckMode, OffValueRedsAreCountedAgainstEachClassCount) {
    struct Case {
        int classCount;
        std::vector<int> reds;  // one row, one tile each
        std::string warning;    // empty: none
    };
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
        setup.mapWidth = static_cast<int>(c.reds.size());
        setup.mapHeight = 1;
        setup.classCounts[2] = c.classCount;
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeRedRow(dir / "layer3.png", c.reds);
        RunResult result = check(dir);
        EXPECT_EQ(result.status, 0) << result.err;
        // The solid 1 x 1 layers are not the map's shape unless the map is one tile.
        std::string warnings;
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

TEST(CheckMode, AFailingBuildFailsTheCheckWithTheSameMessage) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> spoil;
    };
    const Case cases[] = {
        {"a used tile missing",
         [](const TempDir& d) { std::remove((d / "tuiles/1.png").c_str()); }},
        {"no map folder", [](const TempDir& d) { rmdir((d / "map").c_str()); }},
        {"a layer not an image", [](const TempDir& d) { writeFile(d / "layer2.png", "text"); }},
        {"a class count of 0", [](const TempDir& d) { writeFile(d / "classes1.txt", "0\n"); }},
        {"no configListe.txt",
         [](const TempDir& d) { std::remove((d / "configListe.txt").c_str()); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        BuildSetup setup;
        setup.classCounts[0] = 2;
        writeBuildFolder(dir, setup);
        writeRedRow(dir / "layer1.png", {0, 255, 0, 255});
        writeSolidLayer(dir / "layer2.png", 0);
        writeSolidLayer(dir / "layer3.png", 0);
        writeFile(dir / "grid.txt", "an earlier grid\n");
        c.spoil(dir);
        std::map<std::string, FileState> before = treeState(dir.path);
        RunResult checked = check(dir);
        EXPECT_EQ(checked.status, 1) << c.name;
        EXPECT_EQ(checked.out, "") << c.name;
        EXPECT_EQ(lineCount(checked.err), 1) << c.name << ": " << checked.err;
        EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << c.name;
        RunResult built = runIn(dir.path, kMapbuild);
        EXPECT_EQ(built.status, 1) << c.name;
        EXPECT_EQ(checked.err, built.err) << c.name;
    }
}

// An uncompressed 24-bit TGA image, top row first, of one colour.
void writeTga(const std::string& path, int width, int height, uint32_t colour) {
    std::string tga(18, '\0');
    tga[2] = 2;  // true colour, uncompressed
    tga[12] = static_cast<char>(width & 0xFF);
    tga[13] = static_cast<char>(width >> 8);
    tga[14] = static_cast<char>(height & 0xFF);
    tga[15] = static_cast<char>(height >> 8);
    tga[16] = 24;
    tga[17] = 0x20;  // the first row is the top one
    for (int i = 0; i < width * height; ++i) {
        tga += static_cast<char>(colour >> 8);
        tga += static_cast<char>(colour >> 16);
        tga += static_cast<char>(colour >> 24);
    }
    writeFile(path, tga);
}

TEST(CheckMode, WithTmxTheTiledFilesAreNamedAndATileFormatTiledMayNotReadIsWarnedOf) {
    TempDir dir;
    BuildSetup setup;
    setup.tileExtension = "tga";
    setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    for (int n = 0; n < 2; ++n)
        writeTga(dir / ("tuiles/" + std::to_string(n) + ".tga"), 2, 2, tileColour(n));
    // Layers of the map's shape, so that no other warning comes.
    writeRedImage(dir / "layer1.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer2.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer3.png", 4, 2, {0, 255, 0, 255, 255, 0, 255, 0});
    std::map<std::string, FileState> before = treeState(dir.path);
    RunResult result = check(dir, {"--tmx", "--format=png"});
    EXPECT_EQ(result.status, 0) << result.err;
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
    EXPECT_EQ(readBmp24(dir / "map/test_0_0.bmp").at(2, 0), tileColour(1));
}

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
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
    EXPECT_EQ(check(dir).err, "");
    RunResult built = runIn(dir.path, kMapbuild);
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(fileExists(dir / "map/test_0_0.bmp"));
}

TEST(CheckMode, WebpImagesBeyondItsSizeAreRefusedBeforeAnyOutput) {
    // Chunks of 1 x 16384 pixels and an overview of 16384 rows: BMP and PNG take them.
    struct Case {
        int tileHeight, overviewHeight;
        const char* message;
    };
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
        png.args = {"--format=png", "--check"};
        EXPECT_EQ(runIn(dir.path, kMapbuild, png).status, 0) << c.message;
    }
}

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

// End to end: faults around the real programs (broken images, outputs that cannot be written,
// folders where files belong, builds running side by side) end in one clear line and exit 1,
// or in complete outputs, never in a crash, a mixed file or a leftover temporary file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;
const std::string kMaplegend = MAPLEGEND_PATH;

// A PNG whose header declares the given size but whose pixel data stops at once.
void writeHugePngHeader(const std::string& path, uint32_t width, uint32_t height) {
    writePngRgb(path, Image(1, 1));
    std::string png = readFile(path);
    // The IHDR data starts at byte 16: width, then height, big-endian; its CRC follows at 29.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<char>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    uint32_t crc = crc32(png.substr(12, 17));
    for (int i = 0; i < 4; ++i)
        png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    writeFile(path, png.substr(0, 33) + png.substr(33, 20));
}

// A BMP whose header declares the given size but holds only a few pixels.
void writeHugeBmpHeader(const std::string& path, int32_t width, int32_t height) {
    writeBmp24(path, Image(2, 2));
    std::string bmp = readFile(path);
    for (int i = 0; i < 4; ++i) {
        bmp[18 + i] = static_cast<char>(static_cast<uint32_t>(width) >> (8 * i));
        bmp[22 + i] = static_cast<char>(static_cast<uint32_t>(height) >> (8 * i));
    }
    writeFile(path, bmp);
}

void writeTruncatedPng(const std::string& path) {
    Image image(64, 64, rgb(1, 2, 3));
    writePngRgb(path, image);
    std::string png = readFile(path);
    writeFile(path, png.substr(0, png.size() / 3));
}

struct Fault {
    const char* name;
    std::function<void(const TempDir&)> apply;
    std::string message;  // the whole stderr line without "mapbuild: " and the newline
};

// Every file below a folder with its bytes.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : filesBelow(dir))
        files[name] = readFile(dir + "/" + name);
    return files;
}

// A valid build folder with earlier outputs, spoilt by the fault: the run must fail with the
// message, before anything is written, leaving every file as it was and no file behind.
void expectBuildRefused(const Fault& fault, const std::vector<std::string>& args = {}) {
    TempDir dir;
    BuildSetup setup;
    setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeRedRow(dir / "layer3.png", {0, 255, 0, 255});
    writeFile(dir / "grid.txt", "earlier grid\n");
    writeFile(dir / "map/test_0_0.bmp", "earlier chunk");
    writeFile(dir / "map/test_apercu.bmp", "earlier overview");
    fault.apply(dir);
    std::map<std::string, std::string> before = snapshot(dir.path);

    RunOptions options;
    options.args = args;
    RunResult result = runIn(dir.path, kMapbuild, options);
    EXPECT_EQ(result.status, 1) << fault.name;
    EXPECT_EQ(result.out, "") << fault.name;
    EXPECT_EQ(result.err, "mapbuild: " + fault.message + "\n") << fault.name;
    EXPECT_EQ(snapshot(dir.path), before) << fault.name;
}

TEST(FaultInjection, BrokenLayerImages) {
    const Fault faults[] = {
        {"empty", [](const TempDir& d) { writeFile(d / "layer2.png", ""); },
         "layer2.png: cannot load image: Unsupported image format"},
        {"not an image", [](const TempDir& d) { writeFile(d / "layer2.png", "P6 no image\n"); },
         "layer2.png: cannot load image: file truncated"},
        {"truncated", [](const TempDir& d) { writeTruncatedPng(d / "layer2.png"); },
         "layer2.png: cannot load image: the file ends before its image does"},
        {"PNG declaring 100000 x 100000 pixels",
         [](const TempDir& d) { writeHugePngHeader(d / "layer1.png", 100000, 100000); },
         "layer1.png: cannot load image: the file's 12 bytes of image data cannot hold an image of "
         "100000 "
         "x "
         "100000 pixels"},
        {"PNG declaring 2^31 - 1 pixels each way",
         [](const TempDir& d) { writeHugePngHeader(d / "layer1.png", 0x7FFFFFFF, 0x7FFFFFFF); },
         "layer1.png: cannot load image: the file's 12 bytes of image data cannot hold an image of "
         "2147483647 x "
         "2147483647 pixels"},
        {"BMP declaring 1000000 x 1000000 pixels",
         [](const TempDir& d) { writeHugeBmpHeader(d / "layer3.png", 1000000, 1000000); },
         "layer3.png: cannot load image: 1000000 pixels wide, more than the 16383 that SDL 1.2 "
         "holds; save it as PNG"},
        {"BMP declaring 200 x 70000 pixels",
         [](const TempDir& d) { writeHugeBmpHeader(d / "layer3.png", 200, 70000); },
         "layer3.png: cannot load image: 70000 pixels high, more than the 65535 that SDL 1.2 "
         "holds; save it as PNG"},
        {"BMP declaring a negative width",
         [](const TempDir& d) { writeHugeBmpHeader(d / "layer3.png", -5, 2); },
         "layer3.png: cannot load image: BMP file with bad dimensions (-5x2)"},
    };
    for (const Fault& fault : faults)
        expectBuildRefused(fault);
}

TEST(FaultInjection, BrokenTileImagesInUse) {
    // What the build adds to the loader's message: the tile's classes, its tiles, what to do.
    const std::string advice =
        " is used by 4 tiles; mapbuild --check lists every missing tile; --placeholders draws "
        "them";
    const std::string kTile0 = "; tile 0 (class1_0, class2_0, class3_0)" + advice;
    const std::string kTile1 = "; tile 1 (class1_0, class2_0, class3_1)" + advice;
    const Fault faults[] = {
        {"empty", [](const TempDir& d) { writeFile(d / "tuiles/1.png", ""); },
         "tuiles/1.png: cannot load image: Unsupported image format" + kTile1},
        {"truncated", [](const TempDir& d) { writeTruncatedPng(d / "tuiles/1.png"); },
         "tuiles/1.png: cannot load image: Error reading the PNG file." + kTile1},
        {"not an image", [](const TempDir& d) { writeFile(d / "tuiles/0.png", "GIF89a?"); },
         "tuiles/0.png: cannot load image: failed to read screen descriptor" + kTile0},
        {"PNG declaring 100000 x 100000 pixels",
         [](const TempDir& d) { writeHugePngHeader(d / "tuiles/1.png", 100000, 100000); },
         "tuiles/1.png: cannot load image: 100000 pixels wide, more than the 16383 that SDL 1.2 "
         "holds" +
             kTile1},
        {"BMP declaring 40000 x 1 pixels",
         [](const TempDir& d) { writeHugeBmpHeader(d / "tuiles/1.png", 40000, 1); },
         "tuiles/1.png: cannot load image: 40000 pixels wide, more than the 16383 that SDL 1.2 "
         "holds" +
             kTile1},
    };
    for (const Fault& fault : faults)
        expectBuildRefused(fault);
}

TEST(FaultInjection, FoldersWhereFilesBelong) {
    const Fault faults[] = {
        {"configListe.txt is a folder",
         [](const TempDir& d) {
             std::remove((d / "configListe.txt").c_str());
             makeDir(d / "configListe.txt");
         },
         "configListe.txt: not a regular file (a folder)"},
        {"a class list is a folder",
         [](const TempDir& d) {
             std::remove((d / "classes3.txt").c_str());
             makeDir(d / "classes3.txt");
         },
         "classes3.txt: not a regular file (a folder)"},
        {"a layer image is a folder",
         [](const TempDir& d) {
             std::remove((d / "layer1.png").c_str());
             makeDir(d / "layer1.png");
         },
         "layer1.png: not a regular file (a folder)"},
        {"the overview's name is a folder",
         [](const TempDir& d) {
             std::remove((d / "map/test_apercu.bmp").c_str());
             makeDir(d / "map/test_apercu.bmp");
             writeFile(d / "map/test_apercu.bmp/keep", "kept");
         },
         "map/test_apercu.bmp: cannot replace: Is a directory"},
        {"a chunk's name is a folder",
         [](const TempDir& d) {
             std::remove((d / "map/test_0_0.bmp").c_str());
             makeDir(d / "map/test_0_0.bmp");
         },
         "map/test_0_0.bmp: cannot replace: Is a directory"},
    };
    for (const Fault& fault : faults)
        expectBuildRefused(fault);

    // The legend lister: its configuration, a class list or its legend being a folder.
    struct LegendFault {
        const char* folder;
        std::string message;
    };
    const LegendFault legendFaults[] = {
        {"configListe.txt", "configListe.txt: not a regular file (a folder)"},
        {"classes2.txt", "classes2.txt: not a regular file (a folder)"},
        {"legend.txt", "legend.txt: cannot replace: Is a directory"},
    };
    for (const LegendFault& fault : legendFaults) {
        TempDir dir;
        writeBuildFolder(dir, BuildSetup());
        std::remove((dir / fault.folder).c_str());
        makeDir(dir / fault.folder);
        std::map<std::string, std::string> before = snapshot(dir.path);
        RunResult result = runIn(dir.path, kMaplegend);
        EXPECT_EQ(result.status, 1) << fault.folder;
        EXPECT_EQ(result.err, "maplegend: " + fault.message + "\n") << fault.folder;
        EXPECT_EQ(snapshot(dir.path), before) << fault.folder;
    }
}

// Names the grid file `path` in configMap.txt.
void setGridPath(const TempDir& dir, const std::string& path) {
    BuildSetup setup;
    setup.classCounts[2] = 2;
    setup.gridPath = path;
    writeFile(dir / "configMap.txt", mapConfigText(setup));
}

TEST(FaultInjection, OutputsThatNameTheSameFileOrAnInput) {
    const Fault faults[] = {
        {"the grid file through a link to the tile set",
         [](const TempDir& d) {
             writeFile(d / "map/test.tsx", "earlier tile set");
             std::remove((d / "grid.txt").c_str());
             symlink("map/test.tsx", (d / "grid.txt").c_str());
         },
         "grid.txt and map/test.tsx name the same file"},
        {"the grid file as the Tiled map, by another path",
         [](const TempDir& d) { setGridPath(d, "map/../map/test.tmx"); },
         "map/../map/test.tmx and map/test.tmx name the same file"},
        {"the grid file as a chunk image",
         [](const TempDir& d) { setGridPath(d, "map/./test_0_0.bmp"); },
         "map/./test_0_0.bmp and map/test_0_0.bmp name the same file"},
        {"the grid file a hard link of the overview",
         [](const TempDir& d) {
             std::remove((d / "grid.txt").c_str());
             link((d / "map/test_apercu.bmp").c_str(), (d / "grid.txt").c_str());
         },
         "grid.txt and map/test_apercu.bmp name the same file"},
        {"the grid file as a tile image in use",
         [](const TempDir& d) { setGridPath(d, "./tuiles/1.png"); },
         "./tuiles/1.png and tuiles/1.png name the same file"},
        {"the grid file as the map configuration",
         [](const TempDir& d) { setGridPath(d, "tuiles/../configMap.txt"); },
         "tuiles/../configMap.txt and configMap.txt name the same file"},
        {"the grid file as the list configuration",
         [](const TempDir& d) { setGridPath(d, "configListe.txt"); },
         "configListe.txt and configListe.txt name the same file"},
        {"the grid file as a class list",
         [](const TempDir& d) { setGridPath(d, "map/../classes2.txt"); },
         "map/../classes2.txt and classes2.txt name the same file"},
    };
    for (const Fault& fault : faults)
        expectBuildRefused(fault, {"--tmx"});

    // The zoom pyramid's images are outputs like the others.
    const Fault webFaults[] = {
        {"the grid file as a pyramid image, by another path",
         [](const TempDir& d) {
             for (const char* folder : {"map/test_tiles", "map/test_tiles/0", "map/test_tiles/0/0"})
                 makeDir(d / folder);
             setGridPath(d, "map/test_tiles/0/./0/0.png");
         },
         "map/test_tiles/0/./0/0.png and map/test_tiles/0/0/0.png name the same file"},
        {"a pyramid image that is a tile image in use under another name",
         [](const TempDir& d) {
             for (const char* folder : {"map/test_tiles", "map/test_tiles/0", "map/test_tiles/0/0"})
                 makeDir(d / folder);
             link((d / "tuiles/0.png").c_str(), (d / "map/test_tiles/0/0/0.png").c_str());
         },
         "map/test_tiles/0/0/0.png and tuiles/0.png name the same file"},
        {"a pyramid column folder linked onto the tile images",
         [](const TempDir& d) {
             for (const char* folder : {"map/test_tiles", "map/test_tiles/0"})
                 makeDir(d / folder);
             symlink("../../../tuiles", (d / "map/test_tiles/0/0").c_str());
         },
         "map/test_tiles/0/0: a link, not a folder (below map/test_tiles every folder must be one "
         "of its own; to keep the pyramid elsewhere, make map/test_tiles itself the link)"},
        {"the grid file as the viewer page",
         [](const TempDir& d) { setGridPath(d, "map/../map/test.html"); },
         "map/../map/test.html and map/test.html name the same file"},
    };
    for (const Fault& fault : webFaults)
        expectBuildRefused(fault, {"--web"});

    // A grid file that replaces a layer image, read whole before, or a tile image the map
    // does not use, stays allowed.
    for (const char* gridPath : {"layer2.png", "tuiles/../tuiles/2.png"}) {
        TempDir dir;
        BuildSetup setup;
        setup.classCounts[2] = 3;
        setup.gridPath = gridPath;
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeRedRow(dir / "layer3.png", {0, 128, 0, 128});
        RunResult result = runIn(dir.path, kMapbuild);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readFile(dir / gridPath), "0 1 0 1 \n0 1 0 1 \n") << gridPath;
    }
}

// A map of 64 x 32 chunks of one tile each (test_<column>_<row>.bmp), enough outputs for them
// to be checked on several threads.
BuildSetup manyChunksSetup() {
    BuildSetup setup;
    setup.mapWidth = 64;
    setup.mapHeight = 32;
    setup.chunkWidth = setup.chunkHeight = 1;
    setup.overviewWidth = 64;
    setup.overviewHeight = 32;
    return setup;
}

void writeManyChunksFolder(const TempDir& dir) {
    writeBuildFolder(dir, manyChunksSetup());
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
}

TEST(FaultInjection, OnAMapOfManyChunksTheFirstFaultInTheChunkOrderIsTold) {
    // Chunks go column by column from the left, each from the top: test_3_5.bmp comes before
    // test_50_1.bmp, and the pair completed first is the one whose second name comes first.
    const Fault faults[] = {
        {"chunk names that are folders",
         [](const TempDir& d) {
             for (const char* name : {"test_63_31.bmp", "test_50_1.bmp", "test_3_5.bmp"})
                 makeDir(d / ("map/" + std::string(name)));
         },
         "map/test_3_5.bmp: cannot replace: Is a directory"},
        {"chunk images that are hard links of one another",
         [](const TempDir& d) {
             for (const char* name : {"test_1_0.bmp", "test_2_0.bmp"})
                 writeFile(d / ("map/" + std::string(name)), name);
             link((d / "map/test_1_0.bmp").c_str(), (d / "map/test_60_0.bmp").c_str());
             link((d / "map/test_2_0.bmp").c_str(), (d / "map/test_30_0.bmp").c_str());
         },
         "map/test_2_0.bmp and map/test_30_0.bmp name the same file"},
        {"the grid file as a tile image in use",
         [](const TempDir& d) {
             BuildSetup setup = manyChunksSetup();
             setup.gridPath = "tuiles/../tuiles/0.png";
             writeFile(d / "configMap.txt", mapConfigText(setup));
         },
         "tuiles/../tuiles/0.png and tuiles/0.png name the same file"},
    };
    // Whole, and in bands of a few chunk rows, as a build short of memory goes.
    for (const Fault& fault : faults) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, std::vector<std::string>{"--band-rows=4"}}) {
            TempDir dir;
            writeManyChunksFolder(dir);
            fault.apply(dir);
            std::map<std::string, std::string> before = snapshot(dir.path);
            RunOptions options;
            options.args = args;
            for (int run = 0; run < 5; ++run) {
                RunResult result = runIn(dir.path, kMapbuild, options);
                EXPECT_EQ(result.status, 1) << fault.name << " " << args.size();
                EXPECT_EQ(result.err, "mapbuild: " + fault.message + "\n")
                    << fault.name << " " << args.size();
            }
            EXPECT_EQ(snapshot(dir.path), before) << fault.name << " " << args.size();
        }
    }
}

// A map of 16 chunks, so that builds running side by side overlap in their writing.
void writeBusyFolder(const TempDir& dir) {
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 64;
    setup.chunkWidth = setup.chunkHeight = 16;
    setup.tileWidth = setup.tileHeight = 32;
    setup.overviewWidth = setup.overviewHeight = 256;
    setup.classCounts[0] = 2;
    setup.classCounts[1] = 3;
    setup.classCounts[2] = 3;
    writeBuildFolder(dir, setup);
    std::vector<int> a, b, c;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            a.push_back((x * y) % 7 < 3 ? 0 : 255);
            b.push_back((x + 2 * y) % 5 * 60);
            c.push_back((3 * x + y) % 9 * 30);
        }
    writeRedImage(dir / "layer1.png", 64, 64, a);
    writeRedImage(dir / "layer2.png", 64, 64, b);
    writeRedImage(dir / "layer3.png", 64, 64, c);
}

TEST(FaultInjection, BuildsSideBySideLeaveOnlyCompleteOutputs) {
    TempDir reference;
    writeBusyFolder(reference);
    ASSERT_EQ(runIn(reference.path, kMapbuild).status, 0);
    std::vector<std::string> outputs = filesBelow(reference / "map");
    outputs.push_back("../grid.txt");
    ASSERT_EQ(outputs.size(), 18u);

    TempDir shared, other;
    writeBusyFolder(shared);
    writeBusyFolder(other);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::future<RunResult>> runs;
        runs.push_back(
            std::async(std::launch::async, [&] { return runIn(shared.path, kMapbuild); }));
        runs.push_back(
            std::async(std::launch::async, [&] { return runIn(shared.path, kMapbuild); }));
        runs.push_back(
            std::async(std::launch::async, [&] { return runIn(other.path, kMapbuild); }));
        for (auto& run : runs) {
            RunResult result = run.get();
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
        }
        for (const TempDir* dir : {&shared, &other}) {
            EXPECT_EQ(filesBelow(dir->path + "/map"), filesBelow(reference / "map"));
            for (const std::string& name : outputs)
                EXPECT_EQ(readFile(dir->path + "/map/" + name),
                          readFile(reference / ("map/" + name)))
                    << name;
        }
    }
}

}  // namespace

// Every image below map/ is a whole BMP, every other output what a plain build gives.
void expectWholeImages(const TempDir& dir) {
    for (const std::string& name : filesBelow(dir / "map")) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".bmp") {
            EXPECT_NO_THROW(readBmp24(dir / ("map/" + name))) << name;
        }
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
}

TEST(ClosedDescriptors, BothProgramsRunAsIfTheyHeldDevNull) {
    for (std::vector<int> closed : {std::vector<int>{2}, std::vector<int>{0, 1, 2}}) {
        // Tile images and the Tiled files are opened while descriptor 2 would be free.
        TempDir dir;
        BuildSetup setup;
        setup.classCounts[2] = 2;
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeRedRow(dir / "layer3.png", {0, 255, 0, 255});
        TempDir reference;
        writeBuildFolder(reference, setup);
        for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"})
            writeFile(reference / layer, readFile(dir / layer));
        RunOptions options;
        options.args = {"--tmx", "--force"};
        ASSERT_EQ(runIn(reference.path, kMapbuild, options).status, 0);
        options.closedDescriptors = closed;
        EXPECT_EQ(runIn(dir.path, kMapbuild, options).status, 0) << closed.size();
        EXPECT_EQ(snapshot(dir / "map"), snapshot(reference / "map")) << closed.size();
        EXPECT_EQ(readFile(dir / "grid.txt"), readFile(reference / "grid.txt"));

        RunOptions legendOptions;
        ASSERT_EQ(runIn(reference.path, kMaplegend, legendOptions).status, 0);
        legendOptions.closedDescriptors = closed;
        EXPECT_EQ(runIn(dir.path, kMaplegend, legendOptions).status, 0) << closed.size();
        EXPECT_EQ(readFile(dir / "legend.txt"), readFile(reference / "legend.txt"));
    }

    // With every standard descriptor closed, a progress line that falls due goes nowhere,
    // never into an image being written.
    TempDir dir;
    writeSlowMap(dir);
    RunOptions options;
    options.args = {"--progress", "-j", "1"};
    options.closedDescriptors = {0, 1, 2};
    StartedRun run = startIn(dir.path, kMapbuild, options);
    // Once the first chunk image is in.
    ASSERT_TRUE(waitForName(run, dir / "map", ".bmp"));
    // Held stopped for longer than the 5 seconds between two lines, so that one falls due.
    ASSERT_TRUE(stopRun(run));
    std::this_thread::sleep_for(std::chrono::milliseconds(5300));
    continueRun(run);
    RunResult result = finishRun(run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(filesBelow(dir / "map").size(), 65u);
    expectWholeImages(dir);
}

TEST(TerminalEscapes, DelAndNextLineStayAcceptedInNamesWithTmx) {
    // XML 1.0 carries both; only a message shows them escaped.
    TempDir dir;
    BuildSetup setup;
    setup.mapName = "isle\x7f";
    writeBuildFolder(dir, setup);
    writeFile(dir / "classes1.txt", "1 sea\x7f\n");
    writeFile(dir / "classes2.txt", "1 flat\xc2\x85\n");
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    RunOptions options;
    options.args = {"--tmx"};
    RunResult result = runIn(dir.path, kMapbuild, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::string tileSet = readFile(dir / "map/isle\x7f.tsx");
    EXPECT_NE(tileSet.find("value=\"sea\x7f\""), std::string::npos) << tileSet;
    EXPECT_NE(tileSet.find("value=\"flat\xc2\x85\""), std::string::npos) << tileSet;
    EXPECT_TRUE(fileExists(dir / "map/isle\x7f.tmx"));
}

// The names in `folder` that hold ".tmp-".
std::vector<std::string> temporariesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::string& name : listDir(folder))
        if (name.find(".tmp-") != std::string::npos)
            names.push_back(name);
    return names;
}

// Stops a run at a moment it holds a temporary file in `folder` that is not one of `others`;
// false if it ends first.
bool holdWithTemporary(const StartedRun& run, const std::string& folder,
                       const std::vector<std::string>& others = {}) {
    auto own = [&] {
        for (const std::string& name : temporariesIn(folder))
            if (std::find(others.begin(), others.end(), name) == others.end())
                return true;
        return false;
    };
    for (;;) {
        if (!waitForName(run, folder, ".tmp-"))
            return false;
        if (!own()) {
            siginfo_t info;
            info.si_pid = 0;
            if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) !=
                    0 ||
                info.si_pid != 0)
                return false;
            usleep(200);
            continue;
        }
        if (!stopRun(run))
            return false;
        if (own())
            return true;
        continueRun(run);
    }
}

TEST(KilledRuns, TheirTemporaryFilesGoWithTheNextBuildAndThoseOfARunGoingOnStay) {
    TempDir dir;
    writeSlowMap(dir);
    // Outputs to replace: a temporary file has a name only where a file is at its target.
    ASSERT_EQ(runIn(dir.path, kMapbuild).status, 0);
    RunOptions slow;
    slow.args = {"-j", "1", "--force"};
    StartedRun killed = startIn(dir.path, kMapbuild, slow);
    ASSERT_TRUE(holdWithTemporary(killed, dir / "map"));
    kill(killed.pid, SIGKILL);
    EXPECT_EQ(finishRun(killed).status, 128 + SIGKILL);
    std::vector<std::string> left = temporariesIn(dir / "map");
    ASSERT_EQ(left.size(), 1u);
    // What an older killed run left, and a file of the same shape that is no output's.
    writeFile(dir / ".grid.txt.tmp-AbC123", "half a grid");
    writeFile(dir / ".notes.txt.tmp-AbC123", "someone else's");

    RunOptions check;
    check.args = {"--check"};
    RunResult checked = runIn(dir.path, kMapbuild, check);
    EXPECT_EQ(checked.status, 0) << checked.err;
    for (const std::string& path : {std::string(".grid.txt.tmp-AbC123"), "map/" + left[0]})
        EXPECT_NE(checked.err.find("mapbuild: " + path +
                                   ": a temporary file of a run that ended before finishing "
                                   "it; a build removes it\n"),
                  std::string::npos)
            << checked.err;
    EXPECT_EQ(checked.err.find("notes"), std::string::npos) << checked.err;

    // A build going on holds its temporary file: neither a check nor a build takes it.
    StartedRun going = startIn(dir.path, kMapbuild, slow);
    ASSERT_TRUE(holdWithTemporary(going, dir / "map", left));
    std::vector<std::string> held = temporariesIn(dir / "map");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0], left[0]);
    EXPECT_FALSE(fileExists(dir / ".grid.txt.tmp-AbC123"));
    checked = runIn(dir.path, kMapbuild, check);
    EXPECT_NE(checked.err.find("mapbuild: map/" + held[0] +
                               ": a temporary file of a run that may still be going, here or on "
                               "another machine; a build leaves it alone\n"),
              std::string::npos)
        << checked.err;
    RunResult beside = runIn(dir.path, kMapbuild);
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(temporariesIn(dir / "map"), held);
    continueRun(going);
    RunResult ended = finishRun(going);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(temporariesIn(dir / "map"), std::vector<std::string>());
    EXPECT_EQ(temporariesIn(dir.path), std::vector<std::string>{".notes.txt.tmp-AbC123"});
    expectWholeImages(dir);
}

TEST(KilledRuns, TheTemporaryFilesOfPyramidImagesAreListedAndRemovedAsOthersAre) {
    TempDir dir;
    BuildSetup setup;
    setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    // Of the map's shape, so that the check warns of nothing else.
    writeRedImage(dir / "layer1.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer2.png", 4, 2, std::vector<int>(8, 0));
    writeRedImage(dir / "layer3.png", 4, 2, {0, 255, 0, 255, 0, 255, 0, 255});
    RunOptions web;
    web.args = {"--web"};
    ASSERT_EQ(runIn(dir.path, kMapbuild, web).status, 0);
    // What a killed run left of the pyramid's one image, and of an image no build writes.
    const std::string column = dir / "map/test_tiles/0/0";
    writeFile(column + "/.0.png.tmp-AbC123", "half an image");
    writeFile(column + "/.1.png.tmp-AbC123", "someone else's");
    const std::string listed =
        "mapbuild: map/test_tiles/0/0/.0.png.tmp-AbC123: a temporary file of a run that ended "
        "before finishing it; a build removes it\n";

    RunOptions check;
    check.args = {"--check", "--web"};
    RunResult checked = runIn(dir.path, kMapbuild, check);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.err, listed);
    // Without --web the pyramid is no output of the build.
    check.args = {"--check"};
    checked = runIn(dir.path, kMapbuild, check);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.err.find(".tmp-"), std::string::npos) << checked.err;
    RunResult built = runIn(dir.path, kMapbuild);
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(temporariesIn(column).size(), 2u);

    built = runIn(dir.path, kMapbuild, web);
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    EXPECT_EQ(temporariesIn(column), std::vector<std::string>{".1.png.tmp-AbC123"});
}

TEST(KilledRuns, ABuildInBandsRemovesTheirTemporaryFilesAsAWholeBuildDoes) {
    TempDir dir;
    writeManyChunksFolder(dir);
    writeFile(dir / ".grid.txt.tmp-AbC123", "half a grid");
    writeFile(dir / "map/.test_5_7.bmp.tmp-AbC123", "half a chunk");
    writeFile(dir / "map/.notes.txt.tmp-AbC123", "someone else's");
    RunOptions bands;
    bands.args = {"--band-rows=4"};
    RunResult result = runIn(dir.path, kMapbuild, bands);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(temporariesIn(dir.path), std::vector<std::string>());
    EXPECT_EQ(temporariesIn(dir / "map"), std::vector<std::string>{".notes.txt.tmp-AbC123"});
    EXPECT_EQ(filesBelow(dir / "map").size(), 64u * 32u + 2u);
}

// A map of one chunk of 256 x 256 pixels; `repainted` changes a tile of its top row, so that
// the image's header and its bottom rows, written first, stay the same.
void writeChangingFolder(const std::string& dir, bool repainted) {
    BuildSetup setup;
    setup.mapHeight = 4;
    setup.tileWidth = setup.tileHeight = 64;
    setup.classCounts[2] = 2;
    writeBuildFolder(dir, setup);
    writeSolidLayer(dir + "/layer1.png", 0);
    writeSolidLayer(dir + "/layer2.png", 0);
    std::vector<int> reds;
    for (int i = 0; i < 16; ++i)
        reds.push_back(i % 3 == 0 ? 255 : 0);
    reds[3] = repainted ? 255 : 0;
    writeRedImage(dir + "/layer3.png", 4, 4, reds);
}

// Builds `dir` once, repaints a tile and rebuilds with the run held between comparing the chunk
// image with the file in place and copying the identical part, while `change` alters that
// file; returns the rebuild's result.
RunResult rebuildWhileChanged(const TempDir& dir, const std::function<void()>& change) {
    writeChangingFolder(dir.path, false);
    EXPECT_EQ(runIn(dir.path, kMapbuild).status, 0);
    writeChangingFolder(dir.path, true);
    TempDir pause;
    std::string fifo = pause / "pause";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RunOptions options;
    options.env = {"TILEMAP_TEST_PAUSE_OUTPUT=map/test_0_0.bmp", "TILEMAP_TEST_PAUSE_FIFO=" + fifo};
    StartedRun run = startIn(dir.path, kMapbuild, options);
    // Opened once the run waits at the pause; the run goes on once it is closed.
    int fd = -1;
    while (fd < 0) {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        siginfo_t info;
        info.si_pid = 0;
        if (fd < 0 &&
            (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
             info.si_pid != 0)) {
            ADD_FAILURE() << "the run ended before the pause";
            return finishRun(run);
        }
        if (fd < 0)
            usleep(200);
    }
    change();
    close(fd);
    return finishRun(run);
}

TEST(ChangedUnderTheBuild, TheOtherProgramsBytesAreNeverCommittedAsThisRunsOwn) {
#ifndef TILEMAP_TEST_HOOKS
    GTEST_SKIP() << "the pause point is only in builds with TILEMAP_TEST_HOOKS";
#endif
    const std::string message =
        "mapbuild: map/test_0_0.bmp: changed by another program during the build\n";
    {
        TempDir dir;
        std::string other;
        RunResult result = rebuildWhileChanged(dir, [&] {
            // Overwritten in place with bytes of the same length.
            std::string path = dir / "map/test_0_0.bmp";
            other = std::string(readFile(path).size(), 'x');
            int fd = open(path.c_str(), O_WRONLY);
            ASSERT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
            close(fd);
        });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, message);
        EXPECT_EQ(readFile(dir / "map/test_0_0.bmp"), other);
        EXPECT_EQ(temporariesIn(dir / "map"), std::vector<std::string>());
    }
    {
        TempDir dir;
        RunResult result = rebuildWhileChanged(
            dir, [&] { ASSERT_EQ(truncate((dir / "map/test_0_0.bmp").c_str(), 20), 0); });
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, message);
        EXPECT_EQ(readFile(dir / "map/test_0_0.bmp").size(), 20u);
        EXPECT_EQ(temporariesIn(dir / "map"), std::vector<std::string>());
    }
    {
        // Left alone, the same rebuild commits this run's bytes.
        TempDir dir;
        RunResult result = rebuildWhileChanged(dir, [] {});
        EXPECT_EQ(result.status, 0) << result.err;
        TempDir fresh;
        writeChangingFolder(fresh.path, true);
        ASSERT_EQ(runIn(fresh.path, kMapbuild).status, 0);
        EXPECT_EQ(readFile(dir / "map/test_0_0.bmp"), readFile(fresh / "map/test_0_0.bmp"));
    }
}

// The most address space a started run has had, read from the system until the run ends.
int64_t peakAddressSpace(const StartedRun& run) {
    int64_t peak = 0;
    for (;;) {
        std::string status = readFile("/proc/" + std::to_string(run.pid) + "/status");
        std::string::size_type at = status.find("VmPeak:");
        if (at != std::string::npos)
            peak = std::max<int64_t>(peak, std::stoll(status.substr(at + 7)) * 1024);
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            return peak;
        usleep(100);
    }
}

// A true-colour TGA of one colour, run-length encoded: a large tile in a small file.
// The header of a true-colour TGA of 24 bits a pixel: `type` 2 uncompressed, 10 run-length
// encoded.
std::string tgaHeader(char type, int width, int height) {
    std::string tga(18, '\0');
    tga[2] = type;
    tga[12] = static_cast<char>(width & 0xFF);
    tga[13] = static_cast<char>(width >> 8);
    tga[14] = static_cast<char>(height & 0xFF);
    tga[15] = static_cast<char>(height >> 8);
    tga[16] = 24;
    return tga;
}

void writeSolidTga(const std::string& path, int width, int height) {
    std::string tga = tgaHeader(10, width, height);
    std::string row;
    for (int left = width; left > 0; left -= 128) {
        row += static_cast<char>(0x80 | (std::min(left, 128) - 1));
        row += "\x30\x60\x90";  // blue, green, red
    }
    for (int y = 0; y < height; ++y)
        tga += row;
    writeFile(path, tga);
}

// An uncompressed true-colour TGA of random pixels.
void writeNoiseTga(const std::string& path, int width, int height) {
    std::string tga = tgaHeader(2, width, height);
    Random random(11);
    tga.reserve(tga.size() + size_t(width) * size_t(height) * 3);
    for (int i = 0; i < width * height; ++i) {
        uint32_t pixel = random.next();
        tga += static_cast<char>(pixel & 0xFF);
        tga += static_cast<char>(pixel >> 8 & 0xFF);
        tga += static_cast<char>(pixel >> 16 & 0xFF);
    }
    writeFile(path, tga);
}

// Runs mapbuild in a build folder (with an earlier grid file put in) whose drawers do not fit
// the memory the options leave: one line beginning with `start`, and no file changed.
void expectRefusedBeforeWriting(const TempDir& dir, const RunOptions& options,
                                const std::string& start) {
    writeFile(dir / "grid.txt", "earlier grid\n");
    std::map<std::string, std::string> before = snapshot(dir.path);
    RunResult result = runIn(dir.path, kMapbuild, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
    EXPECT_EQ(lineCount(result.err), 1);
    EXPECT_EQ(snapshot(dir.path), before);
}

TEST(MemoryOfDrawers, DrawersShareTheTileImages) {
    // One tile of 8000 x 8000 pixels on a map of 8 x 8 chunks: the tile, as loaded and in the
    // drawing layout, is the most of the memory a build takes, and eight drawers hold no more
    // of it than one does.
    int64_t peak[2] = {};
    std::map<std::string, std::string> images[2];
    const char* jobs[2] = {"1", "8"};
    for (int i = 0; i < 2; ++i) {
        TempDir dir;
        BuildSetup setup;
        setup.mapWidth = setup.mapHeight = 8;
        setup.chunkWidth = setup.chunkHeight = 1;
        setup.tileWidth = setup.tileHeight = 16;
        setup.tileExtension = "tga";
        writeBuildFolder(dir, setup);
        writeSolidTga(dir / "tuiles/0.tga", 8000, 8000);
        for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"})
            writeSolidLayer(dir / layer, 0);
        RunOptions options;
        options.args = {"-j", jobs[i]};
        RunResult result = runIn(dir.path, kMapbuild, options);
        ASSERT_EQ(result.status, 0) << result.err;
        peak[i] = result.peakResidentBytes;
        images[i] = snapshot(dir / "map");
    }
    EXPECT_EQ(images[1], images[0]);
    EXPECT_EQ(images[0].size(), 65u);
    const int64_t tileCopy = int64_t{8000} * 8000 * 4, loaded = int64_t{8000} * 8000 * 3;
    // The tile as loaded and one copy in the drawing layout, and little beside (beside what
    // AddressSanitizer keeps).
    EXPECT_GT(peak[0], loaded + tileCopy);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(peak[0], loaded + tileCopy + (int64_t{64} << 20));
#endif
    EXPECT_LT(peak[1], peak[0] + tileCopy / 4)
        << "with 8 drawers: " << (peak[1] >> 20) << " MiB, with one: " << (peak[0] >> 20) << " MiB";
}

TEST(MemoryOfDrawers, AChunkSurfaceIsNotClearedBeforeItsFirstChunk) {
    // One chunk of 8000 x 4000 pixels (128 MB) on which a tile of one pixel is drawn: the
    // surface comes black from the system, and no more of it is written than that pixel.
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 1;
    setup.tileWidth = setup.tileHeight = 1;
    setup.overviewWidth = setup.overviewHeight = 16;
    writeBuildFolder(dir, setup);
    setup.tileWidth = 8000;
    setup.tileHeight = 4000;
    writeFile(dir / "configMap.txt", mapConfigText(setup));
    for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"})
        writeSolidLayer(dir / layer, 0);
    RunResult result = runIn(dir.path, kMapbuild);
    ASSERT_EQ(result.status, 0) << result.err;
    Image chunk = readBmp24(dir / "map/test_0_0.bmp");
    ASSERT_EQ(chunk.width, 8000);
    ASSERT_EQ(chunk.height, 4000);
    Image expected(8000, 4000, rgb(0, 0, 0));
    expected.at(0, 3999) = tileColour(0);
    EXPECT_TRUE(chunk.pixels == expected.pixels);
    // Far below the surface's 128 MB, had it been written; AddressSanitizer keeps more beside
    // it, the more so the more threads the build's checks run on.
#ifdef __SANITIZE_ADDRESS__
    EXPECT_LT(result.peakResidentBytes, int64_t{100} << 20);
#else
    EXPECT_LT(result.peakResidentBytes, int64_t{64} << 20);
#endif
}

TEST(MemoryOfDrawers, ABuildUnderAnAddressSpaceLimitFitsItsDrawersAndNeverFailsPartWay) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer needs more address space than any such limit leaves";
#else
    TempDir reference;
    writeBusyFolder(reference);
    StartedRun measured = startIn(reference.path, kMapbuild);
    int64_t peak = peakAddressSpace(measured);
    ASSERT_EQ(finishRun(measured).status, 0);
    ASSERT_GT(peak, 0);
    RunOptions limited;
    limited.args = {"--force"};
    limited.addressSpaceLimit = static_cast<rlim_t>(peak + (int64_t{64} << 20));
    TempDir dir;
    writeBusyFolder(dir);
    for (int run = 0; run < 10; ++run) {
        RunResult result = runIn(dir.path, kMapbuild, limited);
        ASSERT_EQ(result.status, 0) << "run " << run << ": " << result.err;
        EXPECT_EQ(snapshot(dir / "map"), snapshot(reference / "map")) << run;
    }

    // A chunk whose drawer alone does not fit is refused before anything is written.
    TempDir big;
    BuildSetup setup;
    setup.tileWidth = 2000;
    setup.tileHeight = 4000;
    writeBuildFolder(big, setup);
    writeSolidLayer(big / "layer1.png", 0);
    writeSolidLayer(big / "layer2.png", 0);
    writeSolidLayer(big / "layer3.png", 0);
    RunOptions small;
    small.addressSpaceLimit = rlim_t{400} << 20;
    expectRefusedBeforeWriting(big, small,
                               "mapbuild: configMap.txt: drawing chunks of 8000 x 8000 pixels "
                               "takes 763 MiB of memory with one drawer, more than the ");
#endif
}

TEST(MemoryOfDrawers, AWebpBuildUnderAnAddressSpaceLimitTakesTheDrawersItsEncodersLeaveRoomFor) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer needs more address space than any such limit leaves";
#else
    // Two chunks of 4096 x 4096 pixels of noise. Room for one drawer more than one takes, were
    // it to take its surface, an image buffer, its stack and its arena only (200 MiB): with
    // libwebp's encoder beside (some 380 MiB more), one drawer is run, and no run fails.
    auto prepare = [](const TempDir& dir) {
        BuildSetup setup;
        setup.mapWidth = 2;
        setup.mapHeight = 1;
        setup.chunkWidth = setup.chunkHeight = 1;
        setup.tileExtension = "tga";
        setup.tileWidth = setup.tileHeight = 1;
        writeBuildFolder(dir, setup);
        setup.tileWidth = setup.tileHeight = 4096;
        setup.overviewWidth = 256;
        setup.overviewHeight = 128;
        writeFile(dir / "configMap.txt", mapConfigText(setup));
        writeNoiseTga(dir / "tuiles/0.tga", 4096, 4096);
        for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"})
            writeSolidLayer(dir / layer, 0);
    };
    TempDir reference;
    prepare(reference);
    RunOptions one;
    one.args = {"--format=webp", "-j", "1"};
    StartedRun measured = startIn(reference.path, kMapbuild, one);
    int64_t peak = peakAddressSpace(measured);
    ASSERT_EQ(finishRun(measured).status, 0);
    ASSERT_GT(peak, 0);
    ASSERT_EQ(listDir(reference / "map").size(), 3u);
    RunOptions limited;
    limited.args = {"--format=webp", "-j", "2", "--force"};
    limited.addressSpaceLimit = static_cast<rlim_t>(peak + (int64_t{250} << 20));
    TempDir dir;
    prepare(dir);
    for (int run = 0; run < 2; ++run) {
        RunResult result = runIn(dir.path, kMapbuild, limited);
        ASSERT_EQ(result.status, 0) << "run " << run << ": " << result.err;
        EXPECT_EQ(snapshot(dir / "map"), snapshot(reference / "map")) << run;
    }
#endif
}

TEST(MemoryOfDrawers, AWebpChunkWhoseEncoderDoesNotFitIsRefusedBeforeAnythingIsWritten) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer needs more address space than any such limit leaves";
#else
    // Two chunks of 4000 x 4000 pixels of noise, one above the other: a surface, an image
    // buffer and the overview would fit in 600 MiB, but libwebp's encoder takes some 24 bytes a
    // pixel more, for the chunk and again for the overview. The build, whole or in bands, is
    // refused before the grid file is written, never failing part-way.
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 1;
    setup.mapHeight = 2;
    setup.chunkWidth = setup.chunkHeight = 1;
    setup.tileExtension = "tga";
    setup.tileWidth = setup.tileHeight = 1;
    writeBuildFolder(dir, setup);
    setup.tileWidth = setup.tileHeight = 4000;
    setup.overviewWidth = setup.overviewHeight = 4000;
    writeFile(dir / "configMap.txt", mapConfigText(setup));
    writeNoiseTga(dir / "tuiles/0.tga", 4000, 4000);
    for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"})
        writeSolidLayer(dir / layer, 0);
    for (const char* bands : {"--band-rows=2", "--band-rows=1"}) {
        RunOptions limited;
        limited.args = {"--format=webp", bands};
        limited.addressSpaceLimit = rlim_t{600} << 20;
        SCOPED_TRACE(bands);
        expectRefusedBeforeWriting(dir, limited,
                                   "mapbuild: configMap.txt: drawing chunks of 4000 x 4000 pixels "
                                   "as WebP takes 1042 MiB of memory with one drawer, more than "
                                   "the ");
    }
#endif
}

// End to end: the real programs stopped by signals, held by file size limits, crashed by the
// image loader, given FIFOs, devices, links and long names in place of plain files, and run
// again on what they wrote before: outputs are whole or as they were, no temporary file
// remains, and an unchanged output is not touched.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;
const std::string kMaplegend = MAPLEGEND_PATH;
const std::string kLoaderCrashes = LOADER_CRASHES_DIR;

std::vector<std::string> temporaryFiles(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& file : filesBelow(dir)) {
        if (file.find(".tmp-") != std::string::npos)
            found.push_back(file);
    }
    return found;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : filesBelow(dir))
        files[name] = readFile(dir + "/" + name);
    return files;
}

// A map of 64 chunks of 16 x 16 tiles of 32 x 32 pixels, each chunk image 768 KiB.
BuildSetup busySetup() {
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 128;
    setup.chunkWidth = setup.chunkHeight = 16;
    setup.tileWidth = setup.tileHeight = 32;
    setup.overviewWidth = setup.overviewHeight = 256;
    setup.classCounts[0] = 2;
    setup.classCounts[1] = 3;
    setup.classCounts[2] = 3;
    return setup;
}

// The first layer of the busy map, before and after a region of it is repainted.
std::vector<int> firstLayer(int size, bool repainted) {
    std::vector<int> reds;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int red = (x * y) % 7 < 3 ? 0 : 255;
            // The region covers tiles of the chunks at columns 16 and 32 of the top row.
            if (repainted && x >= 28 && x < 36 && y >= 4 && y < 10)
                red = 255 - red;
            reds.push_back(red);
        }
    return reds;
}

void writeBusyFolder(const TempDir& dir, const BuildSetup& setup = busySetup()) {
    writeBuildFolder(dir, setup);
    int size = setup.mapWidth;
    std::vector<int> b, c;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            b.push_back((x + 2 * y) % 5 * 60);
            c.push_back((3 * x + y) % 9 * 30);
        }
    writeRedImage(dir / "layer1.png", size, size, firstLayer(size, false));
    writeRedImage(dir / "layer2.png", size, size, b);
    writeRedImage(dir / "layer3.png", size, size, c);
}

// What a complete run writes in a busy folder, by path.
const std::map<std::string, std::string>& busyOutputs() {
    static const std::map<std::string, std::string> outputs = [] {
        TempDir dir;
        writeBusyFolder(dir);
        RunResult result = runIn(dir.path, kMapbuild);
        EXPECT_EQ(result.status, 0) << result.err;
        std::map<std::string, std::string> files = snapshot(dir / "map");
        std::map<std::string, std::string> all;
        for (const auto& file : files)
            all["map/" + file.first] = file.second;
        all["grid.txt"] = readFile(dir / "grid.txt");
        return all;
    }();
    return outputs;
}

// A legend of `count` names per list: 216 give 10 million lines (260 MB), 100 a million.
void writeLongLegendFolder(const TempDir& dir, int count) {
    writeFile(dir / "configListe.txt", "a.txt b.txt c.txt legend.txt\n");
    const char* lists[] = {"a.txt", "b.txt", "c.txt"};
    for (const char* list : lists) {
        std::string text = std::to_string(count) + "\n";
        for (int i = 0; i < count; ++i)
            text += std::string(list, 1) + std::to_string(i) + "\n";
        writeFile(dir / list, text);
    }
}

// Waits for a temporary file in `folder` and stops the program while one is there, so that a
// signal sent then reaches it in the middle of an output. False when it ends first.
bool stopWithATemporaryFile(const StartedRun& run, const std::string& folder) {
    for (;;) {
        if (!waitForName(run, folder, ".tmp-") || !stopRun(run)) {
            return false;
        }
        if (!temporaryFiles(folder).empty()) {
            return true;
        }
        continueRun(run);
    }
}

// Starts a program in a folder made by `prepare` and signals it in the middle of an output in
// `folder` (a few fresh tries, should a run end before a temporary file is caught); `check`
// looks at the folder and the result.
void signalMidOutput(const std::string& program, const std::function<void(const TempDir&)>& prepare,
                     const std::string& folder, int signal, const RunOptions& options,
                     const std::function<void(const TempDir&, const RunResult&)>& check) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        TempDir dir;
        prepare(dir);
        StartedRun run = startIn(dir.path, program, options);
        bool caught = stopWithATemporaryFile(run, dir / folder);
        if (caught) {
            kill(run.pid, signal);
            continueRun(run);
        }
        RunResult result = finishRun(run);
        if (caught) {
            check(dir, result);
            return;
        }
    }
    ADD_FAILURE() << "every run ended before a temporary file was caught in " << folder;
}

TEST(Signals, MidRenderTheTemporaryFilesGoAndTheRunEndsWithTheSignal) {
    const std::map<std::string, std::string>& complete = busyOutputs();
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        auto prepare = [&](const TempDir& dir) {
            writeBusyFolder(dir);
            // Earlier outputs that differ from the first byte on.
            for (const auto& output : complete)
                writeFile(dir / output.first, "earlier " + output.first);
        };
        RunOptions twoDrawers;
        std::vector<int> cpus = usableCpus();
        twoDrawers.cpus.assign(cpus.begin(), cpus.begin() + std::min<size_t>(2, cpus.size()));
        signalMidOutput(
            kMapbuild, prepare, "map", signal, twoDrawers,
            [&](const TempDir& dir, const RunResult& result) {
                EXPECT_EQ(result.status, 128 + signal) << result.err;
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>()) << signal;
                // The grid file is written while the chunks are drawn: whole or as it was,
                // as every output below.
                int replaced = 0;
                for (const auto& output : complete) {
                    std::string now = readFile(dir / output.first);
                    replaced += now == output.second;
                    EXPECT_TRUE(now == output.second || now == "earlier " + output.first)
                        << output.first << " is neither complete nor as it was";
                }
                // The overview comes last, once every chunk is in.
                EXPECT_LT(replaced, static_cast<int>(complete.size()));
                EXPECT_TRUE(readFile(dir / "map/test_apercu.bmp") == "earlier map/test_apercu.bmp")
                    << "the overview was replaced before every chunk was in";
            });
    }
}

TEST(Signals, AFreshRenderStoppedMidwayLeavesOnlyWholeOutputs) {
    // Where no file was, an output is written without a name: a run ended by a signal, or
    // killed, leaves no temporary file even with no handler to remove one.
    const std::map<std::string, std::string>& complete = busyOutputs();
    for (int signal : {SIGTERM, SIGKILL}) {
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            TempDir dir;
            writeBusyFolder(dir);
            RunOptions twoDrawers;
            std::vector<int> cpus = usableCpus();
            twoDrawers.cpus.assign(cpus.begin(), cpus.begin() + std::min<size_t>(2, cpus.size()));
            StartedRun run = startIn(dir.path, kMapbuild, twoDrawers);
            // Stopped once the first chunk image is in.
            caught = waitForName(run, dir / "map", ".bmp") && stopRun(run);
            if (caught) {
                kill(run.pid, signal);
                continueRun(run);
            }
            RunResult result = finishRun(run);
            if (!caught) {
                continue;
            }
            EXPECT_EQ(result.status, 128 + signal) << result.err;
            EXPECT_EQ(result.err, "") << signal;
            EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>()) << signal;
            std::map<std::string, std::string> now = snapshot(dir / "map");
            EXPECT_LT(now.size(), complete.size() - 1) << signal;
            for (const auto& file : now)
                EXPECT_TRUE(file.second == complete.at("map/" + file.first))
                    << file.first << " is not whole";
        }
        EXPECT_TRUE(caught) << "every run ended before it was stopped";
    }
}

TEST(Signals, MidLegendTheTemporaryFileGoesAndTheEarlierLegendStays) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        auto prepare = [](const TempDir& dir) {
            writeLongLegendFolder(dir, 216);
            writeFile(dir / "legend.txt", "earlier legend\n");
        };
        signalMidOutput(kMaplegend, prepare, ".", signal, RunOptions(),
                        [&](const TempDir& dir, const RunResult& result) {
                            EXPECT_EQ(result.status, 128 + signal) << result.err;
                            EXPECT_EQ(result.err, "");
                            EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>());
                            EXPECT_EQ(readFile(dir / "legend.txt"), "earlier legend\n");
                        });
    }
}

TEST(Signals, ASignalIgnoredAtStartLetsTheRunGoOnToTheEnd) {
    const std::map<std::string, std::string>& complete = busyOutputs();
    struct Case {
        const char* program;
        int signal;
    };
    const Case cases[] = {{"mapbuild", SIGINT}, {"mapbuild", SIGHUP}, {"maplegend", SIGINT}};
    for (const Case& c : cases) {
        bool legend = std::string(c.program) == "maplegend";
        RunOptions options;
        options.ignoredSignals = {c.signal};
        signalMidOutput(
            legend ? kMaplegend : kMapbuild,
            [&](const TempDir& dir) {
                // Earlier outputs, which the run's temporary files are to replace: only those
                // have a name to catch.
                if (legend) {
                    writeLongLegendFolder(dir, 100);
                    writeFile(dir / "legend.txt", "earlier legend\n");
                    return;
                }
                writeBusyFolder(dir);
                for (const auto& output : complete)
                    writeFile(dir / output.first, "earlier " + output.first);
            },
            legend ? "." : "map", c.signal, options,
            [&](const TempDir& dir, const RunResult& result) {
                EXPECT_EQ(result.status, 0) << c.program << " " << c.signal << ": " << result.err;
                EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>());
                if (legend) {
                    EXPECT_EQ(lineCount(readFile(dir / "legend.txt")), 1000000);
                    return;
                }
                for (const auto& output : complete)
                    EXPECT_TRUE(readFile(dir / output.first) == output.second) << output.first;
            });
    }
}

TEST(FileSizeLimit, AWriteBeyondItFailsWithAMessageAndLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        const std::string* program;
        rlim_t limit;
        std::string message;
        const char* keptOutput;  // as it was before the run
    };
    // Each limit leaves room for the message on standard error, a file too.
    const Case cases[] = {
        {"the grid file", &kMapbuild, 100, "mapbuild: grid.txt: cannot write: File too large\n",
         "grid.txt"},
        {"a chunk image", &kMapbuild, 500,
         "mapbuild: map/test_0_0.bmp: cannot write: File too large\n", "map/test_0_0.bmp"},
        {"the legend", &kMaplegend, 100, "maplegend: legend.txt: cannot write: File too large\n",
         "legend.txt"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        BuildSetup setup;
        setup.mapWidth = 40;  // a grid of 160 bytes, a chunk image of 1014
        setup.classCounts[1] = 4;
        setup.classCounts[2] = 3;  // a legend of 12 lines
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeRedRow(dir / "layer3.png", {0, 128, 255, 0});
        writeFile(dir / c.keptOutput, "earlier");
        RunOptions options;
        options.fileSizeLimit = c.limit;
        RunResult result = runIn(dir.path, *c.program, options);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.err, c.message) << c.name;
        EXPECT_EQ(readFile(dir / c.keptOutput), "earlier") << c.name;
        EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>()) << c.name;
    }
}

TEST(FileSizeLimit, TheGridFileFailingBesideTheOtherOutputsIsToldAloneAndTheirsAreWhole) {
    // 100 chunks and an overview of 80 x 80 pixels (19,254 bytes each) under a limit that only
    // the grid file (80,100 bytes) and the Tiled map exceed: the grid file is written while the
    // chunks are drawn, or while the Tiled files are written, and its failure is the one told.
    // The images written until then are whole.
    BuildSetup setup;
    setup.mapWidth = 400;
    setup.mapHeight = 100;
    setup.tileWidth = setup.tileHeight = 4;
    setup.chunkWidth = setup.chunkHeight = 20;
    auto prepare = [&](const TempDir& dir) {
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeSolidLayer(dir / "layer3.png", 0);
    };
    TempDir reference;
    prepare(reference);
    ASSERT_EQ(runIn(reference.path, kMapbuild).status, 0);
    ASSERT_EQ(readFile(reference / "grid.txt").size(), 80100u);
    ASSERT_EQ(listDir(reference / "map").size(), 101u);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--tmx"}}) {
        const bool tmx = !args.empty();
        TempDir dir;
        prepare(dir);
        writeFile(dir / "grid.txt", "earlier");
        RunOptions options;
        options.args = args;
        options.fileSizeLimit = 40000;
        RunResult result = runIn(dir.path, kMapbuild, options);
        EXPECT_EQ(result.status, 1) << tmx;
        EXPECT_EQ(result.err, "mapbuild: grid.txt: cannot write: File too large\n") << tmx;
        EXPECT_EQ(readFile(dir / "grid.txt"), "earlier") << tmx;
        EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>()) << tmx;
        if (!tmx) {
            // The drawers stop once it has failed: the chunk images written until then are
            // whole, and the overview is not written.
            const std::map<std::string, std::string> complete = snapshot(reference / "map");
            for (const auto& image : snapshot(dir / "map")) {
                EXPECT_NE(image.first, "test_apercu.bmp");
                EXPECT_TRUE(complete.count(image.first) == 1 &&
                            complete.at(image.first) == image.second)
                    << image.first;
            }
        }
    }
}

TEST(FileSizeLimit, TheGridFileFailingBesideTheDrawingStopsTheDrawers) {
    // 2,500 chunks of 512 x 512 pixels in PNG (some hundred bytes each, all alike) under a limit
    // that the grid file's first rows (51 KB) exceed: it fails at once, and the drawers stop
    // rather than draw the map to its end. The chunks written until then are whole.
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 1600;
    setup.tileWidth = setup.tileHeight = 16;
    setup.chunkWidth = setup.chunkHeight = 32;
    setup.overviewWidth = setup.overviewHeight = 64;
    auto prepare = [&](const TempDir& dir) {
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeSolidLayer(dir / "layer3.png", 0);
    };
    // One chunk of the same tiles: the bytes of every chunk image of the large map.
    TempDir reference;
    BuildSetup one = setup;
    one.mapWidth = one.mapHeight = 32;
    writeBuildFolder(reference, one);
    for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"})
        writeSolidLayer(reference / layer, 0);
    RunOptions png;
    png.args = {"--format=png"};
    ASSERT_EQ(runIn(reference.path, kMapbuild, png).status, 0);
    const std::string chunk = readFile(reference / "map/test_0_0.png");
    ASSERT_LT(chunk.size(), 40000u);

    TempDir dir;
    prepare(dir);
    writeFile(dir / "grid.txt", "earlier");
    RunOptions options = png;
    options.fileSizeLimit = 40000;
    RunResult result = runIn(dir.path, kMapbuild, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "mapbuild: grid.txt: cannot write: File too large\n");
    EXPECT_EQ(readFile(dir / "grid.txt"), "earlier");
    EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>());
    const std::vector<std::string> written = listDir(dir / "map");
    // The drawers take a few chunks each before they see the failure, out of 2,500.
    EXPECT_LT(written.size(), 500u);
    for (const std::string& name : written) {
        EXPECT_NE(name, "test_apercu.png");
        EXPECT_TRUE(readFile(dir / ("map/" + name)) == chunk) << name;
    }
}

// A PCX image whose right edge lies left of its left edge: SDL_image makes it a surface
// -2 pixels wide and 4 high.
std::string negativeWidthPcx() {
    std::string pcx(128, '\0');
    pcx[0] = 0x0A;  // PCX
    pcx[1] = 5;     // version
    pcx[2] = 1;     // run-length encoded
    pcx[3] = 8;     // bits a pixel
    pcx[4] = 3;     // left edge 3, top 0, right edge 0, bottom 3
    pcx[10] = 3;
    pcx[65] = 1;  // one plane
    pcx[66] = 2;  // bytes a line
    for (int i = 0; i < 8; ++i)
        pcx += "\xC4\x11";
    return pcx;
}

TEST(BrokenTiles, ATileWithoutPixelsIsRefusedWhenUsedAndLeftOutOtherwise) {
    for (bool used : {true, false}) {
        TempDir dir;
        BuildSetup setup;
        setup.tileExtension = "pcx";
        setup.classCounts[2] = 2;
        writeBuildFolder(dir, setup);
        writeFile(dir / "tuiles/1.pcx", negativeWidthPcx());
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeSolidLayer(dir / "layer3.png", used ? 255 : 0);
        writeFile(dir / "grid.txt", "earlier grid\n");
        RunResult result = runIn(dir.path, kMapbuild);
        if (used) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err,
                      "mapbuild: tuiles/1.pcx: cannot load image: it has no pixels (-2 x 4); tile "
                      "1 (class1_0, class2_0, class3_1) is used by 8 tiles; mapbuild --check "
                      "lists every missing tile; --placeholders draws them\n");
            EXPECT_EQ(readFile(dir / "grid.txt"), "earlier grid\n");
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(readFile(dir / "grid.txt"), "0 0 0 0 \n0 0 0 0 \n");
        }
    }
}

// Images that crash SDL_image here, each as a used tile and as a layer image.
TEST(LoaderCrashes, EndInOneLineWithStatusOneAndNoTemporaryFile) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reports the crash itself, by design, and the run ends with its status.
    GTEST_SKIP() << "AddressSanitizer reports these crashes itself";
#endif
    std::vector<std::string> fixtures = listDir(kLoaderCrashes);
    ASSERT_FALSE(fixtures.empty());
    for (const std::string& fixture : fixtures) {
        std::string extension = fixture.substr(fixture.rfind('.') + 1);
        for (bool asTile : {true, false}) {
            TempDir dir;
            BuildSetup setup;
            setup.tileExtension = extension;
            setup.layerPaths[1] = "layer2." + extension;
            writeBuildFolder(dir, setup);
            writeSolidLayer(dir / "layer1.png", 0);
            writeSolidLayer(dir / setup.layerPaths[1], 0);
            writeSolidLayer(dir / "layer3.png", 0);
            std::string crashing = asTile ? "tuiles/0." + extension : setup.layerPaths[1];
            writeFile(dir / crashing, readFile(kLoaderCrashes + "/" + fixture));
            writeFile(dir / "grid.txt", "earlier grid\n");

            RunResult result = runIn(dir.path, kMapbuild);
            EXPECT_EQ(result.status, 1) << fixture << " as " << crashing;
            EXPECT_EQ(result.err,
                      "mapbuild: " + crashing + ": the image loader crashed on this file\n");
            // Tiles and layers alike are loaded before the grid file is written.
            EXPECT_EQ(readFile(dir / "grid.txt"), "earlier grid\n")
                << fixture << " as " << crashing;
            EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>());
            EXPECT_EQ(listDir(dir / "map"), std::vector<std::string>());
        }
    }
}

TEST(SpecialInputs, FifosAndDevicesAreRefusedAtOnce) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> apply;
        std::string message;  // empty: the run succeeds
    };
    auto fifo = [](const char* name) {
        return [name](const TempDir& d) {
            std::remove((d / name).c_str());
            ASSERT_EQ(mkfifo((d / name).c_str(), 0644), 0);
        };
    };
    const Case mapbuildCases[] = {
        {"a FIFO as a used tile", fifo("tuiles/1.png"),
         "tuiles/1.png: not a regular file (a FIFO); tile 1 (class1_0, class2_0, class3_1) is "
         "used by 4 tiles; mapbuild --check lists every missing tile; --placeholders draws "
         "them"},
        {"a FIFO as an unused tile", fifo("tuiles/2.png"), ""},
        {"a FIFO as a layer", fifo("layer2.png"), "layer2.png: not a regular file (a FIFO)"},
        {"a FIFO as configMap.txt", fifo("configMap.txt"),
         "configMap.txt: not a regular file (a FIFO)"},
        {"a FIFO as a class list", fifo("classes1.txt"),
         "classes1.txt: not a regular file (a FIFO)"},
        {"a link to a device as a layer",
         [](const TempDir& d) {
             std::remove((d / "layer3.png").c_str());
             symlink("/dev/zero", (d / "layer3.png").c_str());
         },
         "layer3.png: not a regular file (a device)"},
    };
    for (const Case& c : mapbuildCases) {
        TempDir dir;
        BuildSetup setup;
        setup.classCounts[2] = 3;
        writeBuildFolder(dir, setup);
        writeSolidLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeRedRow(dir / "layer3.png", {0, 128, 0, 128});
        c.apply(dir);
        RunResult result = runIn(dir.path, kMapbuild);
        EXPECT_EQ(result.status, c.message.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(result.err, c.message.empty() ? "" : "mapbuild: " + c.message + "\n") << c.name;
    }
    const Case maplegendCases[] = {
        {"a FIFO as configListe.txt", fifo("configListe.txt"),
         "configListe.txt: not a regular file (a FIFO)"},
        {"a FIFO as a class list", fifo("classes3.txt"),
         "classes3.txt: not a regular file (a FIFO)"},
    };
    for (const Case& c : maplegendCases) {
        TempDir dir;
        writeBuildFolder(dir, BuildSetup());
        c.apply(dir);
        RunResult result = runIn(dir.path, kMaplegend);
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.err, "maplegend: " + c.message + "\n") << c.name;
        EXPECT_FALSE(fileExists(dir / "legend.txt"));
    }
}

TEST(SpecialOutputs, LinksAreWrittenThroughAndStayLinks) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // made in this order
        std::string written;                                     // the file that gets the output
        bool earlier;  // whether it is there before the run
    };
    // "ABSOLUTE " stands for the scratch folder's absolute path.
    const Case cases[] = {
        {"grid file, a chain of relative links, each read from its own folder",
         {{"links/grid", "../real/grid.txt"}, {"grid.txt", "links/grid"}},
         "real/grid.txt",
         true},
        {"grid file, dangling", {{"grid.txt", "real/new-grid.txt"}}, "real/new-grid.txt", false},
        {"legend, absolute", {{"legend.txt", "ABSOLUTE real/legend.txt"}}, "real/legend.txt", true},
        {"legend, dangling", {{"legend.txt", "real/new-legend.txt"}}, "real/new-legend.txt", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeBuildFolder(dir, BuildSetup());
        for (int layer = 1; layer <= 3; ++layer)
            writeSolidLayer(dir / ("layer" + std::to_string(layer) + ".png"), 0);
        makeDir(dir / "real");
        makeDir(dir / "links");
        if (c.earlier)
            writeFile(dir / c.written, "earlier");
        for (const auto& link : c.links) {
            std::string to = link.second;
            if (to.rfind("ABSOLUTE ", 0) == 0)
                to = dir / to.substr(9);
            ASSERT_EQ(symlink(to.c_str(), (dir / link.first).c_str()), 0) << c.name;
        }
        const std::string& name = c.links.back().first;
        bool legend = name == "legend.txt";
        RunResult result = runIn(dir.path, legend ? kMaplegend : kMapbuild);
        EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
        EXPECT_EQ(readFile(dir / c.written),
                  legend ? "0 : class1_0, class2_0, class3_0.\n" : "0 0 0 0 \n0 0 0 0 \n")
            << c.name;
        struct stat info;
        ASSERT_EQ(lstat((dir / name).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.name;
        EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>()) << c.name;
        EXPECT_EQ(listDir(dir / "real").size(), 1u) << c.name;
    }
}

TEST(SpecialOutputs, ADeviceOrAFifoAsTheGridFileStaysWhatItWas) {
    TempDir dir;
    BuildSetup setup;
    setup.gridPath = "grid-sink";
    writeBuildFolder(dir, setup);
    for (int layer = 1; layer <= 3; ++layer)
        writeSolidLayer(dir / ("layer" + std::to_string(layer) + ".png"), 0);

    // A FIFO with a reading program at its other end gets the grid.
    ASSERT_EQ(mkfifo((dir / "grid-sink").c_str(), 0644), 0);
    std::string received;
    std::thread reader([&] {
        int fd = open((dir / "grid-sink").c_str(), O_RDONLY);
        char block[4096];
        ssize_t got;
        while (fd >= 0 && (got = read(fd, block, sizeof block)) > 0)
            received.append(block, static_cast<size_t>(got));
        close(fd);
    });
    RunResult result = runIn(dir.path, kMapbuild);
    reader.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(received, "0 0 0 0 \n0 0 0 0 \n");
    struct stat info;
    ASSERT_EQ(stat((dir / "grid-sink").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    // A device node made here, as the system's /dev/null is one.
    std::remove((dir / "grid-sink").c_str());
    if (mknod((dir / "grid-sink").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "device nodes cannot be made here";
    }
    result = runIn(dir.path, kMapbuild);
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(stat((dir / "grid-sink").c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(info.st_rdev, makedev(1, 3));
    EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>());
}

TEST(SpecialOutputs, AMapNameOf240CharactersFitsItsTemporaryNames) {
    TempDir dir;
    BuildSetup setup;
    setup.mapName = std::string(240, 'm');
    writeBuildFolder(dir, setup);
    for (int layer = 1; layer <= 3; ++layer)
        writeSolidLayer(dir / ("layer" + std::to_string(layer) + ".png"), 0);
    RunResult result = runIn(dir.path, kMapbuild);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string& name : {setup.mapName + "_0_0.bmp", setup.mapName + "_apercu.bmp"}) {
        Image image = readBmp24(dir / ("map/" + name));
        EXPECT_EQ(image.width, 8);
        EXPECT_EQ(image.at(0, 3), tileColour(0));
    }
    EXPECT_EQ(temporaryFiles(dir.path), std::vector<std::string>());
}

TEST(ClassNames, ANulByteInANameIsRefused) {
    TempDir dir;
    writeBuildFolder(dir, BuildSetup());
    writeFile(dir / "classes2.txt", std::string("2\nfine ab\0cd\n", 13));
    writeFile(dir / "legend.txt", "earlier legend\n");
    RunResult result = runIn(dir.path, kMaplegend);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "maplegend: classes2.txt: value 3 (className[1]): expected a class name, found "
              "\"ab\\x00cd\", which holds a NUL byte\n");
    EXPECT_EQ(readFile(dir / "legend.txt"), "earlier legend\n");
}

// An output's identity and times, to tell a file left alone from one rewritten.
struct Identity {
    ino_t inode;
    struct timespec modified;
    std::string bytes;
    bool operator==(const Identity& other) const {
        return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec && bytes == other.bytes;
    }
};

// Every output of the folder, aged first so that a rewrite shows in its time however coarse.
std::map<std::string, Identity> agedOutputs(const TempDir& dir) {
    std::vector<std::string> names = {"grid.txt", "legend.txt"};
    for (const std::string& name : listDir(dir / "map"))
        names.push_back("map/" + name);
    std::map<std::string, Identity> outputs;
    for (const std::string& name : names) {
        struct timespec times[2] = {{978307200, 0}, {978307200, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0) << name;
        struct stat info;
        EXPECT_EQ(stat((dir / name).c_str(), &info), 0) << name;
        outputs[name] = Identity{info.st_ino, info.st_mtim, readFile(dir / name)};
    }
    return outputs;
}

std::map<std::string, Identity> outputsNow(const TempDir& dir,
                                           const std::map<std::string, Identity>& before) {
    std::map<std::string, Identity> outputs;
    for (const auto& output : before) {
        struct stat info;
        EXPECT_EQ(stat((dir / output.first).c_str(), &info), 0) << output.first;
        outputs[output.first] = Identity{info.st_ino, info.st_mtim, readFile(dir / output.first)};
    }
    return outputs;
}

TEST(UnchangedOutputs, ARebuildTouchesOnlyTheOutputsThatChange) {
    TempDir dir;
    writeBusyFolder(dir);
    ASSERT_EQ(runIn(dir.path, kMapbuild).status, 0);
    ASSERT_EQ(runIn(dir.path, kMaplegend).status, 0);
    std::vector<std::string> names = filesBelow(dir.path);

    // Nothing changed: nothing is written.
    std::map<std::string, Identity> before = agedOutputs(dir);
    ASSERT_EQ(before.size(), 67u);
    RunResult build = runIn(dir.path, kMapbuild);
    RunResult legend = runIn(dir.path, kMaplegend);
    EXPECT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(legend.status, 0) << legend.err;
    for (const auto& output : outputsNow(dir, before))
        EXPECT_TRUE(output.second == before.at(output.first)) << output.first << " was rewritten";
    EXPECT_EQ(filesBelow(dir.path), names);

    // A region repainted: the chunks it covers, the overview and the grid file change.
    writeRedImage(dir / "layer1.png", 128, 128, firstLayer(128, true));
    before = agedOutputs(dir);
    build = runIn(dir.path, kMapbuild);
    EXPECT_EQ(build.status, 0) << build.err;
    const std::vector<std::string> changing = {"grid.txt", "map/test_16_0.bmp", "map/test_32_0.bmp",
                                               "map/test_apercu.bmp"};
    for (const auto& output : outputsNow(dir, before)) {
        bool changes = std::find(changing.begin(), changing.end(), output.first) != changing.end();
        EXPECT_EQ(output.second.inode != before.at(output.first).inode, changes) << output.first;
        EXPECT_EQ(output.second.bytes != before.at(output.first).bytes, changes) << output.first;
        EXPECT_EQ(output.second == before.at(output.first), !changes) << output.first;
    }
    EXPECT_EQ(filesBelow(dir.path), names);

    // --force rewrites every output of both programs, to the same bytes.
    before = agedOutputs(dir);
    RunOptions force;
    force.args = {"--force"};
    build = runIn(dir.path, kMapbuild, force);
    legend = runIn(dir.path, kMaplegend, force);
    EXPECT_EQ(build.status, 0) << build.err;
    EXPECT_EQ(legend.status, 0) << legend.err;
    for (const auto& output : outputsNow(dir, before)) {
        EXPECT_NE(output.second.inode, before.at(output.first).inode) << output.first;
        EXPECT_EQ(output.second.bytes, before.at(output.first).bytes) << output.first;
    }
    EXPECT_EQ(filesBelow(dir.path), names);

    // A rebuild that fails before anything is written leaves everything as it was.
    before = agedOutputs(dir);
    writeFile(dir / "tuiles/1.png", "not an image");
    build = runIn(dir.path, kMapbuild);
    EXPECT_EQ(build.status, 1);
    EXPECT_EQ(build.err,
              "mapbuild: tuiles/1.png: cannot load image: Unsupported image format; tile 1 ("
              "class1_0, class2_0, class3_1) is used by 2248 tiles; mapbuild --check lists every "
              "missing tile; "
              "--placeholders draws them\n");
    for (const auto& output : outputsNow(dir, before))
        EXPECT_TRUE(output.second == before.at(output.first)) << output.first << " was rewritten";
    EXPECT_EQ(filesBelow(dir.path), names);
}

}  // namespace

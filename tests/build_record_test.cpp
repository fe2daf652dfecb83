// End to end: the build record. After random edits of the inputs and the outputs, a rebuild
// leaves every output as a fresh build writes it, and writes no file whose bytes it keeps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;
const char* const kRecord = "map/.isle.build";

// A map of 80 x 70 tiles of 8 x 8 pixels in chunks of 16 x 14 tiles: 5 x 5 chunks and a
// pyramid of three levels (3 x 3 images at the top). Layer 1 has a third class that the map
// does not use at first, for tiles added later.
BuildSetup recordSetup() {
    BuildSetup setup;
    setup.mapName = "isle";
    setup.mapWidth = 80;
    setup.mapHeight = 70;
    setup.tileWidth = 8;
    setup.tileHeight = 8;
    setup.chunkWidth = 16;
    setup.chunkHeight = 14;
    setup.overviewWidth = 160;
    setup.overviewHeight = 140;
    setup.classCounts[0] = 3;
    setup.classCounts[1] = 3;
    setup.classCounts[2] = 2;
    return setup;
}

// The red of class k of a layer of n classes.
int classRed(int k, int n) {
    return n < 2 ? 0 : (255 * k + n - 2) / (n - 1);
}

// The sizes a tile image takes: plain, tall (reaching into the row above), wide (into the cell
// to the right) and both.
const int kTileSizes[4][2] = {{8, 8}, {8, 20}, {19, 8}, {14, 13}};

// A tile image of one colour, its part above its cell half transparent.
void writeTile(const std::string& path, int width, int height, uint32_t seed) {
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t alpha = y < height - 8 ? 128 : 255;
            image.at(x, y) = rgba((seed * 37 + x * 11) % 256, (seed * 91 + y * 7) % 256,
                                  (seed * 53) % 256, alpha);
        }
    }
    writePngRgba(path, image);
}

// The inputs of the map, kept by the test to edit them.
struct Inputs {
    BuildSetup setup = recordSetup();
    std::vector<int> classes[3];  // by layer, row by row
};

void writeLayer(const std::string& dir, const Inputs& inputs, int layer) {
    const BuildSetup& s = inputs.setup;
    std::vector<int> reds;
    for (int k : inputs.classes[layer]) {
        reds.push_back(classRed(k, s.classCounts[layer]));
    }
    writeRedImage(dir + "/" + s.layerPaths[layer], s.mapWidth, s.mapHeight, reds);
}

// The files of a build's outputs in `dir`, with their bytes: the grid file and everything
// below map/ but the record.
std::map<std::string, std::string> outputBytes(const std::string& dir) {
    std::map<std::string, std::string> bytes;
    for (const std::string& path : filesBelow(dir + "/map")) {
        if (path.find(".isle.build") == std::string::npos &&
            path.find(".gitkeep") == std::string::npos) {
            bytes["map/" + path] = readFile(dir + "/map/" + path);
        }
    }
    bytes["grid.txt"] = readFile(dir + "/grid.txt");
    return bytes;
}

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// How many images --check says a build would draw again, and of how many.
std::pair<int, int> imagesToDraw(const std::string& dir, std::vector<std::string> args) {
    args.push_back("--check");
    RunOptions options;
    options.args = args;
    RunResult result = runIn(dir, kMapbuild, options);
    EXPECT_EQ(result.status, 0) << result.err;
    std::smatch match;
    std::regex line("a build would draw ([0-9]+) of its ([0-9]+) images again");
    if (!std::regex_search(result.out, match, line)) {
        ADD_FAILURE() << "no line on the images drawn again in:\n" << result.out;
        return {-1, -1};
    }
    return {std::stoi(match[1]), std::stoi(match[2])};
}

// Waits until the clock that stamps files is 20 ms past the file's modification time.
void waitPastRecord(const std::string& path) {
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
    const int64_t modified = int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec > modified + 20000000) {
            return;
        }
        const struct timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    }
}

enum class Edit {
    Nothing,
    LayerPixel,
    TileRepainted,
    TileAdded,
    ConfigChanged,
    OutputDeleted,
    OutputAltered,
    TouchedBack,  // altered, then its time set back with touch -r
    CopiedOver,   // another output copied onto it with cp -p
    RecordDamaged,
    Count
};

const char* const kEditNames[] = {"nothing",           "a layer pixel",     "a tile repainted",
                                  "a tile added",      "the configuration", "an output deleted",
                                  "an output altered", "touch -r",          "cp -p",
                                  "the record damaged"};

struct Scenario {
    const char* name;
    std::vector<std::string> args;
    int edits;
};

class BuildRecordTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(BuildRecordTest, RandomEditsRebuildAsAFreshBuildWritesAndWriteOnlyWhatChanged) {
    const Scenario& scenario = GetParam();
    std::mt19937 random(34);
    auto below = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    TempDir dir;
    Inputs inputs;
    writeBuildFolder(dir, inputs.setup);
    const BuildSetup& s = inputs.setup;
    for (int layer = 0; layer < 3; ++layer) {
        for (int i = 0; i < s.mapWidth * s.mapHeight; ++i) {
            // Layer 1's last class is left for the tiles added later.
            int classes = layer == 0 ? s.classCounts[0] - 1 : s.classCounts[layer];
            inputs.classes[layer].push_back(below(classes));
        }
        writeLayer(dir.path, inputs, layer);
    }
    const int tileCount = s.classCounts[0] * s.classCounts[1] * s.classCounts[2];
    for (int n = 0; n < tileCount; ++n) {
        const int* size = kTileSizes[n % 4];
        writeTile(dir / ("tuiles/" + std::to_string(n) + ".png"), size[0], size[1], n);
    }
    const bool variants =
        std::find(scenario.args.begin(), scenario.args.end(), "--variants") != scenario.args.end();
    if (variants) {
        // Every third tile number has a variant, of another size than its tile.
        for (int n = 0; n < tileCount; n += 3) {
            const int* size = kTileSizes[(n + 1) % 4];
            writeTile(dir / ("tuiles/" + std::to_string(n) + "_1.png"), size[0], size[1], 500 + n);
        }
    }
    std::vector<std::string> args = scenario.args;
    bool averaged = false;
    RunOptions options;
    options.args = args;
    // --check writes no record, and tells that a build draws every image.
    std::pair<int, int> first = imagesToDraw(dir.path, args);
    EXPECT_EQ(first.first, first.second);
    EXPECT_FALSE(fileExists(dir / kRecord));
    ASSERT_EQ(runIn(dir.path, kMapbuild, options).status, 0);
    EXPECT_EQ(imagesToDraw(dir.path, args).first, 0);

    for (int step = 0; step < scenario.edits; ++step) {
        // An edit by hand comes later than the build: past the clock tick of the record, in
        // which a change could not be told from the files the build left.
        waitPastRecord(dir / kRecord);
        // Every kind once in the first steps, then at random, half of them layer pixels.
        const int kinds = static_cast<int>(Edit::Count);
        int kind = step < kinds ? step : below(2 * kinds);
        Edit edit = static_cast<Edit>(kind < kinds ? kind : static_cast<int>(Edit::LayerPixel));
        const std::string label = std::string(scenario.name) + ", step " + std::to_string(step) +
                                  ": " + kEditNames[static_cast<int>(edit)];
        std::vector<std::string> outputs;
        for (const auto& output : outputBytes(dir.path)) {
            outputs.push_back(output.first);
        }
        const std::string target =
            dir / outputs[static_cast<size_t>(below(static_cast<int>(outputs.size())))];
        switch (edit) {
            case Edit::Nothing:
                break;
            case Edit::LayerPixel:
            case Edit::TileAdded: {
                int layer = edit == Edit::TileAdded ? 0 : below(3);
                // Mostly at the edges of chunks and pyramid images, where tall and wide tiles
                // reach across.
                int column = below(s.mapWidth), row = below(s.mapHeight);
                int across[] = {column, (column / 16) * 16 + 15, (column / 32) * 32 + 31};
                int down[] = {row, (row / 14) * 14, (row / 32) * 32};
                column = std::min(s.mapWidth - 1, across[below(3)]);
                row = std::min(s.mapHeight - 1, down[below(3)]);
                int cell = row * s.mapWidth + column;
                int& k = inputs.classes[layer][static_cast<size_t>(cell)];
                k = edit == Edit::TileAdded
                        ? s.classCounts[0] - 1
                        : (k + 1 + below(s.classCounts[layer] - 1)) % s.classCounts[layer];
                writeLayer(dir.path, inputs, layer);
                break;
            }
            case Edit::TileRepainted: {
                int n = below(tileCount);
                const int* size = kTileSizes[below(4)];
                // With variants, half the time a variant repainted, or one added.
                const std::string name =
                    variants && below(2) == 0 ? std::to_string(n) + "_1" : std::to_string(n);
                writeTile(dir / ("tuiles/" + name + ".png"), size[0], size[1], 1000 + step);
                break;
            }
            case Edit::ConfigChanged:
                if (below(2) == 0) {
                    inputs.setup.overviewWidth = inputs.setup.overviewWidth == 160 ? 80 : 160;
                    inputs.setup.overviewHeight = inputs.setup.overviewWidth == 160 ? 140 : 70;
                    writeFile(dir / "configMap.txt", mapConfigText(inputs.setup));
                } else {
                    averaged = !averaged;
                }
                break;
            case Edit::OutputDeleted:
                ASSERT_EQ(unlink(target.c_str()), 0) << target;
                break;
            case Edit::OutputAltered:
            case Edit::TouchedBack: {
                std::string bytes = readFile(target);
                bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
                run("cp -p '" + target + "' '" + dir.path + "/was'");
                writeFile(target, bytes);
                if (edit == Edit::TouchedBack) {
                    run("touch -r '" + dir.path + "/was' '" + target + "'");
                }
                unlink((dir.path + "/was").c_str());
                break;
            }
            case Edit::CopiedOver: {
                std::string other =
                    dir / outputs[static_cast<size_t>(below(static_cast<int>(outputs.size())))];
                if (other == target || readFile(other) == readFile(target)) {
                    // The same bytes, time and size: then the change of time alone.
                    run("touch -d '2001-01-01' '" + target + "'");
                } else {
                    run("cp -p '" + other + "' '" + target + "'");
                }
                break;
            }
            case Edit::RecordDamaged: {
                std::string record = readFile(dir / kRecord);
                record[record.size() / 3] = static_cast<char>(record[record.size() / 3] ^ 0x01);
                writeFile(dir / kRecord, record);
                break;
            }
            case Edit::Count:
                break;
        }
        args = scenario.args;
        if (averaged) {
            args.push_back("--overview=average");
        }
        // What --check foresees, by kind.
        std::pair<int, int> foreseen = imagesToDraw(dir.path, args);
        if (edit == Edit::Nothing) {
            EXPECT_EQ(foreseen.first, 0) << label;
        } else if (edit == Edit::ConfigChanged || edit == Edit::RecordDamaged) {
            EXPECT_EQ(foreseen.first, foreseen.second) << label;
        } else if (edit == Edit::LayerPixel || edit == Edit::TileAdded) {
            // At most the chunks that the cell's tiles reach, the overview and four images of
            // each of the three levels.
            EXPECT_GE(foreseen.first, 1) << label;
            EXPECT_LE(foreseen.first, 4 + 1 + 3 * 4) << label;
        } else if (edit == Edit::OutputDeleted || edit == Edit::OutputAltered ||
                   edit == Edit::TouchedBack || edit == Edit::CopiedOver) {
            // The image itself, and the pyramid images below it; none for the other files.
            EXPECT_LE(foreseen.first, 3) << label;
        }

        std::map<std::string, FileState> before = treeState(dir.path);
        options.args = args;
        RunResult rebuilt = runIn(dir.path, kMapbuild, options);
        ASSERT_EQ(rebuilt.status, 0) << label << ": " << rebuilt.err;
        std::map<std::string, FileState> after = treeState(dir.path);

        // A fresh build of the same inputs.
        TempDir fresh;
        run("cd '" + dir.path + "' && cp -pr configMap.txt configListe.txt classes1.txt " +
            "classes2.txt classes3.txt layer1.png layer2.png layer3.png tuiles '" + fresh.path +
            "' && mkdir '" + fresh.path + "/map'");
        RunResult built = runIn(fresh.path, kMapbuild, options);
        ASSERT_EQ(built.status, 0) << label << ": " << built.err;
        std::map<std::string, std::string> expected = outputBytes(fresh.path);
        for (const auto& output : expected) {
            ASSERT_TRUE(fileExists(dir / output.first)) << label << ": " << output.first;
            EXPECT_TRUE(readFile(dir / output.first) == output.second)
                << label << ": " << output.first << " is not as a fresh build writes it";
        }
        // Every file whose bytes stayed was left alone: its inode and change time show it.
        for (const auto& entry : after) {
            auto was = before.find(entry.first);
            if (was == before.end() || entry.first == kRecord || entry.second.folder) {
                continue;
            }
            if (was->second.content == entry.second.content) {
                EXPECT_TRUE(was->second == entry.second)
                    << label << ": " << entry.first << " was written with the same bytes";
            }
        }
        EXPECT_TRUE(fileExists(dir / kRecord)) << label;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BuildRecordTest,
    ::testing::Values(Scenario{"bmp", {}, 30},
                      Scenario{"png-web-tmx", {"--format=png", "--web", "--tmx"}, 40},
                      Scenario{"webp-web", {"--format=webp", "--web"}, 30},
                      Scenario{
                          "png-web-looks",
                          {"--format=png", "--web", "--seamless", "--transitions", "--variants"},
                          30}),
    [](const ::testing::TestParamInfo<Scenario>& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            c = c == '-' ? '_' : c;
        }
        return name;
    });

// --force ignores the record and writes every output again; a build in bands keeps no record,
// and the next whole build draws every image again.
TEST(BuildRecord, ForceRewritesEverythingAndBandsLeaveNoRecord) {
    TempDir dir;
    Inputs inputs;
    writeBuildFolder(dir, inputs.setup);
    for (int layer = 0; layer < 3; ++layer) {
        inputs.classes[layer].assign(
            static_cast<size_t>(inputs.setup.mapWidth * inputs.setup.mapHeight), 1);
        writeLayer(dir.path, inputs, layer);
    }
    ASSERT_EQ(runIn(dir.path, kMapbuild).status, 0);
    std::map<std::string, FileState> before = treeState(dir.path);
    RunOptions force;
    force.args = {"--force"};
    ASSERT_EQ(runIn(dir.path, kMapbuild, force).status, 0);
    std::map<std::string, FileState> after = treeState(dir.path);
    for (const auto& output : outputBytes(dir.path)) {
        EXPECT_NE(before[output.first].inode, after[output.first].inode) << output.first;
    }
    RunOptions bands;
    bands.args = {"--band-rows=1"};
    ASSERT_EQ(runIn(dir.path, kMapbuild, bands).status, 0);
    EXPECT_FALSE(fileExists(dir / kRecord));
    std::pair<int, int> foreseen = imagesToDraw(dir.path, {});
    EXPECT_EQ(foreseen.first, foreseen.second);
    ASSERT_EQ(runIn(dir.path, kMapbuild).status, 0);
    EXPECT_EQ(imagesToDraw(dir.path, {}).first, 0);
}

}  // namespace

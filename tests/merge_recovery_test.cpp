// End to end: a merge stopped while it removes its parts, a merge run again after its inputs
// changed, shard counts too large to keep, and refusals that say what differs and what mends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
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
    EXPECT_EQ(result.err, "") << label;
}

std::vector<std::string> with(std::vector<std::string> args, const std::string& more) {
    args.push_back(more);
    return args;
}

std::string shardArg(int index, int count) {
    return "--shard=" + std::to_string(index) + "/" + std::to_string(count);
}

std::string partPath(int index, int count) {
    return "map/.test.part-" + std::to_string(index) + "-of-" + std::to_string(count);
}

void runShards(const TempDir& dir, const std::vector<std::string>& options, int count) {
    for (int index = 0; index < count; ++index)
        expectBuilt(dir, with(options, shardArg(index, count)), "shard " + std::to_string(index));
}

// The outputs of one whole build with `args`, in a folder of its own.
std::map<std::string, std::string> wholeBuild(const std::vector<std::string>& args,
                                              void (*write)(const TempDir&)) {
    TempDir dir;
    write(dir);
    expectBuilt(dir, args, "whole build");
    return mapFiles(dir);
}

// The part files below the map folder.
std::vector<std::string> partsLeft(const TempDir& dir) {
    std::vector<std::string> parts;
    for (const std::string& name : listDir(dir / "map"))
        if (name.find(".part-") != std::string::npos)
            parts.push_back(name);
    return parts;
}

// Waits until the file at `path` is there (true) or the program has ended (false).
bool waitForFile(const StartedRun& run, const std::string& path) {
    for (;;) {
        if (fileExists(path))
            return true;
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            return false;
        usleep(100);
    }
}

// The tile number used last in the grid file of a whole build of `write`'s map, and the chunk
// rows whose tile rows hold it.
int lastTileUsed(void (*write)(const TempDir&), std::vector<int>& chunkRows) {
    std::map<std::string, std::string> whole = wholeBuild({}, write);
    std::istringstream grid(whole.at("grid.txt"));
    std::vector<std::vector<int>> rows;
    for (std::string line; std::getline(grid, line);) {
        std::istringstream numbers(line);
        rows.emplace_back();
        for (int n; numbers >> n;)
            rows.back().push_back(n);
    }
    int tile = rows.back().back();
    const int chunkHeight = fiveChunkRows().chunkHeight;
    for (size_t row = 0; row < rows.size(); ++row)
        for (int n : rows[row])
            if (n == tile && (chunkRows.empty() || chunkRows.back() != int(row) / chunkHeight))
                chunkRows.push_back(static_cast<int>(row) / chunkHeight);
    return tile;
}

// Another picture for tile image n: its size as before, other colours.
void repaintTile(const TempDir& dir, int n) {
    BuildSetup setup = fiveChunkRows();
    writePngRgb(dir / ("tuiles/" + std::to_string(n) + ".png"),
                Image(setup.tileWidth, setup.tileHeight, rgb(250, 10, 200)));
}

TEST(MergeRecovery, AMergeStoppedWhileItRemovesItsPartsFinishesWhenRunAgain) {
    // The kill leaves the merge's record and some of its parts: 0 and 1 removed, 2 and 3 left.
    // A real kill is made as soon as the record is there; the state it leaves is simulated too,
    // since the removal may be over before the kill lands.
    const std::vector<std::string> options = {"--web", "--format=png", "--tmx"};
    const std::map<std::string, std::string> whole = wholeBuild(options, writeTallTiles);
    for (int signal : {0, SIGTERM, SIGKILL}) {
        const std::string label = signal == 0 ? "parts left as a kill leaves them"
                                              : std::string("killed by ") + strsignal(signal);
        TempDir dir;
        writeTallTiles(dir);
        runShards(dir, options, 4);
        const std::string left[] = {readFile(dir / partPath(2, 4)), readFile(dir / partPath(3, 4))};
        if (signal == 0) {
            expectBuilt(dir, with(options, "--merge=4"), label + ": the merge");
            writeFile(dir / partPath(2, 4), left[0]);
            writeFile(dir / partPath(3, 4), left[1]);
        } else {
            RunOptions run;
            run.args = with(options, "--merge=4");
            StartedRun merge = startIn(dir.path, kMapbuild, run);
            if (waitForFile(merge, dir / "map/.test.merged") && stopRun(merge)) {
                kill(merge.pid, signal);
                continueRun(merge);
            }
            RunResult result = finishRun(merge);
            // Stopped after the record, or ended before the kill.
            EXPECT_TRUE(result.status == 128 + signal || result.status == 0)
                << label << ": " << result.status << " " << result.err;
            EXPECT_TRUE(fileExists(dir / "map/.test.merged")) << label;
        }
        RunResult again = build(dir, with(options, "--merge=4"));
        EXPECT_EQ(again.status, 0) << label << ": " << again.err;
        EXPECT_EQ(again.err, "") << label;
        EXPECT_EQ(partsLeft(dir), std::vector<std::string>()) << label;
        EXPECT_EQ(fileDifferences(mapFiles(dir), whole), "") << label;
        // And once more: nothing changes.
        std::map<std::string, FileState> before = treeState(dir.path);
        expectBuilt(dir, with(options, "--merge=4"), label + ": once more");
        EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << label;
    }
}

TEST(MergeRecovery, APartLeftThatIsNotOfTheMergeStays) {
    // A finished merge removes only what is left of its own parts: a part built since with
    // other options is kept for the merge it is for.
    TempDir dir;
    writeFiveChunkRows(dir);
    runShards(dir, {}, 2);
    expectBuilt(dir, {"--merge=2"}, "merge");
    expectBuilt(dir, {"--format=png", shardArg(1, 2)}, "a png shard");
    const std::string part = readFile(dir / partPath(1, 2));
    expectBuilt(dir, {"--merge=2"}, "merge again");
    EXPECT_EQ(readFile(dir / partPath(1, 2)), part);
}

// The commands in parentheses that a refusal names, each as its arguments after "mapbuild".
std::vector<std::vector<std::string>> commandsNamed(const std::string& message) {
    std::vector<std::vector<std::string>> commands;
    for (size_t at = 0; (at = message.find("(mapbuild ", at)) != std::string::npos;) {
        size_t end = message.find(')', at);
        std::istringstream words(message.substr(at + 10, end - at - 10));
        commands.emplace_back();
        for (std::string word; words >> word;)
            commands.back().push_back(word);
        at = end;
    }
    return commands;
}

// Runs a shard command a refusal names for each of `parts`: "I" in it stands for the part.
void runNamedShards(const TempDir& dir, const std::vector<std::string>& command,
                    const std::vector<int>& parts) {
    for (int index : parts) {
        std::vector<std::string> args = command;
        for (std::string& arg : args) {
            size_t at = arg.find("--shard=I/");
            if (at != std::string::npos)
                arg = "--shard=" + std::to_string(index) + arg.substr(at + 9);
        }
        expectBuilt(dir, args, "named shard " + std::to_string(index));
    }
}

// A run of the map's shards and a merge, then a change of what the map is made from.
struct AfterMerge {
    const char* label;
    std::vector<std::string> options;       // of the shards and the first merge
    std::vector<std::string> mergeOptions;  // of the merge run again
    void (*change)(const TempDir& dir, int tile);
    std::string expected;  // the line, "<tile>" standing for the tile changed
};

TEST(MergeRecovery, MergingAgainAfterAnInputChangedNamesWhatChanged) {
    std::vector<int> chunkRows;
    const int tile = lastTileUsed(writeFiveChunkRows, chunkRows);
    const std::string record = "mapbuild: map/.test.merged: cannot merge again: ";
    const AfterMerge cases[] = {
        {"a tile image repainted",
         {},
         {},
         [](const TempDir& dir, int n) { repaintTile(dir, n); },
         record + "tile <tile> changed since the merge; the parts it merged are gone: run the "
                  "shards again (mapbuild --shard=I/2), then the merge\n"},
        {"a tile image repainted, with the Tiled files",
         {"--tmx", "--format=png"},
         {"--tmx", "--format=png"},
         [](const TempDir& dir, int n) { repaintTile(dir, n); },
         record + "tile <tile> changed since the merge; the parts it merged are gone: run the "
                  "shards again (mapbuild --format=png --shard=I/2), then the merge\n"},
        {"a layer changed",
         {},
         {},
         [](const TempDir& dir, int) {
             writeRedImage(dir / "layer3.png", 4, 3, std::vector<int>(12, 0));
         },
         record + "layer layer3.png changed since the merge; the parts it merged are gone: run "
                  "the shards again (mapbuild --shard=I/2), then the merge\n"},
        {"an output changed",
         {},
         {},
         [](const TempDir& dir, int) { writeFile(dir / "grid.txt", "0\n"); },
         record + "grid.txt changed since the merge; the parts it merged are gone: run the "
                  "shards again (mapbuild --shard=I/2), then the merge\n"},
        {"merged again with --web",
         {},
         {"--web"},
         [](const TempDir&, int) {},
         record + "merged without --web; the parts it merged are gone: run the shards again "
                  "(mapbuild --web --shard=I/2), then the merge, or merge as before (mapbuild "
                  "--merge=2)\n"},
    };
    for (const AfterMerge& c : cases) {
        TempDir dir;
        writeFiveChunkRows(dir);
        runShards(dir, c.options, 2);
        expectBuilt(dir, with(c.options, "--merge=2"), std::string(c.label) + ": merge");
        c.change(dir, tile);
        std::map<std::string, FileState> before = treeState(dir.path);
        RunResult refused = build(dir, with(c.mergeOptions, "--merge=2"));
        std::string expected = c.expected;
        size_t at = expected.find("<tile>");
        if (at != std::string::npos)
            expected.replace(at, 6, std::to_string(tile));
        EXPECT_EQ(refused.status, 1) << c.label;
        EXPECT_EQ(refused.err, expected) << c.label;
        EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << c.label;

        // What it says to run mends it: the merge as before, where it names one, changes
        // nothing; the shards again, then the merge, give the files of one build.
        std::vector<std::vector<std::string>> commands = commandsNamed(refused.err);
        ASSERT_GE(commands.size(), 1u) << c.label;
        if (commands.size() > 1) {
            expectBuilt(dir, commands[1], std::string(c.label) + ": as before");
            EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << c.label;
        }
        runNamedShards(dir, commands[0], {0, 1});
        expectBuilt(dir, with(c.mergeOptions, "--merge=2"), std::string(c.label) + ": mended");
        EXPECT_EQ(partsLeft(dir), std::vector<std::string>()) << c.label;
        TempDir whole;
        writeFiveChunkRows(whole);
        c.change(whole, tile);
        expectBuilt(whole, c.mergeOptions, std::string(c.label) + ": whole build");
        // But for the chunk images of another format that the first shards left.
        std::map<std::string, std::string> mended = mapFiles(dir), built = mapFiles(whole);
        for (auto file = mended.begin(); file != mended.end();)
            file = built.count(file->first) == 0 && before.count(file->first) != 0
                       ? mended.erase(file)
                       : std::next(file);
        EXPECT_EQ(fileDifferences(mended, built), "") << c.label;
    }
}

// Shards of a map and a merge refused, then what the refusal says to run.
struct StaleCase {
    const char* label;
    std::vector<std::string> shardOptions;
    int oddShard;  // built with oddOptions instead, or -1
    std::vector<std::string> oddOptions;
    void (*changeInputs)(const TempDir& dir,
                         int tile);           // after the shards, also for the whole build
    void (*changeParts)(const TempDir& dir);  // after the shards
    std::vector<std::string> mergeOptions;
    std::string expected;    // the line after "cannot merge: ", "<tile>" for the tile changed
    std::vector<int> rerun;  // the parts it names to run again
    bool namesAsBuilt;       // whether it names the merge as the parts were built
    std::vector<std::string> asBuilt;  // the options of that merge
};

void noChange(const TempDir&, int) {}
void noPartChange(const TempDir&) {}

TEST(MergeRecovery, ARefusedMergeNamesWhatDiffersForEachPartAndTheCommandThatMendsIt) {
    // The tile used last, and the shards of 3 whose rows use it: shard i holds chunk rows
    // from i * 5 / 3 to (i + 1) * 5 / 3 - 1.
    std::vector<int> chunkRows;
    const int tile = lastTileUsed(writeFiveChunkRows, chunkRows);
    std::vector<int> users;
    for (int row : chunkRows)
        users.push_back(row < 1 ? 0 : row < 3 ? 1 : 2);
    users.erase(std::unique(users.begin(), users.end()), users.end());
    std::string usersNamed = users.size() == 1 ? "part " : "parts ";
    for (size_t i = 0; i < users.size(); ++i)
        usersNamed += (i == 0                  ? ""
                       : i + 1 == users.size() ? " and "
                                               : ", ") +
                      std::to_string(users[i]);
    const std::string tileFix =
        users.size() == 1 ? "that shard again (mapbuild --shard=" + std::to_string(users[0]) + "/3)"
                          : std::string("those shards again (mapbuild --shard=I/3)");
    const StaleCase cases[] = {
        {"shards without --web merged with it",
         {},
         -1,
         {},
         noChange,
         noPartChange,
         {"--web"},
         "parts 0, 1 and 2 built without --web; run those shards again (mapbuild --web "
         "--shard=I/3), or merge as they were built (mapbuild --merge=3)",
         {0, 1, 2},
         true,
         {}},
        {"one shard without --web",
         {"--web"},
         1,
         {},
         noChange,
         noPartChange,
         {"--web"},
         "part 1 built without --web; run that shard again (mapbuild --web --shard=1/3)",
         {1},
         false,
         {}},
        {"the merge without the shards' --format=png",
         {"--format=png"},
         -1,
         {},
         noChange,
         noPartChange,
         {"--tmx"},
         "parts 0, 1 and 2 built with --format=png; run those shards again (mapbuild "
         "--shard=I/3), or merge as they were built (mapbuild --format=png --tmx --merge=3)",
         {0, 1, 2},
         true,
         {"--format=png", "--tmx"}},
        {"a layer changed",
         {},
         -1,
         {},
         [](const TempDir& dir, int) {
             writeRedImage(dir / "layer3.png", 4, 3, std::vector<int>(12, 0));
         },
         noPartChange,
         {},
         "layer layer3.png changed since parts 0, 1 and 2; run those shards again (mapbuild "
         "--shard=I/3)",
         {0, 1, 2},
         false,
         {}},
        {"a tile image changed",
         {},
         -1,
         {},
         [](const TempDir& dir, int n) { repaintTile(dir, n); },
         noPartChange,
         {},
         "tile " + std::to_string(tile) + " changed since " + usersNamed + "; run " + tileFix,
         users,
         false,
         {}},
        {"a damaged part",
         {},
         -1,
         {},
         noChange,
         [](const TempDir& dir) {
             std::string part = readFile(dir / partPath(1, 3));
             writeFile(dir / partPath(1, 3), part.substr(0, part.size() - 40));
         },
         {},
         "part 1 damaged; run that shard again (mapbuild --shard=1/3)",
         {1},
         false,
         {}},
        {"a part of an older layout",
         {},
         -1,
         {},
         noChange,
         [](const TempDir& dir) {
             writeFile(dir / partPath(1, 3),
                       "mapbuild part\nshard 1 of 3\ninputs 0123456789abcdef0123456789abcdef\n");
         },
         {},
         "part 1 of another version; run that shard again (mapbuild --shard=1/3)",
         {1},
         false,
         {}},
    };
    for (const StaleCase& c : cases) {
        auto prepare = [&](const TempDir& dir) {
            writeFiveChunkRows(dir);
            for (int index = 0; index < 3; ++index)
                expectBuilt(
                    dir,
                    with(index == c.oddShard ? c.oddOptions : c.shardOptions, shardArg(index, 3)),
                    std::string(c.label) + ": shard " + std::to_string(index));
            c.changeInputs(dir, tile);
            c.changeParts(dir);
        };
        TempDir dir;
        prepare(dir);
        std::map<std::string, FileState> before = treeState(dir.path);
        RunResult refused = build(dir, with(c.mergeOptions, "--merge=3"));
        EXPECT_EQ(refused.status, 1) << c.label;
        EXPECT_EQ(refused.err,
                  "mapbuild: map/.test.part-*-of-3: cannot merge: " + c.expected + "\n")
            << c.label;
        EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << c.label;
        std::vector<std::vector<std::string>> commands = commandsNamed(refused.err);
        ASSERT_EQ(commands.size(), c.namesAsBuilt ? 2u : 1u) << c.label;

        // The shards it names run again as it says, then the merge: the files of one build
        // with the merge's options.
        runNamedShards(dir, commands[0], c.rerun);
        expectBuilt(dir, with(c.mergeOptions, "--merge=3"), std::string(c.label) + ": mended");
        EXPECT_EQ(partsLeft(dir), std::vector<std::string>()) << c.label;
        TempDir whole;
        writeFiveChunkRows(whole);
        c.changeInputs(whole, tile);
        expectBuilt(whole, c.mergeOptions, std::string(c.label) + ": whole build");
        // But for the chunk images of another format that the first shards left.
        std::map<std::string, std::string> mended = mapFiles(dir), built = mapFiles(whole);
        for (auto file = mended.begin(); file != mended.end();)
            file = built.count(file->first) == 0 && before.count(file->first) != 0
                       ? mended.erase(file)
                       : std::next(file);
        EXPECT_EQ(fileDifferences(mended, built), "") << c.label;

        // Or the merge as the parts were built: the files of one build with their options.
        if (commands.size() > 1) {
            TempDir other;
            prepare(other);
            expectBuilt(other, commands[1], std::string(c.label) + ": merged as built");
            TempDir asBuilt;
            writeFiveChunkRows(asBuilt);
            expectBuilt(asBuilt, c.asBuilt, std::string(c.label) + ": whole build as built");
            EXPECT_EQ(fileDifferences(mapFiles(other), mapFiles(asBuilt)), "") << c.label;
        }
    }
}

TEST(ManyShards, ACountAbove65536IsAUsageErrorAndNothingIsRead) {
    const char* const merge =
        "mapbuild: option '--merge': expected a whole number from 1 to 65536, found ";
    const char* const shard =
        "mapbuild: option '--shard': expected I/N, two whole numbers with 0 <= I < N <= 65536, "
        "found ";
    const std::pair<std::string, std::string> cases[] = {
        {"--merge=65537", std::string(merge) + "'65537'"},
        {"--merge=99999999", std::string(merge) + "'99999999'"},
        {"--shard=0/65537", std::string(shard) + "'0/65537'"},
        {"--shard=65536/65537", std::string(shard) + "'65536/65537'"},
        {"--shard=5/99999999", std::string(shard) + "'5/99999999'"},
    };
    for (const auto& c : cases) {
        // A folder of a map: nothing of it is read, nothing written.
        TempDir dir;
        writeFiveChunkRows(dir);
        std::map<std::string, FileState> before = treeState(dir.path);
        RunOptions options;
        options.args = {c.first, "--web"};
#ifndef __SANITIZE_ADDRESS__
        // A bound on what a count taken as it is could take.
        options.addressSpaceLimit = rlim_t{4} << 30;
#endif
        RunResult result = runIn(dir.path, kMapbuild, options);
        EXPECT_EQ(result.status, 2) << c.first;
        EXPECT_EQ(result.err, c.second + "\nTry 'mapbuild --help'.\n") << c.first;
        EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "") << c.first;
    }
}

TEST(ManyShards, AtTheLimitAShardWithoutRowsWritesItsPartAndTheMergeNamesTheFirstTenMissing) {
    TempDir dir;
    writeFiveChunkRows(dir);
    std::map<std::string, FileState> before = treeState(dir.path);
    expectBuilt(dir, {"--web", shardArg(0, 65536)}, "shard 0 of 65536");
    std::map<std::string, FileState> after = treeState(dir.path);
    ASSERT_EQ(after.count(partPath(0, 65536)), 1u);
    after.erase(partPath(0, 65536));
    after.erase("map");
    before.erase("map");
    EXPECT_EQ(treeDifferences(before, after), "");
    expectBuilt(dir, {"--web", shardArg(65535, 65536)}, "shard 65535 of 65536");

    // One small entry a part, and ten of them named.
    RunResult result = build(dir, {"--web", "--merge=65536"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "mapbuild: map/.test.part-*-of-65536: cannot merge: missing parts 1, 2, 3, 4, 5, 6, "
              "7, 8, 9, 10 and 65524 more of 65536; run those shards again (mapbuild --web "
              "--shard=I/65536)\n");
    EXPECT_LT(result.peakResidentBytes, int64_t{200} << 20);
    EXPECT_TRUE(fileExists(dir / partPath(0, 65536)));
}

TEST(ManyShards, ManyStalePartsAreNamedTenAtMost) {
    // 12 shards of 5 chunk rows: 7 of them without rows.
    TempDir dir;
    writeFiveChunkRows(dir);
    runShards(dir, {}, 12);
    std::map<std::string, FileState> before = treeState(dir.path);
    RunResult result = build(dir, {"--format=png", "--merge=12"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "mapbuild: map/.test.part-*-of-12: cannot merge: parts 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 "
              "and 2 more built with --format=bmp; run those shards again (mapbuild --format=png "
              "--shard=I/12), or merge as they were built (mapbuild --merge=12)\n");
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
    expectBuilt(dir, {"--merge=12"}, "merged as built");
    EXPECT_EQ(fileDifferences(mapFiles(dir), wholeBuild({}, writeFiveChunkRows)), "");
}

// A map of 40 chunk rows one tile high, 4 x 160 pixels: each shard of 40 keeps rows of the
// pyramid's one image in its part.
void writeFortyChunkRows(const TempDir& dir) {
    BuildSetup setup;
    setup.mapWidth = 4;
    setup.mapHeight = 40;
    setup.tileWidth = setup.tileHeight = 4;
    setup.chunkWidth = 4;
    setup.chunkHeight = 1;
    setup.overviewWidth = 16;
    setup.overviewHeight = 160;
    setup.classCounts[2] = 4;
    writeBuildFolder(dir, setup);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    std::vector<int> reds;
    for (int i = 0; i < 4 * 40; ++i)
        reds.push_back(i * 37 % 256);
    writeRedImage(dir / "layer3.png", 4, 40, reds);
}

TEST(ManyShards, AMergeOfMorePartsThanItMayOpenFilesReadsThemAll) {
    TempDir dir;
    writeFortyChunkRows(dir);
    runShards(dir, {"--web"}, 40);
    // As a user's `ulimit -n 24` leaves it: fewer open files than parts.
    RunOptions options;
    options.args = {"-c", "ulimit -n 24 && exec \"$0\" --web --merge=40", kMapbuild};
    RunResult result = runIn(dir.path, "/bin/sh", options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(partsLeft(dir), std::vector<std::string>());
    EXPECT_EQ(fileDifferences(mapFiles(dir), wholeBuild({"--web"}, writeFortyChunkRows)), "");
}

}  // namespace

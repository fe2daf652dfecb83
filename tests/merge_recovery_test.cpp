// End to end: a merge stopped while it removes its parts, a merge run again after its inputs
// changed, shard counts too large to keep, and refusals that say what differs and what mends it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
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
        EXPECT_EQ(fileDifferences(mapFiles(dir), mapFiles(whole)), "") << c.label;
    }
}

}  // namespace

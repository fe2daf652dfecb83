// End to end: mapbuild --watch as a child on a map in a scratch folder, its stderr read line by
// line: the ways editors save, a tile image appearing, a folder replaced, a storm of saves, a
// change during a build, a failed build, signals and the usage errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

int64_t nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool isBuiltLine(const std::string& line) {
    return line.rfind("mapbuild: built in ", 0) == 0;
}

// mapbuild --watch running in a folder, its standard error on a pipe read here.
struct WatchRun {
    pid_t pid = -1;
    int errFd = -1;
    std::string pending;             // read, not yet a whole line
    std::vector<std::string> lines;  // every line so far
    size_t next = 0;                 // the first line not yet taken by nextLine
    int status = -1;                 // once waited for

    void start(const std::string& dir, const std::vector<std::string>& args) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::vector<std::string> words = {MAPBUILD_PATH, "--watch"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(&word[0]);
        }
        argv.push_back(nullptr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(fds[1], 2) < 0 ||
                chdir(dir.c_str()) != 0) {
                _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        errFd = fds[0];
    }

    // Reads what the pipe holds until a new line is whole or the deadline passes; false at the
    // deadline or the end of the pipe.
    bool readLine(int64_t deadlineMs) {
        for (;;) {
            size_t end = pending.find('\n');
            if (end != std::string::npos) {
                lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                return true;
            }
            int64_t left = deadlineMs - nowMs();
            if (left <= 0 || errFd < 0) {
                return false;
            }
            struct pollfd ready = {errFd, POLLIN, 0};
            int got = poll(&ready, 1, static_cast<int>(left));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            char buffer[4096];
            ssize_t count = read(errFd, buffer, sizeof buffer);
            if (count <= 0) {
                close(errFd);
                errFd = -1;
                return false;
            }
            pending.append(buffer, static_cast<size_t>(count));
        }
    }

    // The next line not yet taken, waiting for it for `seconds` at most; false without one.
    bool nextLine(std::string& line, int seconds = 30) {
        const int64_t deadline = nowMs() + seconds * 1000;
        while (next == lines.size()) {
            if (!readLine(deadline)) {
                return false;
            }
        }
        line = lines[next++];
        return true;
    }

    // Takes lines until a build line after which `done` holds; false at the deadline.
    bool awaitBuild(const std::function<bool()>& done, int seconds = 30) {
        const int64_t deadline = nowMs() + seconds * 1000;
        std::string line;
        while (
            nextLine(line, static_cast<int>(std::max<int64_t>(1, (deadline - nowMs()) / 1000)))) {
            if (isBuiltLine(line) && done()) {
                return true;
            }
            if (nowMs() > deadline) {
                return false;
            }
        }
        return false;
    }

    int builds() const {
        int count = 0;
        for (const std::string& line : lines) {
            count += isBuiltLine(line) ? 1 : 0;
        }
        return count;
    }

    // Sends `signal` and waits for the end; the wait status.
    int stop(int signal) {
        if (pid > 0) {
            kill(pid, signal);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        return status;
    }

    std::string all() const {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        return text + pending;
    }

    ~WatchRun() {
        stop(SIGKILL);
        if (errFd >= 0) {
            close(errFd);
        }
    }
};

// The files of a build folder but its outputs in map/, copied into another.
void copyInputs(const std::string& from, const std::string& to) {
    makeDir(to + "/map");
    for (const std::string& path : filesBelow(from)) {
        struct stat info;
        if (path.rfind("map/", 0) == 0 || stat((from + "/" + path).c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode)) {
            continue;
        }
        // The folders on the way.
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            mkdir((to + "/" + path.substr(0, slash)).c_str(), 0777);
        }
        writeFile(to + "/" + path, readFile(from + "/" + path));
    }
}

// What a one-shot build of the inputs `dir` holds now writes as `output`: the same file
// of a fresh folder.
std::string oneShotOutput(const std::string& dir, const std::string& output,
                          const std::vector<std::string>& args = {}) {
    TempDir fresh;
    copyInputs(dir, fresh.path);
    remove((fresh / "grid.txt").c_str());
    RunOptions options;
    options.args = args;
    RunResult result = runIn(fresh.path, MAPBUILD_PATH, options);
    EXPECT_EQ(result.status, 0) << result.err;
    return fileExists(fresh / output) ? readFile(fresh / output) : "";
}

// A small map of 8 x 2 tiles in two chunks, layer 1 of two classes, painted from `pattern`:
// bit i gives tile i's class.
BuildSetup smallMap() {
    BuildSetup setup;
    setup.mapWidth = 8;
    setup.chunkWidth = 4;
    setup.classCounts[0] = 2;
    return setup;
}

std::vector<int> patternReds(uint32_t pattern) {
    std::vector<int> reds;
    for (int i = 0; i < 16; ++i) {
        reds.push_back((pattern >> (i % 16)) & 1 ? 255 : 0);
    }
    return reds;
}

void paintLayer(const std::string& path, uint32_t pattern) {
    writeRedImage(path, 8, 2, patternReds(pattern));
}

void writeSmallMap(const TempDir& dir) {
    writeBuildFolder(dir, smallMap());
    paintLayer(dir / "layer1.png", 0);
    // Of the map's shape, for builds without warnings.
    paintLayer(dir / "layer2.png", 0);
    paintLayer(dir / "layer3.png", 0);
}

// The three ways editors save a file.
enum class Save { inPlace, renamedOver, deletedAndCreated };

void saveLayer(const TempDir& dir, Save how, uint32_t pattern) {
    const std::string path = dir / "layer1.png";
    if (how == Save::inPlace) {
        paintLayer(path, pattern);
    } else if (how == Save::renamedOver) {
        paintLayer(dir / ".layer1.png.part", pattern);
        ASSERT_EQ(rename((dir / ".layer1.png.part").c_str(), path.c_str()), 0);
    } else {
        ASSERT_EQ(unlink(path.c_str()), 0);
        paintLayer(path, pattern);
    }
}

// Names of temporary outputs anywhere below `dir`.
std::vector<std::string> temporariesBelow(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& path : filesBelow(dir)) {
        if (path.find(".tmp-") != std::string::npos) {
            found.push_back(path);
        }
    }
    return found;
}

ino_t inodeOf(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Every test stops its child in TearDown, also when an assertion has failed.
class WatchTest : public ::testing::Test {
  protected:
    void TearDown() override { run.stop(SIGKILL); }

    TempDir dir;
    WatchRun run;
};

TEST_F(WatchTest, EachWayOfSavingALayerIsBuiltEveryTime) {
    writeSmallMap(dir);
    run.start(dir.path, {});
    std::string line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex("mapbuild: built in [0-9]+\\.[0-9][0-9] s: 3 images, 3 written, 0 unchanged")))
        << line;
    const std::string expectedFirst = oneShotOutput(dir.path, "grid.txt");
    EXPECT_EQ(readFile(dir / "grid.txt"), expectedFirst);
    // Each way twice: a watch on the file itself would miss the second save through a rename.
    const Save ways[] = {Save::inPlace,     Save::renamedOver,       Save::deletedAndCreated,
                         Save::inPlace,     Save::renamedOver,       Save::deletedAndCreated,
                         Save::renamedOver, Save::deletedAndCreated, Save::inPlace};
    uint32_t pattern = 1;
    for (Save way : ways) {
        saveLayer(dir, way, pattern);
        const std::string expected = oneShotOutput(dir.path, "grid.txt");
        ASSERT_TRUE(run.awaitBuild([&] { return readFile(dir / "grid.txt") == expected; }))
            << "save " << static_cast<int>(way) << " of pattern " << pattern << "\n"
            << run.all();
        pattern = pattern * 3 + 1;
    }
}

TEST_F(WatchTest, BuildLineCountsTheImagesWrittenAndUnchanged) {
    writeSmallMap(dir);
    run.start(dir.path, {"-j", "1"});
    std::string line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    // Only the first chunk's tiles change: the second chunk is left as it is.
    saveLayer(dir, Save::renamedOver, 0x0101);
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    EXPECT_NE(line.find(" s: 3 images, 2 written, 1 unchanged"), std::string::npos) << line;
    EXPECT_EQ(line.find("warning"), std::string::npos) << line;
}

TEST_F(WatchTest, WithProgressEachBuildStillEndsInOneLine) {
    writeSmallMap(dir);
    run.start(dir.path, {"-j", "1", "--progress"});
    ASSERT_TRUE(run.awaitBuild([] { return true; })) << run.all();
    saveLayer(dir, Save::renamedOver, 0x0101);
    ASSERT_TRUE(run.awaitBuild([] { return true; })) << run.all();
    // Whatever a second line of either build would have come with, it has come by the time
    // the next build has ended: one more save, one more line.
    saveLayer(dir, Save::renamedOver, 0x0202);
    ASSERT_TRUE(run.awaitBuild([] { return true; })) << run.all();
    EXPECT_EQ(run.builds(), 3) << run.all();
    for (const std::string& line : run.lines)
        EXPECT_TRUE(isBuiltLine(line) || line.find(" of ") != std::string::npos) << line;
}

TEST_F(WatchTest, TheWarningsFollowTheBuildLineAsACheckTellsThem) {
    writeSmallMap(dir);
    paintLayer(dir / "layer1.png", 0x00F0);
    // A layer not of the map's shape, a class list short of names, a tile image missing and a
    // file of this map that the build does not write.
    writeSolidLayer(dir / "layer2.png", 0);
    writeFile(dir / "classes1.txt", "2\nclass1_0\n");
    ASSERT_EQ(unlink((dir / "tuiles/1.png").c_str()), 0);
    writeFile(dir / "map/test_96_0.bmp", "old");
    RunOptions check;
    check.args = {"--check", "--placeholders"};
    RunResult checked = runIn(dir.path, MAPBUILD_PATH, check);
    ASSERT_EQ(checked.status, 0) << checked.err;
    ASSERT_EQ(lineCount(checked.err), 4) << checked.err;
    run.start(dir.path, {"--placeholders"});
    std::string line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    EXPECT_TRUE(isBuiltLine(line)) << line;
    EXPECT_EQ(line.substr(line.find(" s: ")), " s: 3 images, 3 written, 0 unchanged, 4 warnings");
    std::string warnings;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(run.nextLine(line)) << run.all();
        warnings += line + "\n";
    }
    EXPECT_EQ(warnings, checked.err);
}

TEST_F(WatchTest, OutputsAndFilesThatAreNoInputNeverCauseABuild) {
    writeSmallMap(dir);
    run.start(dir.path, {});
    std::string line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    const std::string grid = readFile(dir / "grid.txt");
    // The outputs changed by another program, an editor's scratch files, a tile image the map
    // does not use, files beside the inputs.
    writeFile(dir / "grid.txt", grid + "\n");
    writeFile(dir / "map/test_0_0.bmp", "scribbled");
    writeFile(dir / "notes.txt", "to do");
    writeFile(dir / ".layer1.png.swp", "editor");
    writeFile(dir / "layer1.png~", "backup");
    writePngRgb(dir / "tuiles/7.png", Image(2, 2, rgb(1, 2, 3)));
    writePngRgb(dir / "tuiles/1.bmp", Image(2, 2, rgb(1, 2, 3)));
    writeFile(dir / "tuiles/.0.png.part", "editor");
    EXPECT_FALSE(run.nextLine(line, 4)) << line;
    // An input's change then builds at once, and puts the outputs right.
    saveLayer(dir, Save::renamedOver, 0x0001);
    const std::string expected = oneShotOutput(dir.path, "grid.txt");
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    EXPECT_TRUE(isBuiltLine(line)) << line;
    EXPECT_EQ(readFile(dir / "grid.txt"), expected);
    EXPECT_EQ(readFile(dir / "map/test_0_0.bmp"), oneShotOutput(dir.path, "map/test_0_0.bmp"));
}

TEST_F(WatchTest, AConfigurationThatNamesOtherFilesHasThemWatched) {
    writeSmallMap(dir);
    run.start(dir.path, {});
    std::string line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    // The first layer and the second class list move to a folder of their own.
    makeDir(dir / "layers");
    paintLayer(dir / "layers/first.png", 0x00FF);
    writeFile(dir / "layers/second.txt", "1\nonly\n");
    std::string config = readFile(dir / "configMap.txt");
    config.replace(0, std::string("layer1.png").size(), "layers/first.png");
    writeFile(dir / "configMap.txt", config);
    writeFile(dir / "configListe.txt",
              "classes1.txt\nlayers/second.txt\nclasses3.txt\nlegend.txt\n");
    std::string expected = oneShotOutput(dir.path, "grid.txt");
    ASSERT_TRUE(run.awaitBuild([&] { return readFile(dir / "grid.txt") == expected; }))
        << run.all();
    // The new layer's saves are built; the old one is no input any more.
    paintLayer(dir / "layer1.png", 0x1111);
    EXPECT_FALSE(run.nextLine(line, 4)) << line;
    paintLayer(dir / ".first.png", 0xF00F);
    ASSERT_EQ(rename((dir / ".first.png").c_str(), (dir / "layers/first.png").c_str()), 0);
    expected = oneShotOutput(dir.path, "grid.txt");
    ASSERT_TRUE(run.awaitBuild([&] { return readFile(dir / "grid.txt") == expected; }))
        << run.all();
    // The class list in its new folder too.
    writeFile(dir / "layers/second.txt", "1\n");
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    EXPECT_NE(line.find(", 1 warning"), std::string::npos) << line;
}

TEST_F(WatchTest, AMissingTileImageThatAppearsIsBuilt) {
    writeSmallMap(dir);
    paintLayer(dir / "layer1.png", 0x00F0);
    ASSERT_EQ(unlink((dir / "tuiles/1.png").c_str()), 0);
    run.start(dir.path, {"--placeholders"});
    std::string line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    EXPECT_TRUE(isBuiltLine(line)) << line;
    EXPECT_NE(line.find(", 1 warning"), std::string::npos) << line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    EXPECT_EQ(line, "mapbuild: 1 tile image missing, drawn as placeholders: tuiles/1.png");
    // Made under another name in the folder and renamed into place, as an editor saves.
    writePngRgb(dir / "tuiles/.1.png.part", Image(2, 2, tileColour(1)));
    ASSERT_EQ(rename((dir / "tuiles/.1.png.part").c_str(), (dir / "tuiles/1.png").c_str()), 0);
    const std::string expected = oneShotOutput(dir.path, "map/test_4_0.bmp");
    ASSERT_TRUE(run.awaitBuild([&] { return readFile(dir / "map/test_4_0.bmp") == expected; }))
        << run.all();
    EXPECT_TRUE(isBuiltLine(run.lines.back()));
    EXPECT_EQ(run.lines.back().find("warning"), std::string::npos) << run.all();
}

TEST_F(WatchTest, ATileFolderReplacedIsWatchedAgain) {
    writeSmallMap(dir);
    paintLayer(dir / "layer1.png", 0x0F0F);
    run.start(dir.path, {});
    std::string line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    // The folder renamed away and a new one made in its place, with other colours.
    ASSERT_EQ(rename((dir / "tuiles").c_str(), (dir / "tuiles.old").c_str()), 0);
    makeDir(dir / "tuiles");
    writePngRgb(dir / "tuiles/0.png", Image(2, 2, rgb(10, 20, 30)));
    writePngRgb(dir / "tuiles/1.png", Image(2, 2, rgb(40, 50, 60)));
    std::string expected = oneShotOutput(dir.path, "map/test_0_0.bmp");
    ASSERT_TRUE(run.awaitBuild([&] { return readFile(dir / "map/test_0_0.bmp") == expected; }))
        << run.all();
    // A tile saved in the new folder is seen; the old folder is no input any more.
    writePngRgb(dir / "tuiles/1.png", Image(2, 2, rgb(70, 80, 90)));
    expected = oneShotOutput(dir.path, "map/test_0_0.bmp");
    ASSERT_TRUE(run.awaitBuild([&] { return readFile(dir / "map/test_0_0.bmp") == expected; }))
        << run.all();
}

TEST_F(WatchTest, FiftySavesInOneSecondGiveFewBuildsOfTheLastState) {
    writeSmallMap(dir);
    run.start(dir.path, {});
    std::string line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    const int64_t start = nowMs();
    for (uint32_t i = 1; i <= 50; ++i) {
        saveLayer(dir, Save::renamedOver, i * 1237 % 65536);
        // 20 ms apart, from the start: a slow save is not made up for by the next.
        int64_t wait = start + int64_t{i} * 20 - nowMs();
        if (wait > 0) {
            usleep(static_cast<useconds_t>(wait * 1000));
        }
    }
    // The last pattern is none of those before.
    saveLayer(dir, Save::renamedOver, 0xFFFF);
    const std::string expected = oneShotOutput(dir.path, "grid.txt");
    ASSERT_TRUE(run.awaitBuild([&] { return readFile(dir / "grid.txt") == expected; }))
        << run.all();
    EXPECT_EQ(readFile(dir / "map/test_0_0.bmp"), oneShotOutput(dir.path, "map/test_0_0.bmp"));
    // The first build and a few for the storm, where one per save would be 51.
    EXPECT_LE(run.builds(), 1 + 20) << run.all();
}

TEST_F(WatchTest, AChangeDuringABuildGivesExactlyOneMoreBuild) {
    writeSlowMap(dir);
    run.start(dir.path, {"-j", "1"});
    std::string line;
    ASSERT_TRUE(run.nextLine(line, 120)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    const ino_t firstChunk = inodeOf(dir / "map/test_0_0.bmp");
    const ino_t overview = inodeOf(dir / "map/test_apercu.bmp");
    std::vector<int> reds;
    for (int i = 0; i < 128 * 128; ++i) {
        reds.push_back(i % 3 == 1 ? 255 : 0);
    }
    writeRedImage(dir / ".next.png", 128, 128, reds);
    ASSERT_EQ(rename((dir / ".next.png").c_str(), (dir / "layer1.png").c_str()), 0);
    // The build is under way once its first chunk image is replaced; the overview goes last.
    const int64_t deadline = nowMs() + 60000;
    while (inodeOf(dir / "map/test_0_0.bmp") == firstChunk && nowMs() < deadline) {
        usleep(1000);
    }
    ASSERT_NE(inodeOf(dir / "map/test_0_0.bmp"), firstChunk) << run.all();
    for (int i = 0; i < 128 * 128; ++i) {
        reds[i] = i % 3 == 2 ? 255 : 0;
    }
    writeRedImage(dir / ".next.png", 128, 128, reds);
    ASSERT_EQ(rename((dir / ".next.png").c_str(), (dir / "layer1.png").c_str()), 0);
    ASSERT_EQ(inodeOf(dir / "map/test_apercu.bmp"), overview)
        << "the build ended before the second change";
    ASSERT_TRUE(run.nextLine(line, 120)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    ASSERT_TRUE(run.nextLine(line, 120)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    EXPECT_EQ(readFile(dir / "grid.txt"), oneShotOutput(dir.path, "grid.txt"));
    // Nothing changed since: no fourth build (a batch waits 2 s at most).
    EXPECT_FALSE(run.nextLine(line, 4)) << line;
    EXPECT_EQ(run.builds(), 3) << run.all();
}

TEST_F(WatchTest, AFailedBuildTellsItsErrorKeepsTheOutputsAndWatchingGoesOn) {
    writeSmallMap(dir);
    run.start(dir.path, {});
    std::string line;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    const std::string goodConfig = readFile(dir / "configMap.txt");
    const std::string gridBefore = readFile(dir / "grid.txt");
    const std::string chunkBefore = readFile(dir / "map/test_0_0.bmp");
    std::string bad = goodConfig;
    bad.replace(bad.find("\n8\n"), 3, "\neight\n");
    writeFile(dir / "configMap.txt", bad);
    RunResult single = runIn(dir.path, MAPBUILD_PATH);
    ASSERT_EQ(single.status, 1);
    ASSERT_EQ(lineCount(single.err), 1) << single.err;
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    EXPECT_EQ(line + "\n", single.err);
    EXPECT_EQ(readFile(dir / "grid.txt"), gridBefore);
    EXPECT_EQ(readFile(dir / "map/test_0_0.bmp"), chunkBefore);
    // One line, then the watch goes on: the fix builds again.
    writeFile(dir / "configMap.txt", goodConfig);
    const std::string expected = oneShotOutput(dir.path, "grid.txt");
    ASSERT_TRUE(run.nextLine(line)) << run.all();
    EXPECT_TRUE(isBuiltLine(line)) << run.all();
    EXPECT_EQ(readFile(dir / "grid.txt"), expected);
}

TEST_F(WatchTest, ASignalWhileWaitingEndsItAsABuild) {
    for (int signal : {SIGTERM, SIGINT}) {
        TempDir folder;
        writeSmallMap(folder);
        WatchRun watch;
        watch.start(folder.path, {});
        std::string line;
        ASSERT_TRUE(watch.nextLine(line)) << watch.all();
        ASSERT_TRUE(isBuiltLine(line)) << line;
        const std::vector<std::string> files = filesBelow(folder.path);
        int status = watch.stop(signal);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_EQ(filesBelow(folder.path), files);
    }
}

TEST_F(WatchTest, ASignalWhileBuildingEndsItAsABuildLeavingNoTemporary) {
    writeSlowMap(dir);
    run.start(dir.path, {"-j", "1"});
    std::string line;
    ASSERT_TRUE(run.nextLine(line, 120)) << run.all();
    ASSERT_TRUE(isBuiltLine(line)) << line;
    const ino_t firstChunk = inodeOf(dir / "map/test_0_0.bmp");
    std::vector<int> reds;
    for (int i = 0; i < 128 * 128; ++i) {
        reds.push_back(i % 3 == 1 ? 255 : 0);
    }
    writeRedImage(dir / ".next.png", 128, 128, reds);
    ASSERT_EQ(rename((dir / ".next.png").c_str(), (dir / "layer1.png").c_str()), 0);
    const int64_t deadline = nowMs() + 60000;
    while (inodeOf(dir / "map/test_0_0.bmp") == firstChunk && nowMs() < deadline) {
        usleep(1000);
    }
    ASSERT_NE(inodeOf(dir / "map/test_0_0.bmp"), firstChunk) << run.all();
    int status = run.stop(SIGTERM);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(temporariesBelow(dir.path), std::vector<std::string>());
}

TEST(WatchUsage, WatchWithAnotherKindOfRunIsAUsageError) {
    TempDir dir;
    writeSmallMap(dir);
    for (const char* other : {"--check", "--shard=0/2", "--merge=2", "--clean", "-n"}) {
        RunOptions options;
        options.args = {"--watch", other};
        RunResult result = runIn(dir.path, MAPBUILD_PATH, options);
        EXPECT_EQ(result.status, 2) << other << ": " << result.err;
        std::string name = std::string(other) == "-n" ? "--check" : std::string(other);
        name = name.substr(0, name.find('='));
        EXPECT_EQ(result.err,
                  "mapbuild: option '--watch' builds the whole map again and again: "
                  "it takes no '" +
                      name + "'\nTry 'mapbuild --help'.\n")
            << other;
    }
    EXPECT_EQ(listDir(dir / "map"), std::vector<std::string>());
}

TEST(WatchUsage, AGridFileThatIsALayerIsRefusedBeforeTheFirstBuild) {
    for (const char* grid : {"layer2.png", "./layer2.png"}) {
        TempDir dir;
        BuildSetup setup = smallMap();
        setup.gridPath = grid;
        writeBuildFolder(dir, setup);
        paintLayer(dir / "layer1.png", 0);
        writeSolidLayer(dir / "layer2.png", 0);
        writeSolidLayer(dir / "layer3.png", 0);
        const std::string layer = readFile(dir / "layer2.png");
        RunOptions options;
        options.args = {"--watch"};
        RunResult result = runIn(dir.path, MAPBUILD_PATH, options);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, "mapbuild: configMap.txt: the tile index grid file \"" +
                                  std::string(grid) +
                                  "\" is the second layer image \"layer2.png\": with --watch each "
                                  "build would replace a layer it watches; name another file "
                                  "for the grid\n");
        EXPECT_EQ(readFile(dir / "layer2.png"), layer);
        EXPECT_EQ(listDir(dir / "map"), std::vector<std::string>());
    }
}

}  // namespace

namespace {

TEST(WatchLimits, TheLimitOfWatchesReachedIsOneLineAndAnEnd) {
    // The limit is set in a user namespace of the test's own, where it binds this run only.
    TempDir dir;
    writeSmallMap(dir);
    RunOptions probe;
    probe.args = {"-Ur", "true"};
    if (runIn(dir.path, "/usr/bin/unshare", probe).status != 0) {
        GTEST_SKIP() << "no user namespaces here";
    }
    RunOptions options;
    options.args = {"-Ur", "sh", "-c",
                    "echo 1 > /proc/sys/user/max_inotify_watches && exec \"$0\" --watch",
                    MAPBUILD_PATH};
    RunResult result = runIn(dir.path, "/usr/bin/unshare", options);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_match(result.err,
                                 std::regex("mapbuild: [a-z.]+: cannot watch: the system's limit "
                                            "of inotify watches is reached \\(raise "
                                            "fs\\.inotify\\.max_user_watches\\)\n")))
        << result.err;
}

}  // namespace

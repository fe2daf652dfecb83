// End to end: mapbuild --progress on a terminal and in a pipe, and silence without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

// A map of 64 chunks of 512 x 512 pixels, drawn by one drawer so that the render lasts long
// enough to be caught under way.
void writeMap(const TempDir& dir) {
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 128;
    setup.chunkWidth = setup.chunkHeight = 16;
    setup.tileWidth = setup.tileHeight = 32;
    setup.overviewWidth = setup.overviewHeight = 128;
    setup.classCounts[0] = 2;
    writeBuildFolder(dir, setup);
    std::vector<int> reds;
    for (int i = 0; i < 128 * 128; ++i)
        reds.push_back(i % 3 == 0 ? 255 : 0);
    writeRedImage(dir / "layer1.png", 128, 128, reds);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
}

struct Captured {
    int status = -1;
    bool paused = false;  // whether the run was caught under way
    std::string output;   // stdout and stderr together
};

// Runs mapbuild in `dir` with stdout and stderr on a new pseudo-terminal, or on a pipe. Once
// its first image is being written (the render, and with it the display, has started) it is
// stopped for `pause`, as a busy machine would hold it, so that the run outlasts the display's
// interval; `endingSignal`, when given, is sent to it then.
Captured runWatched(const TempDir& dir, const std::vector<std::string>& args, bool terminal,
                    std::chrono::milliseconds pause, int endingSignal = 0) {
    int reader = -1;
    pid_t child;
    if (terminal) {
        child = forkpty(&reader, nullptr, nullptr, nullptr);
    } else {
        int ends[2];
        if (pipe(ends) != 0)
            return {};
        child = fork();
        if (child == 0) {
            dup2(ends[1], 1);
            dup2(ends[1], 2);
        }
        close(ends[1]);
        reader = ends[0];
    }
    if (child == 0) {
        if (chdir(dir.path.c_str()) != 0)
            _exit(126);
        std::vector<char*> argv = {const_cast<char*>(kMapbuild.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(kMapbuild.c_str(), argv.data());
        _exit(127);
    }
    Captured captured;
    bool paused = false;
    for (;;) {
        pollfd ready = {reader, POLLIN, 0};
        if (poll(&ready, 1, 1) > 0) {
            char buffer[4096];
            ssize_t got = read(reader, buffer, sizeof buffer);
            if (got <= 0)
                break;  // the terminal or the pipe has closed: the program has ended
            captured.output.append(buffer, static_cast<size_t>(got));
        }
        if (!paused && !listDir(dir / "map").empty()) {
            kill(child, SIGSTOP);
            std::this_thread::sleep_for(pause);
            if (endingSignal != 0) {
                kill(child, endingSignal);
            }
            kill(child, SIGCONT);
            paused = captured.paused = true;
        }
    }
    close(reader);
    int status = 0;
    waitpid(child, &status, 0);
    captured.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return captured;
}

TEST(Progress, OnATerminalOneLineIsKeptUpToDateAndErasedAtTheEnd) {
    TempDir dir;
    writeMap(dir);
    Captured run = runWatched(dir, {"--progress", "-j", "1"}, true, std::chrono::milliseconds(700));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.paused);
    // Every showing rewrites the line in place; the last erases it.
    const std::string erase = "\r\033[K";
    ASSERT_GE(run.output.size(), erase.size()) << run.output;
    EXPECT_EQ(run.output.substr(run.output.size() - erase.size()), erase);
    EXPECT_EQ(run.output.find('\n'), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(erase + "mapbuild: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" of 64 chunks, "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" MB written, "), std::string::npos) << run.output;
}

TEST(Progress, ElsewhereAPlainLineEveryFiveSeconds) {
    TempDir dir;
    writeMap(dir);
    Captured run =
        runWatched(dir, {"--progress", "-j", "1"}, false, std::chrono::milliseconds(5300));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.paused);
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.find('\r'), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\033'), std::string::npos) << run.output;
    EXPECT_EQ(run.output.back(), '\n');
    EXPECT_EQ(run.output.rfind("mapbuild: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(" of 64 chunks, "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" s\n"), std::string::npos) << run.output;
}

TEST(Progress, OnATerminalTheLineIsErasedBeforeAnErrorAndWhenASignalEndsTheRun) {
    const std::string erase = "\r\033[K";
    {
        // The last chunk in the drawing order goes to a device that is always full.
        TempDir dir;
        writeMap(dir);
        ASSERT_EQ(symlink("/dev/full", (dir / "map/test_112_112.bmp").c_str()), 0);
        Captured run =
            runWatched(dir, {"--progress", "-j", "1"}, true, std::chrono::milliseconds(0));
        EXPECT_EQ(run.status, 1) << run.output;
        const std::string error =
            erase + "mapbuild: map/test_112_112.bmp: cannot write: No space left on device\r\n";
        ASSERT_GE(run.output.size(), error.size()) << run.output;
        EXPECT_EQ(run.output.substr(run.output.size() - error.size()), error) << run.output;
        EXPECT_EQ(run.output.rfind(erase + "mapbuild: ", 0), 0u) << run.output;
    }
    {
        TempDir dir;
        writeMap(dir);
        // Held stopped for longer than the display's interval, so that the display falls
        // due at the moment the signal is handled: the handler's erase must still come last.
        // Nothing waits on this pause: the line is shown from the start of the render.
        Captured run = runWatched(dir, {"--progress", "-j", "1"}, true,
                                  std::chrono::milliseconds(300), SIGINT);
        EXPECT_TRUE(run.paused);
        EXPECT_EQ(run.status, 128 + SIGINT) << run.output;
        ASSERT_GE(run.output.size(), erase.size()) << run.output;
        EXPECT_EQ(run.output.substr(run.output.size() - erase.size()), erase) << run.output;
        EXPECT_NE(run.output.find(" of 64 chunks, "), std::string::npos) << run.output;
        for (const std::string& name : listDir(dir / "map"))
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
}

TEST(Progress, WithoutTheOptionNothingIsPrintedTerminalOrNot) {
    for (bool terminal : {true, false}) {
        TempDir dir;
        writeMap(dir);
        Captured run = runWatched(dir, {"-j", "1"}, terminal, std::chrono::milliseconds(700));
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "") << (terminal ? "terminal" : "pipe");
        EXPECT_TRUE(fileExists(dir / "map/test_apercu.bmp"));
    }
}

}  // namespace

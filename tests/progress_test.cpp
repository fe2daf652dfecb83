// End to end: mapbuild --progress on a terminal and in a pipe, and silence without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

// Whether a regular file has appeared in `folder`: the first image being written. Links and
// FIFOs that a test puts there beforehand do not count.
bool imageBegun(const std::string& folder) {
    for (const std::string& name : listDir(folder)) {
        struct stat info;
        if (lstat((folder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return true;
    }
    return false;
}

struct Captured {
    int status = -1;
    bool held = false;   // whether the run was held until `until` said so
    std::string output;  // stdout and stderr together
};

// What a watched run waits for, from the output so far and the time since the first image
// began.
using Until = std::function<bool(const std::string& output, std::chrono::milliseconds held)>;

// The last chunk in the drawing order.
const char* const kLastChunk = "map/test_112_112.bmp";

// Runs mapbuild in `dir` with stdout and stderr on a new pseudo-terminal, or on a pipe. The
// last chunk goes to a FIFO that is read only once `until` holds (checked from the first image
// on), so that the run cannot end before; a test that puts something of its own there gets no
// hold. With `endingSignal`, the run is then stopped for longer than the display's interval,
// so that the display falls due at the moment the signal is handled, and sent the signal
// instead of being let go on.
Captured runWatched(const TempDir& dir, const std::vector<std::string>& args, bool terminal,
                    const Until& until, int endingSignal = 0) {
    const std::string fifo = dir / kLastChunk;
    bool holding = !fileExists(fifo) && mkfifo(fifo.c_str(), 0644) == 0;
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
            // A group of its own, as for every run a test starts (see startIn).
            setpgid(0, 0);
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
    int drain = -1;  // the FIFO's reading end, once the run is let go on
    bool begun = false;
    auto firstImage = std::chrono::steady_clock::now();
    for (;;) {
        pollfd ready[2] = {{reader, POLLIN, 0}, {drain, POLLIN, 0}};
        if (poll(ready, drain >= 0 ? 2 : 1, 1) > 0) {
            char buffer[65536];
            if (ready[0].revents != 0) {
                ssize_t got = read(reader, buffer, sizeof buffer);
                if (got <= 0)
                    break;  // the terminal or the pipe has closed: the program has ended
                captured.output.append(buffer, static_cast<size_t>(got));
            }
            if (drain >= 0 && (ready[1].revents & POLLIN) != 0 &&
                read(drain, buffer, sizeof buffer) < 0)
                break;
        }
        if (!holding || captured.held)
            continue;
        if (!begun && imageBegun(dir / "map")) {
            begun = true;
            firstImage = std::chrono::steady_clock::now();
        }
        auto held = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - firstImage);
        // A run that never gets there is let go after a minute, and its test fails.
        if (!begun || (!until(captured.output, held) && held < std::chrono::minutes(1)))
            continue;
        captured.held = true;
        if (endingSignal != 0) {
            kill(child, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(child, endingSignal);
            kill(child, SIGCONT);
        } else {
            drain = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    close(reader);
    if (drain >= 0)
        close(drain);
    int status = 0;
    waitpid(child, &status, 0);
    captured.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return captured;
}

// How many times the output shows the progress line.
size_t showings(const std::string& output) {
    size_t count = 0;
    for (size_t at = output.find("mapbuild: "); at != std::string::npos;
         at = output.find("mapbuild: ", at + 1))
        ++count;
    return count;
}

TEST(Progress, OnATerminalOneLineIsKeptUpToDateAndErasedAtTheEnd) {
    TempDir dir;
    writeSlowMap(dir);
    // Held until the line has been brought up to date twice.
    Captured run = runWatched(
        dir, {"--progress", "-j", "1"}, true,
        [](const std::string& output, std::chrono::milliseconds) { return showings(output) >= 3; });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.held);
    EXPECT_GE(showings(run.output), 3u) << run.output;
    // Every showing rewrites the line in place; the last erases it.
    const std::string erase = "\r\033[K";
    ASSERT_GE(run.output.size(), erase.size()) << run.output;
    EXPECT_EQ(run.output.substr(run.output.size() - erase.size()), erase);
    EXPECT_EQ(run.output.find('\n'), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(erase + "mapbuild: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" of 64 chunks ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" MB written, "), std::string::npos) << run.output;
}

TEST(Progress, TheShareDoneAndOnceItCanBeEstimatedTheTimeLeft) {
    // Held, at the last chunk, until a line tells the time left: after a second, with 63 of 64
    // chunks done.
    TempDir dir;
    writeSlowMap(dir);
    Captured run = runWatched(dir, {"--progress", "-j", "1"}, true,
                              [](const std::string& output, std::chrono::milliseconds) {
                                  return output.find(" s left") != std::string::npos;
                              });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.held);
    const std::string erase = "\r\033[K";
    const std::regex shape(
        "mapbuild: ([0-9]+) of 64 chunks \\(([0-9]+) %\\), [0-9]+ MB written, ([0-9]+) s"
        "(, about ([0-9]+) s left)?");
    int estimated = 0;
    for (size_t at = 0; (at = run.output.find(erase, at)) != std::string::npos;) {
        at += erase.size();
        std::string line = run.output.substr(at, run.output.find(erase, at) - at);
        if (line.empty())
            continue;  // the erase at the end
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, shape)) << line;
        int done = std::stoi(parts[1]), percent = std::stoi(parts[2]);
        int seconds = std::stoi(parts[3]);
        EXPECT_EQ(percent, done * 100 / 64) << line;
        EXPECT_EQ(parts[4].matched, done > 0 && done < 64 && seconds >= 1) << line;
        estimated += parts[4].matched ? 1 : 0;
    }
    EXPECT_GT(estimated, 0) << run.output;
}

TEST(Progress, ElsewhereAPlainLineEveryFiveSeconds) {
    TempDir dir;
    writeSlowMap(dir);
    // Held until the first plain line, which comes after 5 seconds.
    Captured run = runWatched(dir, {"--progress", "-j", "1"}, false,
                              [](const std::string& output, std::chrono::milliseconds) {
                                  return output.find('\n') != std::string::npos;
                              });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.held);
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.find('\r'), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\033'), std::string::npos) << run.output;
    EXPECT_EQ(run.output.back(), '\n');
    EXPECT_EQ(run.output.rfind("mapbuild: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(" of 64 chunks ("), std::string::npos) << run.output;
    EXPECT_TRUE(run.output.find(" s\n") != std::string::npos ||
                run.output.find(" s left\n") != std::string::npos)
        << run.output;
}

TEST(Progress, OnATerminalTheLineIsErasedBeforeAnErrorAndWhenASignalEndsTheRun) {
    const std::string erase = "\r\033[K";
    {
        // The last chunk in the drawing order goes to a device that is always full.
        TempDir dir;
        writeSlowMap(dir);
        ASSERT_EQ(symlink("/dev/full", (dir / kLastChunk).c_str()), 0);
        Captured run =
            runWatched(dir, {"--progress", "-j", "1"}, true,
                       [](const std::string&, std::chrono::milliseconds) { return true; });
        EXPECT_EQ(run.status, 1) << run.output;
        const std::string error =
            erase + "mapbuild: map/test_112_112.bmp: cannot write: No space left on device\r\n";
        ASSERT_GE(run.output.size(), error.size()) << run.output;
        EXPECT_EQ(run.output.substr(run.output.size() - error.size()), error) << run.output;
        EXPECT_EQ(run.output.rfind(erase + "mapbuild: ", 0), 0u) << run.output;
    }
    {
        // Signalled once the line is shown, while the display is due to draw it again: the
        // handler's erase must still come last.
        TempDir dir;
        writeSlowMap(dir);
        Captured run = runWatched(
            dir, {"--progress", "-j", "1"}, true,
            [](const std::string& output, std::chrono::milliseconds) {
                return output.find(" of 64 chunks (") != std::string::npos;
            },
            SIGINT);
        EXPECT_TRUE(run.held);
        EXPECT_EQ(run.status, 128 + SIGINT) << run.output;
        ASSERT_GE(run.output.size(), erase.size()) << run.output;
        EXPECT_EQ(run.output.substr(run.output.size() - erase.size()), erase) << run.output;
        EXPECT_NE(run.output.find(" of 64 chunks ("), std::string::npos) << run.output;
        for (const std::string& name : listDir(dir / "map"))
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
}

TEST(Progress, APipeThatIsNeverReadDoesNotHoldTheBuild) {
    TempDir dir;
    writeSlowMap(dir);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Full before the run starts, and never read: no line fits into it.
    int flags = fcntl(ends[1], F_GETFL);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    while (write(ends[1], filler.data(), filler.size()) > 0) {
    }
    while (write(ends[1], filler.data(), 1) > 0) {
    }
    ASSERT_EQ(fcntl(ends[1], F_SETFL, flags), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Held stopped below: in a group of its own, as for every run a test starts.
        setpgid(0, 0);
        close(ends[0]);
        if (dup2(ends[1], 1) < 0 || dup2(ends[1], 2) < 0 || chdir(dir.path.c_str()) != 0)
            _exit(126);
        execl(kMapbuild.c_str(), kMapbuild.c_str(), "--progress", "-j", "1", nullptr);
        _exit(127);
    }
    close(ends[1]);
    // Held stopped for longer than the 5 seconds between lines once the render has begun, so
    // that a line falls due while the pipe is full.
    while (listDir(dir / "map").empty()) {
        int status;
        ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "ended before the render";
        usleep(200);
    }
    kill(child, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(5300));
    kill(child, SIGCONT);
    // The build ends while the reader still holds the pipe; one held for a minute fails.
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; ended == 0 && waited < 60000; ++waited) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0)
            usleep(1000);
    }
    if (ended == 0) {
        close(ends[0]);
        waitpid(child, &status, 0);
        FAIL() << "mapbuild waited for the pipe to be read";
    }
    close(ends[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fileExists(dir / "map/test_apercu.bmp"));
}

TEST(Progress, WithoutTheOptionNothingIsPrintedTerminalOrNot) {
    for (bool terminal : {true, false}) {
        TempDir dir;
        writeSlowMap(dir);
        // Held for longer than the terminal line's interval.
        Captured run = runWatched(dir, {"-j", "1"}, terminal,
                                  [](const std::string&, std::chrono::milliseconds held) {
                                      return held >= std::chrono::milliseconds(700);
                                  });
        EXPECT_TRUE(run.held);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output, "") << (terminal ? "terminal" : "pipe");
        EXPECT_TRUE(fileExists(dir / "map/test_apercu.bmp"));
    }
}

}  // namespace

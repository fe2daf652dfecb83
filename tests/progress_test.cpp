// End to end: mapbuild --progress on a terminal and in a pipe, phase by phase and its closing
// line, and silence without it.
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

// How many times the output shows the progress line, or the line of one phase.
size_t showings(const std::string& output, const std::string& of = "mapbuild: ") {
    size_t count = 0;
    for (size_t at = output.find(of); at != std::string::npos; at = output.find(of, at + 1))
        ++count;
    return count;
}

// The closing line of a build, as its numbers.
struct Closing {
    bool found = false;
    int64_t images = -1, written = -1, unchanged = -1, warnings = 0;
};

const char* const kClosingShape =
    "mapbuild: built in [0-9]+\\.[0-9]{2} s: ([0-9]+) images, ([0-9]+) written, ([0-9]+) "
    "unchanged(, ([0-9]+) warnings?)?";

// The closing line that `output` ends with (its last line, `newline` after it).
Closing closingOf(const std::string& output, const std::string& newline = "\n") {
    Closing closing;
    if (output.size() < newline.size() ||
        output.compare(output.size() - newline.size(), newline.size(), newline) != 0)
        return closing;
    std::string body = output.substr(0, output.size() - newline.size());
    size_t start = body.rfind('\n');
    start = start == std::string::npos ? 0 : start + 1;
    // On a terminal the line follows the erase of the last progress line.
    size_t erased = body.rfind("\033[K");
    if (erased != std::string::npos && erased + 3 > start)
        start = erased + 3;
    std::string line = body.substr(start);
    std::smatch parts;
    if (!std::regex_match(line, parts, std::regex(kClosingShape)))
        return closing;
    closing.found = true;
    closing.images = std::stoll(parts[1]);
    closing.written = std::stoll(parts[2]);
    closing.unchanged = std::stoll(parts[3]);
    closing.warnings = parts[5].matched ? std::stoll(parts[5]) : 0;
    return closing;
}

// The shape of every progress line, whatever its phase: the phase, done, count, what it
// counts, the share, the bytes written, the seconds and the time left.
const std::regex kLineShape(
    "mapbuild: (classifying the layers|loading the tile images|drawing the chunks|making the "
    "pyramid|checking the parts|merging the parts): ([0-9]+) of ([0-9]+) (rows|tile "
    "images|chunks|images|parts) \\(([0-9]+) %\\), ([0-9]+ MB written, )?([0-9]+) s(, about "
    "([0-9]+) s left)?");

TEST(Progress, OnATerminalOneLineIsKeptUpToDateThenTheClosingLineInItsPlace) {
    TempDir dir;
    writeSlowMap(dir);
    // Held until the drawing's line has been brought up to date twice.
    Captured run = runWatched(dir, {"--progress", "-j", "1"}, true,
                              [](const std::string& output, std::chrono::milliseconds) {
                                  return showings(output, "drawing the chunks: ") >= 3;
                              });
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.held);
    EXPECT_GE(showings(run.output, "drawing the chunks: "), 3u) << run.output;
    // Every showing rewrites the line in place; the last erases it, and the closing line
    // alone stays, the only one that ends.
    const std::string erase = "\r\033[K";
    const Closing closing = closingOf(run.output, "\r\n");
    EXPECT_TRUE(closing.found) << run.output;
    EXPECT_EQ(closing.images, 65);
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    EXPECT_NE(run.output.find(erase + "mapbuild: built in "), std::string::npos) << run.output;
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
    int estimated = 0;
    for (size_t at = 0; (at = run.output.find(erase, at)) != std::string::npos;) {
        at += erase.size();
        std::string line = run.output.substr(at, run.output.find(erase, at) - at);
        if (line.empty() || line.rfind("mapbuild: built in ", 0) == 0)
            continue;  // the erase at the end, and the closing line after it
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, kLineShape)) << line;
        int done = std::stoi(parts[2]), count = std::stoi(parts[3]);
        int percent = std::stoi(parts[5]), seconds = std::stoi(parts[7]);
        EXPECT_EQ(percent, done * 100 / count) << line;
        EXPECT_EQ(parts[6].matched, parts[1] == "drawing the chunks") << line;
        // The time left goes by the phase's own time, a second at least: never before the
        // build's first second, and where nothing or everything is done. The drawing begins
        // within the build's first two seconds, even on a busy machine, so that three seconds
        // into the build it tells one.
        if (parts[8].matched) {
            EXPECT_TRUE(done > 0 && done < count && seconds >= 1) << line;
        }
        if (parts[1] == "drawing the chunks" && done > 0 && done < count && seconds >= 3) {
            EXPECT_TRUE(parts[8].matched) << line;
        }
        estimated += parts[8].matched ? 1 : 0;
    }
    EXPECT_GT(estimated, 0) << run.output;
}

TEST(Progress, ElsewhereAPlainLineEveryFiveSeconds) {
    TempDir dir;
    writeSlowMap(dir);
    // Held until the first line of the drawing with a chunk done, which comes after 5
    // seconds: the line as the drawing begins tells none.
    const std::regex drawn("drawing the chunks: [1-9][0-9]* of 64 chunks");
    Captured run = runWatched(dir, {"--progress", "-j", "1"}, false,
                              [&](const std::string& output, std::chrono::milliseconds) {
                                  return std::regex_search(output, drawn);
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
    EXPECT_TRUE(std::regex_search(run.output, drawn)) << run.output;
    // A line as each phase begins, then the closing line.
    EXPECT_EQ(run.output.rfind("mapbuild: classifying the layers: 0 of 384 rows (0 %), ", 0), 0u)
        << run.output;
    EXPECT_TRUE(closingOf(run.output).found) << run.output;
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

// A map of 16 x 16 tiles of 32 pixels in 4 chunks of 8 x 8 tiles, whose pyramid has two
// levels (5 images): 10 images in all with --web. Tile 1 stands at the top left tile only.
void writeWebMap(const TempDir& dir) {
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 16;
    setup.chunkWidth = setup.chunkHeight = 8;
    setup.tileWidth = setup.tileHeight = 32;
    setup.overviewWidth = setup.overviewHeight = 64;
    setup.classCounts[0] = 2;
    writeBuildFolder(dir, setup);
    std::vector<int> reds(16 * 16, 0);
    reds[0] = 255;
    writeRedImage(dir / "layer1.png", 16, 16, reds);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
}

RunResult runMapbuild(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

// The phases that the progress lines of `err` name, each once, in their order, and whether
// every line but the last has the shape of a progress line.
std::vector<std::string> phasesShown(const std::string& err, bool& shaped) {
    std::vector<std::string> phases;
    shaped = true;
    size_t start = 0;
    for (size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = err.substr(start, end - start);
        if (err.find('\n', end + 1) == std::string::npos)
            break;  // the closing line
        std::smatch parts;
        if (!std::regex_match(line, parts, kLineShape)) {
            shaped = false;
            continue;
        }
        if (phases.empty() || phases.back() != parts[1])
            phases.push_back(parts[1]);
    }
    return phases;
}

TEST(Progress, EachPhaseNamedInAPipeThenTheClosingLineWithWhatWasWritten) {
    TempDir dir;
    writeWebMap(dir);
    const std::vector<std::string> allPhases = {"classifying the layers", "loading the tile images",
                                                "drawing the chunks", "making the pyramid"};
    struct Step {
        const char* label;
        std::function<void()> before;
        int64_t written;
    };
    const Step steps[] = {
        {"a fresh build writes every image", [] {}, 10},
        {"the same build again leaves every image in place", [] {}, 0},
        // The chunk it stands in, the overview and the pyramid images above it, one a level.
        {"a build after tile 1 changed writes the few images it is in",
         [&] { writePngRgb(dir / "tuiles/1.png", Image(32, 32, rgb(200, 10, 10))); }, 4},
    };
    for (const Step& step : steps) {
        step.before();
        RunResult run = runMapbuild(dir, {"--web", "--progress"});
        ASSERT_EQ(run.status, 0) << step.label << "\n" << run.err;
        EXPECT_EQ(run.out, "") << step.label;
        bool shaped = false;
        EXPECT_EQ(phasesShown(run.err, shaped), allPhases) << step.label << "\n" << run.err;
        EXPECT_TRUE(shaped) << step.label << "\n" << run.err;
        Closing closing = closingOf(run.err);
        ASSERT_TRUE(closing.found) << step.label << "\n" << run.err;
        EXPECT_EQ(closing.images, 10) << step.label;
        EXPECT_EQ(closing.written, step.written) << step.label;
        EXPECT_EQ(closing.unchanged, 10 - step.written) << step.label;
        EXPECT_EQ(closing.warnings, 0) << step.label;
    }
}

TEST(Progress, EachPhaseNamedOnATerminalThenTheClosingLine) {
    TempDir dir;
    writeWebMap(dir);
    Captured run = runWatched(dir, {"--web", "--progress"}, true,
                              [](const std::string&, std::chrono::milliseconds) { return true; });
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string erase = "\r\033[K";
    size_t at = 0;
    for (const char* phase : {"classifying the layers: ", "loading the tile images: ",
                              "drawing the chunks: ", "making the pyramid: "}) {
        at = run.output.find(erase + "mapbuild: " + phase, at);
        EXPECT_NE(at, std::string::npos) << phase << "\n" << run.output;
    }
    // The last progress line erased, the closing line in its place, the only line that ends.
    Closing closing = closingOf(run.output, "\r\n");
    ASSERT_TRUE(closing.found) << run.output;
    EXPECT_EQ(closing.images, 10);
    EXPECT_EQ(closing.written + closing.unchanged, 10);
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    EXPECT_NE(run.output.find(erase + "mapbuild: built in "), std::string::npos) << run.output;
}

// The warning lines of --check's standard error, for the same folder.
int checkWarnings(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> check = args;
    check.push_back("--check");
    RunResult run = runMapbuild(dir, check);
    EXPECT_EQ(run.status, 0) << run.err;
    return lineCount(run.err);
}

TEST(Progress, TheClosingLineCountsTheWarningsACheckWouldPrint) {
    struct Case {
        const char* label;
        std::function<void(const TempDir&)> make;
        std::vector<std::string> args;
        int64_t warnings;
    };
    const Case cases[] = {
        {"none", [](const TempDir&) {}, {}, 0},
        {"a layer narrower than the map",
         [](const TempDir& dir) {
             writeRedImage(dir / "layer3.png", 12, 16, std::vector<int>(192, 0));
         },
         {},
         1},
        {"a red between two classes, in bands",
         [](const TempDir& dir) {
             std::vector<int> reds(16 * 16, 0);
             reds[17] = 100;
             writeRedImage(dir / "layer1.png", 16, 16, reds);
         },
         {"--band-rows=1"},
         1},
        {"a class list one name short and a chunk image outside the map",
         [](const TempDir& dir) {
             writeFile(dir / "classes1.txt", "2\nsea\n");
             writeFile(dir / "map/test_64_64.bmp", "left from a larger map");
         },
         {},
         2},
        {"the same, built in bands",
         [](const TempDir& dir) {
             writeFile(dir / "classes1.txt", "2\nsea\n");
             writeFile(dir / "map/test_64_64.bmp", "left from a larger map");
         },
         {"--band-rows=1"},
         2},
        {"a tile smaller than its cell and a layer narrower than the map, in bands",
         [](const TempDir& dir) {
             writePngRgb(dir / "tuiles/0.png", Image(16, 32, rgb(9, 9, 9)));
             writeRedImage(dir / "layer3.png", 12, 16, std::vector<int>(192, 0));
         },
         {"--band-rows=1"},
         2},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeWebMap(dir);
        c.make(dir);
        EXPECT_EQ(checkWarnings(dir, c.args), c.warnings) << c.label;
        std::vector<std::string> args = c.args;
        args.push_back("--progress");
        RunResult run = runMapbuild(dir, args);
        ASSERT_EQ(run.status, 0) << c.label << "\n" << run.err;
        Closing closing = closingOf(run.err);
        ASSERT_TRUE(closing.found) << c.label << "\n" << run.err;
        EXPECT_EQ(closing.warnings, c.warnings) << c.label << "\n" << run.err;
        EXPECT_EQ(closing.images, 5) << c.label;
        EXPECT_EQ(run.err.find(", 0 warnings"), std::string::npos) << run.err;
        // Without --progress the build says nothing of them.
        RunResult plain = runMapbuild(dir, c.args);
        EXPECT_EQ(plain.status, 0) << c.label;
        EXPECT_EQ(plain.err, "") << c.label;
    }
}

TEST(Progress, TheBandBuildAShardAndTheMergeShowTheirPhases) {
    TempDir dir;
    writeWebMap(dir);
    struct Run {
        std::vector<std::string> args;
        std::vector<std::string> phases;
        int64_t images;
    };
    // Shard 0 of 2 draws the top row of chunks and the pyramid images of its rows: the top
    // level's first row; the merge the overview and the one image of level 0.
    const Run runs[] = {
        {{"--band-rows=1"},
         {"classifying the layers", "loading the tile images", "drawing the chunks",
          "making the pyramid"},
         10},
        {{"--shard=0/2"},
         {"classifying the layers", "loading the tile images", "drawing the chunks",
          "making the pyramid"},
         4},
        {{"--shard=1/2"},
         {"classifying the layers", "loading the tile images", "drawing the chunks",
          "making the pyramid"},
         4},
        {{"--merge=2"}, {"checking the parts", "merging the parts", "making the pyramid"}, 2},
    };
    for (bool fresh : {true, false}) {
        for (const Run& r : runs) {
            std::vector<std::string> args = r.args;
            args.push_back("--web");
            args.push_back("--progress");
            std::string label = args[0] + (fresh ? ", fresh" : ", again");
            RunResult run = runMapbuild(dir, args);
            ASSERT_EQ(run.status, 0) << label << "\n" << run.err;
            bool shaped = false;
            // Merged again from parts of unchanged inputs, the merge finds its record true and
            // only removes the parts.
            std::vector<std::string> phases = r.phases;
            if (!fresh && r.args[0] == "--merge=2")
                phases = {"checking the parts"};
            EXPECT_EQ(phasesShown(run.err, shaped), phases) << label << "\n" << run.err;
            EXPECT_TRUE(shaped) << label << "\n" << run.err;
            Closing closing = closingOf(run.err);
            ASSERT_TRUE(closing.found) << label << "\n" << run.err;
            EXPECT_EQ(closing.images, r.images) << label;
            // The band build wrote them all first; the same bytes after it are left in place.
            bool writes = fresh && r.args[0] == "--band-rows=1";
            EXPECT_EQ(closing.written, writes ? r.images : 0) << label;
            EXPECT_EQ(closing.unchanged, writes ? 0 : r.images) << label;
        }
        // The merge removed the parts: the shards go again for the second round.
    }
}

TEST(Progress, WithoutTheOptionNothingAtAllInAnyKindOfBuild) {
    TempDir dir;
    writeWebMap(dir);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--web"},
                                               {"--web", "--band-rows=1"},
                                               {"--web", "--shard=0/2"},
                                               {"--web", "--shard=1/2"},
                                               {"--web", "--merge=2"},
                                               {"--web", "--tmx", "--format=png"}}) {
        RunResult run = runMapbuild(dir, args);
        EXPECT_EQ(run.status, 0) << args[1] << "\n" << run.err;
        EXPECT_EQ(run.out, "") << args.back();
        EXPECT_EQ(run.err, "") << args.back();
    }
}

TEST(Progress, ACheckShowsItsPhasesButNoClosingLine) {
    TempDir dir;
    writeWebMap(dir);
    for (const char* bands : {"--band-rows=1", "--band-rows=2"}) {
        RunResult run = runMapbuild(dir, {"--check", "--progress", bands});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("mapbuild: classifying the layers: 0 of 48 rows (0 %), "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("mapbuild: loading the tile images: 0 of 2 tile images (0 %), "),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.err.find("built in"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("drawing"), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("layer 1"), std::string::npos) << run.out;
    }
}

}  // namespace

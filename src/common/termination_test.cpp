#include "common/termination.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/output_file.h"

namespace {

class TerminationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/termination_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Removes everything in the folder, hidden files too.
    void empty() {
        std::system(("rm -rf '" + dir + "'").c_str());
        mkdir(dir.c_str(), 0700);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        DIR* folder = opendir(dir.c_str());
        while (dirent* entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                found.push_back(name);
            }
        }
        closedir(folder);
        return found;
    }
    int temporaryCount() const {
        int count = 0;
        for (const std::string& name : names()) {
            count += name.find(".tmp-") != std::string::npos;
        }
        return count;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    // Runs `body` in a child process, its standard error going to the file "stderr"; returns
    // its exit status, or 128 + the signal that ended it.
    int inChild(const std::function<void()>& body) {
        pid_t child = fork();
        if (child == 0) {
            int err = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, STDERR_FILENO);
            try {
                body();
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string dir;
};

// An output begun over an earlier file ("earlier"), so that its temporary file has a name:
// one without (where no file is at the target) leaves nothing that a handler must remove.
OutputFile replacingOutput(const std::string& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "earlier";
    return createOutput(path, OutputMode::replace);
}

// Outputs begun and left open, whose temporary files a signal must remove.
std::vector<OutputFile> openOutputs(const std::string& dir, int count) {
    std::vector<OutputFile> outputs;
    for (int i = 0; i < count; ++i) {
        outputs.push_back(replacingOutput(dir + "/open" + std::to_string(i)));
        std::fputs("half", outputs.back().stream);
        std::fflush(outputs.back().stream);
    }
    return outputs;
}

TEST_F(TerminationTest, SignalsRemoveTheTemporaryFilesAndEndWithTheSignalsStatus) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        empty();
        int status = inChild([&] {
            installTerminationHandlers("test");
            OutputFile done = createOutput(path("done"));
            std::fputs("complete", done.stream);
            commitOutput(done);
            std::vector<OutputFile> outputs = openOutputs(dir, 3);
            kill(getpid(), signal);
            _exit(0);
        });
        EXPECT_EQ(status, 128 + signal) << signal;
        EXPECT_EQ(read("done"), "complete") << signal;
        EXPECT_EQ(temporaryCount(), 0) << signal;
        EXPECT_EQ(names().size(), 5u) << signal;  // "done", "stderr" and the earlier files
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(read("open" + std::to_string(i)), "earlier") << signal;
        }
        EXPECT_EQ(read("stderr"), "") << signal;
    }
}

TEST_F(TerminationTest, AReservedTableCoversEveryOutputAndAFullOneRefusesMore) {
    int status = inChild([&] {
        installTerminationHandlers("test");
        std::vector<OutputFile> first = openOutputs(dir, 10);
        reserveTemporaryFiles(100);
        std::vector<OutputFile> more;
        for (int i = 0; i < 90; ++i) {
            more.push_back(replacingOutput(path("more" + std::to_string(i))));
        }
        kill(getpid(), SIGTERM);
    });
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(names().size(), 101u);  // "stderr" and the earlier files
    EXPECT_EQ(temporaryCount(), 0);

    status = inChild([&] {
        std::vector<OutputFile> outputs = openOutputs(dir, 16);
        try {
            replacingOutput(path("one too many"));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read("stderr"), path("one too many") + ": cannot create: Too many open files\n");
    EXPECT_EQ(temporaryCount(), 0);
}

TEST_F(TerminationTest, ASignalIgnoredAtStartStaysIgnored) {
    int status = inChild([&] {
        signal(SIGHUP, SIG_IGN);
        installTerminationHandlers("test");
        installTerminationHandlers("test");  // as again after SDL_Init
        std::vector<OutputFile> outputs = openOutputs(dir, 1);
        kill(getpid(), SIGHUP);
        commitOutput(outputs[0]);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read("open0"), "half");
}

TEST_F(TerminationTest, AProgressLineIsErasedFirst) {
    for (bool shown : {true, false}) {
        int status = inChild([&] {
            installTerminationHandlers("test");
            writeProgressText(shown ? "line" : "line\n",
                              shown ? ProgressLine::Shown : ProgressLine::None);
            kill(getpid(), SIGINT);
        });
        EXPECT_EQ(status, 128 + SIGINT);
        EXPECT_EQ(read("stderr"), shown ? "line\r\033[K" : "line\n");
    }
}

// A thread that keeps drawing the progress line while a signal ends the run: the handler's
// erase comes after the last line drawn, whichever moment the signal falls on.
TEST_F(TerminationTest, NoProgressLineIsDrawnAfterTheHandlerErasedIt) {
    for (int round = 0; round < 50; ++round) {
        int status = inChild([&] {
            installTerminationHandlers("test");
            std::atomic<int> drawn{0};
            std::thread display([&] {
                for (;;) {
                    writeProgressText("\r\033[Kline " + std::to_string(drawn.load()),
                                      ProgressLine::Shown);
                    drawn.fetch_add(1);
                }
            });
            while (drawn.load() < 1 + round) {
                std::this_thread::yield();
            }
            kill(getpid(), SIGTERM);
            display.join();
        });
        EXPECT_EQ(status, 128 + SIGTERM);
        std::string written = read("stderr");
        ASSERT_GE(written.size(), 4u);
        EXPECT_EQ(written.substr(written.size() - 4), "\r\033[K") << "round " << round;
        EXPECT_NE(written.substr(written.size() - 8, 4), "\r\033[K") << "round " << round;
    }
}

// Threads creating, writing and committing outputs as fast as they can, stopped by a signal
// at whatever point each one has reached: no temporary file may remain, and every output
// left is complete, whether a thread was creating its file or renaming it.
TEST_F(TerminationTest, SignalsWhileThreadsCreateOutputsLeaveOnlyCompleteOnes) {
    const std::string bytes(65536, 'b');
    for (int round = 0; round < 20; ++round) {
        empty();
        pid_t child = fork();
        if (child == 0) {
            reserveTemporaryFiles(9);
            installTerminationHandlers("test");
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                    for (int k = 0;; ++k) {
                        // New files, and one replaced again and again: temporary files without
                        // a name and with one.
                        std::string name = std::to_string(t) + "_" +
                                           (k % 2 ? std::to_string(k) : std::string("again"));
                        OutputFile output = createOutput(
                            path(name), k % 2 ? OutputMode::compare : OutputMode::replace);
                        std::fwrite(bytes.data(), 1, bytes.size(), output.stream);
                        commitOutput(output);
                    }
                });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            _exit(0);
        }
        // Signalled once some outputs are complete, the point in each thread's work varying
        // from round to round.
        while (names().size() < static_cast<size_t>(8 + round)) {
            usleep(100);
        }
        kill(child, round % 2 ? SIGINT : SIGTERM);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), round % 2 ? SIGINT : SIGTERM);
        EXPECT_EQ(temporaryCount(), 0) << "round " << round;
        for (const std::string& name : names()) {
            EXPECT_TRUE(read(name) == bytes) << name << " is not complete";
        }
    }
}

TEST_F(TerminationTest, ACrashWhileArmedIsReportedInOneLineAndEndsWithStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reports crashes itself";
#endif
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        empty();
        int status = inChild([&] {
            installTerminationHandlers("test");
            std::vector<OutputFile> outputs = openOutputs(dir, 2);
            beginCrashReport("tuiles/3.gif", "the image loader crashed on this file");
            kill(getpid(), signal);
            _exit(0);
        });
        EXPECT_EQ(status, 1) << signal;
        EXPECT_EQ(read("stderr"), "test: tuiles/3.gif: the image loader crashed on this file\n")
            << signal;
        EXPECT_EQ(temporaryCount(), 0) << signal;
    }
    // Outside the call it covers, a crash stays a crash.
    int status = inChild([&] {
        beginCrashReport("a", "b");
        endCrashReport();
        kill(getpid(), SIGSEGV);
        _exit(0);
    });
    EXPECT_EQ(status, 128 + SIGSEGV);
    EXPECT_EQ(read("stderr"), "");
}

TEST_F(TerminationTest, ReportsGoWhereStandardErrorWasWhileItPointsElsewhere) {
    // A signal with a progress line shown, and a crash, while descriptor 2 points at /dev/null.
    struct Case {
        int signal;
        int status;
        std::string written;
    };
    std::vector<Case> cases = {{SIGINT, 128 + SIGINT, "\r\033[K"}};
#if !defined(__SANITIZE_ADDRESS__)
    cases.push_back(
        {SIGSEGV, 1, "\r\033[Ktest: layer.png: the image loader crashed on this file\n"});
#endif
    for (const Case& c : cases) {
        int status = inChild([&] {
            installTerminationHandlers("test");
            int saved = dup(STDERR_FILENO);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
            setErrorDescriptor(saved);
            writeProgressText("", ProgressLine::Shown);
            beginCrashReport("layer.png", "the image loader crashed on this file");
            kill(getpid(), c.signal);
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(read("stderr"), c.written);
    }
}

}  // namespace

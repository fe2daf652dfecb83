/*
 * Measures two things: what a child program costs, and what merely writing a set of files costs.
 * For a program it forks, executes, waits and turns the kernel's resource accounting into a
 * sample; a second path forks a child that exits at once, which gives the memory figure to hold
 * such peaks against. The write path fills a buffer first, then times only the writing and
 * renaming of the files. A signal flag is shared between the handler and the write loop, and it
 * works only after the handlers are installed.
 */
#include "bench/measure.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Holds the number of the latest signal and is never cleared, so an interruption stays visible. A
// handler may portably store only to an object of this kind.
volatile sig_atomic_t interruptSignal = 0;

void onInterrupt(int signalNumber) {
    interruptSignal = signalNumber;
}

int64_t monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Microseconds to nanoseconds: 2 s and 500000 us give 2500000000.
int64_t timevalNs(const struct timeval& value) {
    return static_cast<int64_t>(value.tv_sec) * 1000000000 + value.tv_usec * 1000;
}

[[noreturn]] void failWith(const std::string& what, int errorNumber) {
    throw std::runtime_error(what + ": " + std::strerror(errorNumber));
}

// A missing or empty file gives an empty string, which runTimed takes as a cue to look in the
// other log.
std::string firstLineOf(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The bytes a process has handed to write() and its kin, from /proc/<pid>/io; 0 where the
// kernel does not say.
int64_t writtenBytes(pid_t process) {
    std::ifstream in("/proc/" + std::to_string(process) + "/io");
    std::string key;
    int64_t value = 0;
    while (in >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

// A child's peak memory counts the parent's resident memory at fork, so give freed heap back
// before every fork.
pid_t forkSmall() {
    malloc_trim(0);
    return fork();
}

// Pages of their own, given back when freed: the floor's buffer never stays in this process
// to inflate the next child's peak memory.
struct MappedBuffer {
    char* bytes = nullptr;
    size_t size = 0;
    // mmap rejects a length of zero, so an empty file set still maps one byte.
    explicit MappedBuffer(size_t wanted) : size(std::max<size_t>(wanted, 1)) {
        void* pages =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            failWith("write floor: cannot map a buffer of " + std::to_string(size) + " bytes",
                     errno);
        }
        bytes = static_cast<char*>(pages);
    }
    ~MappedBuffer() { munmap(bytes, size); }
    // A copy would unmap the same pages a second time.
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
};

// write() may take only part of the bytes, so the loop advances past what was accepted until
// nothing is left.
void writeAll(int fd, const char* bytes, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A return of 0 sets no errno, so EIO is reported; treating it as failure also
            // prevents an endless loop.
            failWith(path + ": cannot write", written < 0 ? errno : EIO);
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

// Writes one file of `size` bytes from the buffer, repeating it for a file larger than it.
void writeOneFile(const FloorFile& file, const MappedBuffer& buffer) {
    // "map/a.bmp" is written as "map/.a.bmp.tmp-" plus six characters chosen by mkstemp. Staying
    // in the same folder matters because rename() cannot cross file systems.
    std::string::size_type slash = file.path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : file.path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
    std::string pattern = folder + "." + base + ".tmp-XXXXXX";
    // mkstemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        failWith(file.path + ": cannot create", errno);
    }
    // With a 16 MiB buffer, a 40 MiB file goes out as 16, 16 and 8 MiB; an empty file is created
    // without a write.
    int64_t left = file.size;
    while (left > 0) {
        size_t piece = static_cast<size_t>(std::min<int64_t>(left, buffer.size));
        writeAll(fd, buffer.bytes, piece, file.path);
        left -= static_cast<int64_t>(piece);
    }
    // Some file systems report a failed write only at close, so this is checked before the rename.
    if (close(fd) != 0) {
        failWith(file.path + ": cannot write", errno);
    }
    if (rename(temp.data(), file.path.c_str()) != 0) {
        failWith(file.path + ": cannot replace", errno);
    }
}

}  // namespace

TimedRun runTimed(const std::string& dir, const std::string& program,
                  const std::vector<std::string>& args, const std::string& logPrefix) {
    std::string outPath = logPrefix + ".out";
    std::string errPath = logPrefix + ".err";
    // Started before the fork, so wall time includes the heap trim, fork and exec.
    int64_t start = monotonicNs();
    pid_t child = forkSmall();
    if (child < 0) {
        failWith("cannot start " + program, errno);
    }
    if (child == 0) {
        enterChild(dir, outPath, errPath);
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; the parent then sees status 127. _exit skips the exit
        // handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    // The child's write count is read while it is a zombie, before it is reaped.
    siginfo_t ended;
    // WNOWAIT leaves the child unreaped, which keeps its /proc entry readable; wait4 below reaps
    // it and fetches its usage.
    while (waitid(P_PID, child, &ended, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            failWith("cannot wait for " + program, errno);
        }
    }
    int64_t written = writtenBytes(child);
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            failWith("cannot wait for " + program, errno);
        }
    }
    TimedRun run;
    run.sample.wallNs = monotonicNs() - start;
    run.sample.userNs = timevalNs(usage.ru_utime);
    run.sample.systemNs = timevalNs(usage.ru_stime);
    run.sample.peakKib = usage.ru_maxrss;
    run.bytesWritten = written;
    // A child killed by signal 9 gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.firstLine = firstLineOf(errPath);
    if (run.firstLine.empty()) {
        run.firstLine = firstLineOf(outPath);
    }
    return run;
}

// The child does nothing, so its peak is what it inherited. It goes through forkSmall like
// runTimed, which keeps the two figures comparable.
int64_t forkBaselineKib() {
    pid_t child = forkSmall();
    if (child < 0) {
        failWith("cannot fork", errno);
    }
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            failWith("cannot wait", errno);
        }
    }
    return usage.ru_maxrss;
}

Sample writeFloor(const std::vector<FloorFile>& files) {
    int64_t largest = 0;
    for (const FloorFile& file : files) {
        largest = std::max(largest, file.size);
    }
    // Any file up to 16 MiB goes out in one write; a larger one in pieces of 16 MiB.
    MappedBuffer buffer(static_cast<size_t>(std::min<int64_t>(largest, 16 << 20)));
    // Touches each page before the clock starts, so that page faults are not timed. The values run
    // from 48 to 108 and fit a signed char.
    for (size_t i = 0; i < buffer.size; ++i) {
        buffer.bytes[i] = static_cast<char>('0' + i % 61);
    }

    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    int64_t start = monotonicNs();
    for (const FloorFile& file : files) {
        // Checked between files, so a file already begun is still renamed into place; the sample
        // then covers only the files written so far.
        if (interrupted()) {
            break;
        }
        writeOneFile(file, buffer);
    }
    Sample sample;
    sample.wallNs = monotonicNs() - start;
    getrusage(RUSAGE_SELF, &after);
    sample.userNs = timevalNs(after.ru_utime) - timevalNs(before.ru_utime);
    sample.systemNs = timevalNs(after.ru_stime) - timevalNs(before.ru_stime);
    return sample;
}

bool interrupted() {
    return interruptSignal != 0;
}

void installInterruptHandlers() {
    struct sigaction action;
    // Zeroed flags mean no SA_RESTART: a signal makes a blocking wait return EINTR, which the wait
    // loops above retry.
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

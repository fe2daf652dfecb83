#include "build/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <system_error>

#include "common/termination.h"

namespace {

// How often the line is brought up to date on a terminal, and a plain line printed elsewhere.
constexpr std::chrono::milliseconds kTerminalInterval(200);
constexpr std::chrono::seconds kLogInterval(5);

const char* const kEraseLine = "\r\033[K";

constexpr int64_t kNsPerSecond = 1000000000;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string progressLine(int64_t chunksDone, int64_t chunkCount, int64_t bytesWritten,
                         int64_t elapsedNs) {
    int64_t percent = chunkCount > 0 ? chunksDone * 100 / chunkCount : 0;
    std::string line = "mapbuild: " + std::to_string(chunksDone) + " of " +
                       std::to_string(chunkCount) + " chunks (" + std::to_string(percent) +
                       " %), " + std::to_string(bytesWritten / 1000000) + " MB written, " +
                       std::to_string(elapsedNs / kNsPerSecond) + " s";
    // The rest at the pace so far, once a chunk is done and the pace is measured over a second
    // at least. In milliseconds, the quotient and the remainder apart, so that the products
    // stay within 64 bits; an estimate beyond them is not shown.
    if (chunksDone > 0 && chunksDone < chunkCount && elapsedNs >= kNsPerSecond) {
        uint64_t done = static_cast<uint64_t>(chunksDone);
        uint64_t left = static_cast<uint64_t>(chunkCount - chunksDone);
        uint64_t elapsedMs = static_cast<uint64_t>(elapsedNs) / 1000000;
        uint64_t whole = left / done, part = left % done;
        const uint64_t most = UINT64_MAX / 2;
        if (whole <= most / elapsedMs && part <= most / elapsedMs) {
            uint64_t leftMs = elapsedMs * whole + elapsedMs * part / done;
            uint64_t seconds = (leftMs + 500) / 1000;
            line += ", about " + std::to_string(seconds > 0 ? seconds : 1) + " s left";
        }
    }
    return line;
}

ProgressDisplay::ProgressDisplay(const RenderProgress& progress)
    : progress_(progress), terminal_(isatty(STDERR_FILENO) == 1), startNs_(nowNs()) {
    // A terminal shows the line from the start; a log gets its first line after 5 seconds.
    if (terminal_) {
        show();
    }
    try {
        thread_ = std::thread(&ProgressDisplay::run, this);
    } catch (const std::system_error&) {
        // Without a thread the line is not brought up to date; the render goes on.
    }
}

ProgressDisplay::~ProgressDisplay() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    // Once a signal ends the run, its handler erases the line instead.
    if (shown_ && terminal_) {
        writeProgressText(kEraseLine, false);
    }
}

void ProgressDisplay::run() {
    std::chrono::milliseconds interval = terminal_ ? kTerminalInterval : kLogInterval;
    // Counted from the display's start, however late this thread gets to run.
    auto next =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(startNs_)) + interval;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        bool stopping = wake_.wait_until(lock, next, [this] { return stopping_; });
        auto now = std::chrono::steady_clock::now();
        // Shown without the lock, which the render's end takes to stop this thread: a line
        // that stderr cannot take at once is dropped, but the end never waits on a write.
        lock.unlock();
        if (stopping) {
            // A log line that fell due as the render ended is still written.
            if (!terminal_ && now >= next) {
                show();
            }
            return;
        }
        show();
        lock.lock();
        while (next <= now) {
            next += interval;
        }
    }
}

void ProgressDisplay::show() {
    std::string line = progressLine(progress_.chunksDone.load(), progress_.chunkCount,
                                    progress_.bytesWritten.load(), nowNs() - startNs_);
    // Nothing is shown once a signal has begun to end the run: its erase must come last.
    if (writeProgressText(terminal_ ? kEraseLine + line : line + "\n", terminal_)) {
        shown_ = true;
    }
}

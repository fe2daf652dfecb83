#include "build/progress.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "common/termination.h"

namespace {

// How often the line is brought up to date on a terminal, and a plain line printed elsewhere.
constexpr std::chrono::milliseconds kTerminalInterval(200);
constexpr std::chrono::seconds kLogInterval(5);

const char* const kEraseLine = "\r\033[K";

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string progressLine(int64_t chunksDone, int64_t chunkCount, int64_t bytesWritten,
                         int64_t seconds) {
    return "mapbuild: " + std::to_string(chunksDone) + " of " + std::to_string(chunkCount) +
           " chunks, " + std::to_string(bytesWritten / 1000000) + " MB written, " +
           std::to_string(seconds) + " s";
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
        if (stopping) {
            // A log line that fell due as the render ended is still written.
            if (!terminal_ && now >= next) {
                show();
            }
            return;
        }
        show();
        while (next <= now) {
            next += interval;
        }
    }
}

void ProgressDisplay::show() {
    int64_t seconds = (nowNs() - startNs_) / 1000000000;
    std::string line = progressLine(progress_.chunksDone.load(), progress_.chunkCount,
                                    progress_.bytesWritten.load(), seconds);
    // Nothing is shown once a signal has begun to end the run: its erase must come last.
    if (writeProgressText(terminal_ ? kEraseLine + line : line + "\n", terminal_)) {
        shown_ = true;
    }
}

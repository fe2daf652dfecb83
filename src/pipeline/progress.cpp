#include "pipeline/progress.h"

#include <unistd.h>

#include <algorithm>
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

// What each phase is called, and what it counts.
struct PhaseWords {
    const char* name;
    const char* unit;
    bool bytes;  // the bytes written are shown
};

PhaseWords phaseWords(BuildPhase phase) {
    switch (phase) {
        case BuildPhase::Classifying:
            return {"classifying the layers", "rows", false};
        case BuildPhase::LoadingTiles:
            return {"loading the tile images", "tile images", false};
        case BuildPhase::Drawing:
            return {"drawing the chunks", "chunks", true};
        case BuildPhase::Pyramid:
            return {"making the pyramid", "images", true};
        case BuildPhase::CheckingParts:
            return {"checking the parts", "parts", false};
        case BuildPhase::Merging:
            return {"merging the parts", "parts", false};
        case BuildPhase::None:
            break;
    }
    return {"starting", "steps", false};
}

}  // namespace

int64_t progressClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void enterPhase(BuildProgress& progress, BuildPhase phase) {
    progress.phaseStartNs.store(progressClockNs());
    progress.phase.store(static_cast<int>(phase));
    if (progress.display != nullptr) {
        progress.display->showNow();
    }
}

std::string progressLine(BuildPhase phase, int64_t done, int64_t count, int64_t bytesWritten,
                         int64_t elapsedNs, int64_t phaseNs) {
    const PhaseWords words = phaseWords(phase);
    int64_t percent = count > 0 ? done * 100 / count : 0;
    std::string line = std::string("mapbuild: ") + words.name + ": " + std::to_string(done) +
                       " of " + std::to_string(count) + " " + words.unit + " (" +
                       std::to_string(percent) + " %), ";
    if (words.bytes) {
        line += std::to_string(bytesWritten / 1000000) + " MB written, ";
    }
    line += std::to_string(elapsedNs / kNsPerSecond) + " s";
    // The rest at the phase's pace so far, once some of it is done and the pace is measured
    // over a second at least. In milliseconds, the quotient and the remainder apart, so that
    // the products stay within 64 bits; an estimate beyond them is not shown.
    if (done > 0 && done < count && phaseNs >= kNsPerSecond) {
        uint64_t doneSoFar = static_cast<uint64_t>(done);
        uint64_t left = static_cast<uint64_t>(count - done);
        uint64_t phaseMs = static_cast<uint64_t>(phaseNs) / 1000000;
        uint64_t whole = left / doneSoFar, part = left % doneSoFar;
        const uint64_t most = UINT64_MAX / 2;
        if (whole <= most / phaseMs && part <= most / phaseMs) {
            uint64_t leftMs = phaseMs * whole + phaseMs * part / doneSoFar;
            uint64_t seconds = (leftMs + 500) / 1000;
            line += ", about " + std::to_string(seconds > 0 ? seconds : 1) + " s left";
        }
    }
    return line;
}

std::string closingLine(int64_t elapsedNs, int64_t images, int64_t written, int64_t unchanged,
                        int64_t warnings) {
    // In hundredths of a second, rounded.
    int64_t hundredths =
        (std::max<int64_t>(elapsedNs, 0) + kNsPerSecond / 200) / (kNsPerSecond / 100);
    std::string cents = std::to_string(hundredths % 100);
    std::string line = "mapbuild: built in " + std::to_string(hundredths / 100) + "." +
                       (cents.size() < 2 ? "0" : "") + cents + " s: " + std::to_string(images) +
                       " images, " + std::to_string(written) + " written, " +
                       std::to_string(unchanged) + " unchanged";
    if (warnings > 0) {
        line += ", " + std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings");
    }
    return line;
}

ProgressDisplay::ProgressDisplay(const BuildProgress& progress)
    : progress_(progress), terminal_(isatty(STDERR_FILENO) == 1) {
    // A terminal shows the line from the start; a log gets its lines as phases begin and
    // every 5 seconds.
    if (terminal_) {
        show();
    }
    try {
        thread_ = std::thread(&ProgressDisplay::run, this);
    } catch (const std::system_error&) {
        // Without a thread the line is brought up to date only as phases begin.
    }
}

ProgressDisplay::~ProgressDisplay() {
    stop();
    // Once a signal ends the run, its handler erases the line instead.
    std::lock_guard<std::mutex> lock(showMutex_);
    if (shown_ && terminal_) {
        writeProgressText(kEraseLine, ProgressLine::None);
    }
}

void ProgressDisplay::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
}

void writeClosingLine(const std::string& line) {
    if (!line.empty()) {
        writeProgressText(line + "\n", ProgressLine::None);
    }
}

void ProgressDisplay::showNow() {
    show();
}

void ProgressDisplay::run() {
    std::chrono::milliseconds interval = terminal_ ? kTerminalInterval : kLogInterval;
    // Counted from the build's start, however late this thread gets to run.
    auto next = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(progress_.startNs)) +
                interval;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        bool stopping = wake_.wait_until(lock, next, [this] { return stopping_; });
        auto now = std::chrono::steady_clock::now();
        // Shown without the lock, which the build's end takes to stop this thread: a line
        // that stderr cannot take at once is dropped, but the end never waits on a write.
        lock.unlock();
        if (stopping) {
            // A log line that fell due as the build ended is still written.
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
    std::lock_guard<std::mutex> lock(showMutex_);
    const BuildPhase phase = static_cast<BuildPhase>(progress_.phase.load());
    if (phase == BuildPhase::None) {
        return;
    }
    const RenderProgress& render = progress_.render;
    int64_t done = 0, count = 0;
    switch (phase) {
        case BuildPhase::Classifying:
            done = progress_.rowsClassified.load();
            count = progress_.rowCount.load();
            break;
        case BuildPhase::LoadingTiles:
            done = render.tilesLoaded.load();
            count = render.tileCount;
            break;
        case BuildPhase::Drawing:
            done = render.chunksDone.load();
            count = render.chunkCount;
            break;
        case BuildPhase::Pyramid:
            done = render.pyramidDone.load();
            count = render.pyramidCount;
            break;
        case BuildPhase::CheckingParts:
        case BuildPhase::Merging:
            done = progress_.partsDone.load();
            count = progress_.partCount;
            break;
        case BuildPhase::None:
            break;
    }
    const int64_t now = progressClockNs();
    std::string line = progressLine(phase, done, count, render.bytesWritten.load(),
                                    now - progress_.startNs, now - progress_.phaseStartNs.load());
    // Nothing is shown once a signal has begun to end the run: its erase must come last.
    if (writeProgressText(terminal_ ? kEraseLine + line : line + "\n",
                          terminal_ ? ProgressLine::Shown : ProgressLine::None)) {
        shown_ = true;
    }
}

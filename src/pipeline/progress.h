// Progress of a build on standard error, for --progress: on a terminal one line kept up to
// date in place, elsewhere a plain line as each phase begins and every 5 seconds; at the end
// of a build one closing line stays.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "draw/render_progress.h"

// The phases of a build, in their order; a build goes through those it needs.
enum class BuildPhase : int {
    None,           // nothing shown yet
    Classifying,    // reading and classifying the layers: rows
    LoadingTiles,   // loading the tile images the map uses
    Drawing,        // drawing and saving the chunks
    Pyramid,        // making the pyramid's images
    CheckingParts,  // a merge reading and checking the shards' parts
    Merging,        // a merge copying the parts into the grid file
};

class ProgressDisplay;

// The counts of a build under way; any thread may read them. The count of a phase is set
// before the phase is entered, and not changed after but for the rows, which a band build
// adds to.
struct BuildProgress {
    int64_t startNs = 0;                 // when the build began, on progressClockNs
    ProgressDisplay* display = nullptr;  // with --progress: shows each phase as it is entered
    std::atomic<int> phase{static_cast<int>(BuildPhase::None)};
    std::atomic<int64_t> phaseStartNs{0};
    std::atomic<int64_t> rowsClassified{0};  // tile rows of the three layers together
    std::atomic<int64_t> rowCount{0};
    std::atomic<int64_t> partsDone{0};
    int64_t partCount = 0;
    int64_t images = 0;  // the image files of the build's plan, for the closing line
    // Tiles loaded, chunks drawn, pyramid images made, and the bytes and images written.
    RenderProgress render;
};

// The clock of the progress display, in nanoseconds.
int64_t progressClockNs();

// Enters `phase`: its time left is reckoned from now on, and the display shows it at once.
// Its count must be set before.
void enterPhase(BuildProgress& progress, BuildPhase phase);

// The line of a phase, `elapsedNs` after the build began and `phaseNs` after the phase did:
// "mapbuild: drawing the chunks: 1614 of 4096 chunks (39 %), 27 MB written, 5 s, about 8 s
// left"; the bytes written only while drawing and making the pyramid; the time left, at the
// phase's pace so far, only once some of it is done and it has lasted a second, and not when
// all of it is done.
std::string progressLine(BuildPhase phase, int64_t done, int64_t count, int64_t bytesWritten,
                         int64_t elapsedNs, int64_t phaseNs);

// The line that stays at the end of a build: "mapbuild: built in 2.31 s: 1025 images, 3
// written, 1022 unchanged", then ", 2 warnings" (", 1 warning") when there are any; the
// seconds rounded to two decimals.
std::string closingLine(int64_t elapsedNs, int64_t images, int64_t written, int64_t unchanged,
                        int64_t warnings);

// Shows the counts of `progress` from construction to destruction, from a thread of its own:
// on a terminal at once and every 0.2 s, elsewhere as each phase begins and every 5 s. The
// destructor stops it and erases a terminal's line, so that an error line printed after it
// starts on a clean line. Never fails: without a thread the line is shown as phases begin.
class ProgressDisplay {
  public:
    explicit ProgressDisplay(const BuildProgress& progress);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // Shows the line now, as a phase begins.
    void showNow();

  private:
    void run();
    void show();
    void stop();

    const BuildProgress& progress_;
    bool terminal_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::mutex showMutex_;  // one line written at a time
    bool shown_ = false;    // a line has been written
};

// Writes the closing line on standard error, when not empty, once the display has ended. A
// line stderr cannot take at once is dropped, as every progress line.
void writeClosingLine(const std::string& line);

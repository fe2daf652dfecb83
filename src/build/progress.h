// Progress of a render on standard error, for --progress: on a terminal one line kept up to
// date in place and erased at the end; elsewhere a plain line every 5 seconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "render/render_map.h"

// The line for the counts so far, `elapsedNs` after the render began: "mapbuild: 1614 of 4096
// chunks (39 %), 27 MB written, 5 s, about 8 s left"; the time left, at the pace so far, only
// once a chunk is done and a second has passed, and not when every chunk is done.
std::string progressLine(int64_t chunksDone, int64_t chunkCount, int64_t bytesWritten,
                         int64_t elapsedNs);

// Shows the counts of `progress` from construction to destruction, from a thread of its own:
// on a terminal at once and every 0.2 s, elsewhere every 5 s. The destructor stops it and
// erases a terminal's line, so that an error line printed after it starts on a clean line.
// Never fails: without a thread the line is shown once, or not at all.
class ProgressDisplay {
  public:
    explicit ProgressDisplay(const RenderProgress& progress);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  private:
    void run();
    void show();

    const RenderProgress& progress_;
    bool terminal_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool shown_ = false;
    int64_t startNs_;
};

// The counts of a render under way, for a progress display: the chunks drawn, the images saved,
// the tiles loaded and the pyramid images made.
#pragma once

#include <atomic>
#include <cstdint>

// Counts of a render under way, for a progress display; any thread may read them.
struct RenderProgress {
    std::atomic<int64_t> chunksDone{0};
    std::atomic<int64_t> bytesWritten{0};
    int64_t chunkCount = 0;  // set by the caller
    // Of every image saved (chunk images, the overview, pyramid images): written anew, or
    // left in place because its bytes were those of the file there.
    std::atomic<int64_t> imagesWritten{0};
    std::atomic<int64_t> imagesUnchanged{0};
    std::atomic<int64_t> tilesLoaded{0};  // by loadTileSet (image/tile_set.h)
    int64_t tileCount = 0;                // set by the caller
    std::atomic<int64_t> pyramidDone{0};  // pyramid images saved
    int64_t pyramidCount = 0;             // set by the caller
};

// Counts an image saved with `bytesWritten` bytes (0: the file in place was kept) into
// `progress`, when given.
inline void countSavedImage(RenderProgress* progress, uint64_t bytesWritten) {
    if (progress != nullptr) {
        progress->bytesWritten += static_cast<int64_t>(bytesWritten);
        ++(bytesWritten > 0 ? progress->imagesWritten : progress->imagesUnchanged);
    }
}

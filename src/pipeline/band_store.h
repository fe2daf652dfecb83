// The tile numbers of a build in bands between their reading and their use: grids used again
// from band to band, scratch files, a helper thread for the work of one band beside the next,
// and the store that keeps the bands, spilled to a scratch file, and gives them back in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/input_file.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"

// The tile rows of chunk rows [first, end).
int32_t tileRowOf(const MapGeometry& geometry, int32_t chunkRow);

IntGrid newBandGrid(const MapGeometry& geometry, int32_t rows);

// Band grids used again from band to band: new pages cost a fault each, band after band.
struct GridPool {
    const MapGeometry* geometry = nullptr;
    std::vector<IntGrid> spare;  // all of one height
};

IntGrid takeGrid(GridPool& pool, int32_t rows);

void giveGrid(GridPool& pool, IntGrid& grid);

// A file that no name reaches, gone when closed or when the process ends however it ends: in
// scratchFolder().
std::FILE* anonymousFile();

using ScratchFile = std::unique_ptr<std::FILE, FileCloser>;

void writeScratch(std::FILE* stream, const void* bytes, size_t count);

void readScratch(std::FILE* stream, void* bytes, size_t count);

// The fewest cells of a band worth handing its reading to a helper: a smaller band is read
// sooner than a helper wakes up.
const int64_t kHelperCells = int64_t{1} << 16;

// A thread kept for the tasks of a run of bands, one at a time: a band's work is handed to it
// rather than to a thread started for that band, whose start costs more than a small band's
// work. Its thread is started with the first task and ended when it is dropped.
struct Helper {
    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> task;  // the one handed over, until the thread takes it
    bool busy = false;           // a task is handed over or running
    bool quit = false;
    std::thread thread;

    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> guard(lock);
                quit = true;
            }
            changed.notify_all();
            thread.join();
        }
    }
};

// Hands `task`, which must not throw, to the helper's thread. Returns false, having run
// nothing, when the system gives no thread: the caller then runs it itself.
bool handOver(Helper& helper, std::function<void()> task);

// Waits until the task handed to the helper, if any, has ended.
void awaitHelper(Helper& helper);

// The band's tile numbers, kept when the run is one band, else spilled to a scratch file
// column by column, each number in the fewest bytes that hold every tile number, and read back
// band by band.
struct BandStore {
    const MapGeometry* geometry = nullptr;
    GridPool* pool = nullptr;
    std::vector<int32_t> bandFirst;  // chunk rows at which each band starts, then the end
    int32_t numberBytes = 4;         // 1, 2 or 4
    IntGrid whole;                   // the one band of a run of one
    ScratchFile spill;
};

// The bytes in which every number from 0 to tileCount - 1 fits.
int32_t numberBytesFor(int32_t tileCount);

// Keeps the tile numbers of bands [firstBand, endBand), which the grid holds from the first
// band's first row, and gives the grid back to the pool.
void storeBands(BandStore& store, IntGrid& grid, size_t firstBand, size_t endBand);

// The bands read and classified at once: one, or bands of fewer than kHelperCells tiles as
// many as keep the four grids of a read within 8 MiB, so that they are read on helpers as a
// larger band is.
size_t bandsPerRead(const BandStore& store);

// Reads back a column of `count` tile numbers of `bytes` bytes each, through `packed`.
void readColumn(std::FILE* spill, int32_t* cells, int32_t count, int32_t bytes,
                std::vector<uint8_t>& packed);

// One band's tile numbers being read back from the scratch file and prepared on a helper,
// while the band before is used; it waits for the helper however it ends.
struct BandFetch {
    IntGrid band;
    std::exception_ptr failure;
    Helper* helper = nullptr;  // set while the fetch is on it

    BandFetch() = default;
    BandFetch(const BandFetch&) = delete;
    BandFetch& operator=(const BandFetch&) = delete;
    ~BandFetch() { awaitFetch(); }
    void awaitFetch() {
        if (helper != nullptr) {
            awaitHelper(*helper);
            helper = nullptr;
        }
    }
};

// Reads the band's tile numbers back from `offset`, or from where the last read ended for -1,
// column by column, and prepares them.
template <typename Prepare>
void fetchBand(std::FILE* spill, int64_t offset, int32_t numberBytes, BandFetch& fetch,
               const Prepare& prepare) noexcept {
    try {
        if (offset >= 0 && fseeko(spill, static_cast<off_t>(offset), SEEK_SET) != 0) {
            failSystem("scratch file", "cannot read back what was written", errno);
        }
        std::vector<uint8_t> packed;
        for (int32_t column = 0; column < fetch.band.width; ++column) {
            readColumn(spill, fetch.band[column], fetch.band.height, numberBytes, packed);
        }
        prepare(fetch.band);
    } catch (...) {
        fetch.failure = std::current_exception();
    }
}

// The order in which forEachBand gives the bands.
enum class BandOrder { FromTop, FromBottom };

// Calls `prepare` then `use` with each band's tile numbers, in `order`; a spilled band of
// kHelperCells or more is read back and prepared on a helper while the one before it is used.
template <typename Prepare, typename Use>
void forEachBand(BandStore& store, const Prepare& prepare, const Use& use,
                 BandOrder order = BandOrder::FromTop) {
    const bool fromBottom = order == BandOrder::FromBottom;
    const MapGeometry& geometry = *store.geometry;
    const size_t bandCount = store.bandFirst.size() - 1;
    if (!store.spill) {
        for (size_t b = 0; b < bandCount; ++b) {
            prepare(store.whole);
            use(store.whole, store.bandFirst[b], store.bandFirst[b + 1]);
        }
        return;
    }
    std::FILE* spill = store.spill.get();
    if (std::fflush(spill) != 0) {
        failSystem("scratch file", "cannot write", errno);
    }
    std::rewind(spill);
    // One helper for every band of the pass.
    Helper fetcher;
    // The bands in the order they are used; from the bottom each is read from where it starts.
    auto bandAt = [&](size_t turn) { return fromBottom ? bandCount - 1 - turn : turn; };
    auto start = [&](size_t turn) {
        const size_t b = bandAt(turn);
        const int32_t firstRow = tileRowOf(geometry, store.bandFirst[b]);
        std::unique_ptr<BandFetch> fetch(new BandFetch);
        fetch->band = takeGrid(*store.pool, tileRowOf(geometry, store.bandFirst[b + 1]) - firstRow);
        BandFetch* fetching = fetch.get();
        const int32_t numberBytes = store.numberBytes;
        const int64_t offset = fromBottom
                                   ? (firstRow - int64_t{tileRowOf(geometry, store.bandFirst[0])}) *
                                         geometry.mapWidth * numberBytes
                                   : -1;
        const bool large = int64_t{fetch->band.width} * fetch->band.height >= kHelperCells;
        if (large && handOver(fetcher, [spill, offset, numberBytes, fetching, &prepare] {
                fetchBand(spill, offset, numberBytes, *fetching, prepare);
            })) {
            fetch->helper = &fetcher;
        } else {
            fetchBand(spill, offset, numberBytes, *fetch, prepare);
        }
        return fetch;
    };
    std::unique_ptr<BandFetch> next = start(0);
    for (size_t turn = 0; turn < bandCount; ++turn) {
        const size_t b = bandAt(turn);
        std::unique_ptr<BandFetch> fetch = std::move(next);
        fetch->awaitFetch();
        if (fetch->failure) {
            std::rethrow_exception(fetch->failure);
        }
        if (turn + 1 < bandCount) {
            next = start(turn + 1);
        }
        use(fetch->band, store.bandFirst[b], store.bandFirst[b + 1]);
        // Awaited before its grid goes back: the next fetch may be under way.
        giveGrid(*store.pool, fetch->band);
    }
}

// The folder of the scratch files of a build in bands: $TMPDIR, or /tmp.
std::string scratchFolder();

/*
 * Packs tile numbers into an unnamed scratch file and unpacks them again, reuses band grids
 * through a pool, and runs tasks on a kept thread. storeBands appends each band column by column
 * through writeColumn, and readColumn undoes that. The file holds bare numbers with no header, so
 * a reader must use the same band order, column height and number width as the writer. Only Helper
 * has a lock; the pool and the store are changed without one, so two threads must not use them at
 * once.
 */
#include "pipeline/band_store.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

// Holds the lock except while a task runs, so that awaitHelper and the destructor can take it
// meanwhile. An exception leaving the task would end the process, as nothing here catches it.
void helperLoop(Helper& helper) {
    std::unique_lock<std::mutex> guard(helper.lock);
    for (;;) {
        helper.changed.wait(guard, [&] { return helper.busy || helper.quit; });
        // Busy is tested before quit: a task handed over just before the helper is dropped still
        // runs, and the thread ends on the next turn.
        if (!helper.busy) {
            return;
        }
        std::function<void()> task = std::move(helper.task);
        guard.unlock();
        task();
        guard.lock();
        helper.busy = false;
        helper.changed.notify_all();
    }
}

// Writes a column of tile numbers in `bytes` bytes each, through `packed`.
void writeColumn(std::FILE* spill, const int32_t* cells, int32_t count, int32_t bytes,
                 std::vector<uint8_t>& packed) {
    if (bytes == 4) {
        writeScratch(spill, cells, sizeof(int32_t) * count);
        return;
    }
    // The buffer is shared by the columns of a band, so after the first column this allocates
    // nothing.
    packed.resize(static_cast<size_t>(count) * bytes);
    if (bytes == 1) {
        for (int32_t i = 0; i < count; ++i) {
            packed[i] = static_cast<uint8_t>(cells[i]);
        }
    } else {
        for (int32_t i = 0; i < count; ++i) {
            uint16_t number = static_cast<uint16_t>(cells[i]);
            std::memcpy(&packed[2 * static_cast<size_t>(i)], &number, 2);
        }
    }
    writeScratch(spill, packed.data(), packed.size());
}

}  // namespace

int32_t tileRowOf(const MapGeometry& geometry, int32_t chunkRow) {
    // Multiplied in 64 bits, then cut at the map's end: with chunks 32 tiles high and a map of
    // 100, chunk row 3 starts at 96 and row 4 gives 100, not 128. The last band is thus 4 rows
    // high.
    return static_cast<int32_t>(
        std::min<int64_t>(int64_t{chunkRow} * geometry.chunkHeight, geometry.mapHeight));
}

IntGrid newBandGrid(const MapGeometry& geometry, int32_t rows) {
    IntGrid grid = allocGrid(geometry.mapWidth, rows);
    if (grid.columns == nullptr) {
        failPlain("out of memory", "a band of " + std::to_string(geometry.mapWidth) + " x " +
                                       std::to_string(rows) + " tiles");
    }
    return grid;
}

IntGrid takeGrid(GridPool& pool, int32_t rows) {
    // Looking at the last grid is enough, since the spares are all of one height.
    if (!pool.spare.empty() && pool.spare.back().height == rows) {
        IntGrid grid = std::move(pool.spare.back());
        pool.spare.pop_back();
        return grid;
    }
    return newBandGrid(*pool.geometry, rows);
}

void giveGrid(GridPool& pool, IntGrid& grid) {
    // A grid of another height drops the spares, which keeps the pool to the one height that
    // takeGrid relies on.
    if (!pool.spare.empty() && pool.spare.back().height != grid.height) {
        pool.spare.clear();
    }
    pool.spare.push_back(std::move(grid));
}

std::FILE* anonymousFile() {
    std::string dir = scratchFolder();
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Where the folder's file system has no O_TMPFILE, a named file is made and unlinked at
        // once; mkostemp writes the real name into the pattern.
        std::string pattern = dir + "/mapbuild-band-XXXXXX";
        fd = mkostemp(&pattern[0], O_CLOEXEC);
        if (fd >= 0) {
            unlink(pattern.c_str());
        }
    }
    std::FILE* stream = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (stream == nullptr) {
        // Kept before close, which may change errno.
        int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        failSystem(dir, "cannot create a scratch file", error);
    }
    return stream;
}

// Success means only that the stream took the bytes: a full disk may show first at a later flush,
// which forEachBand checks before reading.
void writeScratch(std::FILE* stream, const void* bytes, size_t count) {
    if (count != 0 && std::fwrite(bytes, 1, count, stream) != count) {
        failSystem("scratch file", "cannot write", errno);
    }
}

void readScratch(std::FILE* stream, void* bytes, size_t count) {
    if (count != 0 && std::fread(bytes, 1, count, stream) != count) {
        // A short read at the end of the file sets no errno, so none is told.
        failPlain("scratch file", "cannot read back what was written");
    }
}

// The helper must be idle: a task still waiting would be overwritten here.
bool handOver(Helper& helper, std::function<void()> task) {
    if (!helper.thread.joinable()) {
        try {
            helper.thread = std::thread(helperLoop, std::ref(helper));
        } catch (const std::system_error&) {
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> guard(helper.lock);
        helper.task = std::move(task);
        // Set before returning, so that an awaitHelper called right after waits even if the thread
        // has not woken yet.
        helper.busy = true;
    }
    helper.changed.notify_all();
    return true;
}

void awaitHelper(Helper& helper) {
    std::unique_lock<std::mutex> guard(helper.lock);
    helper.changed.wait(guard, [&] { return !helper.busy; });
}

int32_t numberBytesFor(int32_t tileCount) {
    // The highest number is one less than the count: 256 tiles end at 255 and fit one byte, 257
    // need two.
    return tileCount <= 0x100 ? 1 : tileCount <= 0x10000 ? 2 : 4;
}

// Bands must come in ascending order, each once, because they are appended and forEachBand finds
// them by position alone.
void storeBands(BandStore& store, IntGrid& grid, size_t firstBand, size_t endBand) {
    if (store.bandFirst.size() == 2) {
        store.whole = std::move(grid);
        return;
    }
    if (!store.spill) {
        store.spill.reset(anonymousFile());
        // Whole bands go through it: large writes and reads.
        std::setvbuf(store.spill.get(), nullptr, _IOFBF, size_t{1} << 20);
    }
    const MapGeometry& geometry = *store.geometry;
    const int32_t gridFirst = tileRowOf(geometry, store.bandFirst[firstBand]);
    std::vector<uint8_t> packed;
    for (size_t b = firstBand; b < endBand; ++b) {
        const int32_t first = tileRowOf(geometry, store.bandFirst[b]);
        const int32_t rows = tileRowOf(geometry, store.bandFirst[b + 1]) - first;
        for (int32_t column = 0; column < grid.width; ++column) {
            // The grid may hold several bands: if it starts at tile row 64, a band starting at row
            // 96 begins 32 cells down each column.
            writeColumn(store.spill.get(), grid[column] + (first - gridFirst), rows,
                        store.numberBytes, packed);
        }
    }
    giveGrid(*store.pool, grid);
}

size_t bandsPerRead(const BandStore& store) {
    // 8 MiB over four grids of 4-byte cells leaves 524288 cells each: bands of 1024 x 32 tiles,
    // 32768 cells, are read 16 at a time.
    const int64_t kReadCells = (int64_t{8} << 20) / 4 / int64_t{sizeof(int32_t)};
    // A shard without rows has no band.
    if (store.bandFirst.size() < 2) {
        return 1;
    }
    const MapGeometry& geometry = *store.geometry;
    const int64_t cells = int64_t{geometry.mapWidth} * (tileRowOf(geometry, store.bandFirst[1]) -
                                                        tileRowOf(geometry, store.bandFirst[0]));
    // The first band stands for all of them; the test for zero also guards the division below.
    if (cells >= kHelperCells || cells == 0) {
        return 1;
    }
    return static_cast<size_t>(std::max<int64_t>(1, kReadCells / cells));
}

std::string scratchFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

// Reads back a column that writeColumn wrote.
void readColumn(std::FILE* spill, int32_t* cells, int32_t count, int32_t bytes,
                std::vector<uint8_t>& packed) {
    if (bytes == 4) {
        readScratch(spill, cells, sizeof(int32_t) * count);
        return;
    }
    packed.resize(static_cast<size_t>(count) * bytes);
    readScratch(spill, packed.data(), packed.size());
    if (bytes == 1) {
        for (int32_t i = 0; i < count; ++i) {
            cells[i] = packed[i];
        }
    } else {
        for (int32_t i = 0; i < count; ++i) {
            uint16_t number = 0;
            std::memcpy(&number, &packed[2 * static_cast<size_t>(i)], 2);
            // Widened from unsigned, so 65535 comes back as 65535 and not as -1.
            cells[i] = number;
        }
    }
}

/*
 * Refuses settings that a build could not carry out, before buildMap allocates its grids or writes
 * anything. The checks run from single values to what is derived from them: sizes of at least 1,
 * then products and limits, then the map's layout, and the first failure ends the run with a
 * message naming the file and the values. The layout that passes is returned, and buildMap uses it
 * for the output plan, the report and the rendering. Memory is a separate step, in which the
 * caller hands the result of availableMemory to checkGridMemory.
 */
#include "build/config_check.h"

#include <sys/resource.h>
#include <unistd.h>

#include "classify/tile_number.h"
#include "common/error.h"
#include "grid/int_grid.h"

namespace {

// These names serve the messages only; the caller has already read both files.
const char* const kMapFile = "configMap.txt";
const char* const kListFile = "configListe.txt";

// The position and field name only label the message, so they must follow the order of values in
// the file: a mapWidth of 0 is reported as value 5.
void atLeastOne(int32_t value, const std::string& file, int position, const char* field) {
    if (value < 1) {
        fail(file + ": value " + std::to_string(position) + " (" + field + ")",
             "expected at least 1, found " + std::to_string(value));
    }
}

std::string n(int64_t value) {
    return std::to_string(value);
}

std::string tiles(int64_t count) {
    return n(count) + (count == 1 ? " tile" : " tiles");
}

// Adding one byte less than a MiB before the shift rounds a part up: 1048576 bytes read as 1 MiB,
// 1048577 as 2 MiB.
std::string inMiB(uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

}  // namespace

MapGeometry checkBuildConfig(const MapConfig& config, const ListConfig& lists,
                             const int32_t classCounts[3]) {
    // Sizes are checked before anything is derived from them, so the products and mapGeometry
    // below work on values of at least 1.
    atLeastOne(config.mapWidth, kMapFile, 5, "mapWidth");
    atLeastOne(config.mapHeight, kMapFile, 6, "mapHeight");
    atLeastOne(config.tileWidth, kMapFile, 8, "tileWidth");
    atLeastOne(config.tileHeight, kMapFile, 9, "tileHeight");
    atLeastOne(config.chunkWidth, kMapFile, 11, "chunkWidth");
    atLeastOne(config.chunkHeight, kMapFile, 12, "chunkHeight");
    atLeastOne(config.overviewWidth, kMapFile, 13, "overviewWidth");
    atLeastOne(config.overviewHeight, kMapFile, 14, "overviewHeight");
    for (int layer = 0; layer < 3; ++layer) {
        // A count of at least 1 also keeps the highest class, classCount - 1, from going negative
        // where layers are quantised and reported.
        atLeastOne(classCounts[layer], lists.classListPath[layer], 1, "classCount");
    }

    int32_t count;
    // Only the result matters here. buildMap calls tileCount again for the number itself and
    // ignores the result, relying on this check.
    if (!tileCount(classCounts[0], classCounts[1], classCounts[2], count)) {
        fail(kListFile, tileCountOverflow(classCounts[0], classCounts[1], classCounts[2]));
    }

    // Widening before multiplying keeps the limits below meaningful: 65536 tiles of 65536 pixels
    // make 4294967296, which an int32_t cannot hold.
    int64_t chunkPixelWidth = int64_t{config.chunkWidth} * config.tileWidth;
    int64_t chunkPixelHeight = int64_t{config.chunkHeight} * config.tileHeight;
    if (chunkPixelWidth > kMaxSurfaceWidth) {
        fail(kMapFile, "chunk images of chunkWidth " + n(config.chunkWidth) + " x tileWidth " +
                           n(config.tileWidth) + " = " + n(chunkPixelWidth) +
                           " pixels are too wide: at most " + n(kMaxSurfaceWidth) + " allowed");
    }
    if (chunkPixelHeight > kMaxChunkHeight) {
        fail(kMapFile, "chunk images of chunkHeight " + n(config.chunkHeight) + " x tileHeight " +
                           n(config.tileHeight) + " = " + n(chunkPixelHeight) +
                           " pixels are too high: at most " + n(kMaxChunkHeight) + " allowed");
    }
    if (config.overviewWidth > kMaxSurfaceWidth) {
        fail(kMapFile + std::string(": value 13 (overviewWidth)"),
             "expected at most " + n(kMaxSurfaceWidth) + ", found " + n(config.overviewWidth));
    }
    if (config.overviewHeight > kMaxOverviewHeight) {
        fail(kMapFile + std::string(": value 14 (overviewHeight)"),
             "expected at most " + n(kMaxOverviewHeight) + ", found " + n(config.overviewHeight));
    }

    // SDL sizes a surface's pixel memory in a signed 32-bit product.
    int64_t overviewBytes = int64_t{config.overviewWidth} * 4 * config.overviewHeight;
    // The limits above bound each side, this one their product: at 4 bytes a pixel, 20000 x 30000
    // takes 2400000000 bytes, over 2147483647.
    if (overviewBytes > INT32_MAX) {
        fail(kMapFile, "an overview of overviewWidth " + n(config.overviewWidth) +
                           " x overviewHeight " + n(config.overviewHeight) +
                           " pixels is too large: at most 2147483647 bytes of pixels allowed");
    }

    // Each chunk is reduced to its own overview cell; a cell of no pixels would leave the
    // chunk out of the overview.
    MapGeometry layout = mapGeometry(config);
    // Whole cells are tested before the last ones, so an overview with fewer pixels than chunk
    // columns gets the message that gives the column count.
    if (layout.cellWidth == 0) {
        fail(kMapFile, "overviewWidth " + n(config.overviewWidth) + " is less than the " +
                           n(layout.columns) +
                           " chunk columns of the map: each chunk needs at least one overview "
                           "pixel");
    }
    if (layout.cellHeight == 0) {
        fail(kMapFile, "overviewHeight " + n(config.overviewHeight) + " is less than the " +
                           n(layout.rows) +
                           " chunk rows of the map: each chunk needs at least one overview pixel");
    }
    // The last column may hold fewer tiles than the others and be left without a pixel even when
    // the whole cells have some, so it needs its own test.
    if (layout.lastCellWidth == 0) {
        fail(kMapFile, "overviewWidth " + n(config.overviewWidth) +
                           " leaves the last chunk column, of " + tiles(layout.lastWidth) +
                           ", an overview cell 0 pixels wide: each chunk needs at least "
                           "one overview pixel");
    }
    if (layout.lastCellHeight == 0) {
        fail(kMapFile, "overviewHeight " + n(config.overviewHeight) +
                           " leaves the last chunk row, of " + tiles(layout.lastHeight) +
                           ", an overview cell 0 pixels high: each chunk needs at least "
                           "one overview pixel");
    }
    return layout;
}

void checkGridMemory(const MapConfig& config, uint64_t availableBytes) {
    uint64_t one = gridBytes(config.mapWidth, config.mapHeight);
    // Three class grids and the tile number grid exist at the same time. A size above a quarter of
    // the 64-bit range is held at UINT64_MAX, because multiplying it would wrap to a smaller
    // number that might pass.
    uint64_t all = one > UINT64_MAX / 4 ? UINT64_MAX : one * 4;
    if (all > availableBytes) {
        fail(kMapFile, "a map of " + n(config.mapWidth) + " x " + n(config.mapHeight) +
                           " tiles needs " + inMiB(all) +
                           " of memory for its grids, more than the " + inMiB(availableBytes) +
                           " available");
    }
}

// Gives the machine's total physical memory, not what is free at the moment, lowered to the
// process's soft address space limit if that is smaller: 16 GiB of memory under a 4 GiB limit
// gives 4 GiB.
uint64_t availableMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell; the amount then counts as unbounded, and only the
    // address space limit can lower it.
    uint64_t bytes = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : UINT64_MAX;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < bytes) {
        bytes = limit.rlim_cur;
    }
    return bytes;
}

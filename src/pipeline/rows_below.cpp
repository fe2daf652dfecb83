/*
 * Queues bands in map order and draws each from one grid of its own rows and up to reach rows of
 * its successors. From the top, a band waits until enough rows have come in behind it; from the
 * bottom, it is drawn on arrival, as its successors came before it. The calls go addBand for each
 * band, then addRowsBelowLast if there are such rows, then finishBands, which empties the queue.
 */
#include "pipeline/rows_below.h"

#include <algorithm>
#include <string>

#include "common/error.h"

namespace {

// rows may exceed the grid's height: the copy then has room at its foot, which drawHeld fills.
IntGrid copyOf(const IntGrid& grid, int32_t rows) {
    IntGrid copy = allocGrid(grid.width, rows);
    if (copy.columns == nullptr) {
        failPlain("out of memory", "a copy of " + std::to_string(grid.width) + " x " +
                                       std::to_string(rows) + " tile numbers");
    }
    for (int32_t column = 0; column < grid.width; ++column) {
        std::copy(grid[column], grid[column] + std::min(rows, grid.height), copy[column]);
    }
    return copy;
}

// The rows kept after held band i.
int64_t rowsAfter(const RowsBelow& bands, size_t i) {
    int64_t rows = 0;
    for (size_t j = i + 1; j < bands.held.size(); ++j) {
        rows += bands.held[j].rows.height;
    }
    return rows;
}

// Draws held band i with up to `reach` rows of those after it.
void drawHeld(RowsBelow& bands, size_t i) {
    const RowsBelow::Held& band = bands.held[i];
    const int32_t below = static_cast<int32_t>(std::min<int64_t>(bands.reach, rowsAfter(bands, i)));
    if (below == 0) {
        bands.draw(band.rows, band.firstChunkRow, band.endChunkRow);
        return;
    }
    IntGrid rows = copyOf(band.rows, band.rows.height + below);
    int32_t filled = band.rows.height;
    // The grid asks for no more rows than are held after band i, so j stays inside the queue. With
    // reach 3 and bands of 4, 2 and 4 rows, the first gets a grid of 7, and filled goes 4, 6, 7.
    for (size_t j = i + 1; filled < rows.height; ++j) {
        const IntGrid& next = bands.held[j].rows;
        const int32_t take = std::min(next.height, rows.height - filled);
        for (int32_t column = 0; column < rows.width; ++column) {
            std::copy(next[column], next[column] + take, rows[column] + filled);
        }
        filled += take;
    }
    bands.draw(rows, band.firstChunkRow, band.endChunkRow);
}

}  // namespace

void addBand(RowsBelow& bands, const IntGrid& band, int32_t firstChunkRow, int32_t endChunkRow) {
    if (bands.reach <= 0) {
        bands.draw(band, firstChunkRow, endChunkRow);
        return;
    }
    if (bands.fromBottom) {
        // The rows below it are those kept of the bands before.
        bands.held.push_front(
            RowsBelow::Held{copyOf(band, band.height), firstChunkRow, endChunkRow});
        drawHeld(bands, 0);
        // Only the top `reach` rows are wanted by the bands above.
        while (bands.held.size() > 1 && bands.held.front().rows.height + rowsAfter(bands, 0) -
                                                bands.held.back().rows.height >=
                                            bands.reach) {
            // The last band goes only if the others hold reach rows without it. With reach 3 and
            // heights 4, 2 and 4, first 6 rows remain, then 4, and just the top band stays.
            bands.held.pop_back();
        }
        return;
    }
    bands.held.push_back(RowsBelow::Held{copyOf(band, band.height), firstChunkRow, endChunkRow});
    while (bands.held.size() > 1 && rowsAfter(bands, 0) >= bands.reach) {
        drawHeld(bands, 0);
        bands.held.pop_front();
    }
}

void addRowsBelowLast(RowsBelow& bands, IntGrid rows) {
    if (bands.reach <= 0 || bands.fromBottom || rows.height <= 0) {
        return;
    }
    bands.held.push_back(RowsBelow::Held{std::move(rows), 0, 0});
    while (bands.held.size() > 1 && rowsAfter(bands, 0) >= bands.reach) {
        if (bands.held.front().firstChunkRow < bands.held.front().endChunkRow) {
            drawHeld(bands, 0);
        }
        bands.held.pop_front();
    }
}

void finishBands(RowsBelow& bands) {
    // Bands from the bottom were drawn as they were added, so only their copies are left to free.
    if (bands.fromBottom) {
        bands.held.clear();
        return;
    }
    while (!bands.held.empty()) {
        if (bands.held.front().firstChunkRow < bands.held.front().endChunkRow) {
            drawHeld(bands, 0);
        }
        bands.held.pop_front();
    }
}

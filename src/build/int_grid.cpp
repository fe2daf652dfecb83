#include "build/int_grid.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

// Blocks this large are asked for in huge pages where the system gives them on request: a
// wide map's grids are touched page by page as they are filled, and each small page costs a
// fault of its own.
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

IntGrid allocGrid(int32_t width, int32_t height) {
    if (width < 0 || height < 0) {
        return nullptr;
    }
    // malloc(0) may return nullptr; one byte more keeps "no memory" unambiguous.
    IntGrid grid = static_cast<IntGrid>(std::malloc(sizeof(int32_t*) * width + 1));
    if (grid == nullptr || width == 0) {
        return grid;
    }
    // The columns lie one after another in one block, column 0 first, so that a map of many
    // columns costs one allocation, not one per column.
    size_t cellBytes = sizeof(int32_t) * static_cast<size_t>(width) * static_cast<size_t>(height);
    int32_t* cells = nullptr;
    if (cellBytes >= kHugePage) {
        size_t rounded = (cellBytes + kHugePage - 1) / kHugePage * kHugePage;
        cells = static_cast<int32_t*>(std::aligned_alloc(kHugePage, rounded));
        if (cells != nullptr) {
            madvise(cells, rounded, MADV_HUGEPAGE);
        }
    } else {
        cells = static_cast<int32_t*>(std::malloc(cellBytes + 1));
    }
    if (cells == nullptr) {
        std::free(grid);
        return nullptr;
    }
    for (int32_t column = 0; column < width; ++column) {
        grid[column] = cells + static_cast<size_t>(column) * static_cast<size_t>(height);
    }
    return grid;
}

void freeGrid(IntGrid grid, int32_t width) {
    if (grid == nullptr) {
        return;
    }
    if (width > 0) {
        std::free(grid[0]);
    }
    std::free(grid);
}

uint64_t gridBytes(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    uint64_t cells = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return cells * sizeof(int32_t) + static_cast<uint64_t>(width) * sizeof(int32_t*);
}

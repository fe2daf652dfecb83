/*
 * Manages a grid as two heap blocks: a table of column pointers, and one block of cells that the
 * table points into. A null table marks a grid that holds nothing, whatever width and height say,
 * so the functions that take a grid test it first. Moving passes both blocks on by handing over
 * the table pointer, and freeGrid finds the cell block through the first column.
 */
#include "grid/int_grid.h"

#include "common/memory.h"

#include <cstdint>
#include <cstdlib>

IntGrid::IntGrid(IntGrid&& other) noexcept
    : width(other.width), height(other.height), columns(other.columns) {
    // This alone empties the source; its width and height keep their old values.
    other.columns = nullptr;
}

IntGrid& IntGrid::operator=(IntGrid&& other) noexcept {
    if (this != &other) {
        freeGrid(*this);
        width = other.width;
        height = other.height;
        columns = other.columns;
        other.columns = nullptr;
    }
    return *this;
}

IntGrid::~IntGrid() {
    freeGrid(*this);
}

IntGrid allocGrid(int32_t width, int32_t height) {
    IntGrid grid;
    if (width < 0 || height < 0) {
        return grid;
    }
    // malloc(0) may return nullptr; one byte more keeps "no memory" unambiguous.
    int32_t** columns = static_cast<int32_t**>(std::malloc(sizeof(int32_t*) * width + 1));
    if (columns == nullptr) {
        return grid;
    }
    if (width > 0) {
        // The columns lie one after another in one block, column 0 first, so that a map of
        // many columns costs one allocation, not one per column.
        size_t cellBytes =
            sizeof(int32_t) * static_cast<size_t>(width) * static_cast<size_t>(height);
        int32_t* cells = static_cast<int32_t*>(std::malloc(cellBytes + 1));
        if (cells == nullptr) {
            std::free(columns);
            return grid;
        }
        for (int32_t column = 0; column < width; ++column) {
            // With height 64, column 2 starts at cell 128. With height 0 all columns share the
            // block's start.
            columns[column] = cells + static_cast<size_t>(column) * static_cast<size_t>(height);
        }
    }
    grid.width = width;
    grid.height = height;
    grid.columns = columns;
    return grid;
}

void freeGrid(IntGrid& grid) {
    if (grid.columns == nullptr) {
        return;
    }
    // At width 0 there is no cell block and no first entry to read. The cells go first, since
    // their address is stored in the table.
    if (grid.width > 0) {
        std::free(grid.columns[0]);
    }
    std::free(grid.columns);
    grid.columns = nullptr;
}

uint64_t gridBytes(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    // Even with both sizes at 2147483647 and 8-byte pointers the total is 2^64 - 4, which still
    // fits.
    uint64_t cells = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return cells * sizeof(int32_t) + static_cast<uint64_t>(width) * sizeof(int32_t*);
}

int64_t columnsPerPart(int32_t height) {
    // A height of 1000 gives 65 columns, a height of 0 gives 65536, and the result is never below
    // 1.
    return height >= 65536 ? 1 : 65536 / (height > 0 ? height : 1);
}

void populateGrid(const IntGrid& grid) {
    if (grid.columns == nullptr || grid.width <= 0 || grid.height <= 0) {
        return;
    }
    // Subtracting the table's size leaves the bytes of the cell block alone.
    populatePages(grid.columns[0], gridBytes(grid.width, grid.height) -
                                       static_cast<uint64_t>(grid.width) * sizeof(int32_t*));
}

void releaseGridPages(const IntGrid& grid) {
    if (grid.columns == nullptr || grid.width <= 0 || grid.height <= 0) {
        return;
    }
    releasePagesInParallel(
        {{grid.columns[0], gridBytes(grid.width, grid.height) -
                               static_cast<uint64_t>(grid.width) * sizeof(int32_t*)}});
}

// IntGrid: width column arrays of height signed 32-bit integers, addressed grid[column][row].
#pragma once

#include <cstdint>

using IntGrid = int32_t**;

// Allocates the column pointers, then the columns, column 0 first, one after another in one
// block; cells are left uninitialised. Returns nullptr (with nothing left allocated) when
// memory cannot be had.
IntGrid allocGrid(int32_t width, int32_t height);

// Releases the columns, then the column pointers. Accepts nullptr.
void freeGrid(IntGrid grid, int32_t width);

// Bytes that one width × height grid takes, saturating at UINT64_MAX.
uint64_t gridBytes(int32_t width, int32_t height);

// Owns a grid for the length of a scope.
struct OwnedGrid {
    IntGrid cells;
    int32_t width;

    OwnedGrid(IntGrid grid, int32_t gridWidth) : cells(grid), width(gridWidth) {}
    ~OwnedGrid() { freeGrid(cells, width); }
    OwnedGrid(const OwnedGrid&) = delete;
    OwnedGrid& operator=(const OwnedGrid&) = delete;

    // Releases the grid before the end of the scope.
    void release() {
        freeGrid(cells, width);
        cells = nullptr;
    }
};

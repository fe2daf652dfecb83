// IntGrid: a map's worth of signed 32-bit integers, width columns of height cells each,
// addressed grid[column][row]; column 0 is the left edge, row 0 the top.
#pragma once

#include <cstdint>

// Owns its cells, which lie in one block, column 0 first; they are freed when the grid goes
// out of scope. Moves, never copies. A grid that could not be allocated has no columns.
struct IntGrid {
    int32_t width = 0;            // columns
    int32_t height = 0;           // cells of each column
    int32_t** columns = nullptr;  // columns[column] points at the column's first cell

    // The cells of one column, rows from the top; the caller keeps 0 <= column < width.
    int32_t* operator[](int32_t column) const { return columns[column]; }

    IntGrid() = default;
    IntGrid(IntGrid&& other) noexcept;
    IntGrid& operator=(IntGrid&& other) noexcept;
    IntGrid(const IntGrid&) = delete;
    IntGrid& operator=(const IntGrid&) = delete;
    ~IntGrid();
};

// A grid of width × height cells, left uninitialised. Returns a grid without columns (and
// nothing allocated) for a negative size or when memory cannot be had.
IntGrid allocGrid(int32_t width, int32_t height);

// Frees the cells before the grid goes out of scope; the grid is left without columns.
void freeGrid(IntGrid& grid);

// Has the system back the grid's cells with memory now, without changing them, where it can:
// so that a thread writing them later meets no fresh page. Safe while another thread writes
// the cells; does nothing where the system cannot.
void populateGrid(const IntGrid& grid);

// Gives the pages of the grid's cells back to the system on every processor, their cells
// reading 0 from then on: for a grid that nothing reads again before it is freed at the end
// of a run, whose exit would free them one after another.
void releaseGridPages(const IntGrid& grid);

// The fewest columns of cells of `height` rows worth a thread of their own: some 65,536 cells.
int64_t columnsPerPart(int32_t height);

// Bytes that one width × height grid takes, saturating at UINT64_MAX.
uint64_t gridBytes(int32_t width, int32_t height);

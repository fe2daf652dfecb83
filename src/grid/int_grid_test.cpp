/*
 * Checks the grid's layout, its sizes, its ownership across moves and frees, and that populating
 * it leaves the cells unchanged. Cells are filled with values computed from column and row, so a
 * cell that lands in the wrong place or is shared between columns can be noticed when read back.
 */
#include "grid/int_grid.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace {

TEST(IntGrid, ColumnsOfRowsAddressedColumnFirst) {
    IntGrid grid = allocGrid(3, 2);
    ASSERT_NE(grid.columns, nullptr);
    EXPECT_EQ(grid.width, 3);
    EXPECT_EQ(grid.height, 2);
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t r = 0; r < 2; ++r)
            grid[c][r] = c * 10 + r;
    EXPECT_EQ(grid[2][1], 21);
    EXPECT_EQ(grid[0][1], 1);
}

TEST(IntGrid, ColumnsOfAWideGridHoldTheirOwnCells) {
    // Cells of many megabytes, one block for all columns.
    const int32_t width = 20000, height = 64;
    IntGrid grid = allocGrid(width, height);
    ASSERT_NE(grid.columns, nullptr);
    for (int32_t c = 0; c < width; ++c)
        for (int32_t r = 0; r < height; ++r)
            grid[c][r] = c * 100 + r;
    // Collects 1,280,000 comparisons into one flag, so a broken layout gives one failure and not a
    // flood.
    bool same = true;
    for (int32_t c = 0; c < width; ++c)
        for (int32_t r = 0; r < height; ++r)
            same = same && grid[c][r] == c * 100 + r;
    EXPECT_TRUE(same);
    IntGrid empty = allocGrid(5, 0);
    // A grid without cells still counts as allocated; a null table is kept for failure.
    EXPECT_NE(empty.columns, nullptr);
}

TEST(IntGrid, SizesAndFailures) {
    EXPECT_EQ(gridBytes(3, 2), 3u * 2u * 4u + 3u * sizeof(int32_t*));
    // The cells alone take 160,000,000,000 bytes, far beyond 32 bits, so the product has to be
    // computed in 64.
    EXPECT_EQ(gridBytes(200000, 200000), 160000000000ull + 200000ull * sizeof(int32_t*));
    EXPECT_EQ(gridBytes(0, 5), 0u);
    EXPECT_EQ(allocGrid(-1, 5).columns, nullptr);
    IntGrid empty = allocGrid(0, 0);
    EXPECT_NE(empty.columns, nullptr);
}

TEST(IntGrid, MovingHandsTheCellsOverAndFreeingEmptiesTheGrid) {
    IntGrid grid = allocGrid(2, 2);
    grid[1][1] = 7;
    IntGrid moved = std::move(grid);
    EXPECT_EQ(grid.columns, nullptr);
    EXPECT_EQ(moved[1][1], 7);
    // A moved-from grid can be assigned again; the next line then replaces a grid that owns cells,
    // which the assignment has to free.
    grid = allocGrid(1, 1);
    grid = std::move(moved);
    EXPECT_EQ(grid[1][1], 7);
    freeGrid(grid);
    EXPECT_EQ(grid.columns, nullptr);
    // A second free must do nothing, because the first left the table null.
    freeGrid(grid);
}

TEST(IntGrid, PopulatingLeavesTheCellsAsTheyAreWhileAnotherThreadWritesThem) {
    // A grid of several megabytes, written from another thread while its pages are had.
    IntGrid grid = allocGrid(1000, 1500);
    std::thread writer([&] {
        for (int32_t column = 0; column < grid.width; ++column)
            for (int32_t row = 0; row < grid.height; ++row)
                grid[column][row] = column * 7 + row;
    });
    populateGrid(grid);
    // The cells are compared only after the join, when the writer has finished. The second
    // populate then runs on pages that are already written.
    writer.join();
    populateGrid(grid);
    int64_t wrong = 0;
    for (int32_t column = 0; column < grid.width; ++column)
        for (int32_t row = 0; row < grid.height; ++row)
            wrong += grid[column][row] != column * 7 + row;
    EXPECT_EQ(wrong, 0);
    // Covers no columns, columns without cells, a single cell and no table at all. The loop binds
    // by reference because a grid cannot be copied.
    for (const IntGrid& small : {allocGrid(0, 0), allocGrid(3, 0), allocGrid(1, 1), IntGrid()})
        populateGrid(small);
}

}  // namespace

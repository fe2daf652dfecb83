/*
 * Checks that a grid is addressed column first, that its columns do not overlap, and what its byte
 * count and refusals are. Each allocated grid goes to an OwnedGrid with its own width, which
 * freeGrid takes.
 */
#include "build/int_grid.h"

#include <gtest/gtest.h>

namespace {

TEST(IntGrid, ColumnsOfRowsAddressedColumnFirst) {
    OwnedGrid grid(allocGrid(3, 2), 3);
    ASSERT_NE(grid.cells, nullptr);
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t r = 0; r < 2; ++r)
            grid.cells[c][r] = c * 10 + r;
    EXPECT_EQ(grid.cells[2][1], 21);
    EXPECT_EQ(grid.cells[0][1], 1);
}

TEST(IntGrid, ColumnsOfAWideGridHoldTheirOwnCells) {
    // Large enough for its cells to come in huge pages where the system gives them.
    const int32_t width = 20000, height = 64;
    OwnedGrid grid(allocGrid(width, height), width);
    ASSERT_NE(grid.cells, nullptr);
    for (int32_t c = 0; c < width; ++c)
        for (int32_t r = 0; r < height; ++r)
            grid.cells[c][r] = c * 100 + r;
    // Compared only after every write: r stays below 100, so all values differ and an overlap
    // would show.
    bool same = true;
    for (int32_t c = 0; c < width; ++c)
        for (int32_t r = 0; r < height; ++r)
            same = same && grid.cells[c][r] == c * 100 + r;
    EXPECT_TRUE(same);
    OwnedGrid empty(allocGrid(5, 0), 5);
    EXPECT_NE(empty.cells, nullptr);
}

TEST(IntGrid, SizesAndFailures) {
    EXPECT_EQ(gridBytes(3, 2), 3u * 2u * 4u + 3u * sizeof(int32_t*));
    // The 40,000,000,000 cells exceed 32 bits, so the product needs 64.
    EXPECT_EQ(gridBytes(200000, 200000), 160000000000ull + 200000ull * sizeof(int32_t*));
    EXPECT_EQ(gridBytes(0, 5), 0u);
    EXPECT_EQ(allocGrid(-1, 5), nullptr);
    // Zero columns still give a pointer, so nullptr means failure.
    OwnedGrid empty(allocGrid(0, 0), 0);
    EXPECT_NE(empty.cells, nullptr);
}

}  // namespace

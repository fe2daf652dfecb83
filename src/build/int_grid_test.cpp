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

TEST(IntGrid, SizesAndFailures) {
    EXPECT_EQ(gridBytes(3, 2), 3u * 2u * 4u + 3u * sizeof(int32_t*));
    EXPECT_EQ(gridBytes(200000, 200000), 160000000000ull + 200000ull * sizeof(int32_t*));
    EXPECT_EQ(gridBytes(0, 5), 0u);
    EXPECT_EQ(allocGrid(-1, 5), nullptr);
    OwnedGrid empty(allocGrid(0, 0), 0);
    EXPECT_NE(empty.cells, nullptr);
}

}  // namespace

#include "grid/used_tiles.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(UsedTiles, UsedTileNumbersAscendOnceEachWhateverTheTileCount) {
    // The same grid with a few tile numbers (a flag per number) and with many more tile
    // numbers than tiles (the grid's numbers sorted).
    const int32_t numbers[2][4] = {{7, 3, 7, 0}, {2000000000, 3, 5, 0}};
    IntGrid grid = allocGrid(4, 2);
    IntGrid topRow = allocGrid(4, 1);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            grid[c][r] = numbers[r][c] == 2000000000 ? 9 : numbers[r][c];
    for (int c = 0; c < 4; ++c)
        topRow[c][0] = grid[c][0];
    EXPECT_EQ(usedTileNumbers(grid, 10), (std::vector<int32_t>{0, 3, 5, 7, 9}));
    EXPECT_EQ(usedTileNumbers(topRow, 10), (std::vector<int32_t>{0, 3, 7}));
    grid[0][1] = 2000000000;
    std::vector<int32_t> used = usedTileNumbers(grid, 2147483647);
    EXPECT_EQ(used, (std::vector<int32_t>{0, 3, 5, 7, 2000000000}));

    // Renumbered, the grid indexes the used numbers.
    renumberTiles(grid, used);
    const int32_t slots[2][4] = {{3, 1, 3, 0}, {4, 1, 2, 0}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(grid[c][r], slots[r][c]) << c << ", " << r;
}

}  // namespace

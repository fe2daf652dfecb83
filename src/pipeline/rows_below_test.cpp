#include "pipeline/rows_below.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A band of `rows` rows of 2 columns from map row `first`, each cell its map row.
IntGrid bandOf(int32_t first, int32_t rows) {
    IntGrid band = allocGrid(2, rows);
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t r = 0; r < rows; ++r)
            band[c][r] = first + r;
    return band;
}

// What `draw` was given: the chunk rows and the map rows the grid held, "0-2:0..7".
std::string drawnOf(const IntGrid& rows, int32_t first, int32_t end) {
    std::string text = std::to_string(first) + "-" + std::to_string(end) + ":";
    for (int32_t r = 0; r < rows.height; ++r) {
        EXPECT_EQ(rows[0][r], rows[1][r]);
        if (r == 0 || rows[0][r] != rows[0][r - 1] + 1) {
            text += (r == 0 ? "" : ",") + std::to_string(rows[0][r]) + "..";
        }
    }
    return text + std::to_string(rows[0][rows.height - 1]);
}

TEST(RowsBelow, EachBandIsDrawnWithTheRowsBelowItThatReachUp) {
    // Bands of chunk rows of 2 tile rows: chunk rows [0, 2), [2, 3), [3, 5), then 2 rows below.
    struct Band {
        int32_t first, end;
    };
    const Band bands[] = {{0, 2}, {2, 3}, {3, 5}};
    struct Case {
        int32_t reach;
        bool fromBottom;
        bool rowsBelow;
        std::vector<std::string> drawn;
    };
    const Case cases[] = {
        {0, false, true, {"0-2:0..3", "2-3:4..5", "3-5:6..9"}},
        {1, false, false, {"0-2:0..4", "2-3:4..6", "3-5:6..9"}},
        {3, false, false, {"0-2:0..6", "2-3:4..8", "3-5:6..9"}},
        {3, false, true, {"0-2:0..6", "2-3:4..8", "3-5:6..11"}},
        {7, false, true, {"0-2:0..10", "2-3:4..11", "3-5:6..11"}},
        {1, true, false, {"3-5:6..9", "2-3:4..6", "0-2:0..4"}},
        {3, true, false, {"3-5:6..9", "2-3:4..8", "0-2:0..6"}},
        {9, true, false, {"3-5:6..9", "2-3:4..9", "0-2:0..9"}},
    };
    for (const Case& c : cases) {
        RowsBelow feed;
        feed.reach = c.reach;
        feed.fromBottom = c.fromBottom;
        std::vector<std::string> drawn;
        feed.draw = [&](const IntGrid& rows, int32_t first, int32_t end) {
            drawn.push_back(drawnOf(rows, first, end));
        };
        for (int i = 0; i < 3; ++i) {
            const Band& band = bands[c.fromBottom ? 2 - i : i];
            IntGrid grid = bandOf(2 * band.first, 2 * (band.end - band.first));
            addBand(feed, grid, band.first, band.end);
            // The band given may be used again for the next one at once.
            for (int32_t r = 0; r < grid.height; ++r)
                grid[0][r] = grid[1][r] = -1;
        }
        if (c.rowsBelow) {
            addRowsBelowLast(feed, bandOf(10, 2));
        }
        finishBands(feed);
        EXPECT_EQ(drawn, c.drawn) << "reach " << c.reach
                                  << (c.fromBottom ? " from the bottom" : "");
        EXPECT_TRUE(feed.held.empty());
    }
}

}  // namespace

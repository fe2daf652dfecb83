#include "classify/tile_index_grid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

struct Grid {
    IntGrid cells;
    Grid(int32_t w, int32_t h) : cells(allocGrid(w, h)) {}
};

// The top-left w × h cells of a grid, as a grid of their own.
IntGrid part(const IntGrid& grid, int32_t w, int32_t h) {
    IntGrid copy = allocGrid(w, h);
    for (int32_t c = 0; c < w; ++c)
        for (int32_t r = 0; r < h; ++r)
            copy[c][r] = grid[c][r];
    return copy;
}

// The text of the top-left w × h tiles of the class grids; their tile numbers are left in
// `numbers`.
std::string written(const IntGrid& a, const IntGrid& b, const IntGrid& c, const IntGrid& numbers,
                    int32_t w, int32_t h, int32_t n2, int32_t n3) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    IntGrid tileNumbers = allocGrid(w, h);
    computeTileNumbers(part(a, w, h), part(b, w, h), part(c, w, h), tileNumbers, n2, n3);
    writeTileIndexGrid(stream, tileNumbers);
    for (int32_t column = 0; column < w; ++column)
        for (int32_t row = 0; row < h; ++row)
            numbers[column][row] = tileNumbers[column][row];
    std::fclose(stream);
    std::string result(text, size);
    std::free(text);
    return result;
}

TEST(TileIndexGrid, WritesEachRowAsNumbersFollowedBySpaces) {
    // The 3 × 2 map with N2 = N3 = 2.
    const int32_t classes[2][3][3] = {{{0, 0, 0}, {1, 0, 1}, {1, 1, 1}},
                                      {{0, 1, 0}, {0, 0, 1}, {1, 1, 0}}};
    Grid g1(3, 2), g2(3, 2), g3(3, 2), numbers(3, 2);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            g1.cells[c][r] = classes[r][c][0];
            g2.cells[c][r] = classes[r][c][1];
            g3.cells[c][r] = classes[r][c][2];
        }
    EXPECT_EQ(written(g1.cells, g2.cells, g3.cells, numbers.cells, 3, 2, 2, 2), "0 5 7 \n2 1 6 \n");
    const int32_t expected[2][3] = {{0, 5, 7}, {2, 1, 6}};
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(numbers.cells[c][r], expected[r][c]);
}

TEST(TileIndexGrid, LargeNumbersAndOneWideOrOneHighMaps) {
    Grid g1(1, 3), g2(1, 3), g3(1, 3), numbers(1, 3);
    const int32_t c3[3] = {0, 9, 2147483646};
    for (int r = 0; r < 3; ++r) {
        g1.cells[0][r] = 0;
        g2.cells[0][r] = 0;
        g3.cells[0][r] = c3[r];
    }
    EXPECT_EQ(written(g1.cells, g2.cells, g3.cells, numbers.cells, 1, 3, 1, 2147483647),
              "0 \n9 \n2147483646 \n");
    EXPECT_EQ(written(g1.cells, g2.cells, g3.cells, numbers.cells, 1, 1, 1, 2147483647), "0 \n");
    EXPECT_EQ(written(g1.cells, g2.cells, g3.cells, numbers.cells, 1, 0, 1, 1), "");
}

TEST(TileIndexGrid, MapsOfManyRowsAreWrittenRowByRowWhateverTheBands) {
    // Rows are formed in bands, several bands at once by threads: 37 rows end in a band of 5;
    // 500 rows take several rounds of bands; rows of 70,000 numbers take bands of fewer rows.
    const int32_t sizes[][2] = {{7, 37}, {5, 500}, {70000, 3}};
    for (const auto& size : sizes) {
        const int32_t width = size[0], height = size[1];
        Grid g1(width, height), g2(width, height), g3(width, height), numbers(width, height);
        std::string expected;
        uint32_t state = 99;
        for (int32_t r = 0; r < height; ++r) {
            for (int32_t c = 0; c < width; ++c) {
                state = state * 1103515245u + 12345u;
                g1.cells[c][r] = static_cast<int32_t>(state >> 20) % 1000;
                g2.cells[c][r] = 0;
                g3.cells[c][r] = static_cast<int32_t>(state % 7);
            }
        }
        for (int32_t r = 0; r < height; ++r) {
            for (int32_t c = 0; c < width; ++c)
                expected += std::to_string(g1.cells[c][r] * 7 + g3.cells[c][r]) + " ";
            expected += "\n";
        }
        EXPECT_EQ(written(g1.cells, g2.cells, g3.cells, numbers.cells, width, height, 1, 7),
                  expected)
            << width << " x " << height;
    }
}

TEST(TileIndexGrid, NumbersOfEveryLengthAreWrittenAsTheirDigitsAcrossColumnBlocks) {
    // Every count of digits, on each side of a power of ten, in rows wider than a block of
    // columns formed together.
    const int32_t edges[] = {0,          9,          10,        99,       100,       999,
                             1000,       9999,       10000,     99999,    100000,    999999,
                             1000000,    9999999,    10000000,  99999999, 100000000, 999999999,
                             1000000000, 2147483646, 2147483647};
    const int32_t width = 601, height = 19;
    Grid numbers(width, height);
    std::string expected;
    size_t next = 0;
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            int32_t value = edges[next++ % (sizeof edges / sizeof edges[0])];
            numbers.cells[c][r] = value;
            expected += std::to_string(value) + " ";
        }
        expected += "\n";
    }
    char* text = nullptr;
    size_t size = 0;
    std::FILE* stream = open_memstream(&text, &size);
    writeTileIndexGrid(stream, numbers.cells);
    std::fclose(stream);
    EXPECT_TRUE(std::string(text, size) == expected);
    std::free(text);
}

TEST(TileIndexGrid, AGridOfPositionsWrittenThroughItsTableGivesTheTextOfItsNumbers) {
    // Positions in an ascending table of numbers of every length, as a renumbered grid holds;
    // narrow and wide rows, bands of one row and of many; formed across the workers, and on
    // the calling thread alone while other work is not done.
    const int32_t table[] = {0, 7, 10, 99, 100, 4096, 99999, 1000000, 123456789, 2147483646};
    const int32_t count = sizeof table / sizeof table[0];
    const int32_t sizes[][2] = {{3, 2}, {7, 37}, {601, 19}, {70000, 3}};
    for (const auto& size : sizes) {
        const int32_t width = size[0], height = size[1];
        Grid positions(width, height), numbers(width, height);
        for (int32_t c = 0; c < width; ++c)
            for (int32_t r = 0; r < height; ++r) {
                positions.cells[c][r] = (c * 3 + r * 5) % count;
                numbers.cells[c][r] = table[positions.cells[c][r]];
            }
        std::atomic<bool> notDone{false}, done{true};
        const std::atomic<bool>* const ways[] = {nullptr, &notDone, &done};
        std::string expected;
        for (int32_t r = 0; r < height; ++r) {
            for (int32_t c = 0; c < width; ++c)
                expected += std::to_string(numbers.cells[c][r]) + " ";
            expected += "\n";
        }
        for (int way = 0; way < 4; ++way) {
            char* text = nullptr;
            size_t length = 0;
            std::FILE* stream = open_memstream(&text, &length);
            if (way == 3)
                writeTileIndexGrid(stream, numbers.cells);
            else
                writeTileIndexGrid(stream, positions.cells, table, ways[way]);
            std::fclose(stream);
            EXPECT_TRUE(std::string(text, length) == expected)
                << width << " x " << height << ", way " << way;
            std::free(text);
        }
    }
}

TEST(TileIndexGrid, TheTextHeldAtOnceHasRoomForABandAndStaysNear32MiB) {
    struct Case {
        int32_t width, height;
    };
    // A line takes 11 bytes a number at most and the newline.
    const Case cases[] = {{1, 1}, {4, 2}, {512, 512}, {20000, 64}, {20000, 20000}};
    for (const Case& c : cases) {
        uint64_t room = tileIndexGridTextRoom(c.width, c.height);
        EXPECT_GE(room, uint64_t{11} * static_cast<uint64_t>(c.width) + 1) << c.width;
        EXPECT_LE(room, uint64_t{32} << 20) << c.width;
    }
    EXPECT_EQ(tileIndexGridTextRoom(0, 5), 0u);
}

}  // namespace

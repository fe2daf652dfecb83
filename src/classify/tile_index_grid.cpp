#include "classify/tile_index_grid.h"

#include <algorithm>
#include <vector>

#include "grid/tile_number.h"

namespace {

// Rows formed at once before they are written.
constexpr int32_t kBandRows = 16;

// Appends the decimal digits of a non-negative number and one space; the same bytes as "%d ".
inline char* appendNumber(char* out, int32_t number) {
    char digits[12];
    int count = 0;
    uint32_t rest = static_cast<uint32_t>(number);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out++ = ' ';
    return out;
}

}  // namespace

void computeTileNumbers(const IntGrid& classGrid1, const IntGrid& classGrid2,
                        const IntGrid& classGrid3, const IntGrid& tileNumberGrid, int32_t n2,
                        int32_t n3) {
    for (int32_t column = 0; column < tileNumberGrid.width; ++column) {
        for (int32_t row = 0; row < tileNumberGrid.height; ++row) {
            tileNumberGrid[column][row] = tileNumber(
                classGrid1[column][row], classGrid2[column][row], classGrid3[column][row], n2, n3);
        }
    }
}

void writeTileIndexGrid(std::FILE* stream, const IntGrid& tileNumberGrid) {
    const int32_t mapWidth = tileNumberGrid.width, mapHeight = tileNumberGrid.height;
    if (mapWidth <= 0 || mapHeight <= 0) {
        return;
    }
    // A band of rows at a time: each column's cells of the band lie side by side in memory,
    // while one whole row would take a cell from every column.
    const int32_t band = std::min<int32_t>(kBandRows, mapHeight);
    // At most 10 digits and a space per number, then the newline.
    const size_t lineRoom = static_cast<size_t>(mapWidth) * 11 + 1;
    std::vector<char> lines(lineRoom * static_cast<size_t>(band));
    std::vector<char*> ends(static_cast<size_t>(band));
    for (int32_t first = 0; first < mapHeight; first += band) {
        int32_t rows = std::min(band, mapHeight - first);
        for (int32_t i = 0; i < rows; ++i) {
            ends[i] = lines.data() + lineRoom * static_cast<size_t>(i);
        }
        for (int32_t column = 0; column < mapWidth; ++column) {
            const int32_t* cells = tileNumberGrid[column] + first;
            for (int32_t i = 0; i < rows; ++i) {
                ends[i] = appendNumber(ends[i], cells[i]);
            }
        }
        for (int32_t i = 0; i < rows; ++i) {
            const char* line = lines.data() + lineRoom * static_cast<size_t>(i);
            *ends[i]++ = '\n';
            std::fwrite(line, 1, static_cast<size_t>(ends[i] - line), stream);
            if (std::ferror(stream)) {
                return;
            }
        }
    }
}

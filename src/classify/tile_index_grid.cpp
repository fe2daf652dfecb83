#include "classify/tile_index_grid.h"

#include <vector>

#include "classify/tile_number.h"

namespace {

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

void computeTileNumbers(IntGrid classGrid1, IntGrid classGrid2, IntGrid classGrid3,
                        IntGrid tileNumberGrid, int32_t mapWidth, int32_t mapHeight, int32_t n2,
                        int32_t n3) {
    for (int32_t column = 0; column < mapWidth; ++column) {
        for (int32_t row = 0; row < mapHeight; ++row) {
            tileNumberGrid[column][row] = tileNumber(
                classGrid1[column][row], classGrid2[column][row], classGrid3[column][row], n2, n3);
        }
    }
}

void writeTileIndexGrid(std::FILE* stream, IntGrid tileNumberGrid, int32_t mapWidth,
                        int32_t mapHeight) {
    if (mapWidth <= 0) {
        mapWidth = 0;
    }
    // One row of text at a time: at most 10 digits and a space per number, then the newline.
    std::vector<char> line(static_cast<size_t>(mapWidth) * 11 + 1);
    for (int32_t row = 0; row < mapHeight; ++row) {
        char* out = line.data();
        for (int32_t column = 0; column < mapWidth; ++column) {
            out = appendNumber(out, tileNumberGrid[column][row]);
        }
        *out++ = '\n';
        std::fwrite(line.data(), 1, static_cast<size_t>(out - line.data()), stream);
        if (std::ferror(stream)) {
            return;
        }
    }
}

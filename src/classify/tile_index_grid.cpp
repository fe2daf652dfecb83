#include "classify/tile_index_grid.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/parallel.h"
#include "grid/tile_number.h"

namespace {

// Rows formed at once before they are written.
constexpr int32_t kBandRows = 16;

// Columns of a band whose numbers are formed row after row: their cells of the band stay in
// the cache from one row to the next.
constexpr int32_t kColumnBlock = 256;

// Appends the decimal digits of a non-negative number and one space; the same bytes as "%d ".
inline char* appendNumber(char* out, int32_t number) {
    uint32_t rest = static_cast<uint32_t>(number);
    // Most maps have few tile numbers: one and two digits without a loop.
    if (rest < 10) {
        out[0] = static_cast<char>('0' + rest);
        out[1] = ' ';
        return out + 2;
    }
    if (rest < 100) {
        out[0] = static_cast<char>('0' + rest / 10);
        out[1] = static_cast<char>('0' + rest % 10);
        out[2] = ' ';
        return out + 3;
    }
    int count = 0;
    for (uint32_t left = rest; left != 0; left /= 10) {
        ++count;
    }
    char* end = out + count;
    *end = ' ';
    for (char* digit = end; rest != 0; rest /= 10) {
        *--digit = static_cast<char>('0' + rest % 10);
    }
    return end + 1;
}

// How a grid's text is cut: bands of `band` rows, `bandsPerRound` of them formed at once,
// each in a room of `lineRoom` bytes a row.
struct TextBands {
    size_t lineRoom;
    int64_t bandsPerRound;
    int32_t band;
};

TextBands textBands(int32_t mapWidth, int32_t mapHeight) {
    // At most 10 digits and a space per number, then the newline; some 32 MiB of text at once
    // over all bands. A map of few rows is cut into as many bands as there are processors, so
    // that none stands idle while one forms a long band.
    TextBands bands;
    bands.lineRoom = static_cast<size_t>(mapWidth) * 11 + 1;
    bands.bandsPerRound = usableProcessors();
    const size_t bandRoom = (size_t{32} << 20) / static_cast<size_t>(bands.bandsPerRound);
    const size_t evenBand =
        static_cast<size_t>((mapHeight + bands.bandsPerRound - 1) / bands.bandsPerRound);
    bands.band = static_cast<int32_t>(std::max<size_t>(
        1,
        std::min<size_t>({static_cast<size_t>(kBandRows), evenBand, bandRoom / bands.lineRoom})));
    return bands;
}

// The number a cell stands for: the cell itself, or the entry of a table it indexes.
struct CellItself {
    int32_t operator()(int32_t cell) const { return cell; }
};
struct CellInTable {
    const int32_t* numbers;
    int32_t operator()(int32_t cell) const { return numbers[cell]; }
};

// Writes the grid's text, each cell as the number `numberOf` gives for it.
template <typename NumberOf>
void writeBands(std::FILE* stream, const IntGrid& grid, NumberOf numberOf,
                const std::atomic<bool>* othersDone) {
    const int32_t mapWidth = grid.width, mapHeight = grid.height;
    // Bands of rows are formed by threads at once, a round of them, then written in order. A
    // band's rows are formed together: each column's cells of the band lie side by side in
    // memory, while one whole row would take a cell from every column.
    const TextBands cut = textBands(mapWidth, mapHeight);
    const size_t lineRoom = cut.lineRoom;
    const int64_t bandsPerRound = cut.bandsPerRound;
    const int32_t band = cut.band;
    // Left uninitialised: every byte written out is formed first.
    std::vector<std::unique_ptr<char[]>> texts(static_cast<size_t>(bandsPerRound));
    std::vector<size_t> lengths(static_cast<size_t>(bandsPerRound));
    for (int64_t first = 0; first < mapHeight;) {
        // Beside work that takes the processors, one band at a time on this thread: waking
        // the workers would only take their turns from that work.
        const bool alone = othersDone != nullptr && !othersDone->load();
        int64_t bands =
            std::min<int64_t>(alone ? 1 : bandsPerRound, (mapHeight - first + band - 1) / band);
        forParts(bands, 1, [&](int64_t begin, int64_t end) {
            std::vector<char*> ends(static_cast<size_t>(band));
            for (int64_t b = begin; b < end; ++b) {
                std::unique_ptr<char[]>& text = texts[static_cast<size_t>(b)];
                if (!text) {
                    text.reset(new char[lineRoom * static_cast<size_t>(band)]);
                }
                int32_t top = static_cast<int32_t>(first + b * band);
                int32_t rows = std::min(band, mapHeight - top);
                for (int32_t i = 0; i < rows; ++i) {
                    ends[i] = text.get() + lineRoom * static_cast<size_t>(i);
                }
                // Each line's end kept in a register over a block of columns, where writing
                // through it would make the compiler read every end back after each byte.
                for (int32_t left = 0; left < mapWidth; left += kColumnBlock) {
                    const int32_t right = std::min(mapWidth, left + kColumnBlock);
                    for (int32_t i = 0; i < rows; ++i) {
                        char* end = ends[i];
                        for (int32_t column = left; column < right; ++column) {
                            end = appendNumber(end, numberOf(grid[column][top + i]));
                        }
                        ends[i] = end;
                    }
                }
                // The lines closed and moved together into one run of text.
                char* out = text.get();
                for (int32_t i = 0; i < rows; ++i) {
                    const char* line = text.get() + lineRoom * static_cast<size_t>(i);
                    *ends[i]++ = '\n';
                    size_t length = static_cast<size_t>(ends[i] - line);
                    std::memmove(out, line, length);
                    out += length;
                }
                lengths[static_cast<size_t>(b)] = static_cast<size_t>(out - text.get());
            }
        });
        for (int64_t b = 0; b < bands; ++b) {
            std::fwrite(texts[static_cast<size_t>(b)].get(), 1, lengths[static_cast<size_t>(b)],
                        stream);
            if (std::ferror(stream)) {
                return;
            }
        }
        first += int64_t{band} * bands;
    }
}

}  // namespace

void computeTileNumbers(const IntGrid& classGrid1, const IntGrid& classGrid2,
                        const IntGrid& classGrid3, const IntGrid& tileNumberGrid, int32_t n2,
                        int32_t n3) {
    const int32_t height = tileNumberGrid.height;
    forParts(tileNumberGrid.width, columnsPerPart(height), [&](int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            int32_t column = static_cast<int32_t>(c);
            const int32_t *first = classGrid1[column], *second = classGrid2[column],
                          *third = classGrid3[column];
            int32_t* numbers = tileNumberGrid[column];
            for (int32_t row = 0; row < height; ++row) {
                numbers[row] = tileNumber(first[row], second[row], third[row], n2, n3);
            }
        }
    });
}

void writeTileIndexGrid(std::FILE* stream, const IntGrid& grid, const int32_t* tileNumbers,
                        const std::atomic<bool>* othersDone) {
    if (grid.width <= 0 || grid.height <= 0) {
        return;
    }
    // Two loops of their own: the table's look-up stays out of the plain grid's.
    if (tileNumbers != nullptr) {
        writeBands(stream, grid, CellInTable{tileNumbers}, othersDone);
    } else {
        writeBands(stream, grid, CellItself{}, othersDone);
    }
}

uint64_t tileIndexGridTextRoom(int32_t mapWidth, int32_t mapHeight) {
    if (mapWidth <= 0 || mapHeight <= 0) {
        return 0;
    }
    const TextBands cut = textBands(mapWidth, mapHeight);
    return uint64_t{cut.lineRoom} * static_cast<uint64_t>(cut.band) *
           static_cast<uint64_t>(cut.bandsPerRound);
}

/*
 * Draws an image for each cell from a hash of its map place and tile number alone, so the draw
 * does not depend on which thread handles the cell. pickVariants condenses the entry lists into
 * tables by position, then rewrites the cells in place. It must run once per grid, since the cells
 * hold entries afterwards, no longer positions.
 */
#include "grid/tile_variants.h"

#include <algorithm>

#include "common/parallel.h"

uint64_t variantMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

uint64_t variantHash(uint32_t column, uint32_t row, uint32_t n) {
    // Without the inner mix, row 1 with n 0 and row 0 with n 1 would collide.
    return variantMix(((uint64_t{column} << 32) | row) ^ variantMix(n));
}

int32_t pickedVariant(uint32_t column, uint32_t row, uint32_t n, int32_t variantCount) {
    // A count of 0 gives modulus 1, hence variant 0; −1 would divide by zero.
    return static_cast<int32_t>(variantHash(column, row, n) % (uint64_t(variantCount) + 1));
}

void pickVariants(const IntGrid& grid, int32_t firstRow, const std::vector<int32_t>& entryNumbers,
                  const std::vector<int32_t>& entryVariants) {
    if (std::none_of(entryVariants.begin(), entryVariants.end(), [](int32_t k) { return k > 0; })) {
        return;
    }
    // By position among the distinct numbers: the first entry, the count of images (variants
    // and the tile's own) and mix(n), which every cell of n shares.
    std::vector<int32_t> firstEntry;
    std::vector<uint64_t> images, mixed;
    // back() needs each number's variant 0 first: variants 0, 1, 2, 0, 0, 1 give firstEntry 0, 3,
    // 4 and images 3, 1, 2.
    for (size_t i = 0; i < entryNumbers.size(); ++i) {
        if (entryVariants[i] == 0) {
            firstEntry.push_back(static_cast<int32_t>(i));
            images.push_back(1);
            mixed.push_back(variantMix(static_cast<uint32_t>(entryNumbers[i])));
        } else {
            ++images.back();
        }
    }
    forParts(grid.width, columnsPerPart(grid.height), [&](int64_t begin, int64_t end) {
        for (int64_t column = begin; column < end; ++column) {
            int32_t* cells = grid[static_cast<int32_t>(column)];
            const uint64_t high = uint64_t(column) << 32;
            for (int32_t row = 0; row < grid.height; ++row) {
                const size_t p = static_cast<size_t>(cells[row]);
                // Equals variantHash for the map row, with the inner mix taken from the table.
                const uint64_t h = variantMix((high | uint32_t(firstRow + row)) ^ mixed[p]);
                cells[row] =
                    firstEntry[p] + static_cast<int32_t>(images[p] == 1 ? 0 : h % images[p]);
            }
        }
    });
}

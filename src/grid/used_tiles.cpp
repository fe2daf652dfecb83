/*
 * Lists the distinct tile numbers of a grid, then rewrites its cells as positions in that list.
 * usedTileNumbers has to read the grid first, because renumberTiles overwrites the numbers. Both
 * weigh the range of numbers against the count of cells, taking a table indexed by number when it
 * stays small and sorting or searching otherwise.
 */
#include "grid/used_tiles.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "common/parallel.h"

std::vector<int32_t> usedTileNumbers(const IntGrid& grid, int32_t tileCount) {
    const int32_t mapWidth = grid.width, mapHeight = grid.height;
    int64_t tiles = int64_t{mapWidth} * mapHeight;
    std::vector<int32_t> numbers;
    // For 8 cells, up to 65,544 tile numbers get flags; beyond that the 8 cells are copied and
    // sorted.
    if (tileCount <= tiles + 65536) {
        // Few tile numbers for the map's size: a flag for each, set by threads taking parts of
        // the columns (each flag only ever set to 1).
        std::unique_ptr<std::atomic<uint8_t>[]> used(
            new std::atomic<uint8_t>[static_cast<size_t>(tileCount)]);
        // Before C++20, the array's new leaves the atomics without a value.
        for (int32_t n = 0; n < tileCount; ++n) {
            used[static_cast<size_t>(n)].store(0, std::memory_order_relaxed);
        }
        forParts(mapWidth, columnsPerPart(mapHeight), [&](int64_t begin, int64_t end) {
            for (int64_t column = begin; column < end; ++column) {
                const int32_t* cells = grid[static_cast<int32_t>(column)];
                for (int32_t row = 0; row < mapHeight; ++row) {
                    // Several threads may set the same flag, so it is atomic; relaxed order
                    // suffices because they all store 1.
                    used[static_cast<size_t>(cells[row])].store(1, std::memory_order_relaxed);
                }
            }
        });
        // Scanning by number yields ascending order without a sort.
        for (int32_t n = 0; n < tileCount; ++n) {
            if (used[static_cast<size_t>(n)].load(std::memory_order_relaxed) != 0) {
                numbers.push_back(n);
            }
        }
        return numbers;
    }
    // Many more tile numbers than tiles: the numbers themselves, sorted.
    numbers.reserve(static_cast<size_t>(tiles));
    for (int32_t column = 0; column < mapWidth; ++column) {
        numbers.insert(numbers.end(), grid[column], grid[column] + mapHeight);
    }
    std::sort(numbers.begin(), numbers.end());
    // unique drops only neighbouring duplicates, hence the sort before it.
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    numbers.shrink_to_fit();
    return numbers;
}

void renumberTiles(const IntGrid& grid, const std::vector<int32_t>& numbers) {
    // back() below needs at least one number.
    if (numbers.empty()) {
        return;
    }
    const int64_t tiles = int64_t{grid.width} * grid.height;
    // Numbers up to a little beyond the map's size: the position of each in a table.
    std::vector<int32_t> position;
    // The last number is the largest, so it bounds the table.
    if (int64_t{numbers.back()} <= tiles + 65536) {
        // Slots of numbers not in the list stay 0, the same as the first position, so the list
        // must hold every number of the grid.
        position.resize(static_cast<size_t>(numbers.back()) + 1);
        for (size_t i = 0; i < numbers.size(); ++i) {
            position[static_cast<size_t>(numbers[i])] = static_cast<int32_t>(i);
        }
    }
    forParts(grid.width, columnsPerPart(grid.height), [&](int64_t begin, int64_t end) {
        for (int64_t column = begin; column < end; ++column) {
            int32_t* cells = grid[static_cast<int32_t>(column)];
            // A table that was built has at least one slot, so an empty one means searching.
            if (!position.empty()) {
                for (int32_t row = 0; row < grid.height; ++row) {
                    cells[row] = position[static_cast<size_t>(cells[row])];
                }
                continue;
            }
            for (int32_t row = 0; row < grid.height; ++row) {
                // With numbers 0, 3, 5, 7, a cell of 5 becomes 2.
                cells[row] = static_cast<int32_t>(
                    std::lower_bound(numbers.begin(), numbers.end(), cells[row]) - numbers.begin());
            }
        }
    });
}

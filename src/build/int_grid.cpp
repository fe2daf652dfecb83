#include "build/int_grid.h"

#include <cstdlib>

IntGrid allocGrid(int32_t width, int32_t height) {
    if (width < 0 || height < 0) {
        return nullptr;
    }
    // malloc(0) may return nullptr; one byte more keeps "no memory" unambiguous.
    IntGrid grid = static_cast<IntGrid>(std::malloc(sizeof(int32_t*) * width + 1));
    if (grid == nullptr) {
        return nullptr;
    }
    for (int32_t column = 0; column < width; ++column) {
        grid[column] = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * height + 1));
        if (grid[column] == nullptr) {
            freeGrid(grid, column);
            return nullptr;
        }
    }
    return grid;
}

void freeGrid(IntGrid grid, int32_t width) {
    if (grid == nullptr) {
        return;
    }
    for (int32_t column = 0; column < width; ++column) {
        std::free(grid[column]);
    }
    std::free(grid);
}

uint64_t gridBytes(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    uint64_t cells = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    return cells * sizeof(int32_t) + static_cast<uint64_t>(width) * sizeof(int32_t*);
}

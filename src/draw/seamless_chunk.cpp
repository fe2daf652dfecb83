/*
 * Works out which map cells can put pixels into a chunk and draws the chunk from those cells.
 * tileReach measures the largest tile once, seamlessChunkWindow turns that reach into a range of
 * columns and rows, and composeSeamlessChunk cuts the range to the rows the grid holds before
 * composeWindowOntoClear draws it. Window rows and columns are map coordinates, while gridFirstRow
 * says where a partial grid starts.
 */
#include "draw/seamless_chunk.h"

#include <SDL.h>

#include <algorithm>

namespace {

// a ÷ b rounded down, for b > 0.
int64_t floorDivide(int64_t a, int64_t b) {
    // Plain division would round a negative toward zero: with a = -1 and b = 8 it gives 0, but
    // this gives -1, so column 0 stays in the window when a 9-pixel tile reaches a chunk starting
    // at pixel 8.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

}  // namespace

TileReach tileReach(const std::vector<SDL_Surface*>& tiles, const MapGeometry& geometry) {
    TileReach reach;
    reach.widest = geometry.tileWidth;
    reach.tallest = geometry.tileHeight;
    for (const SDL_Surface* tile : tiles) {
        if (tile != nullptr) {
            reach.widest = std::max<int64_t>(reach.widest, tile->w);
            reach.tallest = std::max<int64_t>(reach.tallest, tile->h);
        }
    }
    return reach;
}

int32_t rowsReachingUpInto(const MapGeometry& geometry, int64_t tallest) {
    const int64_t tileHeight = geometry.tileHeight;
    if (tileHeight <= 0 || tallest <= tileHeight) {
        return 0;
    }
    // Rounded up, less the tile's own row: a height of 13 on cells of 6 gives 18 / 6 - 1 = 2.
    return static_cast<int32_t>(
        std::min<int64_t>(geometry.mapHeight, (tallest + tileHeight - 1) / tileHeight - 1));
}

MapWindow seamlessChunkWindow(const MapGeometry& geometry, const ChunkPlace& chunk,
                              const TileReach& reach, int32_t gridFirstRow) {
    const int64_t tileWidth = geometry.tileWidth, tileHeight = geometry.tileHeight;
    const int64_t widest = std::max(reach.widest, tileWidth);
    const int64_t tallest = std::max(reach.tallest, tileHeight);
    MapWindow window;
    window.left = chunk.firstColumn * tileWidth;
    window.top = chunk.firstRow * tileHeight;
    window.gridFirstRow = gridFirstRow;
    // The first column whose tile, widest tiles reaching right, passes the chunk's left edge.
    window.firstColumn = static_cast<int32_t>(
        std::max<int64_t>(0, floorDivide(window.left - widest, tileWidth) + 1));
    window.lastColumn = chunk.firstColumn + chunk.tilesAcross - 1;
    window.firstRow = chunk.firstRow;
    // The last row whose tile, tallest tiles reaching up, passes the chunk's bottom edge.
    const int64_t bottom = (int64_t{chunk.firstRow} + chunk.tilesDown) * tileHeight;
    // With bottom 36, tallest 13 and cells of 6, this is 48 / 6 - 1 = row 7, whose tile starts at
    // pixel 35, just inside the chunk.
    window.lastRow = static_cast<int32_t>(std::min<int64_t>(
        int64_t{geometry.mapHeight} - 1, (bottom + tallest - 1) / tileHeight - 1));
    return window;
}

void composeSeamlessChunk(const IntGrid& grid, int32_t gridFirstRow, const MapGeometry& geometry,
                          const ChunkPlace& chunk, const TileReach& reach, SDL_Surface* surface,
                          const DrawTile* tileSet, const PixelRowRoutines& routines,
                          const Transitions* transitions) {
    MapWindow window = seamlessChunkWindow(geometry, chunk, reach, gridFirstRow);
    // A band may end above the rows that the reach asks for; without this cut the window would
    // name rows past the grid's end.
    window.lastRow = std::min<int32_t>(window.lastRow, gridFirstRow + grid.height - 1);
    composeWindowOntoClear(grid, geometry, window, surface, tileSet, routines, transitions);
}

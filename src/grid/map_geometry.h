// The map's geometry: its size in tiles, the tile cell, how it is cut into chunks and how the
// chunks are reduced into the overview. Made once from the configuration, read by every stage
// that places tiles, chunks or overview cells.
#pragma once

#include <cstdint>

#include "config/map_config.h"

// Every size a render places things by. The last column and row of chunks may be narrower or
// lower than the others: they take the tiles that are left.
struct MapGeometry {
    int32_t mapWidth = 0, mapHeight = 0;      // the map, in tiles
    int32_t tileWidth = 0, tileHeight = 0;    // a tile cell, in pixels
    int32_t chunkWidth = 0, chunkHeight = 0;  // a whole chunk, in tiles
    int32_t columns = 0, rows = 0;            // chunks across and down: ⌈map ÷ chunk⌉
    int32_t lastWidth = 0, lastHeight = 0;    // tiles across the last column, down the last row
    int32_t overviewWidth = 0, overviewHeight = 0;  // the overview image, in pixels
    int32_t cellWidth = 0, cellHeight = 0;          // an overview cell: (chunk × overview) ÷ map
    int32_t lastCellWidth = 0,
            lastCellHeight = 0;  // the last column's, row's: (last × cell) ÷ chunk
};

// The geometry of a configuration whose map, chunk and overview sizes are at least 1; 64-bit
// products, divisions cut towards zero. Nothing is checked.
MapGeometry mapGeometry(const MapConfig& config);

// One chunk: where it lies in the grid and in the overview.
struct ChunkPlace {
    int32_t column = 0, row = 0;               // k-th column, l-th row of chunks
    int32_t firstColumn = 0, firstRow = 0;     // grid column and row of its top-left tile
    int32_t tilesAcross = 0, tilesDown = 0;    // its size in tiles
    int32_t cellX = 0, cellY = 0;              // the top-left pixel of its overview cell
    int32_t cellWidth = 0, cellHeight = 0;     // the size of its overview cell
    bool lastColumn = false, lastRow = false;  // in the last column, the last row of chunks
};

// columns × rows.
int64_t chunkCount(const MapGeometry& geometry);

// Chunk number `index` (0 to chunkCount − 1) in the order of the chunk loop: column of chunks
// by column of chunks from the left, each from the top.
ChunkPlace chunkPlace(const MapGeometry& geometry, int64_t index);

/*
 * Works out the chunk grid and the overview cells once, then places a chunk by its number from
 * those figures alone. chunkPlace combines columns, rows and the last sizes, so they must all come
 * from the same mapGeometry call.
 */
#include "grid/map_geometry.h"

MapGeometry mapGeometry(const MapConfig& config) {
    MapGeometry g;
    g.mapWidth = config.mapWidth;
    g.mapHeight = config.mapHeight;
    g.tileWidth = config.tileWidth;
    g.tileHeight = config.tileHeight;
    g.chunkWidth = config.chunkWidth;
    g.chunkHeight = config.chunkHeight;
    g.overviewWidth = config.overviewWidth;
    g.overviewHeight = config.overviewHeight;
    // Adding chunk − 1 before dividing rounds up: 115 / 16 gives 7 columns for 100 tiles. The sum
    // is 64-bit because it can pass the 32-bit limit.
    g.columns = static_cast<int32_t>((int64_t{g.mapWidth} + g.chunkWidth - 1) / g.chunkWidth);
    g.rows = static_cast<int32_t>((int64_t{g.mapHeight} + g.chunkHeight - 1) / g.chunkHeight);
    // Between 1 and a whole chunk, never 0: 100 − 6 × 16 = 4, while 64 − 3 × 16 = 16.
    g.lastWidth = g.mapWidth - (g.columns - 1) * g.chunkWidth;
    g.lastHeight = g.mapHeight - (g.rows - 1) * g.chunkHeight;
    g.cellWidth = static_cast<int32_t>(int64_t{g.chunkWidth} * g.overviewWidth / g.mapWidth);
    g.cellHeight = static_cast<int32_t>(int64_t{g.chunkHeight} * g.overviewHeight / g.mapHeight);
    // Scaled from the cell already cut to whole pixels, so it never exceeds that cell, and a
    // narrow remainder can give 0.
    g.lastCellWidth = static_cast<int32_t>(int64_t{g.lastWidth} * g.cellWidth / g.chunkWidth);
    g.lastCellHeight = static_cast<int32_t>(int64_t{g.lastHeight} * g.cellHeight / g.chunkHeight);
    return g;
}

int64_t chunkCount(const MapGeometry& geometry) {
    return int64_t{geometry.columns} * geometry.rows;
}

ChunkPlace chunkPlace(const MapGeometry& geometry, int64_t index) {
    ChunkPlace place;
    // Needs at least one row. With 5 rows, index 34 is column 6, row 4.
    place.column = static_cast<int32_t>(index / geometry.rows);
    place.row = static_cast<int32_t>(index % geometry.rows);
    place.firstColumn = place.column * geometry.chunkWidth;
    place.firstRow = place.row * geometry.chunkHeight;
    place.lastColumn = place.column == geometry.columns - 1;
    place.lastRow = place.row == geometry.rows - 1;
    place.tilesAcross = place.lastColumn ? geometry.lastWidth : geometry.chunkWidth;
    place.tilesDown = place.lastRow ? geometry.lastHeight : geometry.chunkHeight;
    place.cellX = place.column * geometry.cellWidth;
    place.cellY = place.row * geometry.cellHeight;
    place.cellWidth = place.lastColumn ? geometry.lastCellWidth : geometry.cellWidth;
    place.cellHeight = place.lastRow ? geometry.lastCellHeight : geometry.cellHeight;
    return place;
}

// The viewer page's data files: one small script per chunk that hands the page the tile numbers
// of that chunk, loaded by the page when the pointer first reaches the chunk, so that the page
// itself stays small for any map.
//
// A data file holds one line, `tileData("<column>_<row>", [<width>, <height>, <bytes>,
// "<base64>"]);`: the chunk's first tile column and row (as in its image's name), its size in
// tiles, and its tile numbers row by row from the top, each left to right, as little-endian
// numbers of `bytes` bytes (1, 2 or 4: the fewest that hold the chunk's largest number), in
// standard base 64 with padding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "names/output_names.h"

// One chunk's tile numbers, row by row from the top.
struct TileDataChunk {
    int32_t firstColumn = 0, firstRow = 0;
    int32_t width = 0, height = 0;
    std::vector<int32_t> numbers;  // width × height, each 0 or more
};

// The text of the chunk's data file.
std::string tileDataText(const TileDataChunk& chunk);

// Reads back a text that tileDataText wrote; false for any other text.
bool parseTileData(const std::string& text, TileDataChunk& chunk);

// The data file of every chunk of chunk rows [firstChunkRow, endChunkRow), in the paths of
// tileDataPath, in the order of the chunk loop (column of chunks by column from the left, each
// from the top).
std::vector<std::string> tileDataPaths(const MapGeometry& geometry, const std::string& mapName,
                                       int32_t firstChunkRow, int32_t endChunkRow);

// Writes the data files of chunk rows [firstChunkRow, endChunkRow) from `band`, whose row 0 is
// tile row `bandFirstRow` of the map and which holds those rows whole; each cell is a tile
// number, or with `numbers` given its index in `numbers`. Makes map/<mapName>_tiles and its
// data folder when missing (the first may be a link to a folder, the second no link); an
// unchanged file is left as it is. Throws Error "<path>: cannot create the folder: ...",
// "...: a link, not a folder (...)", or as commitOutput throws.
void writeTileData(const IntGrid& band, int32_t bandFirstRow, const std::vector<int32_t>* numbers,
                   const MapGeometry& geometry, const std::string& mapName, int32_t firstChunkRow,
                   int32_t endChunkRow);

// The regular files in map/<mapName>_tiles/data named "<column>_<row>.js" with whole numbers as
// a build writes them (no sign, no leading zero) that no chunk of `geometry` is named by (every
// one of them when `geometry` is null: a build without --web), sorted by path. The pyramid's
// folder may be a link; the data folder is taken only when it is no link. Never fails.
std::vector<std::string> tileDataFilesNotWritten(const std::string& mapName,
                                                 const MapGeometry* geometry);

// The bytes that the data files of chunk rows [firstChunkRow, endChunkRow) take at least, all
// together and the largest alone: each chunk's frame and one byte a tile in base 64.
void tileDataLeastBytes(const MapGeometry& geometry, int32_t firstChunkRow, int32_t endChunkRow,
                        uint64_t& total, uint64_t& largest);

// Adds how many cells of `grid` hold each index into `counts`, which holds a count for every
// index the grid holds.
void addTileCounts(const IntGrid& grid, std::vector<int64_t>& counts);

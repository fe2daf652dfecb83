// The map as a Tiled map: "map/<mapName>.tmx", one CSV tile layer over the tile set
// "map/<mapName>.tsx", a collection of the tile images the map uses, each with its classes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "image/tile_set.h"

// A tile image the map uses: its tile number and its size in pixels; with --variants, which of
// its variants it is (0: "tuiles/<n>.<extension>", k: "tuiles/<n>_<k>.<extension>").
struct TiledTile {
    int32_t number;
    int32_t width;
    int32_t height;
    int32_t variant = 0;
};

// What the Tiled files hold beyond the grid. The class counts are the sizes of classNames.
struct TiledMap {
    std::string mapName;
    std::string tileExtension;
    MapGeometry geometry;  // the map's size in tiles and its tile cell
    std::string classListPaths[3];
    std::vector<std::string> classNames[3];
    std::vector<TiledTile> tiles;  // every tile number the grid uses, ascending
    // With variants: the grid's cells are positions in `tiles` (in the order of number then
    // variant, as the tile set's entries), each written as the id of its tile; a variant k > 0
    // is a tile of its own, of id N1 x N2 x N3 + its place among the variants of `tiles`.
    bool cellsAreEntries = false;
};

// The largest tile number a Tiled map holds: Tiled keeps the top four bits of a cell for flip
// flags, and a cell holds the tile number + 1.
constexpr int32_t kLargestTiledTileNumber = 268435454;

// Checks that every text the files carry can be written as XML: valid UTF-8 without the
// characters XML 1.0 cannot carry. Throws Error "<list file>: class name <k> <word>: <why>",
// "configListe.txt: value <k> (classListPath[i]) <path>: <why>" or "configMap.txt: value 10
// (mapName)" / "value 7 (tileExtension)"; also for a map name whose folder part leads out of
// the working folder, from where no relative path reaches the tile images.
void checkTiledNames(const TiledMap& map);

// Throws Error "--tmx: ..." when the largest tile number (of the class counts, or of those the
// map uses) is beyond kLargestTiledTileNumber.
void checkTiledTileNumbers(int32_t largestTileNumber);

// The tile set's tiles, ascending by number, with the sizes of their images.
std::vector<TiledTile> tiledTiles(const TileSet& tileSet);

// The Tiled id of each of `tiles` (ascending by number, then variant) in a tile set of
// `tileCount` tile numbers: its number, or for a variant tileCount + its place among the
// variants.
std::vector<int64_t> tiledTileIds(const std::vector<TiledTile>& tiles, int64_t tileCount);

// Throws Error "--tmx: ..." when the variants among `tiles` take ids beyond
// kLargestTiledTileNumber.
void checkTiledVariantIds(int32_t tileCount, const std::vector<TiledTile>& tiles);

// Writes "map/<mapName>.tsx", then "map/<mapName>.tmx", each atomically; grid[column][row]
// holds the tile numbers, all among map.tiles. Makes both checks above first. Throws Error for
// a failed check, an empty class list, a tile number beyond the class lists, or an output that
// cannot be written (a TSX written before a failed TMX stays).
void writeTiledMap(const TiledMap& map, const IntGrid& grid);

// The same for a grid that comes band by band of rows: the Tiled map's text so far.
struct TiledLayerFile {
    OutputFile output;
    int32_t mapHeight = 0;
    int32_t rowsWritten = 0;
    std::vector<int64_t> ids;  // with cellsAreEntries: the id of each tile, by position
};

// Adds the rows of the grid (tile numbers, or with cellsAreEntries positions in the tiles; the
// map's width), below those added before.
void appendTiledRows(TiledLayerFile& layer, const IntGrid& rows);

// As writeTiledMap, with the rows added by `addRows`, which calls appendTiledRows for every
// band of rows from the top; whatever it throws ends the Tiled map unwritten.
void writeTiledMapRows(const TiledMap& map, const std::function<void(TiledLayerFile&)>& addRows);

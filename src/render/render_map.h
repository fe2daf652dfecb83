// The map renderer: the tile set, the chunk images and the overview image.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "build/int_grid.h"
#include "classify/surface.h"

// The tile images by tile number: tiles[n] is the image "tuiles/<n>.<extension>", or nullptr
// where it did not load, with the reason in failures[n]. Owns its surfaces.
struct TileSet {
    std::string extension;
    std::vector<SDL_Surface*> tiles;
    std::map<int32_t, std::string> failures;

    TileSet() = default;
    TileSet(TileSet&&) = default;
    TileSet& operator=(TileSet&&) = delete;
    TileSet(const TileSet&) = delete;
    TileSet& operator=(const TileSet&) = delete;
    ~TileSet();
};

// The file name of tile image n: "tuiles/<n>.<extension>".
std::string tilePath(int32_t n, const std::string& tileExtension);

// Loads tile images 0 to tileCount − 1 in this order, in any format the image loader reads.
// An image that does not load, or measures more than 32,767 pixels either way, is left out
// with its reason; whether that matters is for requireUsedTiles to say.
TileSet loadTileSet(int32_t tileCount, const std::string& tileExtension);

// Throws Error "<tile path>: <reason>" for the first tile, row by row from the top and left
// to right, whose tile number has no image in the tile set. Numbers lie within the set.
void requireUsedTiles(const TileSet& tileSet, IntGrid grid, int32_t mapWidth, int32_t mapHeight);

// Creates a chunk or overview surface: 32 bits in SDL's default RGB layout, so that
// raw pixel values copy between the two exactly, every pixel 0 (black). Throws Error
// "cannot create the <what> of <width> x <height> pixels: <library's reason>".
SurfacePtr createRenderSurface(int32_t width, int32_t height, const std::string& what);

// Renders the map from the tile number grid: loads the tile set, checks that every tile
// number of the grid has its image, then draws the chunks, each on a cleared chunk surface;
// saves each as "map/<mapName>_<first column>_<first row>.bmp", reduces each into its cell of
// the overview, and saves the overview last as "map/<mapName>_apercu.bmp". Chunks are drawn by
// one drawer per processor this process may run on (at most one per chunk), each on its own
// chunk surface with its own tiles, so that chunk images appear in any order; their bytes
// are those of one drawer taking the chunks column of chunks by column of chunks from the
// left, each from the top. The sizes are those the configuration checks allow. Throws Error
// for a used tile that did not load, a surface that cannot be created and an image that
// cannot be written (the first failure of any drawer; the others stop at their next chunk);
// images written until then stay, and no temporary file is left.
void renderMap(IntGrid grid, int32_t mapWidth, int32_t mapHeight, int32_t tileWidth,
               int32_t tileHeight, const std::string& tileExtension, const std::string& mapName,
               int32_t tileCount, int32_t chunkWidth, int32_t chunkHeight, int32_t overviewWidth,
               int32_t overviewHeight);

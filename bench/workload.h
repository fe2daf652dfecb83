// The benchmark's workload: a builder's working folder with layer images, tile images and
// configuration for a map of any size, and a legend lister's working folder with long class
// lists. Every writer throws std::runtime_error when a file cannot be written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kMapClassCounts[3] = {2, 3, 3};

const char* const kMapName = "bench";
const char* const kGridPath = "grid.txt";
const char* const kLegendPath = "legend.txt";

// How the tile images are painted: flat, one colour each with a short repeating shade, or
// gradient, a smooth ramp with a little noise, as many artists paint them.
enum class TileKind { Flat, Gradient };

struct MapWorkload {
    int mapWidth;  // in tiles
    int mapHeight;
    int overviewWidth;  // in pixels
    int overviewHeight;
    int tileSize = 32;     // tile cells are square; every third tile image stands 1.5 x as tall
    int chunkTiles = 16;   // chunks are square, this many tiles each way
    int layerWidth = 512;  // layer images, in pixels
    int layerHeight = 512;
    TileKind tileKind = TileKind::Flat;
};

// The number of tile images: the product of kMapClassCounts.
int mapTileCount();

// The height of the tall tile images of a workload.
int tallTileHeight(const MapWorkload& map);

// The images the builder saves, relative to its working folder, with the size of their BMP
// form: every chunk image in the order the builder's chunk loop takes them (the last column
// and row of chunks smaller when the map is not a multiple of the chunk), then the overview
// image. `extension` is "bmp" or "png".
struct ExpectedImage {
    std::string path;
    int64_t bmpSize;
    int column, row;  // of the chunk's first tile; -1 for the overview
};
std::vector<ExpectedImage> expectedImages(const MapWorkload& map, const std::string& extension);

// Fills the existing folder `dir` for the builder: configMap.txt, configListe.txt, the class
// lists, three layer images, the tile images tuiles/<n>.png and an empty map/ folder.
void writeMapWorkload(const std::string& dir, const MapWorkload& map);

// Writes the first layer image of the workload again with the tiles of the square of `size`
// tiles whose top-left tile is (column, row) painted with the other of its two classes.
// Needs a layer of one pixel per tile.
void repaintSquare(const std::string& dir, const MapWorkload& map, int column, int row, int size);

// Writes `count` variants of every tile image, tuiles/<n>_<k>.png for k = 1 to count, each in
// colours of its own and of its tile's size.
void writeTileVariants(const std::string& dir, const MapWorkload& map, int count);

// Writes tile image n of the workload again in other colours, of the same size.
void repaintTile(const std::string& dir, const MapWorkload& map, int n);

// Fills the existing folder `dir` for the legend lister: configListe.txt and three class lists
// of counts[0], counts[1] and counts[2] names.
void writeLegendWorkload(const std::string& dir, const int counts[3]);

// The legend's line count and its exact size in bytes, for the class lists of
// writeLegendWorkload with these counts.
int64_t legendLineCount(const int counts[3]);
int64_t legendFileSize(const int counts[3]);

// The legend line of tile number n, line end included.
std::string legendLine(int64_t n, const int counts[3]);

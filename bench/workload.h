// The benchmark's workload: a builder's working folder with layer images, tile images and
// configuration for a map of any size, and a legend lister's working folder with long class
// lists. Every writer throws std::runtime_error when a file cannot be written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kTileWidth = 32;
constexpr int kTileHeight = 32;
constexpr int kTallTileHeight = 48;  // every third tile image stands this tall in its cell
constexpr int kChunkTiles = 16;      // chunks are square, this many tiles each way
constexpr int kLayerImageSize = 512;
constexpr int kMapClassCounts[3] = {2, 3, 3};

const char* const kMapName = "bench";
const char* const kGridPath = "grid.txt";
const char* const kLegendPath = "legend.txt";

struct MapWorkload {
    int mapWidth;  // in tiles, multiples of kChunkTiles
    int mapHeight;
    int overviewWidth;  // in pixels
    int overviewHeight;
};

// The number of tile images: the product of kMapClassCounts.
int mapTileCount();

// The size in bytes of a 24-bit BMP image of width x height pixels.
int64_t bmpFileSize(int width, int height);

// The images the builder saves, relative to its working folder, with their sizes in bytes:
// every chunk image in the order the builder writes them, then the overview image.
struct ExpectedImage {
    std::string path;
    int64_t size;
};
std::vector<ExpectedImage> expectedImages(const MapWorkload& map);

// Fills the existing folder `dir` for the builder: configMap.txt, configListe.txt, the class
// lists, three layer images, the tile images tuiles/<n>.png and an empty map/ folder.
void writeMapWorkload(const std::string& dir, const MapWorkload& map);

// Fills the existing folder `dir` for the legend lister: configListe.txt and three class lists
// of counts[0], counts[1] and counts[2] names.
void writeLegendWorkload(const std::string& dir, const int counts[3]);

// The legend's line count and its exact size in bytes, for the class lists of
// writeLegendWorkload with these counts.
int64_t legendLineCount(const int counts[3]);
int64_t legendFileSize(const int counts[3]);

// The legend line of tile number n, line end included.
std::string legendLine(int64_t n, const int counts[3]);

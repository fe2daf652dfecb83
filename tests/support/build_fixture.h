// A builder's working folder: configuration files, class lists, a tile image for every tile
// number and the "map" folder, so that a test only adds the layer images it is about.
#pragma once

#include <cstdint>
#include <string>

#include "support/test_support.h"

struct BuildSetup {
    std::string layerPaths[3] = {"layer1.png", "layer2.png", "layer3.png"};
    std::string gridPath = "grid.txt";
    int mapWidth = 4;
    int mapHeight = 2;
    std::string tileExtension = "png";
    int tileWidth = 2;
    int tileHeight = 2;
    std::string mapName = "test";
    int chunkWidth = 0;  // 0: the whole map is one chunk
    int chunkHeight = 0;
    int overviewWidth = 0;  // 0: the chunk surface's size
    int overviewHeight = 0;
    int classCounts[3] = {1, 1, 1};
    std::string classListPaths[3] = {"classes1.txt", "classes2.txt", "classes3.txt"};
};

// The 14 values of "configMap.txt", one per line.
std::string mapConfigText(const BuildSetup& setup);

// Writes configMap.txt, configListe.txt (with a legend path), the class lists, one plain tile
// of tileWidth × tileHeight per tile number under tuiles/, and creates map/.
void writeBuildFolder(const std::string& folder, const BuildSetup& setup);
inline void writeBuildFolder(const TempDir& dir, const BuildSetup& setup) {
    writeBuildFolder(dir.path, setup);
}

// A layer image whose pixel (x, 0) has the red value reds[x] (one row), as RGB PNG.
void writeRedRow(const std::string& path, const std::vector<int>& reds);

// A layer image of the given reds, row by row, as RGB PNG.
void writeRedImage(const std::string& path, int width, int height, const std::vector<int>& reds);

// A solid layer image of one red value.
void writeSolidLayer(const std::string& path, int red);

// A build folder of a map of 64 chunks of 512 x 512 pixels (test_0_0.bmp to
// test_112_112.bmp), long enough with one drawer to be caught under way.
void writeSlowMap(const std::string& folder);
inline void writeSlowMap(const TempDir& dir) {
    writeSlowMap(dir.path);
}

// The colour of plain tile n in writeBuildFolder.
uint32_t tileColour(int n);

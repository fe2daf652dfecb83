#include "bench/workload.h"

#include <algorithm>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

const char* const kClassPrefixes[3] = {"soil", "rain", "relief"};

std::string className(int layer, int index) {
    return kClassPrefixes[layer] + std::to_string(index);
}

// sin of an angle in whole degrees, times 1024, by Bhaskara's rational approximation: smooth
// enough for a landscape, and integers only.
int sine1024(int degrees) {
    int angle = ((degrees % 360) + 360) % 360;
    int sign = 1;
    if (angle >= 180) {
        angle -= 180;
        sign = -1;
    }
    int product = angle * (180 - angle);
    return sign * (4096 * product) / (40500 - product);
}

// The class of layer image pixel (x, y): each layer is a sum of two slow waves, cut into its
// classes, so that classes form large regions with smooth borders.
int layerClass(int layer, int x, int y) {
    const int size = kLayerImageSize;
    int wave = 0;
    switch (layer) {
        case 0:
            wave = sine1024(x * 720 / size + 30) + sine1024(y * 1080 / size + x * 180 / size);
            return wave > 200 ? 1 : 0;
        case 1:
            wave = sine1024((x + y) * 540 / size) + sine1024((x - 2 * y) * 900 / size + 90);
            break;
        default:
            wave = sine1024(x * 1260 / size + 45) + sine1024((3 * y - x) * 630 / size);
            break;
    }
    return std::min(2, (wave + 2048) * 3 / 4097);
}

// The smallest red value that reads back as class k of a layer of n classes.
int classRed(int k, int n) {
    return n < 2 ? 0 : (255 * k + n - 2) / (n - 1);
}

void writeLayerImage(const std::string& path, int layer) {
    Image image(kLayerImageSize, kLayerImageSize);
    for (int y = 0; y < kLayerImageSize; ++y) {
        for (int x = 0; x < kLayerImageSize; ++x) {
            int red = classRed(layerClass(layer, x, y), kMapClassCounts[layer]);
            image.at(x, y) = rgb(red, (x + y) % 256, 96);
        }
    }
    writePngRgb(path, image);
}

int clampByte(int value) {
    return std::max(0, std::min(255, value));
}

// Tile image n: its own colour, shaded, with alpha fading out over the cell's two outer pixel
// rings; a tall tile also carries a round crown in the part that overhangs the cell above.
void writeTileImage(const std::string& path, int n) {
    int height = n % 3 == 2 ? kTallTileHeight : kTileHeight;
    uint32_t colour = tileColour(n);
    int red = colour >> 24, green = (colour >> 16) & 0xFF, blue = (colour >> 8) & 0xFF;
    Image image(kTileWidth, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < kTileWidth; ++x) {
            int cellY = y - (height - kTileHeight);
            int alpha = 0;
            if (cellY >= 0) {
                int edge = std::min(std::min(x, kTileWidth - 1 - x),
                                    std::min(cellY, kTileHeight - 1 - cellY));
                alpha = edge == 0 ? 0 : edge == 1 ? 96 : edge == 2 ? 192 : 255;
            } else {
                int dx = x - kTileWidth / 2, dy = y - (height - kTileHeight) / 2;
                int distance = dx * dx + dy * dy;
                alpha = distance < 36 ? 255 : distance < 64 ? 128 : 0;
            }
            int shade = (x * 7 + y * 5) % 32 - 16;
            image.at(x, y) = rgba(clampByte(red + shade), clampByte(green + shade),
                                  clampByte(blue - shade), alpha);
        }
    }
    writePngRgba(path, image);
}

void writeClassLists(const std::string& dir, const int counts[3]) {
    writeFile(dir + "/configListe.txt",
              std::string("classes1.txt\nclasses2.txt\nclasses3.txt\n") + kLegendPath + "\n");
    for (int layer = 0; layer < 3; ++layer) {
        std::string text = std::to_string(counts[layer]) + "\n";
        for (int c = 0; c < counts[layer]; ++c) {
            text += className(layer, c) + "\n";
        }
        writeFile(dir + "/classes" + std::to_string(layer + 1) + ".txt", text);
    }
}

}  // namespace

int mapTileCount() {
    return kMapClassCounts[0] * kMapClassCounts[1] * kMapClassCounts[2];
}

int64_t bmpFileSize(int width, int height) {
    int64_t rowBytes = (static_cast<int64_t>(width) * 3 + 3) / 4 * 4;
    return 54 + rowBytes * height;
}

std::vector<ExpectedImage> expectedImages(const MapWorkload& map) {
    std::vector<ExpectedImage> images;
    int64_t chunkSize = bmpFileSize(kChunkTiles * kTileWidth, kChunkTiles * kTileHeight);
    for (int cx = 0; cx < map.mapWidth; cx += kChunkTiles) {
        for (int cy = 0; cy < map.mapHeight; cy += kChunkTiles) {
            images.push_back({std::string("map/") + kMapName + "_" + std::to_string(cx) + "_" +
                                  std::to_string(cy) + ".bmp",
                              chunkSize});
        }
    }
    images.push_back({std::string("map/") + kMapName + "_apercu.bmp",
                      bmpFileSize(map.overviewWidth, map.overviewHeight)});
    return images;
}

void writeMapWorkload(const std::string& dir, const MapWorkload& map) {
    BuildSetup setup;
    setup.gridPath = kGridPath;
    setup.mapWidth = map.mapWidth;
    setup.mapHeight = map.mapHeight;
    setup.tileWidth = kTileWidth;
    setup.tileHeight = kTileHeight;
    setup.mapName = kMapName;
    setup.chunkWidth = kChunkTiles;
    setup.chunkHeight = kChunkTiles;
    setup.overviewWidth = map.overviewWidth;
    setup.overviewHeight = map.overviewHeight;
    writeFile(dir + "/configMap.txt", mapConfigText(setup));
    writeClassLists(dir, kMapClassCounts);
    for (int layer = 0; layer < 3; ++layer) {
        writeLayerImage(dir + "/" + setup.layerPaths[layer], layer);
    }
    makeDir(dir + "/tuiles");
    for (int n = 0; n < mapTileCount(); ++n) {
        writeTileImage(dir + "/tuiles/" + std::to_string(n) + ".png", n);
    }
    makeDir(dir + "/map");
}

void writeLegendWorkload(const std::string& dir, const int counts[3]) {
    writeClassLists(dir, counts);
}

int64_t legendLineCount(const int counts[3]) {
    return static_cast<int64_t>(counts[0]) * counts[1] * counts[2];
}

int64_t legendFileSize(const int counts[3]) {
    int64_t lines = legendLineCount(counts);
    // " : ", ", ", ", " and ".\n" on every line.
    int64_t size = lines * 9;
    for (int64_t low = 0, high = 10, digits = 1; low < lines; low = high, high *= 10, ++digits) {
        size += digits * (std::min(high, lines) - low);
    }
    for (int layer = 0; layer < 3; ++layer) {
        int64_t nameBytes = 0;
        for (int c = 0; c < counts[layer]; ++c) {
            nameBytes += static_cast<int64_t>(className(layer, c).size());
        }
        size += nameBytes * (lines / counts[layer]);
    }
    return size;
}

std::string legendLine(int64_t n, const int counts[3]) {
    int k = static_cast<int>(n % counts[2]);
    int j = static_cast<int>(n / counts[2] % counts[1]);
    int i = static_cast<int>(n / counts[2] / counts[1]);
    return std::to_string(n) + " : " + className(0, i) + ", " + className(1, j) + ", " +
           className(2, k) + ".\n";
}

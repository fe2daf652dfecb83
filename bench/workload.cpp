#include "bench/workload.h"

#include <algorithm>

#include "encode/save_bmp.h"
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

// The class of layer image pixel (x, y), in a square of `size` pixels: each layer is a sum of
// two slow waves, cut into its classes, so that classes form large regions with smooth
// borders.
int layerClass(int layer, int x, int y, int size) {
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

// The layer image; the waves have the scale of its smaller side, so that a long strip of a
// map gets many regions along it. `flip` (x0, y0, size) is a square painted in the other
// class, for the first layer only.
Image layerImage(const MapWorkload& map, int layer, int x0 = 0, int y0 = 0, int size = 0) {
    int scale = std::min(map.layerWidth, map.layerHeight);
    Image image(map.layerWidth, map.layerHeight);
    for (int y = 0; y < map.layerHeight; ++y) {
        for (int x = 0; x < map.layerWidth; ++x) {
            int classIndex = layerClass(layer, x, y, scale);
            bool flipped = x >= x0 && x < x0 + size && y >= y0 && y < y0 + size;
            if (flipped) {
                classIndex = 1 - classIndex;
            }
            int red = classRed(classIndex, kMapClassCounts[layer]);
            image.at(x, y) = rgb(red, (x + y) % 256, 96);
        }
    }
    return image;
}

int clampByte(int value) {
    return std::max(0, std::min(255, value));
}

// A little noise for pixel (x, y) of tile n: -4 to 4, the same on every run.
int noise(int n, int x, int y) {
    uint32_t h = static_cast<uint32_t>(n) * 0x9E3779B1u ^ static_cast<uint32_t>(x) * 0x85EBCA77u ^
                 static_cast<uint32_t>(y) * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<int>(h % 9) - 4;
}

// Tile image n: its own colour, shaded, with alpha fading out over the cell's outer pixel
// rings; a tall tile also carries a round crown in the part that overhangs the cell above.
// Drawn for cells of `size` pixels, the rings and the crown in proportion (as at 32 pixels).
void writeTileImage(const std::string& path, int n, const MapWorkload& map) {
    const int size = map.tileSize;
    int height = n % 3 == 2 ? tallTileHeight(map) : size;
    uint32_t colour = tileColour(n);
    int red = colour >> 24, green = (colour >> 16) & 0xFF, blue = (colour >> 8) & 0xFF;
    Image image(size, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < size; ++x) {
            int cellY = y - (height - size);
            int alpha = 0;
            if (cellY >= 0) {
                int edge = std::min(std::min(x, size - 1 - x), std::min(cellY, size - 1 - cellY));
                edge = edge * 32 / size;
                alpha = edge == 0 ? 0 : edge == 1 ? 96 : edge == 2 ? 192 : 255;
            } else {
                int dx = (x - size / 2) * 32 / size, dy = (y - (height - size) / 2) * 32 / size;
                int distance = dx * dx + dy * dy;
                alpha = distance < 36 ? 255 : distance < 64 ? 128 : 0;
            }
            if (map.tileKind == TileKind::Flat) {
                int shade = (x * 7 + y * 5) % 32 - 16;
                image.at(x, y) = rgba(clampByte(red + shade), clampByte(green + shade),
                                      clampByte(blue - shade), alpha);
            } else {
                // Ramps across and down the tile, in proportion to its size.
                int across = x * 48 / size - 24, down = y * 48 / height - 24;
                image.at(x, y) =
                    rgba(clampByte(red + across + noise(n, x, y)),
                         clampByte(green + down + noise(n + 1, x, y)),
                         clampByte(blue - (across + down) / 2 + noise(n + 2, x, y)), alpha);
            }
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

int tallTileHeight(const MapWorkload& map) {
    return map.tileSize * 3 / 2;
}

std::vector<ExpectedImage> expectedImages(const MapWorkload& map, const std::string& extension) {
    std::vector<ExpectedImage> images;
    const int chunk = map.chunkTiles;
    for (int cx = 0; cx < map.mapWidth; cx += chunk) {
        for (int cy = 0; cy < map.mapHeight; cy += chunk) {
            int width = std::min(chunk, map.mapWidth - cx) * map.tileSize;
            int height = std::min(chunk, map.mapHeight - cy) * map.tileSize;
            images.push_back({std::string("map/") + kMapName + "_" + std::to_string(cx) + "_" +
                                  std::to_string(cy) + "." + extension,
                              bmpFileSize(width, height), cx, cy});
        }
    }
    images.push_back({std::string("map/") + kMapName + "_apercu." + extension,
                      bmpFileSize(map.overviewWidth, map.overviewHeight), -1, -1});
    return images;
}

void writeMapWorkload(const std::string& dir, const MapWorkload& map) {
    BuildSetup setup;
    setup.gridPath = kGridPath;
    setup.mapWidth = map.mapWidth;
    setup.mapHeight = map.mapHeight;
    setup.tileWidth = map.tileSize;
    setup.tileHeight = map.tileSize;
    setup.mapName = kMapName;
    setup.chunkWidth = map.chunkTiles;
    setup.chunkHeight = map.chunkTiles;
    setup.overviewWidth = map.overviewWidth;
    setup.overviewHeight = map.overviewHeight;
    writeFile(dir + "/configMap.txt", mapConfigText(setup));
    writeClassLists(dir, kMapClassCounts);
    for (int layer = 0; layer < 3; ++layer) {
        writePngRgb(dir + "/" + setup.layerPaths[layer], layerImage(map, layer));
    }
    makeDir(dir + "/tuiles");
    for (int n = 0; n < mapTileCount(); ++n) {
        writeTileImage(dir + "/tuiles/" + std::to_string(n) + ".png", n, map);
    }
    makeDir(dir + "/map");
}

void repaintSquare(const std::string& dir, const MapWorkload& map, int column, int row, int size) {
    BuildSetup setup;
    writePngRgb(dir + "/" + setup.layerPaths[0], layerImage(map, 0, column, row, size));
}

void repaintTile(const std::string& dir, const MapWorkload& map, int n) {
    // Of the same height: a number further by a multiple of three keeps it.
    writeTileImage(dir + "/tuiles/" + std::to_string(n) + ".png", n + 3 * mapTileCount(), map);
}

void writeTileVariants(const std::string& dir, const MapWorkload& map, int count) {
    for (int n = 0; n < mapTileCount(); ++n) {
        for (int k = 1; k <= count; ++k) {
            // Of the same height: a number further by a multiple of three keeps it.
            writeTileImage(dir + "/tuiles/" + std::to_string(n) + "_" + std::to_string(k) + ".png",
                           n + 3 * mapTileCount() * (k + 1), map);
        }
    }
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

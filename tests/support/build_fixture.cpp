/*
 * Lays out the input folder of a map build on disk from one BuildSetup: configuration text, class
 * lists, tile images and the map folder. Layer images are separate, so a caller writes them with
 * the red-image helpers under the names in layerPaths before a build starts. writeSlowMap does
 * both steps for one large map.
 */
#include "support/build_fixture.h"

#include <sstream>

std::string mapConfigText(const BuildSetup& s) {
    // A zero chunk size falls back to the map's size, and a zero overview size to the chunk's size
    // in pixels, so the chunk sizes must be settled first. The default setup, 4 x 2 tiles of 2 x 2
    // pixels, gives a 4 x 2 chunk and an 8 x 4 overview.
    int chunkWidth = s.chunkWidth ? s.chunkWidth : s.mapWidth;
    int chunkHeight = s.chunkHeight ? s.chunkHeight : s.mapHeight;
    int overviewWidth = s.overviewWidth ? s.overviewWidth : chunkWidth * s.tileWidth;
    int overviewHeight = s.overviewHeight ? s.overviewHeight : chunkHeight * s.tileHeight;
    std::ostringstream text;
    text << s.layerPaths[0] << "\n"
         << s.layerPaths[1] << "\n"
         << s.layerPaths[2] << "\n"
         << s.gridPath << "\n"
         << s.mapWidth << "\n"
         << s.mapHeight << "\n"
         << s.tileExtension << "\n"
         << s.tileWidth << "\n"
         << s.tileHeight << "\n"
         << s.mapName << "\n"
         << chunkWidth << "\n"
         << chunkHeight << "\n"
         << overviewWidth << "\n"
         << overviewHeight << "\n";
    return text.str();
}

uint32_t tileColour(int n) {
    // Unsigned, so that any tile number gives a colour; the same colours as signed below 2^24.
    uint32_t u = static_cast<uint32_t>(n);
    // Tile 3 gives (221, 227, 247); its green is 483 less 256. Each component depends on n modulo
    // 256 alone, so tiles 0 and 256 look the same.
    return rgb((u * 67 + 20) % 256, (u * 131 + 90) % 256, (u * 29 + 160) % 256);
}

void writeBuildFolder(const std::string& folder, const BuildSetup& s) {
    auto dir = [&](const std::string& name) { return folder + "/" + name; };
    writeFile(dir("configMap.txt"), mapConfigText(s));
    writeFile(dir("configListe.txt"), s.classListPaths[0] + "\n" + s.classListPaths[1] + "\n" +
                                          s.classListPaths[2] + "\nlegend.txt\n");
    for (int layer = 0; layer < 3; ++layer) {
        std::string text = std::to_string(s.classCounts[layer]) + "\n";
        for (int c = 0; c < s.classCounts[layer]; ++c) {
            text += "class" + std::to_string(layer + 1) + "_" + std::to_string(c) + "\n";
        }
        writeFile(dir(s.classListPaths[layer]), text);
    }
    makeDir(dir("tuiles"));
    // One tile for each combination of the three layers' classes, numbered from 0: counts of 2, 1
    // and 1 give tiles 0 and 1.
    int count = s.classCounts[0] * s.classCounts[1] * s.classCounts[2];
    for (int n = 0; n < count; ++n) {
        writePngRgb(dir(("tuiles/" + std::to_string(n)) + "." + s.tileExtension),
                    Image(s.tileWidth, s.tileHeight, tileColour(n)));
    }
    makeDir(dir("map"));
}

void writeRedImage(const std::string& path, int width, int height, const std::vector<int>& reds) {
    Image image(width, height);
    // reds must hold at least width * height values.
    for (int i = 0; i < width * height; ++i)
        image.pixels[i] = rgb(reds[i], 0, 0);
    writePngRgb(path, image);
}

void writeRedRow(const std::string& path, const std::vector<int>& reds) {
    writeRedImage(path, static_cast<int>(reds.size()), 1, reds);
}

void writeSolidLayer(const std::string& path, int red) {
    writeRedImage(path, 1, 1, {red});
}

void writeSlowMap(const std::string& folder) {
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 128;
    // 128 / 16 makes 8 chunks a side, and 16 tiles of 32 pixels make a chunk 512 pixels wide.
    setup.chunkWidth = setup.chunkHeight = 16;
    setup.tileWidth = setup.tileHeight = 32;
    setup.overviewWidth = setup.overviewHeight = 128;
    setup.classCounts[0] = 2;
    writeBuildFolder(folder, setup);
    std::vector<int> reds;
    for (int i = 0; i < 128 * 128; ++i) {
        reds.push_back(i % 3 == 0 ? 255 : 0);
    }
    writeRedImage(folder + "/layer1.png", 128, 128, reds);
    writeSolidLayer(folder + "/layer2.png", 0);
    writeSolidLayer(folder + "/layer3.png", 0);
}

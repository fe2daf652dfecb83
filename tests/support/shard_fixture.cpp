/*
 * Writes map folders whose sizes do not divide evenly, and compares the files that two runs left
 * behind. The setup from fiveChunkRows feeds both writers; writeTallTiles first runs
 * writeFiveChunkRows, then writes its own configuration and tiles on top. After the runs, mapFiles
 * reads each folder into a map from path to bytes and fileDifferences compares two such maps.
 */
#include "support/shard_fixture.h"

#include <vector>

BuildSetup fiveChunkRows() {
    BuildSetup setup;
    setup.layerPaths[1] = "layer2.bmp";
    setup.mapWidth = 6;
    setup.mapHeight = 9;
    setup.tileWidth = 3;
    setup.tileHeight = 2;
    setup.chunkWidth = 4;
    setup.chunkHeight = 2;
    setup.overviewWidth = 17;
    setup.overviewHeight = 14;
    // The product 2 * 3 * 4 = 24 is the number of tiles writeTallTiles writes, so its loop has to
    // change with these counts.
    setup.classCounts[0] = 2;
    setup.classCounts[1] = 3;
    setup.classCounts[2] = 4;
    return setup;
}

void writeFiveChunkRows(const TempDir& dir) {
    BuildSetup setup = fiveChunkRows();
    writeBuildFolder(dir, setup);
    // One seeded sequence feeds layer 1, the BMP and layer 3 in that order; another draw in
    // between changes every red after it.
    Random random(7);
    auto reds = [&](int count) {
        std::vector<int> values;
        for (int i = 0; i < count; ++i)
            values.push_back(static_cast<int>(random.byte()));
        return values;
    };
    writeRedImage(dir / "layer1.png", 13, 19, reds(13 * 19));
    Image bmp(6, 9, rgb(0, 0, 0));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 6; ++x)
            bmp.at(x, y) = rgb(random.byte(), 0, 0);
    writeBmp24(dir / "layer2.bmp", bmp);
    writeRedImage(dir / "layer3.png", 4, 3, reds(12));
}

void writeTallTiles(const TempDir& dir) {
    writeFiveChunkRows(dir);
    BuildSetup setup = fiveChunkRows();
    setup.tileWidth = 100;
    setup.tileHeight = 70;
    writeFile(dir / "configMap.txt", mapConfigText(setup));
    for (int n = 0; n < 2 * 3 * 4; ++n) {
        // 3 and 4 share no divisor, so the 24 tiles take each of the 12 pairs of width and height
        // twice; tile 11 is 220 x 295.
        Image tile(100 + 60 * (n % 3), 70 + 75 * (n % 4));
        for (int y = 0; y < tile.height; ++y)
            for (int x = 0; x < tile.width; ++x)
                tile.at(x, y) = rgba((n * 40 + x) % 256, (n * 90 + y) % 256, (x ^ y) % 256,
                                     n % 5 == 0 ? (x + y) % 256 : 255);
        std::string path = dir / ("tuiles/" + std::to_string(n) + ".png");
        n % 5 == 0 ? writePngRgba(path, tile) : writePngRgb(path, tile);
    }
}

std::map<std::string, std::string> mapFiles(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& path : filesBelow(dir.path)) {
        if (path.find(".merged") == std::string::npos)
            files[path] = readFile(dir / path);
    }
    return files;
}

std::string fileDifferences(const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b) {
    // Stays empty when both sets hold the same paths with the same bytes.
    std::string text;
    for (const auto& file : a) {
        auto other = b.find(file.first);
        if (other == b.end())
            text += "only in the first: " + file.first + "\n";
        else if (other->second != file.second)
            text += "differs: " + file.first + "\n";
    }
    for (const auto& file : b) {
        if (a.count(file.first) == 0)
            text += "only in the second: " + file.first + "\n";
    }
    return text;
}

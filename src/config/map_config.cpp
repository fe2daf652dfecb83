/*
 * Reads the map configuration as one fixed sequence of words and integers, and answers questions
 * about the result. The order of the reads is the file format: the reader counts values as they
 * come, and each field description supplies the name and kind used in messages. The two other
 * functions work on values already read and touch no stream.
 */
#include "config/map_config.h"

#include <algorithm>

#include "config/words.h"

MapConfig readMapConfig(std::FILE* stream, const std::string& fileName) {
    WordReader reader = startReading(stream, fileName);
    // The integers have no value until they are read; a failed read throws, so a partly filled
    // config is never returned.
    MapConfig config;
    config.layerImagePath[0] = readNameValue(reader, mapField(MapField::LayerImagePath0));
    config.layerImagePath[1] = readNameValue(reader, mapField(MapField::LayerImagePath1));
    config.layerImagePath[2] = readNameValue(reader, mapField(MapField::LayerImagePath2));
    config.tileIndexGridPath = readNameValue(reader, mapField(MapField::TileIndexGridPath));
    config.mapWidth = readIntValue(reader, mapField(MapField::MapWidth));
    config.mapHeight = readIntValue(reader, mapField(MapField::MapHeight));
    config.tileExtension = readNameValue(reader, mapField(MapField::TileExtension));
    config.tileWidth = readIntValue(reader, mapField(MapField::TileWidth));
    config.tileHeight = readIntValue(reader, mapField(MapField::TileHeight));
    config.mapName = readNameValue(reader, mapField(MapField::MapName));
    config.chunkWidth = readIntValue(reader, mapField(MapField::ChunkWidth));
    config.chunkHeight = readIntValue(reader, mapField(MapField::ChunkHeight));
    config.overviewWidth = readIntValue(reader, mapField(MapField::OverviewWidth));
    config.overviewHeight = readIntValue(reader, mapField(MapField::OverviewHeight));
    return config;
}

int32_t integerValue(const MapConfig& config, MapField field) {
    switch (field) {
        case MapField::MapWidth:
            return config.mapWidth;
        case MapField::MapHeight:
            return config.mapHeight;
        case MapField::TileWidth:
            return config.tileWidth;
        case MapField::TileHeight:
            return config.tileHeight;
        case MapField::ChunkWidth:
            return config.chunkWidth;
        case MapField::ChunkHeight:
            return config.chunkHeight;
        case MapField::OverviewWidth:
            return config.overviewWidth;
        case MapField::OverviewHeight:
            return config.overviewHeight;
        // The remaining fields are words, so a 0 from here cannot be told from an integer field
        // that holds 0.
        default:
            return 0;
    }
}

// Walks the folder parts one by one, keeping the current depth and its minimum. For
// "a/../../b/north" the depth goes 1, 0, -1, 0: the result is 0 while lowest is -1, so the result
// alone does not show that the path left the starting folder.
int mapNameFolderDepth(const std::string& mapName, int& lowest) {
    size_t slash = mapName.rfind('/');
    std::string folders = slash == std::string::npos ? "" : mapName.substr(0, slash);
    int depth = 0;
    lowest = 0;
    size_t start = 0;
    while (start < folders.size()) {
        // For the last part find gives npos, which min cuts to the end of the string; start then
        // passes the end and the loop stops.
        size_t end = std::min(folders.find('/', start), folders.size());
        std::string part = folders.substr(start, end - start);
        if (part == "..") {
            lowest = std::min(lowest, --depth);
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return depth;
}

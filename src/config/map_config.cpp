#include "config/map_config.h"

#include "config/words.h"

MapConfig readMapConfig(std::FILE* stream, const std::string& fileName) {
    WordReader reader = startReading(stream, fileName);
    MapConfig config;
    config.layerImagePath[0] = readNameValue(reader, "layerImagePath[0]", "a path");
    config.layerImagePath[1] = readNameValue(reader, "layerImagePath[1]", "a path");
    config.layerImagePath[2] = readNameValue(reader, "layerImagePath[2]", "a path");
    config.tileIndexGridPath = readNameValue(reader, "tileIndexGridPath", "a path");
    config.mapWidth = readIntValue(reader, "mapWidth");
    config.mapHeight = readIntValue(reader, "mapHeight");
    config.tileExtension = readNameValue(reader, "tileExtension", "a file name extension");
    config.tileWidth = readIntValue(reader, "tileWidth");
    config.tileHeight = readIntValue(reader, "tileHeight");
    config.mapName = readNameValue(reader, "mapName", "a map name");
    config.chunkWidth = readIntValue(reader, "chunkWidth");
    config.chunkHeight = readIntValue(reader, "chunkHeight");
    config.overviewWidth = readIntValue(reader, "overviewWidth");
    config.overviewHeight = readIntValue(reader, "overviewHeight");
    return config;
}

// "configMap.txt": the builder's map configuration, 14 positional values.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/config_fields.h"

struct MapConfig {
    std::string layerImagePath[3];
    std::string tileIndexGridPath;
    int32_t mapWidth;
    int32_t mapHeight;
    std::string tileExtension;
    int32_t tileWidth;
    int32_t tileHeight;
    std::string mapName;
    int32_t chunkWidth;
    int32_t chunkHeight;
    int32_t overviewWidth;
    int32_t overviewHeight;
};

// Reads the 14 values in file order from an open text stream; `fileName` names the file in
// messages. Throws Error for a read error, a missing value or a malformed integer.
MapConfig readMapConfig(std::FILE* stream, const std::string& fileName);

// The value of one of the integer fields; 0 for a word field.
int32_t integerValue(const MapConfig& config, MapField field);

// How many folders the folder part of `mapName` (all before its last '/') leads down from the
// map folder, read lexically: empty parts and "." stay, ".." goes up one. Sets `lowest` to the
// highest point the walk reaches: below 0 when a ".." leads out of the map folder.
int mapNameFolderDepth(const std::string& mapName, int& lowest);

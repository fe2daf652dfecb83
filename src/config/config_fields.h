// The input files of fixed name, the values of "configMap.txt" as messages name them, and the
// sizes SDL 1.2 can hold, which bound some of those values.
#pragma once

#include <cstdint>
#include <string>

// The map configuration and the class list configuration, read from the working folder.
constexpr const char* kMapConfigFile = "configMap.txt";
constexpr const char* kListConfigFile = "configListe.txt";

// What SDL 1.2 surfaces hold: the widest (their row pitch is 16-bit), the highest (checked
// below 65536), and the largest blit position (16-bit), which bounds tiles and chunk heights.
constexpr int64_t kSdlMaxWidth = 16383;
constexpr int64_t kSdlMaxHeight = 65535;
constexpr int64_t kSdlMaxBlitPosition = 32767;

// One positional value of a configuration file.
struct ConfigField {
    int position;          // counted from 1 in file order
    const char* name;      // as messages name it: "mapWidth", "layerImagePath[0]"
    const char* expected;  // a word's kind for messages ("a path"); nullptr for an integer
    int64_t min, max;      // the values a build takes, for an integer
};

// The 14 values of "configMap.txt", in file order.
enum class MapField {
    LayerImagePath0,
    LayerImagePath1,
    LayerImagePath2,
    TileIndexGridPath,
    MapWidth,
    MapHeight,
    TileExtension,
    TileWidth,
    TileHeight,
    MapName,
    ChunkWidth,
    ChunkHeight,
    OverviewWidth,
    OverviewHeight,
};
constexpr int kMapFieldCount = 14;

const ConfigField& mapField(MapField field);

// The values of "configListe.txt": classListPath[0] to [2], then legendPath.
const ConfigField& listField(int index);

// The first value of a class list file.
extern const ConfigField kClassCountField;

// "<file>: value <position> (<name>)", as every message about a value begins.
std::string fieldLabel(const std::string& file, const ConfigField& field);

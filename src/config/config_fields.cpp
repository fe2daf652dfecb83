/*
 * Constant tables hold the position, name and range of configuration values, and the lookups
 * return references into them, from which fieldLabel builds the start of a message.
 */
#include "config/config_fields.h"

namespace {

constexpr int64_t kAny = INT32_MAX;

// Rows must keep the order of MapField, whose enumerators index them: MapWidth is 4, the row with
// position 5.
const ConfigField kMapFields[kMapFieldCount] = {
    {1, "layerImagePath[0]", "a path", 0, 0},
    {2, "layerImagePath[1]", "a path", 0, 0},
    {3, "layerImagePath[2]", "a path", 0, 0},
    {4, "tileIndexGridPath", "a path", 0, 0},
    {5, "mapWidth", nullptr, 1, kAny},
    {6, "mapHeight", nullptr, 1, kAny},
    {7, "tileExtension", "a file name extension", 0, 0},
    {8, "tileWidth", nullptr, 1, kAny},
    {9, "tileHeight", nullptr, 1, kAny},
    {10, "mapName", "a map name", 0, 0},
    {11, "chunkWidth", nullptr, 1, kAny},
    {12, "chunkHeight", nullptr, 1, kAny},
    // The overview is one surface.
    {13, "overviewWidth", nullptr, 1, kSdlMaxWidth},
    {14, "overviewHeight", nullptr, 1, kSdlMaxHeight},
};

const ConfigField kListFields[4] = {
    {1, "classListPath[0]", "a path", 0, 0},
    {2, "classListPath[1]", "a path", 0, 0},
    {3, "classListPath[2]", "a path", 0, 0},
    {4, "legendPath", "a path", 0, 0},
};

}  // namespace

// Has external linkage only through the header's extern declaration, as a const is otherwise local
// to its file.
const ConfigField kClassCountField = {1, "classCount", nullptr, 1, kAny};

const ConfigField& mapField(MapField field) {
    return kMapFields[static_cast<int>(field)];
}

// `index` must be 0 to 3, one less than the position: 3 gives legendPath.
const ConfigField& listField(int index) {
    return kListFields[index];
}

// For "configMap.txt" and MapWidth's row: "configMap.txt: value 5 (mapWidth)".
std::string fieldLabel(const std::string& file, const ConfigField& field) {
    return file + ": value " + std::to_string(field.position) + " (" + field.name + ")";
}

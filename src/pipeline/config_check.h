// What the builder demands of its configuration before it opens any output.
#pragma once

#include <cstdint>
#include <string>

#include "config/list_config.h"
#include "config/map_config.h"
#include "grid/map_geometry.h"
#include "names/output_names.h"

// Checks every size and count against what the build needs, and that the map name leads to no
// folder outside the map folder: all at least 1, a tile count
// within 32 bits, chunk and overview surfaces SDL can create, overview cells of at least one
// pixel each way, those of the last chunk column and row too. Returns the map's geometry.
// Throws Error naming the file and the value.
MapGeometry checkBuildConfig(const MapConfig& config, const ListConfig& lists,
                             const int32_t classCounts[3]);

// Checks that the chunk images and the overview fit the image format: WebP images measure at
// most kMaxWebpSize pixels each way. Throws Error naming the file and the values.
void checkImageFormat(const MapConfig& config, ImageFileFormat format);

// Refuses a map whose four grids need more memory than the machine (or the process's address
// space limit) has, saying how much they need. Throws Error.
void checkGridMemory(const MapConfig& config, uint64_t availableBytes);

// What to add to the failure to open "configMap.txt" where the working folder holds no such
// name: " (run mapbuild in the map's folder, or name it with -C DIR)", or, where the folder
// above holds one, that folder, and that this is the map's output folder when it is named
// map. Empty where the name is there: the failure is about the file itself.
std::string missingMapConfigHint();

// Building a map band by band of chunk rows, one shard of its chunk rows at a time, and merging
// the shards' parts into the files of one whole build.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "build/check_report.h"
#include "build/output_plan.h"
#include "common/command_line.h"
#include "config/list_config.h"
#include "config/map_config.h"
#include "grid/map_geometry.h"
#include "render/tiled_map.h"

struct BuildReport;

// What the build driver has read and checked before it builds.
struct BandBuild {
    const CommandLine* line = nullptr;
    const MapConfig* config = nullptr;
    const ListConfig* lists = nullptr;
    int32_t classCounts[3] = {0, 0, 0};
    int32_t tileCount = 0;
    const MapGeometry* geometry = nullptr;
    const OutputPlan* plan = nullptr;
    TiledMap* tiled = nullptr;  // with --tmx: the names and class names, checked
    int32_t bandRows = 0;       // chunk rows per band
    // When set, told how many images the build saved and how many of them were unchanged
    // (`images` and `unchanged` only).
    BuildReport* report = nullptr;
};

// The chunk rows per band: `asked` when given (at most the map's), otherwise all of them when
// the four grids of the whole map take at most a quarter of `availableBytes`, else as many as
// fit in that quarter, at least one. Throws Error "configMap.txt: ..." when the grids of one
// chunk row alone need more than `availableBytes`.
int32_t chooseBandRows(int32_t asked, const MapGeometry& geometry, uint64_t availableBytes);

// With --web, a shard holds its rows' grids whole: throws Error "configMap.txt: ..." when they
// need more than `availableBytes`.
void checkShardGridMemory(int32_t index, int32_t count, const MapGeometry& geometry,
                          uint64_t availableBytes);

// Whether the build is to go through buildInBands or mergeParts rather than hold the map's
// grids whole.
bool buildsInBands(const CommandLine& line, const MapGeometry& geometry, int32_t bandRows);

// Builds the map band by band, or with --shard only that shard's chunk rows: the same files as
// a whole build, or a shard's chunk images and its part file. Throws Error on the first failure;
// nothing but complete outputs is left.
void buildInBands(const BandBuild& build);

// With --merge=N: checks the N part files and writes the grid file, the overview and the Tiled
// files from them, then removes them. Throws Error naming the missing or stale parts before
// anything is written.
void mergeParts(const BandBuild& build);

// With --check on a map built in bands: reads and classifies the layers band by band as
// buildInBands does (to their ends), tells each layer's image and reds in `layers` as a whole
// check tells them, and returns the tile numbers the map uses, ascending, each with how many
// tiles use it. Writes nothing. Throws Error as buildInBands does before its first write.
std::vector<std::pair<int32_t, int64_t>> countTilesInBands(const BandBuild& build,
                                                           LayerFindings (&layers)[3]);

// "<dir>/.<base>.part-<index>-of-<count>", beside the map's images.
std::string partFilePath(const std::string& mapName, int32_t index, int32_t count);

// The chunk rows of shard `index` of `count` among `rows`: [first, end).
void shardChunkRows(int32_t rows, int32_t index, int32_t count, int32_t& first, int32_t& end);

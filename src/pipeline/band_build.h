// Building a map band by band of chunk rows, one shard of its chunk rows at a time, and merging
// the shards' parts into the files of one whole build.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/command_line.h"
#include "config/list_config.h"
#include "config/map_config.h"
#include "grid/map_geometry.h"
#include "pipeline/check_report.h"
#include "pipeline/output_plan.h"
#include "pipeline/progress.h"
#include "tiled/tiled_map.h"

// What a build gathers, with --progress only, of the warnings that --check would print.
struct BuildFindings {
    bool layersRead = false;  // the layers' findings hold what their reading found
    LayerFindings layers[3];  // the class names from the start; the rest once read
    std::vector<TileSize> tiles;
    std::vector<int32_t> placeholderVariants;  // with variants: of each placeholder drawn
};

// What the build driver has read and checked before it builds.
struct BandBuild {
    const CommandLine* line = nullptr;
    const MapConfig* config = nullptr;
    const ListConfig* lists = nullptr;
    int32_t classCounts[3] = {0, 0, 0};
    int32_t tileCount = 0;
    const MapGeometry* geometry = nullptr;
    const OutputPlan* plan = nullptr;
    TiledMap* tiled = nullptr;          // with --tmx: the names and class names, checked
    int32_t bandRows = 0;               // chunk rows per band
    BuildProgress* progress = nullptr;  // counted into, always given
    BuildFindings* findings = nullptr;  // gathered into with --progress
    // With --web: the three layers' class names, for the viewer page's legend.
    const std::vector<std::string> (*classNames)[3] = nullptr;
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

// With --merge=N: checks the N part files and writes the grid file, the overview, the Tiled
// files and with --web the pyramid's images left from them, then its record, then removes
// them. A merge whose record is of the current inputs, tile images and options, its outputs as
// recorded, only removes what is left of its parts. Throws Error before anything is written
// naming, for each missing or stale part, what differs and the command that mends it.
void mergeParts(const BandBuild& build);

// With --check on a map built in bands: reads and classifies the layers band by band as
// buildInBands does (to their ends), tells each layer's image and reds in `layers` as a whole
// check tells them, and returns the tile numbers the map uses, ascending, each with how many
// tiles use it. Writes nothing. Throws Error as buildInBands does before its first write.
std::vector<std::pair<int32_t, int64_t>> countTilesInBands(const BandBuild& build,
                                                           LayerFindings (&layers)[3]);

// The folder of the scratch files of a build in bands: $TMPDIR, or /tmp.
std::string scratchFolder();

// "<dir>/.<base>.part-<index>-of-<count>", beside the map's images.
std::string partFilePath(const std::string& mapName, int32_t index, int32_t count);

// "<dir>/.<base>.merged", beside the part files: what the last merge was made from and wrote.
std::string mergeRecordPath(const std::string& mapName);

// The chunk rows of shard `index` of `count` among `rows`: [first, end).
void shardChunkRows(int32_t rows, int32_t index, int32_t count, int32_t& first, int32_t& end);

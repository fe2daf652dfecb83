// What the stages of a build share once its configuration is checked: what was read, what the
// checks settled (among it the one way the outputs are written), and the record of both that
// every stage after the checks is given whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/input_file.h"
#include "config/list_config.h"
#include "config/map_config.h"
#include "grid/map_geometry.h"
#include "pipeline/check_report.h"
#include "pipeline/disk_room.h"
#include "pipeline/output_plan.h"
#include "pipeline/progress.h"
#include "tiled/tiled_map.h"

// How a build writes its outputs, settled once with its plan: the last stage's variations.
enum class WriteStage {
    Whole,  // the map's grids held whole: the build record, a rebuild of what changed
    Bands,  // the whole map band by band of chunk rows, its tile numbers kept in scratch
    Shard,  // --shard=I/N: its rows' chunk images and its part file
    Merge,  // --merge=N: the whole build's other files from the shards' parts
};

// What the configuration files say, each file read once.
struct BuildInput {
    MapConfig config;
    ListConfig lists;
    int32_t classCounts[3] = {};
    // With --tmx, --check or --progress, each class list stays open after its count, for its
    // names once the configuration has passed its checks.
    InputFile classListFiles[3];
    // With --check: the values after the last one "configMap.txt" holds, and the first of them.
    int64_t extraMapValues = 0;
    std::string firstExtraMapValue;
    // With --check --tmx: the words after each class list's names, counted before the list
    // is closed.
    int64_t wordsAfterNames[3] = {};
};

// What the checks settle before any image is loaded.
struct BuildPlan {
    WriteStage stage = WriteStage::Whole;
    MapGeometry geometry;
    OutputPlan outputs;
    int32_t tileCount = 0;
    TiledMap tiled;               // with --tmx
    int32_t bandRows = 0;         // chunk rows per band
    std::vector<RoomGroup> room;  // what the build needs on each file system, and has free
    bool transitions = false;     // --transitions
};

// What a build gathers, with --progress only, of the warnings that --check would print.
struct BuildFindings {
    bool layersRead = false;  // the layers' findings hold what their reading found
    LayerFindings layers[3];  // the class names from the start; the rest once read
    std::vector<TileSize> tiles;
    std::vector<int32_t> placeholderVariants;  // with variants: of each placeholder drawn
};

// What the stages after the checks are given: the command line, what the configuration files
// said, and what the checks settled; the progress counted into, and what --progress gathers.
struct CheckedBuild {
    const CommandLine& line;
    const BuildInput& input;
    BuildPlan& plan;  // its Tiled map's tiles are settled once the tile images are loaded
    BuildProgress& progress;
    BuildFindings* findings = nullptr;  // gathered into with --progress
    // With --web: the three layers' class names, for the viewer page's legend.
    const std::vector<std::string> (*classNames)[3] = nullptr;
};

// Building a map band by band of chunk rows, or one shard of its chunk rows.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/command_line.h"
#include "grid/map_geometry.h"
#include "pipeline/build_plan.h"
#include "pipeline/output_plan.h"

// The chunk rows per band: `asked` when given (at most the map's), otherwise all of them when
// the four grids of the whole map take at most a quarter of `availableBytes`, else as many as
// fit in that quarter, at least one. Throws Error "configMap.txt: ..." when the grids of one
// chunk row alone need more than `availableBytes`.
int32_t chooseBandRows(int32_t asked, const MapGeometry& geometry, uint64_t availableBytes);

// With --web, a shard holds its rows' grids whole: throws Error "configMap.txt: ..." when they
// need more than `availableBytes`.
void checkShardGridMemory(int32_t index, int32_t count, const MapGeometry& geometry,
                          uint64_t availableBytes);

// How the outputs are written: with --merge or --shard so, else the map's grids whole where a
// band is the whole map, band by band otherwise.
WriteStage writeStage(const CommandLine& line, const MapGeometry& geometry, int32_t bandRows);

// Builds the map band by band, or with --shard only that shard's chunk rows: the same files as
// a whole build, or a shard's chunk images and its part file. Throws Error on the first failure;
// nothing but complete outputs is left.
void buildInBands(const CheckedBuild& build);

// The class names the viewer page names each layer's classes by: none without them.
const std::vector<std::string> (&viewerClassNames(const CheckedBuild& build))[3];

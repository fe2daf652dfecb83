// What every build does once its layers are classified and before it writes, whichever way it
// writes: the tile images the map uses loaded, no output let replace another or an input, the
// workers counted that fit the memory, and what killed runs left of the outputs cleared.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/output_file.h"
#include "draw/render_map.h"
#include "pipeline/build_plan.h"
#include "pipeline/output_plan.h"

// The tile images that the map draws with, failed to load or not.
struct RunTiles {
    TileSet tileSet;
    std::vector<std::pair<int32_t, std::string>> failures;  // numbers ascending
    std::vector<int32_t> variantCounts;   // with --variants, of each of the numbers used
    std::vector<int32_t> failedVariants;  // with variants, the variant of each failure
};

// Loads the tile image of each of `used`, ascending, with --variants its variants after it
// (variantCounts: the tile folder listed once), counted into the build's progress, and notes
// each that does not load. Never throws for a tile image: what a failure means is the
// caller's.
RunTiles loadRunTiles(const CheckedBuild& build, const std::vector<int32_t>& used);

// Notes the size of each tile image loaded into the findings that --progress gathers, when it
// gathers them.
void noteTileSizes(const CheckedBuild& build, const TileSet& tileSet);

// With --tmx, settles the Tiled map's tiles from the tile images (with variants, the cells
// then name the entries of the tile set); throws Error when the highest tile number, `used`'s
// last, or a variant's id is beyond what a Tiled map holds.
void settleTiledTiles(const CheckedBuild& build, const std::vector<int32_t>& used,
                      const TileSet& tileSet);

// With --transitions, gives the tile set its transitions (addTransitions: the masks, and what
// each tile image spills); nothing without. Throws Error naming a mask that is alone, not of
// the cell's size or does not load.
void settleTransitions(const CheckedBuild& build, TileSet& tileSet);

// The files a run reads and writes beside its plan's outputs, for checkDistinctOutputs, with
// the tile images of `used`: every run removes the build record, a shard writes its part and the
// other shards of its count theirs, for the merge that writes its record; a merge reads the
// parts, those of `parts` that are present as inputs, which none of its outputs may replace.
// With --transitions the masks are inputs, there or not; with `tileSet`, its variant images
// are inputs too.
RunFiles runFiles(const CheckedBuild& build, const std::vector<int32_t>& used,
                  const std::vector<std::string>& parts = {}, const TileSet* tileSet = nullptr);

// How many workers a build's drawing runs.
struct DrawWorkers {
    int32_t drawers = 1;
    // With --web, the pyramid's workers, which run once the drawers have ended.
    int32_t pyramidWorkers = 1;
};

// As many drawers and with --web as many of the pyramid's workers (who run after them in the
// same memory) as `available` bytes hold, at most --jobs; without --web the pyramid's are
// --jobs. Throws Error when not even one fits.
DrawWorkers workersThatFit(const CheckedBuild& build, const TileSet& tileSet, uint64_t available);

// With --web, as many of the pyramid's workers as `available` bytes hold, at most --jobs, or
// Error; --jobs without it.
int32_t pyramidWorkersFor(const CheckedBuild& build, const TileSet& tileSet, uint64_t available);

// Removes the temporaries that killed runs left beside `outputs`; what may be another running
// build's stays. Never fails.
void removeLeftTemporaries(const std::vector<std::string>& outputs);

// The temporaries that runs left beside `outputs`, sorted by path, none removed.
std::vector<LeftTemporary> findLeftTemporaries(const std::vector<std::string>& outputs);

/*
 * Turns a classified build into what drawing needs. loadRunTiles makes the tile set, from which
 * the other steps note sizes, fill the plan's Tiled tiles, add transitions, list variant inputs
 * and count workers. The CheckedBuild comes in const, yet its progress, findings and plan lie
 * behind references or a pointer, so these functions do change them for the caller.
 */
#include "pipeline/render_setup.h"

#include <SDL.h>

#include "draw/render_memory.h"
#include "draw/transitions.h"
#include "pipeline/build_record.h"
#include "pipeline/part_file.h"
#include "pipeline/progress.h"
#include "tiled/tiled_map.h"
#include "web/pyramid.h"

RunTiles loadRunTiles(const CheckedBuild& build, const std::vector<int32_t>& used) {
    BuildProgress& progress = build.progress;
    const std::string& extension = build.input.config.tileExtension;
    std::vector<int32_t> counts;
    // Without --variants the counts stay empty, so the sum below adds nothing and the loader gets
    // a null pointer instead of a list.
    if (build.line.variants) {
        counts = variantCounts(used, extension);
    }
    // The total is set before the loading phase is entered, so it stands before the first image
    // loads. With 3 numbers used and variant counts of 2, 0 and 1 it comes to 3 + 3 = 6.
    progress.render.tileCount = static_cast<int64_t>(used.size());
    for (int32_t count : counts) {
        progress.render.tileCount += count;
    }
    enterPhase(progress, BuildPhase::LoadingTiles);
    std::vector<std::pair<int32_t, std::string>> failures;
    TileSet tileSet = loadTileSetNoting(used, extension, failures, &progress.render.tilesLoaded,
                                        build.line.variants ? &counts : nullptr);
    std::vector<int32_t> failedVariants;
    // A tile that failed keeps its slot as a null pointer, and variants runs parallel to tiles, so
    // index i finds its variant. The result follows the order of the set.
    if (hasVariants(tileSet)) {
        for (size_t i = 0; i < tileSet.tiles.size(); ++i) {
            if (tileSet.tiles[i] == nullptr) {
                failedVariants.push_back(tileSet.variants[i]);
            }
        }
    }
    return RunTiles{std::move(tileSet), std::move(failures), std::move(counts),
                    std::move(failedVariants)};
}

void noteTileSizes(const CheckedBuild& build, const TileSet& tileSet) {
    if (build.findings == nullptr) {
        return;
    }
    for (size_t i = 0; i < tileSet.tiles.size(); ++i) {
        if (tileSet.tiles[i] != nullptr) {
            // variants is empty when the set has none and must not be indexed then, so 0 is noted
            // instead.
            build.findings->tiles.push_back({tileSet.numbers[i], tileSet.tiles[i]->w,
                                             tileSet.tiles[i]->h,
                                             tileSet.variants.empty() ? 0 : tileSet.variants[i]});
        }
    }
}

void settleTiledTiles(const CheckedBuild& build, const std::vector<int32_t>& used,
                      const TileSet& tileSet) {
    if (build.line.tmx) {
        // used ascends, so one check of its last number covers them all. The list must not be
        // empty here: back() on an empty vector is undefined.
        checkTiledTileNumbers(used.back());
        build.plan.tiled.tiles = tiledTiles(tileSet);
        build.plan.tiled.cellsAreEntries = hasVariants(tileSet);
        checkTiledVariantIds(build.plan.tileCount, build.plan.tiled.tiles);
    }
}

void settleTransitions(const CheckedBuild& build, TileSet& tileSet) {
    if (build.line.transitions) {
        const int32_t(&counts)[3] = build.input.classCounts;
        addTransitions(tileSet, tileSet.numbers, counts[1] * counts[2],
                       build.plan.geometry.tileWidth, build.plan.geometry.tileHeight);
    }
}

RunFiles runFiles(const CheckedBuild& build, const std::vector<int32_t>& used,
                  const std::vector<std::string>& parts, const TileSet* tileSet) {
    const CommandLine& line = build.line;
    RunFiles files = buildFiles(build.input.config, build.input.lists, used);
    if (line.transitions) {
        // An output in their place would be read as a mask by the next run.
        files.inputs.push_back(topMaskPath(build.input.config.tileExtension));
        files.inputs.push_back(leftMaskPath(build.input.config.tileExtension));
    }
    if (tileSet != nullptr) {
        addVariantInputs(files, *tileSet);
    }
    const std::string& name = build.input.config.mapName;
    // Written by a whole build, removed by every other.
    files.records.push_back(buildRecordPath(name));
    // A merge count goes before a shard count. With neither, the run has no part files to list and
    // returns early.
    const int32_t count = line.mergeCount > 0 ? line.mergeCount : line.shardCount;
    if (count == 0) {
        return files;
    }
    files.parts = parts;
    if (line.shardCount > 0) {
        files.records.push_back(partFilePath(name, line.shardIndex, count));
    }
    files.records.push_back(mergeRecordPath(name));
    std::string first = partFilePath(name, 0, count);
    // The path of part 0 serves as the sample: it is cut just after ".part-", which is 6
    // characters long. rfind takes the last match, so a map name that itself holds ".part-" does
    // not cut it short.
    files.partPrefix = first.substr(0, first.rfind(".part-") + 6);
    files.partCount = count;
    return files;
}

DrawWorkers workersThatFit(const CheckedBuild& build, const TileSet& tileSet, uint64_t available) {
    DrawWorkers workers;
    workers.drawers = drawersThatFit(build.plan.geometry, tileSet, build.plan.outputs.format,
                                     build.line.jobs, available);
    // The pyramid is made after the drawers have given back their memory and ended their
    // threads, whose stacks and arenas its own threads take again: it fits the same memory.
    workers.pyramidWorkers = pyramidWorkersFor(build, tileSet, available);
    return workers;
}

int32_t pyramidWorkersFor(const CheckedBuild& build, const TileSet& tileSet, uint64_t available) {
    if (!build.line.web) {
        return build.line.jobs;
    }
    return pyramidWorkersThatFit(build.plan.geometry, tileSet, build.plan.outputs.format,
                                 build.line.jobs, available);
}

void removeLeftTemporaries(const std::vector<std::string>& outputs) {
    // The same search as findLeftTemporaries, in the mode that removes; the list it returns is
    // dropped.
    leftTemporaries(outputs, StaleTemporaries::Removed);
}

std::vector<LeftTemporary> findLeftTemporaries(const std::vector<std::string>& outputs) {
    return leftTemporaries(outputs, StaleTemporaries::Listed);
}

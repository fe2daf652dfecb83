#include "pipeline/merge_parts.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/input_file.h"
#include "common/memory.h"
#include "common/output_file.h"
#include "draw/render_map.h"
#include "grid/tile_variants.h"
#include "grid/used_tiles.h"
#include "image/surface.h"
#include "pipeline/band_pyramid.h"
#include "pipeline/part_file.h"
#include "pipeline/part_record.h"
#include "pipeline/progress.h"
#include "pipeline/render_setup.h"
#include "pipeline/sdl_session.h"
#include "tiled/tiled_map.h"
#include "web/pyramid.h"
#include "web/viewer_page.h"

namespace {

// The part files of a merge of `count` that are there.
std::vector<std::string> partsThere(const std::string& mapName, int32_t count) {
    std::vector<std::string> paths;
    for (int32_t index = 0; index < count; ++index) {
        std::string path = partFilePath(mapName, index, count);
        if (access(path.c_str(), F_OK) == 0) {
            paths.push_back(path);
        }
    }
    return paths;
}

// Refuses, as checkDistinctOutputs does, what the merge writes on what it reads or on one
// another: `outputs` as mergeParts lists them, with of the pyramid only the images that no
// shard wrote, the part files there and the tile images `tiles` the parts drew with.
void checkMergeOutputs(const CheckedBuild& build, const std::vector<PartTile>& tiles,
                       const std::vector<std::string>& outputs) {
    OutputPlan plan = build.plan.outputs;
    plan.viewerPagePath.clear();
    std::vector<int32_t> numbers;
    for (const PartTile& tile : tiles) {
        numbers.push_back(tile.number);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    RunFiles files =
        runFiles(build, numbers, partsThere(build.input.config.mapName, build.line.mergeCount));
    for (const PartTile& tile : tiles) {
        if (tile.variant > 0) {
            files.inputs.push_back(
                variantPath(tile.number, tile.variant, build.input.config.tileExtension));
        }
    }
    // The pyramid's images and the page, which follow the grid file, the overview and the
    // Tiled files in `outputs`, are written before the record.
    const size_t web = 2 + plan.tiledPaths.size();
    if (outputs.size() > web) {
        files.records.insert(files.records.begin(), outputs.begin() + web, outputs.end());
    }
    checkDistinctOutputs(plan, files);
}

// The first of `outputs` that is not as the record has it, and how many more are not; "" when
// every one is.
std::string changedOutputs(const MergeRecord& record, const std::vector<std::string>& outputs,
                           int64_t& more) {
    std::string first;
    more = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string& path = outputs[i];
        bool same = i < record.outputs.size() && record.outputs[i].second == path &&
                    access(path.c_str(), R_OK) == 0 && fileDigest(path) == record.outputs[i].first;
        if (same) {
            continue;
        }
        if (first.empty()) {
            first = path;
        } else {
            ++more;
        }
    }
    if (first.empty() && record.outputs.size() != outputs.size()) {
        first = record.outputs.back().second;
    }
    return first;
}

// Removes what is left of the parts of a finished merge: each part made from the current
// inputs; any other is left as it is.
void removeMergedParts(const CheckedBuild& build, int32_t count, const Provenance& now,
                       TileDigests& digests) {
    for (int32_t index = 0; index < count; ++index) {
        std::string path = partFilePath(build.input.config.mapName, index, count);
        PartFound part = readPart(path, PartRead::Head);
        if (part.state != PartFound::Read ||
            differs(differencesOf(part.provenance, part.tiles, now, digests))) {
            continue;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            failSystem(path, "cannot remove", errno);
        }
    }
}

// The parts of a merge, each read whole and checked against what the merge is made from now.
struct CheckedParts {
    std::vector<PartPlace> places;  // by part: where what the merge takes of it lies
    // The tile images the sound parts drew with, by number and variant.
    std::map<std::pair<int32_t, int32_t>, PartTile> tiles;
    StaleParts stale;  // the parts missing, unreadable, damaged or stale
};

// Reads each part whole, counted into the progress: one small entry a part is kept, and the
// tile images drawn. Throws Error only for what no part's state tells.
CheckedParts checkParts(const CheckedBuild& build, const Provenance& now, TileDigests& digests) {
    const MapConfig& config = build.input.config;
    const int32_t count = build.line.mergeCount;
    BuildProgress& progress = build.progress;
    // Each part whole: one small entry a part is kept, and the tile images drawn.
    CheckedParts checked;
    std::vector<PartPlace>& parts = checked.places;
    parts.resize(static_cast<size_t>(count));
    std::map<std::pair<int32_t, int32_t>, PartTile>& tiles = checked.tiles;
    StaleParts& stale = checked.stale;
    for (int32_t index = 0; index < count; ++index, ++progress.partsDone) {
        PartFound part = readPart(partFilePath(config.mapName, index, count), PartRead::Whole);
        switch (part.state) {
            case PartFound::Missing:
                notePart(stale, &StaleParts::missing, index);
                continue;
            case PartFound::Unreadable:
                notePart(stale, &StaleParts::unreadable, index);
                continue;
            case PartFound::Damaged:
                notePart(stale, &StaleParts::damaged, index);
                continue;
            case PartFound::OtherVersion:
                notePart(stale, &StaleParts::otherVersion, index);
                continue;
            case PartFound::Read:
                break;
        }
        Differences differences = differencesOf(part.provenance, part.tiles, now, digests);
        if (differs(differences)) {
            noteDifferences(stale, index, differences, part.provenance);
            continue;
        }
        if (!partFits(build, part, index, count)) {
            notePart(stale, &StaleParts::damaged, index);
            continue;
        }
        for (const PartTile& tile : part.tiles) {
            tiles[{tile.number, tile.variant}] = tile;
        }
        PartPlace& place = parts[static_cast<size_t>(index)];
        place.gridOffset = part.gridOffset;
        place.gridBytes = part.gridBytes;
        place.overviewOffset = part.overviewOffset;
        place.overviewFirst = static_cast<int32_t>(part.overviewFirst);
        place.overviewEnd = static_cast<int32_t>(part.overviewEnd);
        place.pieces = std::move(part.pieces);
    }
    return checked;
}

// Writes the grid file from the parts' grid rows, counted into the progress part by part, and
// with --web returns the tiles of each of `numbers` (ascending) that the rows hold.
std::vector<int64_t> writeMergedGrid(const CheckedBuild& build, const std::vector<PartPlace>& parts,
                                     const std::vector<int32_t>& numbers) {
    const CommandLine& line = build.line;
    const MapConfig& config = build.input.config;
    const int32_t count = line.mergeCount;
    BuildProgress& progress = build.progress;
    OutputFile gridFile = createOutput(config.tileIndexGridPath);
    std::vector<char> buffer(1 << 16);
    std::vector<int64_t> counts(numbers.size());
    int64_t value = 0;
    bool inNumber = false;
    auto countNumbers = [&](const char* text, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                value = value * 10 + (text[i] - '0');
                inNumber = true;
                continue;
            }
            if (inNumber) {
                auto at = std::lower_bound(numbers.begin(), numbers.end(), value);
                if (at != numbers.end() && *at == value) {
                    ++counts[static_cast<size_t>(at - numbers.begin())];
                }
            }
            value = 0;
            inNumber = false;
        }
    };
    progress.partsDone = 0;
    enterPhase(progress, BuildPhase::Merging);
    for (int32_t index = 0; index < count; ++index) {
        ++progress.partsDone;
        const PartPlace& part = parts[static_cast<size_t>(index)];
        const std::string path = partFilePath(config.mapName, index, count);
        InputFile in = openInput(path);
        std::fseek(in.get(), static_cast<long>(part.gridOffset), SEEK_SET);
        for (int64_t left = part.gridBytes; left > 0;) {
            size_t take = static_cast<size_t>(std::min<int64_t>(left, buffer.size()));
            if (std::fread(buffer.data(), 1, take, in.get()) != take) {
                failPartRead(path, std::feof(in.get()) != 0, errno);
            }
            std::fwrite(buffer.data(), 1, take, gridFile.stream);
            if (line.web) {
                countNumbers(buffer.data(), take);
            }
            left -= static_cast<int64_t>(take);
        }
    }
    commitOutput(gridFile);
    return counts;
}

// With --tmx, writes the Tiled files from the parts' grid rows, with the tile images `drawn`
// (by number and variant) of the tile `numbers` (ascending, each once).
void writeMergedTiled(const CheckedBuild& build, const std::vector<PartPlace>& parts,
                      const std::vector<PartTile>& drawn, const std::vector<int32_t>& numbers) {
    const CommandLine& line = build.line;
    const MapGeometry& geometry = build.plan.geometry;
    const MapConfig& config = build.input.config;
    const int32_t count = line.mergeCount;
    if (line.tmx) {
        TiledMap& tiled = build.plan.tiled;
        tiled.tiles.clear();
        // With variants the cells name the variant each draws, picked as the shards picked it.
        std::vector<int32_t> entryNumbers, entryVariants;
        for (const PartTile& tile : drawn) {
            tiled.tiles.push_back(TiledTile{tile.number, tile.width, tile.height, tile.variant});
            entryNumbers.push_back(tile.number);
            entryVariants.push_back(tile.variant);
            tiled.cellsAreEntries = tiled.cellsAreEntries || tile.variant > 0;
        }
        if (!tiled.tiles.empty()) {
            checkTiledTileNumbers(tiled.tiles.back().number);
            checkTiledVariantIds(build.plan.tileCount, tiled.tiles);
        }
        writeTiledMapRows(tiled, [&](TiledLayerFile& layer) {
            for (int32_t index = 0; index < count; ++index) {
                const PartPlace& part = parts[static_cast<size_t>(index)];
                const std::string path = partFilePath(config.mapName, index, count);
                const RowRange shard = shardChunkRows(geometry.rows, index, count);
                int32_t rowsLeft =
                    tileRowOf(geometry, shard.end) - tileRowOf(geometry, shard.first);
                InputFile in = openInput(path);
                std::fseek(in.get(), static_cast<long>(part.gridOffset), SEEK_SET);
                while (rowsLeft > 0) {
                    IntGrid rows = newBandGrid(geometry, std::min(rowsLeft, 64));
                    if (!parseGridRows(in.get(), rows)) {
                        fail(path, "its grid rows are not those of the map");
                    }
                    if (tiled.cellsAreEntries) {
                        // Every number among those the parts drew, for the renumbering.
                        for (int32_t column = 0; column < rows.width; ++column) {
                            for (int32_t row = 0; row < rows.height; ++row) {
                                if (!std::binary_search(numbers.begin(), numbers.end(),
                                                        rows[column][row])) {
                                    fail(path, "its grid rows are not those of the map");
                                }
                            }
                        }
                        const int32_t firstRow = tileRowOf(geometry, shard.end) - rowsLeft;
                        renumberTiles(rows, numbers);
                        pickVariants(rows, firstRow, entryNumbers, entryVariants);
                    }
                    appendTiledRows(layer, rows);
                    rowsLeft -= rows.height;
                }
            }
        });
    }
}

// Lays the parts' overview cells into the overview and saves its image.
void writeMergedOverview(const CheckedBuild& build, const std::vector<PartPlace>& parts) {
    const MapGeometry& geometry = build.plan.geometry;
    const MapConfig& config = build.input.config;
    const int32_t count = build.line.mergeCount;
    BuildProgress& progress = build.progress;
    SurfacePtr overview =
        createRenderSurface(geometry.overviewWidth, geometry.overviewHeight, "overview surface");
    {
        SurfaceLock lock(overview.get());
        std::vector<uint8_t> line(static_cast<size_t>(geometry.overviewWidth) * 4);
        for (int32_t index = 0; index < count; ++index) {
            const PartPlace& part = parts[static_cast<size_t>(index)];
            if (part.overviewFirst == part.overviewEnd) {
                continue;
            }
            const std::string path = partFilePath(config.mapName, index, count);
            InputFile in = openInput(path);
            std::fseek(in.get(), static_cast<long>(part.overviewOffset), SEEK_SET);
            for (int32_t y = part.overviewFirst; y < part.overviewEnd; ++y) {
                if (std::fread(line.data(), 1, line.size(), in.get()) != line.size()) {
                    failPartRead(path, std::feof(in.get()) != 0, errno);
                }
                uint32_t* pixels = reinterpret_cast<uint32_t*>(
                    static_cast<uint8_t*>(overview->pixels) + int64_t{y} * overview->pitch);
                for (int32_t x = 0; x < geometry.overviewWidth; ++x) {
                    const uint8_t* p = &line[4 * static_cast<size_t>(x)];
                    pixels[x] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24;
                }
            }
        }
    }
    saveOverviewImage(overview.get(), geometry, config.mapName, build.plan.outputs.format,
                      &progress.render);
}

}  // namespace

void mergeParts(const CheckedBuild& build) {
    const CommandLine& line = build.line;
    const MapGeometry& geometry = build.plan.geometry;
    const MapConfig& config = build.input.config;
    const int32_t count = line.mergeCount;
    const Provenance now = currentProvenance(build);
    TileDigests digests;
    digests.extension = config.tileExtension;
    // Every output the plan has of the merge, in the order of its record.
    const std::vector<std::string> outputs = mergeOutputPaths(build.plan.outputs, count);
    std::vector<PyramidWindow> windows;
    if (line.web) {
        windows = shardWindows(geometry, count);
        // The pyramid's images that no shard wrote: between the Tiled files and the page.
        build.progress.render.pyramidCount +=
            static_cast<int64_t>(outputs.size() - 3 - build.plan.outputs.tiledPaths.size());
    }

    BuildProgress& progress = build.progress;
    // The overview and the pyramid images that no shard wrote.
    progress.images = 1 + progress.render.pyramidCount;
    progress.partCount = count;
    enterPhase(progress, BuildPhase::CheckingParts);
    // A merge of these parts that finished, checked as the parts are: made from the current
    // inputs and tile images with the current options, its outputs as it wrote them. A merge
    // stopped while it removed its parts has finished too: what is left of them goes.
    const std::string recordPath = mergeRecordPath(config.mapName);
    MergeRecord record = readMergeRecord(recordPath);
    Differences sinceMerge;
    std::string changedOutput;
    int64_t moreOutputs = 0;
    if (record.read && record.count == count) {
        sinceMerge = differencesOf(record.provenance, record.tiles, now, digests);
        if (record.tmx != line.tmx) {
            sinceMerge.options.push_back(record.tmx ? "with --tmx" : "without --tmx");
        }
        if (!differs(sinceMerge)) {
            changedOutput = changedOutputs(record, outputs, moreOutputs);
            if (changedOutput.empty()) {
                // No output may replace another, an input or a part: before the parts go.
                checkMergeOutputs(build, record.tiles, outputs);
                removeMergedParts(build, count, now, digests);
                // Every output is the one the record names.
                progress.render.imagesUnchanged += progress.images;
                return;
            }
        }
    }

    // Each part whole: one small entry a part is kept, and the tile images drawn.
    CheckedParts checked = checkParts(build, now, digests);
    const std::vector<PartPlace>& parts = checked.places;
    const std::map<std::pair<int32_t, int32_t>, PartTile>& tiles = checked.tiles;
    const StaleParts& stale = checked.stale;
    // The tile images the sound parts drew with, by number.
    std::vector<PartTile> drawn;
    for (const auto& entry : tiles) {
        drawn.push_back(entry.second);
    }
    // No output may replace another, an input, a part or the record: before anything is
    // written, and before the parts' own state is told.
    checkMergeOutputs(build, drawn, outputs);
    if (stale.named.count > 0) {
        // Every part gone after a merge of them: what changed since that merge.
        if (record.read && record.count == count && stale.missing.count == count) {
            fail(recordPath, "cannot merge again: " +
                                 mergedReason(record, sinceMerge, changedOutput, moreOutputs, now));
        }
        std::string pattern = partFilePath(config.mapName, 0, count);
        fail(pattern.substr(0, pattern.rfind(".part-")) + ".part-*-of-" + std::to_string(count),
             "cannot merge: " + staleReason(stale, now, line.tmx, count));
    }

    // With --web, as many of the pyramid's workers as the memory holds (the merge draws no
    // tile), or a refusal before anything is written.
    const int32_t pyramidWorkers = pyramidWorkersFor(build, TileSet(), availableMemory());

    // As a whole build writes them: the grid file, the Tiled files, the overview.
    SdlSession sdl;
    // The tiles of each tile number, counted in the grid rows as they are copied, for the
    // viewer page's legend: a shard knows only its own rows.
    std::vector<int32_t> numbers;
    for (const auto& entry : tiles) {
        if (numbers.empty() || numbers.back() != entry.first.first) {
            numbers.push_back(entry.first.first);
        }
    }
    const std::vector<int64_t> counts = writeMergedGrid(build, parts, numbers);
    if (line.tmx) {
        writeMergedTiled(build, parts, drawn, numbers);
    }
    writeMergedOverview(build, parts);
    if (line.web) {
        enterPhase(progress, BuildPhase::Pyramid);
        writeMergedPyramid(build, parts, windows, pyramidWorkers);
        writeViewerPage(
            config.mapName, geometry, build.plan.outputs.format,
            viewerTiles(numbers, counts, viewerClassNames(build), build.input.classCounts, {}));
    }
    // The record last, once every output is complete: a merge stopped before it merges again
    // from the parts, one stopped after it finds its record and its outputs as they are.
    OutputFile recordFile = createOutput(recordPath);
    std::string text = mergeRecordText(count, line.tmx, now, drawn, outputs);
    std::fwrite(text.data(), 1, text.size(), recordFile.stream);
    commitOutput(recordFile);
    for (int32_t index = 0; index < count; ++index) {
        std::string path = partFilePath(config.mapName, index, count);
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            failSystem(path, "cannot remove", errno);
        }
    }
}

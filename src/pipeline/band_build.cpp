#include "pipeline/band_build.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "classify/classify_layer.h"
#include "classify/tile_index_grid.h"
#include "common/error.h"
#include "common/memory.h"
#include "common/output_file.h"
#include "draw/render_map.h"
#include "grid/int_grid.h"
#include "pipeline/band_pyramid.h"
#include "pipeline/band_read.h"
#include "pipeline/band_store.h"
#include "pipeline/build_record.h"
#include "pipeline/digest.h"
#include "pipeline/part_file.h"
#include "pipeline/part_record.h"
#include "pipeline/progress.h"
#include "pipeline/sdl_session.h"
#include "web/pyramid.h"
#include "web/tile_data.h"
#include "web/viewer_page.h"

namespace {

const char* const kMapFile = "configMap.txt";

// Bytes of the four grids of `rows` tile rows of the map.
uint64_t bandGridBytes(const MapGeometry& geometry, int64_t rows) {
    uint64_t one = gridBytes(geometry.mapWidth, static_cast<int32_t>(rows));
    return one > UINT64_MAX / 4 ? UINT64_MAX : one * 4;
}

std::string inMiB(uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

// The tile numbers of both ascending lists, ascending, each once.
std::vector<int32_t> unionOf(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    std::vector<int32_t> both;
    both.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return both;
}

// Fails the run at the first tile image that does not load, counting its tiles in the bands
// held (and the rows below them a shard holds, `below`).
[[noreturn]] void failAtMissingTile(const CheckedBuild& build, BandStore& store,
                                    const IntGrid& below,
                                    const std::pair<int32_t, std::string>& failure) {
    MissingTile tile{failure.first, 0, failure.second};
    auto count = [&tile](const IntGrid& grid) {
        for (int32_t column = 0; column < grid.width; ++column) {
            tile.tiles += std::count(grid[column], grid[column] + grid.height, tile.number);
        }
    };
    forEachBand(
        store, [](const IntGrid&) {}, [&](const IntGrid& band, int32_t, int32_t) { count(band); });
    if (below.columns != nullptr) {
        count(below);
    }
    throw Error(missingTileMessage(tile, build.input.lists, build.input.classCounts));
}

}  // namespace

RunFiles bandBuildFiles(const CheckedBuild& build, const std::vector<int32_t>& used,
                        const std::vector<std::string>& parts) {
    const CommandLine& line = build.line;
    RunFiles files = buildFiles(build.input.config, build.input.lists, used);
    const std::string& name = build.input.config.mapName;
    // Removed by every build that keeps none.
    files.records.push_back(buildRecordPath(name));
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
    files.partPrefix = first.substr(0, first.rfind(".part-") + 6);
    files.partCount = count;
    return files;
}

void shardChunkRows(int32_t rows, int32_t index, int32_t count, int32_t& first, int32_t& end) {
    first = static_cast<int32_t>(int64_t{index} * rows / count);
    end = static_cast<int32_t>((int64_t{index} + 1) * rows / count);
}

int32_t chooseBandRows(int32_t asked, const MapGeometry& geometry, uint64_t availableBytes) {
    uint64_t oneRow = bandGridBytes(geometry, geometry.chunkHeight);
    if (oneRow > availableBytes) {
        fail(kMapFile, "a map of " + std::to_string(geometry.mapWidth) + " x " +
                           std::to_string(geometry.mapHeight) + " tiles needs " + inMiB(oneRow) +
                           " of memory for the grids of one chunk row of " +
                           std::to_string(geometry.chunkHeight) + " tiles, more than the " +
                           inMiB(availableBytes) + " available");
    }
    if (asked > 0) {
        return std::min(asked, geometry.rows);
    }
    uint64_t budget = availableBytes / 4;
    if (bandGridBytes(geometry, geometry.mapHeight) <= budget) {
        return geometry.rows;
    }
    uint64_t rows = oneRow == 0 ? 1 : budget / oneRow;
    return static_cast<int32_t>(std::max<uint64_t>(1, std::min<uint64_t>(rows, geometry.rows)));
}

void checkShardGridMemory(int32_t index, int32_t count, const MapGeometry& geometry,
                          uint64_t availableBytes) {
    int32_t first = 0, end = 0;
    shardChunkRows(geometry.rows, index, count, first, end);
    int32_t rows = tileRowOf(geometry, end) - tileRowOf(geometry, first);
    uint64_t bytes = bandGridBytes(geometry, rows);
    if (bytes > availableBytes) {
        fail(kMapFile, "shard " + std::to_string(index) + " of " + std::to_string(count) +
                           " holds its " + std::to_string(rows) + " rows of " +
                           std::to_string(geometry.mapWidth) + " tiles whole for the pyramid: " +
                           inMiB(bytes) + " of memory for their grids, more than the " +
                           inMiB(availableBytes) + " available; run more shards");
    }
}

// The class names the viewer page names each layer's classes by.
const std::vector<std::string> (&viewerClassNames(const CheckedBuild& build))[3] {
    static const std::vector<std::string> none[3];
    if (build.classNames == nullptr) {
        return none;
    }
    return *build.classNames;
}

WriteStage writeStage(const CommandLine& line, const MapGeometry& geometry, int32_t bandRows) {
    if (line.mergeCount > 0) {
        return WriteStage::Merge;
    }
    if (line.shardCount > 0) {
        return WriteStage::Shard;
    }
    return bandRows < geometry.rows ? WriteStage::Bands : WriteStage::Whole;
}

void buildInBands(const CheckedBuild& build) {
    const CommandLine& line = build.line;
    const MapGeometry& geometry = build.plan.geometry;
    const MapConfig& config = build.input.config;
    const bool shard = line.shardCount > 0;
    int32_t firstChunkRow = 0, endChunkRow = geometry.rows;
    if (shard) {
        shardChunkRows(geometry.rows, line.shardIndex, line.shardCount, firstChunkRow, endChunkRow);
    }
    // The digests first: they read the inputs whole before any is used.
    const Provenance inputs = shard ? currentProvenance(build) : Provenance();

    GridPool pool;
    pool.geometry = &geometry;
    BandStore store;
    store.geometry = &geometry;
    store.pool = &pool;
    store.numberBytes = numberBytesFor(build.plan.tileCount);
    for (int32_t first = firstChunkRow; first < endChunkRow; first += build.plan.bandRows) {
        store.bandFirst.push_back(first);
    }
    store.bandFirst.push_back(endChunkRow);

    SdlSession sdl;
    LayerSource layers[3];
    std::vector<int32_t> used;
    OutputFile gridFile;
    ScratchFile shardGrid;
    if (shard) {
        shardGrid.reset(anonymousFile());
    } else {
        gridFile = createOutput(config.tileIndexGridPath);
    }
    std::FILE* gridText = shard ? shardGrid.get() : gridFile.stream;
    BuildProgress& progress = build.progress;
    std::atomic<int64_t>* rowsDone = line.progress ? &progress.rowsClassified : nullptr;
    LayerFindings* findings = nullptr;
    if (firstChunkRow < endChunkRow) {
        for (int layer = 0; layer < 3; ++layer) {
            openLayer(layers[layer], config.layerImagePath[layer], geometry, !shard);
            if (build.findings != nullptr) {
                noteLayer(build.findings->layers[layer], layers[layer]);
                build.findings->layersRead = true;
                findings = build.findings->layers;
            }
        }
    }
    progress.rowCount +=
        3 * int64_t{tileRowOf(geometry, endChunkRow) - tileRowOf(geometry, firstChunkRow)};
    enterPhase(progress, BuildPhase::Classifying);
    // Band b + 1 is read while band b is written: at most its three class grids and band b's
    // tile numbers, formed in its first class grid, are held at once. Small bands are read
    // several at once, as one.
    const size_t bandCount = store.bandFirst.size() - 1;
    const size_t perRead = bandsPerRead(store);
    auto readEnd = [&](size_t b) { return std::min(bandCount, b + perRead); };
    // The layers' helpers, kept until the last band is read.
    std::unique_ptr<Helper[]> readers(new Helper[3]);
    auto startRead = [&](size_t b) {
        int32_t firstRow = tileRowOf(geometry, store.bandFirst[b]);
        int32_t rows = tileRowOf(geometry, store.bandFirst[readEnd(b)]) - firstRow;
        return startBandRead(layers, readers.get(), pool, firstRow, rows, geometry.mapHeight,
                             build.input.classCounts, rowsDone, findings);
    };
    std::unique_ptr<BandRead> next;
    if (firstChunkRow < endChunkRow) {
        next = startRead(0);
    }
    for (size_t b = 0; b < bandCount; b = readEnd(b)) {
        std::unique_ptr<BandRead> read = std::move(next);
        finishBandRead(*read);
        // The tile numbers go into the first class grid's cells.
        computeTileNumbers(read->grids[0], read->grids[1], read->grids[2], read->grids[0],
                           build.input.classCounts[1], build.input.classCounts[2]);
        IntGrid tileNumbers = std::move(read->grids[0]);
        // Kept for the next band only: after the last one the memory goes while the grid
        // file is written.
        if (readEnd(b) < bandCount) {
            giveGrid(pool, read->grids[1]);
            giveGrid(pool, read->grids[2]);
        }
        read.reset();
        if (readEnd(b) < bandCount) {
            next = startRead(readEnd(b));
        }
        writeTileIndexGrid(gridText, tileNumbers);
        if (std::ferror(gridText)) {
            // The grid file's own error comes at its commit; a scratch file's here.
            if (shard) {
                failSystem("scratch file", "cannot write", errno);
            }
        }
        used = unionOf(used, usedTileNumbers(tileNumbers, build.plan.tileCount));
        storeBands(store, tileNumbers, b, readEnd(b));
    }
    // With --web a shard holds its rows whole, and the rows below whose tiles reach up into
    // its pyramid rows too.
    const bool web = line.web && shard && firstChunkRow < endChunkRow;
    IntGrid below;
    if (web) {
        int32_t endRow = tileRowOf(geometry, endChunkRow);
        int32_t rows = rowsReachingUp(build, endRow);
        below = newBandGrid(geometry, rows);
        if (rows > 0) {
            progress.rowCount += 3 * int64_t{rows};
            std::unique_ptr<BandRead> read =
                startBandRead(layers, readers.get(), pool, endRow, rows, geometry.mapHeight,
                              build.input.classCounts, rowsDone);
            finishBandRead(*read);
            computeTileNumbers(read->grids[0], read->grids[1], read->grids[2], below,
                               build.input.classCounts[1], build.input.classCounts[2]);
            used = unionOf(used, usedTileNumbers(below, build.plan.tileCount));
        }
    }
    // A whole build decodes the layers to their ends, so that a damaged end fails as before;
    // a shard stops after its last row.
    for (LayerSource& layer : layers) {
        if (layer.png && !shard) {
            finishPngLayer(*layer.png);
        }
        layer = LayerSource();
    }
    readers.reset();

    // The render holds two bands read back, the one drawn and the next one, or the one band
    // kept; grids of bands read several at once are of another height.
    while (pool.spare.size() > (store.spill && perRead == 1 ? 2u : 0u)) {
        pool.spare.pop_back();
    }

    // Every tile image the run uses must load before anything is written, and no output may
    // replace another or a file that the next run reads again; what killed runs left of the
    // outputs then goes, as in a whole build.
    progress.render.tileCount = static_cast<int64_t>(used.size());
    enterPhase(progress, BuildPhase::LoadingTiles);
    std::vector<std::pair<int32_t, std::string>> failures;
    TileSet tileSet = loadTileSetNoting(used, config.tileExtension, failures, &progress.render);
    if (!failures.empty()) {
        failAtMissingTile(build, store, below, failures.front());
    }
    if (build.findings != nullptr) {
        for (size_t i = 0; i < used.size(); ++i) {
            build.findings->tiles.push_back({used[i], tileSet.tiles[i]->w, tileSet.tiles[i]->h});
        }
    }
    checkDistinctOutputs(build.plan.outputs, bandBuildFiles(build, used));
    // As many drawers as the memory left beside the bands holds, or a failure before anything
    // is written. The render keeps copies of the bands it draws at once, and runs its first
    // drawer on a thread of its own too.
    const bool renders = firstChunkRow < endChunkRow || !shard;
    uint64_t forDrawers = 0;
    // The first band is the largest: the others have as many chunk rows or fewer, and only the
    // map's last chunk row may be shorter.
    const int32_t bandEnd = std::min(endChunkRow, firstChunkRow + build.plan.bandRows);
    const uint64_t largestBand = gridBytes(
        geometry.mapWidth, tileRowOf(geometry, bandEnd) - tileRowOf(geometry, firstChunkRow));
    if (renders) {
        const uint64_t band = largestBand;
        const uint64_t copies = uint64_t(renderBandCopies(band)) * band;
        const uint64_t beside =
            copies + renderMemory(geometry, tileSet, build.plan.outputs.format).perThread;
        const uint64_t available = availableMemory();
        forDrawers = available > beside ? available - beside : 0;
    }
    const int32_t drawers = renders ? drawersThatFit(geometry, tileSet, build.plan.outputs.format,
                                                     line.jobs, forDrawers)
                                    : line.jobs;
    // The pyramid is made once the drawers are done, beside the same bands: as many of its
    // workers as that memory holds, or a refusal before anything is written.
    const int32_t pyramidWorkers =
        line.web && renders ? pyramidWorkersThatFit(geometry, tileSet, build.plan.outputs.format,
                                                    line.jobs, forDrawers)
                            : line.jobs;
    leftTemporaries(outputPaths(build.plan.outputs), true);
    if (!shard) {
        if (line.tmx) {
            checkTiledTileNumbers(used.back());
            build.plan.tiled.tiles = tiledTiles(tileSet);
        }
        commitOutput(gridFile);
        if (line.tmx) {
            writeTiledMapRows(build.plan.tiled, [&](TiledLayerFile& layer) {
                forEachBand(
                    store, [](const IntGrid&) {},
                    [&](const IntGrid& band, int32_t, int32_t) { appendTiledRows(layer, band); });
            });
        }
    }
    std::vector<PartTile> partTiles;
    if (shard) {
        for (size_t i = 0; i < used.size(); ++i) {
            PartTile tile;
            tile.number = used[i];
            tile.width = tileSet.tiles[i]->w;
            tile.height = tileSet.tiles[i]->h;
            tile.digest = fileDigest(tilePath(used[i], config.tileExtension));
            partTiles.push_back(tile);
        }
    }

    progress.render.chunkCount = int64_t{geometry.columns} * (endChunkRow - firstChunkRow);
    // The chunk images, the overview of a whole build, and the pyramid images it writes.
    const PyramidGeometry pyramid = pyramidGeometry(geometry);
    progress.render.pyramidCount =
        !line.web ? 0
        : shard   ? (web ? pyramidWindowImageCount(pyramid,
                                                   shardWindow(geometry, firstChunkRow, endChunkRow))
                         : 0)
                  : pyramidImageCount(pyramid);
    progress.images = progress.render.chunkCount + (shard ? 0 : 1) + progress.render.pyramidCount;
    RenderSettings settings;
    settings.jobs = drawers;
    settings.format = build.plan.outputs.format;
    settings.overview = overviewFilter(line.overview);
    settings.progress = &progress.render;
    // A shard's overview cells go into its part; only the merge encodes the overview image.
    settings.overviewImage = !shard;
    // The render holds copies of bands as large as the one its drawers were counted with.
    settings.largestBandBytes = largestBand;
    enterPhase(progress, BuildPhase::Drawing);
    MapRenderPtr render;
    // With --web, the viewer's data files of each band's chunks, and the tiles of each tile
    // number for the page's legend.
    std::vector<int64_t> counts(used.size());
    if (renders) {
        render = startRender(geometry, config.mapName, tileSet, settings);
        forEachBand(
            store, [&](const IntGrid& band) { renumberTiles(band, used); },
            [&](const IntGrid& band, int32_t first, int32_t end) {
                renderChunkRows(*render, band, first, end);
                if (line.web) {
                    writeTileData(band, tileRowOf(geometry, first), &used, geometry, config.mapName,
                                  first, end);
                    addTileCounts(band, counts);
                }
            },
            // A BMP overview's rows go out bottom first as they are drawn.
            !shard && build.plan.outputs.format == ImageFileFormat::Bmp);
        awaitChunkRows(*render);
    }
    PieceStore pieces;
    if (web) {
        enterPhase(progress, BuildPhase::Pyramid);
        writeShardPyramid(build, store, below, used, tileSet, firstChunkRow, endChunkRow, pieces,
                          pyramidWorkers);
    }
    if (shard) {
        writePart(build, inputs, gridText, render ? renderOverview(*render) : nullptr,
                  firstChunkRow, endChunkRow, partTiles, pieces);
    } else {
        finishRender(*render);
    }
    if (line.web && !shard) {
        enterPhase(progress, BuildPhase::Pyramid);
        writeBandedPyramid(build, store, used, tileSet, pyramidWorkers);
        writeViewerPage(
            config.mapName, geometry, build.plan.outputs.format,
            viewerTiles(used, counts, viewerClassNames(build), build.input.classCounts, {}));
    }
}

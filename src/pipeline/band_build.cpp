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
#include "draw/render_memory.h"
#include "grid/int_grid.h"
#include "grid/tile_variants.h"
#include "grid/used_tiles.h"
#include "pipeline/band_pyramid.h"
#include "pipeline/band_read.h"
#include "pipeline/band_store.h"
#include "pipeline/build_record.h"
#include "pipeline/digest.h"
#include "pipeline/part_file.h"
#include "pipeline/part_record.h"
#include "pipeline/progress.h"
#include "pipeline/render_setup.h"
#include "pipeline/rows_below.h"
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
    const RowRange shard = shardChunkRows(geometry.rows, index, count);
    int32_t rows = tileRowOf(geometry, shard.end) - tileRowOf(geometry, shard.first);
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

namespace {

// The tile rows below a band whose tiles reach up into its seamless chunks: none without
// --seamless.
int32_t seamlessReach(const CheckedBuild& build) {
    return build.line.seamless ? rowsReachingUp(build, 0) : 0;
}

// What the classifying stage of a build in bands leaves to the stages after it.
struct ClassifiedBands {
    int32_t firstChunkRow = 0, endChunkRow = 0;  // the run's chunk rows
    GridPool pool;
    BandStore store;            // the run's tile numbers, band by band
    std::vector<int32_t> used;  // the tile numbers the run draws, ascending
    OutputFile gridFile;        // the whole map's grid file, its text written band by band
    ScratchFile shardGrid;      // or a shard's grid rows, for its part
    std::FILE* gridText = nullptr;
    size_t perRead = 1;  // bands read at once
    // With --web a shard holds its rows whole, and the rows below whose tiles reach up into
    // its pyramid rows too; with --seamless those rows, which reach into its chunks; with
    // --transitions at least the row below, whose cells spill over its last.
    bool shardPyramid = false;
    IntGrid below;
    // With --transitions: the tile row above a shard's first (empty where the map starts
    // there), and each band's first and last tile rows, for the bands next to it.
    std::vector<int32_t> rowAbove;
    std::vector<std::vector<int32_t>> bandTops, bandBottoms;
};

// One tile row of a grid, column by column.
std::vector<int32_t> gridRow(const IntGrid& grid, int32_t row) {
    std::vector<int32_t> cells(static_cast<size_t>(grid.width));
    for (int32_t column = 0; column < grid.width; ++column) {
        cells[static_cast<size_t>(column)] = grid[column][row];
    }
    return cells;
}

// A row of tile numbers renumbered for the tile set of `used`, as renumberTiles renumbers a
// band's.
std::vector<int32_t> renumberedRow(const MapGeometry& geometry, const std::vector<int32_t>& numbers,
                                   const std::vector<int32_t>& used, const TileSet& tileSet,
                                   int32_t mapRow) {
    IntGrid row = newBandGrid(geometry, 1);
    for (int32_t column = 0; column < row.width; ++column) {
        row[column][0] = numbers[static_cast<size_t>(column)];
    }
    renumberTiles(row, used);
    // With variants, each cell the entry it draws, by its row in the whole map.
    pickVariants(row, mapRow, tileSet.numbers, tileSet.variants);
    return gridRow(row, 0);
}

// With --transitions, a band with the tile rows next to it that are on the map (`above` and
// `below`, tile numbers, empty where the map ends), whose cells spill over its edge rows: a
// new grid with those rows renumbered for the tile set of `used`, around the band's rows, the
// first of which is map row `firstRow`.
IntGrid bandWithEdges(const MapGeometry& geometry, const IntGrid& band, int32_t firstRow,
                      const std::vector<int32_t>& above, const std::vector<int32_t>& below,
                      const std::vector<int32_t>& used, const TileSet& tileSet) {
    const int32_t up = above.empty() ? 0 : 1, down = below.empty() ? 0 : 1;
    IntGrid grid = newBandGrid(geometry, band.height + up + down);
    const std::vector<int32_t> top =
        up != 0 ? renumberedRow(geometry, above, used, tileSet, firstRow - 1) : above;
    const std::vector<int32_t> bottom =
        down != 0 ? renumberedRow(geometry, below, used, tileSet, firstRow + band.height) : below;
    for (int32_t column = 0; column < grid.width; ++column) {
        const size_t c = static_cast<size_t>(column);
        if (up != 0) {
            grid[column][0] = top[c];
        }
        std::copy(band[column], band[column] + band.height, grid[column] + up);
        if (down != 0) {
            grid[column][up + band.height] = bottom[c];
        }
    }
    return grid;
}

// Reads and classifies the run's chunk rows band by band, each band's grid text written and
// its tile numbers stored before the next is used.
void classifyBands(const CheckedBuild& build, ClassifiedBands& bands) {
    const CommandLine& line = build.line;
    const MapGeometry& geometry = build.plan.geometry;
    const MapConfig& config = build.input.config;
    const bool shard = build.plan.stage == WriteStage::Shard;
    const int32_t firstChunkRow = bands.firstChunkRow, endChunkRow = bands.endChunkRow;
    GridPool& pool = bands.pool;
    pool.geometry = &geometry;
    BandStore& store = bands.store;
    store.geometry = &geometry;
    store.pool = &pool;
    store.numberBytes = numberBytesFor(build.plan.tileCount);
    for (int32_t first = firstChunkRow; first < endChunkRow; first += build.plan.bandRows) {
        store.bandFirst.push_back(first);
    }
    store.bandFirst.push_back(endChunkRow);

    LayerSource layers[3];
    std::vector<int32_t>& used = bands.used;
    if (shard) {
        bands.shardGrid.reset(anonymousFile());
    } else {
        bands.gridFile = createOutput(config.tileIndexGridPath);
    }
    std::FILE* gridText = shard ? bands.shardGrid.get() : bands.gridFile.stream;
    bands.gridText = gridText;
    BuildProgress& progress = build.progress;
    std::atomic<int64_t>* rowsDone = line.progress ? &progress.rowsClassified : nullptr;
    LayerFindings* findings = nullptr;
    // A whole map's layers are decoded to their ends, so that a damaged end fails as a whole
    // build's does; a shard stops after its last row.
    const LayerEnd end = shard ? LayerEnd::StopAfterRows : LayerEnd::ReadToEnd;
    if (firstChunkRow < endChunkRow) {
        for (int layer = 0; layer < 3; ++layer) {
            openLayer(layers[layer], config.layerImagePath[layer], geometry, end);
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
    bands.perRead = perRead;
    auto readEnd = [&](size_t b) { return std::min(bandCount, b + perRead); };
    // The layers' helpers, kept until the last band is read.
    std::unique_ptr<Helper[]> readers(new Helper[3]);
    auto startRead = [&](size_t b) {
        int32_t firstRow = tileRowOf(geometry, store.bandFirst[b]);
        int32_t rows = tileRowOf(geometry, store.bandFirst[readEnd(b)]) - firstRow;
        return startBandRead(layers, readers.get(), pool, firstRow, rows, geometry.mapHeight,
                             build.input.classCounts, rowsDone, findings);
    };
    // With --transitions the cells of the row above a shard's first spill over it: that row
    // is read first, the layers being read from the top.
    const int32_t firstTileRow = tileRowOf(geometry, firstChunkRow);
    if (line.transitions && firstChunkRow < endChunkRow && firstTileRow > 0) {
        progress.rowCount += 3;
        std::unique_ptr<BandRead> read =
            startBandRead(layers, readers.get(), pool, firstTileRow - 1, 1, geometry.mapHeight,
                          build.input.classCounts, rowsDone);
        finishBandRead(*read);
        computeTileNumbers(read->grids[0], read->grids[1], read->grids[2], read->grids[0],
                           build.input.classCounts[1], build.input.classCounts[2]);
        bands.rowAbove = gridRow(read->grids[0], 0);
        used = unionOf(used, usedTileNumbers(read->grids[0], build.plan.tileCount));
    }
    bands.bandTops.resize(bandCount);
    bands.bandBottoms.resize(bandCount);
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
        if (line.transitions) {
            const int32_t gridFirst = tileRowOf(geometry, store.bandFirst[b]);
            for (size_t k = b; k < readEnd(b); ++k) {
                const int32_t first = tileRowOf(geometry, store.bandFirst[k]) - gridFirst;
                const int32_t last = tileRowOf(geometry, store.bandFirst[k + 1]) - gridFirst - 1;
                bands.bandTops[k] = gridRow(tileNumbers, first);
                bands.bandBottoms[k] = gridRow(tileNumbers, last);
            }
        }
        storeBands(store, tileNumbers, b, readEnd(b));
    }
    bands.shardPyramid = line.web && shard && firstChunkRow < endChunkRow;
    const int32_t endTileRow = tileRowOf(geometry, endChunkRow);
    const bool seamlessShard = line.seamless && shard && firstChunkRow < endChunkRow;
    const bool spillingShard =
        line.transitions && shard && firstChunkRow < endChunkRow && endTileRow < geometry.mapHeight;
    if (bands.shardPyramid || seamlessShard || spillingShard) {
        int32_t endRow = endTileRow;
        int32_t rows = bands.shardPyramid || seamlessShard ? rowsReachingUp(build, endRow) : 0;
        if (line.transitions) {
            rows = std::max(rows, std::min(1, geometry.mapHeight - endRow));
        }
        bands.below = newBandGrid(geometry, rows);
        if (rows > 0) {
            progress.rowCount += 3 * int64_t{rows};
            std::unique_ptr<BandRead> read =
                startBandRead(layers, readers.get(), pool, endRow, rows, geometry.mapHeight,
                              build.input.classCounts, rowsDone);
            finishBandRead(*read);
            computeTileNumbers(read->grids[0], read->grids[1], read->grids[2], bands.below,
                               build.input.classCounts[1], build.input.classCounts[2]);
            used = unionOf(used, usedTileNumbers(bands.below, build.plan.tileCount));
        }
    }
    for (LayerSource& layer : layers) {
        if (layer.png && end == LayerEnd::ReadToEnd) {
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
}

// Draws the run's chunk rows band by band with `settings` and, with --web, writes the viewer's
// data files of each band's chunks and counts the tiles of each entry of the tile set into
// `counts`, for the page's legend. Returns the render, its chunk rows all drawn.
MapRenderPtr drawBands(const CheckedBuild& build, ClassifiedBands& bands, const TileSet& tileSet,
                       const RenderSettings& settings, BandOrder order,
                       std::vector<int64_t>& counts) {
    const MapGeometry& geometry = build.plan.geometry;
    const std::string& mapName = build.input.config.mapName;
    const std::vector<int32_t>& used = bands.used;
    MapRenderPtr render = startRender(geometry, mapName, tileSet, settings);
    // The row below a shard's last, for its spills.
    std::vector<int32_t> rowBelow;
    if (build.line.transitions && bands.below.columns != nullptr && bands.below.height > 0) {
        rowBelow = gridRow(bands.below, 0);
    }
    // Seamless chunks are drawn with the rows below their band whose tiles reach up into them.
    RowsBelow drawn;
    drawn.reach = seamlessReach(build);
    drawn.fromBottom = order == BandOrder::FromBottom;
    drawn.draw = [&](const IntGrid& rows, int32_t first, int32_t end) {
        if (!build.line.transitions) {
            renderChunkRows(*render, rows, first, end);
            return;
        }
        // With the rows next to the band, whose cells spill over its edge rows: the row above
        // it, and the row below where the rows handed on hold none below the band.
        const std::vector<int32_t>& starts = bands.store.bandFirst;
        const size_t b =
            static_cast<size_t>(std::find(starts.begin(), starts.end(), first) - starts.begin());
        const size_t count = starts.size() - 1;
        const std::vector<int32_t>& up = b > 0 ? bands.bandBottoms[b - 1] : bands.rowAbove;
        const bool holdsBelow = rows.height > tileRowOf(geometry, end) - tileRowOf(geometry, first);
        const std::vector<int32_t> none;
        const std::vector<int32_t>& down = holdsBelow      ? none
                                           : b + 1 < count ? bands.bandTops[b + 1]
                                                           : rowBelow;
        IntGrid edged =
            bandWithEdges(geometry, rows, tileRowOf(geometry, first), up, down, used, tileSet);
        renderChunkRows(*render, edged, first, end, up.empty() ? 0 : 1);
    };
    forEachBand(
        bands.store, [&](const IntGrid& band) { renumberTiles(band, used); },
        [&](const IntGrid& band, int32_t first, int32_t end) {
            // With variants, each cell the entry it draws, by its row in the whole map.
            pickVariants(band, tileRowOf(geometry, first), tileSet.numbers, tileSet.variants);
            addBand(drawn, band, first, end);
            if (build.line.web) {
                writeTileData(band, tileRowOf(geometry, first), &tileSet.numbers, geometry, mapName,
                              first, end);
                addTileCounts(band, counts);
            }
        },
        order);
    if (build.line.seamless && bands.below.height > 0) {
        // A copy: the shard's pyramid renumbers the rows below itself.
        IntGrid rows = newBandGrid(geometry, bands.below.height);
        for (int32_t column = 0; column < rows.width; ++column) {
            std::copy(bands.below[column], bands.below[column] + rows.height, rows[column]);
        }
        renumberTiles(rows, used);
        pickVariants(rows, tileRowOf(geometry, bands.endChunkRow), tileSet.numbers,
                     tileSet.variants);
        addRowsBelowLast(drawn, std::move(rows));
    }
    finishBands(drawn);
    awaitChunkRows(*render);
    return render;
}

// The settings of the render of a build in bands, with `workers`' drawers; its copies of
// bands are as large as the one its drawers were counted with.
RenderSettings bandRenderSettings(const CheckedBuild& build, const DrawWorkers& workers,
                                  uint64_t largestBand) {
    RenderSettings settings;
    settings.jobs = workers.drawers;
    settings.format = build.plan.outputs.format;
    settings.overview = overviewFilter(build.line.overview);
    settings.seamless = build.line.seamless;
    settings.progress = &build.progress.render;
    settings.largestBandBytes = largestBand;
    return settings;
}

// The last stage of the whole map built in bands: the grid file committed, the Tiled files,
// the chunk images and the overview, and with --web the pyramid and the viewer page.
void writeWholeInBands(const CheckedBuild& build, ClassifiedBands& bands, const TileSet& tileSet,
                       const DrawWorkers& workers, uint64_t largestBand) {
    const CommandLine& line = build.line;
    const MapGeometry& geometry = build.plan.geometry;
    const MapConfig& config = build.input.config;
    BuildProgress& progress = build.progress;
    const std::vector<int32_t>& used = bands.used;
    settleTiledTiles(build, used, tileSet);
    commitOutput(bands.gridFile);
    if (line.tmx) {
        // With variants the cells name the entry each draws.
        const bool entries = hasVariants(tileSet);
        writeTiledMapRows(build.plan.tiled, [&](TiledLayerFile& layer) {
            forEachBand(
                bands.store,
                [&](const IntGrid& band) {
                    if (entries) {
                        renumberTiles(band, used);
                    }
                },
                [&](const IntGrid& band, int32_t first, int32_t) {
                    pickVariants(band, tileRowOf(geometry, first), tileSet.numbers,
                                 tileSet.variants);
                    appendTiledRows(layer, band);
                });
        });
    }
    // The chunk images, the overview, and with --web every pyramid image.
    progress.render.chunkCount = int64_t{geometry.columns} * geometry.rows;
    progress.render.pyramidCount = line.web ? pyramidImageCount(pyramidGeometry(geometry)) : 0;
    progress.images = progress.render.chunkCount + 1 + progress.render.pyramidCount;
    RenderSettings settings = bandRenderSettings(build, workers, largestBand);
    enterPhase(progress, BuildPhase::Drawing);
    std::vector<int64_t> counts(tileSet.numbers.size());
    // A BMP overview's rows go out bottom first as they are drawn.
    const BandOrder order = build.plan.outputs.format == ImageFileFormat::Bmp
                                ? BandOrder::FromBottom
                                : BandOrder::FromTop;
    MapRenderPtr render = drawBands(build, bands, tileSet, settings, order, counts);
    finishRender(*render);
    if (line.web) {
        enterPhase(progress, BuildPhase::Pyramid);
        writeBandedPyramid(build, bands.store, used, tileSet, workers.pyramidWorkers);
        writeViewerPage(config.mapName, geometry, build.plan.outputs.format,
                        viewerTiles(used, countsByTileNumber(tileSet, counts),
                                    viewerClassNames(build), build.input.classCounts, {}));
    }
}

// The last stage of a shard: its rows' chunk images, with --web the pyramid images that only
// it computes, then its part file, made from `inputs`.
void writeShard(const CheckedBuild& build, ClassifiedBands& bands, const TileSet& tileSet,
                const DrawWorkers& workers, uint64_t largestBand, const Provenance& inputs) {
    const MapGeometry& geometry = build.plan.geometry;
    BuildProgress& progress = build.progress;
    const std::vector<int32_t>& used = bands.used;
    const RowRange rows{bands.firstChunkRow, bands.endChunkRow};
    std::vector<PartTile> partTiles;
    for (size_t i = 0; i < tileSet.tiles.size(); ++i) {
        PartTile tile;
        tile.number = tileSet.numbers[i];
        tile.variant = tileSet.variants.empty() ? 0 : tileSet.variants[i];
        tile.width = tileSet.tiles[i]->w;
        tile.height = tileSet.tiles[i]->h;
        tile.digest =
            fileDigest(variantPath(tile.number, tile.variant, build.input.config.tileExtension));
        partTiles.push_back(tile);
    }
    // Its chunk images and the pyramid images it writes.
    progress.render.chunkCount = int64_t{geometry.columns} * (rows.end - rows.first);
    progress.render.pyramidCount =
        bands.shardPyramid ? pyramidWindowImageCount(pyramidGeometry(geometry),
                                                     shardWindow(geometry, rows.first, rows.end))
                           : 0;
    progress.images = progress.render.chunkCount + progress.render.pyramidCount;
    RenderSettings settings = bandRenderSettings(build, workers, largestBand);
    // Its overview cells go into its part; only the merge encodes the overview image.
    settings.overviewImage = false;
    enterPhase(progress, BuildPhase::Drawing);
    MapRenderPtr render;
    std::vector<int64_t> counts(tileSet.numbers.size());
    if (rows.first < rows.end) {
        render = drawBands(build, bands, tileSet, settings, BandOrder::FromTop, counts);
    }
    PieceStore pieces;
    if (bands.shardPyramid) {
        enterPhase(progress, BuildPhase::Pyramid);
        // With --transitions, the row above the shard's, renumbered as its own rows are.
        const std::vector<int32_t> above =
            bands.rowAbove.empty() ? bands.rowAbove
                                   : renumberedRow(geometry, bands.rowAbove, used, tileSet,
                                                   tileRowOf(geometry, rows.first) - 1);
        writeShardPyramid(build, bands.store, bands.below, used, tileSet, rows.first, rows.end,
                          pieces, workers.pyramidWorkers, above);
    }
    PartContent part{inputs, bands.gridText, render ? renderOverview(*render) : nullptr,
                     rows,   partTiles,      &pieces};
    writePart(build, part);
}

}  // namespace

void buildInBands(const CheckedBuild& build) {
    const CommandLine& line = build.line;
    const MapGeometry& geometry = build.plan.geometry;
    const bool shard = build.plan.stage == WriteStage::Shard;
    ClassifiedBands bands;
    bands.endChunkRow = geometry.rows;
    if (shard) {
        const RowRange rows = shardChunkRows(geometry.rows, line.shardIndex, line.shardCount);
        bands.firstChunkRow = rows.first;
        bands.endChunkRow = rows.end;
    }
    // The digests first: they read the inputs whole before any is used.
    const Provenance inputs = shard ? currentProvenance(build) : Provenance();
    SdlSession sdl;
    classifyBands(build, bands);

    // Every tile image the run uses must load before anything is written, and no output may
    // replace another or a file that the next run reads again; what killed runs left of the
    // outputs then goes, as in a whole build.
    RunTiles tiles = loadRunTiles(build, bands.used);
    if (!tiles.failures.empty()) {
        failAtMissingTile(build, bands.store, bands.below, tiles.failures.front());
    }
    settleTransitions(build, tiles.tileSet);
    noteTileSizes(build, tiles.tileSet);
    checkDistinctOutputs(build.plan.outputs, runFiles(build, bands.used, {}, &tiles.tileSet));
    // As many drawers as the memory left beside the bands holds, or a failure before anything
    // is written. The render keeps copies of the bands it draws at once, and runs its first
    // drawer on a thread of its own too.
    const bool renders = bands.firstChunkRow < bands.endChunkRow || !shard;
    // The first band is the largest: the others have as many chunk rows or fewer, and only the
    // map's last chunk row may be shorter.
    const int32_t bandEnd = std::min(bands.endChunkRow, bands.firstChunkRow + build.plan.bandRows);
    // Seamless chunks are drawn from their band with the rows below it that reach up into them:
    // one band more kept beside the render, with those rows.
    const uint64_t largestBand = gridBytes(
        geometry.mapWidth, tileRowOf(geometry, bandEnd) - tileRowOf(geometry, bands.firstChunkRow) +
                               seamlessReach(build));
    DrawWorkers workers{line.jobs, line.jobs};
    if (renders) {
        const uint64_t copies =
            uint64_t(renderBandCopies(largestBand) + (line.seamless ? 1 : 0)) * largestBand;
        const uint64_t beside =
            copies + renderMemory(geometry, tiles.tileSet, build.plan.outputs.format).perThread;
        const uint64_t available = availableMemory();
        // The pyramid is made once the drawers are done, beside the same bands.
        workers = workersThatFit(build, tiles.tileSet, available > beside ? available - beside : 0);
    }
    removeLeftTemporaries(outputPaths(build.plan.outputs));
    if (shard) {
        writeShard(build, bands, tiles.tileSet, workers, largestBand, inputs);
    } else {
        writeWholeInBands(build, bands, tiles.tileSet, workers, largestBand);
    }
}

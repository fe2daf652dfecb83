/*
 * Reads the three layer images of a map a band of rows at a time and turns their reds into class
 * indexes. A layer is opened once and then gives band after band: a PNG through a reader that
 * stays open, another format from a surface decoded whole at the opening. startBandRead may give
 * large PNG reads to helper threads; finishBandRead must follow, as it waits for them, reads the
 * remaining layers and passes on failures. countTilesInBands goes through the whole map without
 * helpers and adds up how often each tile number occurs.
 */
#include "pipeline/band_read.h"

#include <SDL.h>

#include <algorithm>
#include <map>

#include "classify/classify_layer.h"
#include "classify/tile_index_grid.h"
#include "common/error.h"
#include "common/first_failure.h"
#include "grid/used_tiles.h"

namespace {

// May run on a helper thread, where an exception could not reach the caller, so it is kept in the
// layer's own slot until finishBandRead throws it again.
void readLayer(BandRead& read, int layer) noexcept {
    try {
        if (read.findings != nullptr) {
            // The reds first, as a check reads them, for the warnings it would print.
            const IntGrid& grid = read.grids[layer];
            // The -1 leaves the reds as they are for addLayerReds; quantiseReds overwrites them in
            // the grid, so it comes last.
            readLayerBand(read.layers[layer], grid, read.firstRow, read.mapHeight, -1,
                          read.rowsDone);
            addLayerReds(read.findings[layer], grid, read.firstRow);
            quantiseReds(grid, read.classCounts[layer] - 1);
            return;
        }
        readLayerBand(read.layers[layer], read.grids[layer], read.firstRow, read.mapHeight,
                      read.classCounts[layer] - 1, read.rowsDone);
    } catch (...) {
        read.failures[layer] = std::current_exception();
    }
}

}  // namespace

void openLayer(LayerSource& layer, const std::string& path, const MapGeometry& geometry,
               LayerEnd end) {
    layer.path = path;
    layer.file = openInput(path);
    ImageHeader header = readImageHeader(layer.file.get(), path);
    layer.header = header;
    // The file stays open for a PNG, because its reader goes on taking rows from it in later
    // bands.
    if (header.format == DetectedFormat::Png) {
        layer.png.reset(new PngLayerReader(openPngLayer(
            layer.file.get(), path, geometry.mapWidth, geometry.mapHeight,
            end == LayerEnd::ReadToEnd ? LayerReading::ToTheEnd : LayerReading::Partly)));
        return;
    }
    // From here on the pixels come from the surface, so the stream is closed before the image is
    // loaded by its path.
    layer.file.reset();
    layer.surface = loadImage(path, "; save it as PNG");
}

// Call it after openLayer, which sets either the PNG reader or the surface; the size is taken from
// the one that is set.
void noteLayer(LayerFindings& findings, const LayerSource& layer) {
    findings.lossy = isLossy(layer.header.format);
    findings.formatName = imageFormatName(layer.header.format);
    findings.width = layer.png ? layer.png->size.width : layer.surface->w;
    findings.height = layer.png ? layer.png->size.height : layer.surface->h;
}

// Writes into `reds` although it is const: that covers the grid's own fields, not its cells. A
// maxClassIndex of -1 leaves plain reds; otherwise it is the class count less one.
void readLayerBand(LayerSource& layer, const IntGrid& reds, int32_t firstRow, int32_t mapHeight,
                   int32_t maxClassIndex, std::atomic<int64_t>* rowsDone) {
    if (layer.png) {
        // Into classes as they go into the grid, not in a pass of their own.
        const ClassTable classes = classTable(std::max(maxClassIndex, 0));
        // A null table means plain reds. The clamp to 0 above only keeps -1 from reaching
        // classTable.
        readPngLayerRows(*layer.png, reds, firstRow, maxClassIndex >= 0 ? classes.classOf : nullptr,
                         rowsDone);
        return;
    }
    sampleLayerRows(layer.surface.get(), reds, firstRow, mapHeight);
    if (rowsDone != nullptr) {
        *rowsDone += reds.height;
    }
    if (maxClassIndex >= 0) {
        quantiseReds(reds, maxClassIndex);
    }
}

// The layers, class counts, findings and progress counter are kept by pointer, so they must
// outlive the read.
std::unique_ptr<BandRead> startBandRead(LayerSource (&layers)[3], Helper* helpers, GridPool& pool,
                                        int32_t firstRow, int32_t rows, int32_t mapHeight,
                                        const int32_t (&classCounts)[3],
                                        std::atomic<int64_t>* rowsDone, LayerFindings* findings) {
    std::unique_ptr<BandRead> read(new BandRead);
    read->helpers = helpers;
    read->layers = layers;
    read->classCounts = classCounts;
    read->rowsDone = rowsDone;
    read->findings = findings;
    read->firstRow = firstRow;
    read->mapHeight = mapHeight;
    for (IntGrid& grid : read->grids) {
        grid = takeGrid(pool, rows);
    }
    // Multiplied in 64 bits, as 65536 columns by 32768 rows would already overflow 32.
    const bool large = int64_t{read->grids[0].width} * rows >= kHelperCells;
    for (int layer = 0; layer < 3; ++layer) {
        if (layers[layer].png && large) {
            // The task holds this plain pointer, so the BandRead must live until its reads have
            // been awaited. Moving the unique_ptr does not move the object.
            BandRead* reading = read.get();
            // Otherwise read when finished.
            read->onThread[layer] =
                handOver(helpers[layer], [reading, layer] { readLayer(*reading, layer); });
        }
    }
    return read;
}

// A failure in one layer does not keep the others from being read. As failures are kept by layer,
// the one thrown does not depend on which thread failed first.
void finishBandRead(BandRead& read) {
    read.awaitReads();
    for (int layer = 0; layer < 3; ++layer) {
        if (!read.onThread[layer]) {
            readLayer(read, layer);
        }
    }
    rethrowFirstInOrder(read.failures);
}

std::vector<std::pair<int32_t, int64_t>> countTilesInBands(const CheckedBuild& build,
                                                           LayerFindings (&layers)[3]) {
    const MapGeometry& geometry = build.plan.geometry;
    LayerSource sources[3];
    for (int layer = 0; layer < 3; ++layer) {
        LayerFindings& findings = layers[layer];
        findings.path = build.input.config.layerImagePath[layer];
        findings.classListPath = build.input.lists.classListPath[layer];
        findings.classCount = build.input.classCounts[layer];
        {
            // The findings are filled from the header first, so the caller has them even if
            // openLayer throws.
            InputFile file = openInput(findings.path);
            ImageHeader header = readImageHeader(file.get(), findings.path);
            findings.lossy = isLossy(header.format);
            findings.formatName = imageFormatName(header.format);
            findings.width = static_cast<int32_t>(header.width);
            findings.height = static_cast<int32_t>(header.height);
        }
        openLayer(sources[layer], findings.path, geometry, LayerEnd::ReadToEnd);
        // The decoded size replaces the header's, which some formats do not make known.
        if (sources[layer].surface) {
            findings.width = sources[layer].surface->w;
            findings.height = sources[layer].surface->h;
        }
    }
    std::map<int32_t, int64_t> counts;
    BuildProgress& progress = build.progress;
    std::atomic<int64_t>* rowsDone = build.line.progress ? &progress.rowsClassified : nullptr;
    progress.rowCount += 3 * int64_t{geometry.mapHeight};
    enterPhase(progress, BuildPhase::Classifying);
    // bandRows must be at least 1 for the loop to advance. With 10 chunk rows and bands of 4,
    // bands start at 0, 4 and 8, and the last has 2.
    for (int32_t first = 0; first < geometry.rows; first += build.plan.bandRows) {
        int32_t firstRow = tileRowOf(geometry, first);
        int32_t rows =
            tileRowOf(geometry, std::min(geometry.rows, first + build.plan.bandRows)) - firstRow;
        IntGrid grids[3] = {newBandGrid(geometry, rows), newBandGrid(geometry, rows),
                            newBandGrid(geometry, rows)};
        for (int layer = 0; layer < 3; ++layer) {
            readLayerBand(sources[layer], grids[layer], firstRow, geometry.mapHeight, -1, rowsDone);
            addLayerReds(layers[layer], grids[layer], firstRow);
            quantiseReds(grids[layer], build.input.classCounts[layer] - 1);
        }
        IntGrid numbers = newBandGrid(geometry, rows);
        computeTileNumbers(grids[0], grids[1], grids[2], numbers, build.input.classCounts[1],
                           build.input.classCounts[2]);
        std::vector<int32_t> used = usedTileNumbers(numbers, build.plan.tileCount);
        std::vector<int64_t> bandCounts(used.size(), 0);
        for (int32_t column = 0; column < numbers.width; ++column) {
            for (int32_t row = 0; row < numbers.height; ++row) {
                int32_t number = numbers[column][row];
                // lower_bound needs `used` ascending and holding each number of the band: with 2,
                // 5 and 9 in use, a 5 is counted at index 1. Counting in an array leaves one map
                // access per distinct number of a band instead of one per cell.
                ++bandCounts[std::lower_bound(used.begin(), used.end(), number) - used.begin()];
            }
        }
        for (size_t i = 0; i < used.size(); ++i) {
            counts[used[i]] += bandCounts[i];
        }
    }
    // As a whole check, the layers are decoded to their ends.
    for (LayerSource& layer : sources) {
        if (layer.png) {
            finishPngLayer(*layer.png);
        }
    }
    // The map is ordered by key, so the pairs come out by rising tile number, with only the
    // numbers that occur.
    return std::vector<std::pair<int32_t, int64_t>>(counts.begin(), counts.end());
}

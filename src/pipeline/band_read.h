// Reading the three layer images band by band of tile rows into class grids, each PNG layer of a
// large band on a helper thread of its own while the band before is used.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classify/png_layer.h"
#include "common/input_file.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "image/image_header.h"
#include "image/surface.h"
#include "pipeline/band_build.h"
#include "pipeline/band_store.h"
#include "pipeline/check_report.h"

// A layer image being read band by band: PNG row by row, other formats whole through SDL.
struct LayerSource {
    std::string path;
    ImageHeader header = {};
    InputFile file;
    std::unique_ptr<PngLayerReader> png;
    SurfacePtr surface;
};

// How far a layer's PNG image is decoded: to its end, so that a damaged end fails as a whole
// build's does, or only as far as the rows read (a shard's).
enum class LayerEnd { ReadToEnd, StopAfterRows };

// Opens the layer image at `path` for reading band by band, of the map's size: a PNG one for
// its rows, decoded as far as `end` says; any other loaded whole. Throws Error when it cannot.
void openLayer(LayerSource& layer, const std::string& path, const MapGeometry& geometry,
               LayerEnd end);

// Notes the layer's image and size in its findings, as a check tells them.
void noteLayer(LayerFindings& findings, const LayerSource& layer);

// Reads the band's reds of the layer into the grid, or, for a maxClassIndex of 0 or more, their
// classes; counts the rows read into `rowsDone`, when given.
void readLayerBand(LayerSource& layer, const IntGrid& reds, int32_t firstRow, int32_t mapHeight,
                   int32_t maxClassIndex = -1, std::atomic<int64_t>* rowsDone = nullptr);

// The reading of one band's rows of the three layers into their grids as classes: the PNG
// layers of a band of kHelperCells or more each on a helper of its own, started at once, so
// that the reading goes on while the band before is written; the others when the read is
// finished, on that thread. It waits for its helpers however it ends.
struct BandRead {
    LayerSource* layers = nullptr;
    const int32_t* classCounts = nullptr;
    std::atomic<int64_t>* rowsDone = nullptr;  // with --progress
    LayerFindings* findings = nullptr;         // with --progress: the reds of each layer
    int32_t firstRow = 0;
    int32_t mapHeight = 0;
    IntGrid grids[3];
    std::exception_ptr failures[3];
    bool onThread[3] = {false, false, false};
    Helper* helpers = nullptr;  // one for each layer

    BandRead() = default;
    BandRead(const BandRead&) = delete;
    BandRead& operator=(const BandRead&) = delete;
    ~BandRead() { awaitReads(); }
    void awaitReads() {
        for (int layer = 0; layer < 3; ++layer) {
            if (onThread[layer]) {
                awaitHelper(helpers[layer]);
            }
        }
    }
};

// Starts reading the band of `rows` tile rows from `firstRow` into grids from the pool, the PNG
// layers of a large band on their helpers, which must outlive the read; counts the rows into
// `rowsDone` and each layer's reds into `findings` when given.
std::unique_ptr<BandRead> startBandRead(LayerSource (&layers)[3], Helper* helpers, GridPool& pool,
                                        int32_t firstRow, int32_t rows, int32_t mapHeight,
                                        const int32_t (&classCounts)[3],
                                        std::atomic<int64_t>* rowsDone = nullptr,
                                        LayerFindings* findings = nullptr);

// Waits for the layers read on threads and reads the others. Throws the first failure in
// layer order.
void finishBandRead(BandRead& read);

// With --check on a map built in bands: reads and classifies the layers band by band as
// buildInBands does (to their ends), tells each layer's image and reds in `layers` as a whole
// check tells them, and returns the tile numbers the map uses, ascending, each with how many
// tiles use it. Writes nothing. Throws Error as buildInBands does before its first write.
std::vector<std::pair<int32_t, int64_t>> countTilesInBands(const CheckedBuild& build,
                                                           LayerFindings (&layers)[3]);

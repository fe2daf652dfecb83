// What --check tells of a build that it does not run: the report on standard output and one
// warning per finding on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "build/output_plan.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"

// What the sampling found in one layer image.
struct LayerFindings {
    std::string path;
    std::string classListPath;
    int32_t width = 0, height = 0;  // of the image, in pixels
    int32_t classCount = 0;
    bool lossy = false;            // in a lossy format
    std::string formatName;        // "JPEG", "PNG", ...
    int64_t tilesOfRed[256] = {};  // how many tiles sampled each red
    // Tiles whose red is not the one that paints their class exactly, and the first of them
    // row by row from the top.
    int64_t offTiles = 0;
    int32_t firstOffColumn = 0, firstOffRow = 0, firstOffRed = 0;
};

// Counts the reds sampled for every tile (reds[column][row], 0 to 255) and finds the tiles
// whose red lies between two class values.
void findLayerReds(LayerFindings& findings, const IntGrid& reds);

// The warnings about a layer, each a whole line without the program's name: off-value reds,
// a shape unlike the map's, a lossy format.
std::vector<std::string> layerWarnings(const LayerFindings& findings, const MapGeometry& geometry);

// The report: the map (its name and geometry from the plan), each layer with its image, size
// and the tiles of each class that occurs, the tile images used, and the files a build would
// write (with the viewer page in the plan, the pyramid's levels and image count too).
std::string checkReport(const OutputPlan& plan, const LayerFindings (&layers)[3], int64_t tileCount,
                        size_t usedTiles);

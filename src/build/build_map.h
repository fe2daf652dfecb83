// The builder's one build sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "build/check_report.h"
#include "build/output_plan.h"
#include "common/command_line.h"
#include "grid/map_geometry.h"

// What a build tells its caller, for a line after it and its warnings (see buildMap).
struct BuildReport {
    // The chunk images and the overview the build saved, and those of them whose bytes were
    // those of the file in place.
    int64_t images = 0;
    int64_t unchanged = 0;
    // The tile numbers the map uses, ascending, once the layers are classified (`usedKnown`).
    bool usedKnown = false;
    std::vector<int32_t> usedTiles;
    // What the warnings are made of, set once the build has written everything.
    MapGeometry geometry;
    std::string tileExtension;
    LayerFindings layers[3];            // each image's path, size and format; no reds
    std::vector<TileSize> tileSizes;    // the tile images that loaded
    std::vector<int32_t> placeholders;  // the tile numbers drawn as placeholders, ascending
    std::vector<StaleFile> stale;       // files named after the map the build did not write
};

// Reads "configMap.txt", "configListe.txt" and the three class counts from the working
// directory and checks them and every output's folder and name; classifies the three layer
// images, computes the tile numbers and loads the tile images the map uses; only then writes
// the tile index grid file and renders the map. With `line.check`, stops before the first
// write and prints a report on stdout and one warning per finding on stderr instead. Throws
// Error on the first failure; outputs already complete stay, and none is ever left
// half-written. With `report`, fills it in as far as the build goes and leaves its warnings
// (the placeholders') to the caller rather than printing them.
void buildMap(const CommandLine& line, BuildReport* report = nullptr);

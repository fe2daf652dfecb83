// What --check tells of a build that it does not run: the report on standard output and one
// warning per finding on standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/output_file.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "pipeline/output_plan.h"
#include "web/viewer_page.h"

// What the sampling found in one layer image.
struct LayerFindings {
    std::string path;
    std::string classListPath;
    int32_t width = 0, height = 0;  // of the image, in pixels
    int32_t classCount = 0;
    // The names the class list gives, as far as it goes: fewer than classCount when it ends
    // first.
    std::vector<std::string> classNames;
    int64_t wordsAfterNames = 0;   // the words after the last name the count takes, not read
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

// The same for a band of the map whose row 0 is map row `firstRow`, added to what the bands
// above it found: after every band from the top, the findings of the whole map.
void addLayerReds(LayerFindings& findings, const IntGrid& reds, int32_t firstRow);

// The warnings about a layer, each a whole line without the program's name: off-value reds,
// a shape unlike the map's, a lossy format.
std::vector<std::string> layerWarnings(const LayerFindings& findings, const MapGeometry& geometry);

// Class `index` as the legend names it: its name in `names`, or "#<index>" where the list
// has none.
std::string legendClassName(const std::vector<std::string>& names, int32_t index);

// The viewer page's legend: each of `numbers` (tile numbers) with counts[i] tiles (none where
// that is 0), its classes
// named as the legend names them, and a placeholder where it is among `placeholders`
// (ascending).
std::vector<ViewerTile> viewerTiles(const std::vector<int32_t>& numbers,
                                    const std::vector<int64_t>& counts,
                                    const std::vector<std::string> (&names)[3],
                                    const int32_t (&classCounts)[3],
                                    const std::vector<int32_t>& placeholders);

// A tile image that the map uses and that does not load.
struct MissingTile {
    int32_t number = 0;
    int64_t tiles = 0;    // how many tiles of the map it stands for
    std::string failure;  // the build's message: "tuiles/5.png: cannot open: ..."
};

// The missing tiles of `failures` (number and message, numbers ascending), with how many
// tiles of `grid` use each, most used first; ties by tile number.
std::vector<MissingTile> missingTiles(const IntGrid& grid,
                                      const std::vector<std::pair<int32_t, std::string>>& failures);

// The same from how many tiles use each tile number (numbers ascending).
std::vector<MissingTile> missingTilesCounted(
    const std::vector<std::pair<int32_t, int64_t>>& counts,
    const std::vector<std::pair<int32_t, std::string>>& failures);

// The report: the map (its name and geometry from the plan), each layer with its image, size
// and the tiles of each class that occurs, named as the legend names them, the tile images
// used and those of them missing, each with its three classes (drawn as placeholders when
// `placeholders` is set), and the files a build would write (with the viewer page in the
// plan, the pyramid's levels and image count too). `variants` (variantReport's lines) follow
// the tile images.
std::string checkReport(const OutputPlan& plan, const LayerFindings (&layers)[3], int64_t tileCount,
                        size_t usedTiles, const std::vector<MissingTile>& missing,
                        bool placeholders, const std::string& variants = std::string());

// A warning for each class list that names fewer classes than its count, or more, once per
// file: "terrain.txt: 5 class names for a count of 2; names 3 to 5 are not read".
std::vector<std::string> classListWarnings(const LayerFindings (&layers)[3]);

// The three classes of tile number `number` as the legend names them, "water, hill, snow", of
// the lists' `names` (a class without a name as "#<index>") and the class counts.
std::string tileClassNames(int32_t number, const std::vector<std::string> (&names)[3],
                           const int32_t (&classCounts)[3]);

// The failure of a build at a tile image the map uses that does not load: the loader's message,
// the tile's three classes, how many tiles use it, and where to go on: "tuiles/5.png: cannot
// open: No such file or directory; tile 5 (water, hill, snow) is used by 12 tiles; mapbuild
// --check lists every missing tile; --placeholders draws them".
std::string missingTileMessage(const MissingTile& tile, const std::vector<std::string> (&names)[3],
                               const int32_t (&classCounts)[3]);

// A tile image of the map and its size, for the warning of tiles smaller than their cell.
struct TileSize {
    int32_t number;
    int32_t width, height;
    int32_t variant = 0;  // with --variants: which image of the tile number
};

// One warning for the tile images narrower or lower than the cell, naming the first ten;
// none when there is none.
std::vector<std::string> smallTileWarnings(const std::vector<TileSize>& tiles,
                                           const std::string& tileExtension,
                                           const MapGeometry& geometry);

// One warning per kind of the files named after the map that the build would not write.
std::vector<std::string> staleWarnings(const std::vector<StaleFile>& stale);

// The same for a build, which reads only the class counts: the names are read again from
// `lists`, as far as each gives them (a list that no longer opens names none).
std::string missingTileMessage(const MissingTile& tile, const ListConfig& lists,
                               const int32_t (&classCounts)[3]);

// What a build's warnings are told of: what --check finds, or as much of it as a build has.
struct WarningFindings {
    const LayerFindings (*layers)[3] = nullptr;  // none: no warning of the layers
    MapGeometry geometry;
    // The values after the last one "configMap.txt" holds, and the first of them.
    int64_t extraMapValues = 0;
    std::string firstExtraMapValue;
    bool tmx = false;
    bool transitions = false;  // --transitions, told of with tmx: Tiled shows none
    std::string tileExtension;
    std::vector<LeftTemporary> leftTemporaries;  // beside the outputs (leftTemporaries)
    std::vector<TileSize> tileSizes;             // of the tile images that load
    std::vector<StaleFile> stale;                // staleFiles
    std::vector<int32_t> placeholders;           // the tile numbers drawn as placeholders
    // With --variants: the variant of each of `placeholders` (none given: their own images).
    std::vector<int32_t> placeholderVariants;
};

// Every warning of a build, in the order --check prints them, each a whole line without the
// program's name: the class lists, the values after configMap.txt's last, each layer's, the
// tile extension Tiled may not read (with tmx), the transitions the Tiled map does not hold
// (with tmx and transitions), the temporary files left, the tile images
// smaller than their cell, the files the build would not write, and the placeholders drawn.
std::vector<std::string> buildWarnings(const WarningFindings& findings);

// The warning of tile images drawn as placeholders, for the ascending numbers: "7 tile images
// missing, drawn as placeholders: tuiles/3.png, tuiles/4.png, ...", the first ten named, then
// " and N more".
// With `variants`, numbers[i]'s image is its variant variants[i] (tuiles/<n>_<k>.<ext>).
std::string placeholderWarning(const std::vector<int32_t>& numbers,
                               const std::string& tileExtension,
                               const std::vector<int32_t>* variants = nullptr);

// --check's lines on the variants (with --variants): how many of the tile numbers used have
// variants, then each of those with its three classes and its count of variants, "  3 (water,
// hill, snow): 2 variants, tuiles/3_1.png to tuiles/3_2.png".
std::string variantReport(const std::vector<int32_t>& used, const std::vector<int32_t>& counts,
                          const LayerFindings (&layers)[3], const std::string& tileExtension);

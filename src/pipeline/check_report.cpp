/*
 * Turns the findings of a check or build into the text shown to the user. The reds sampled from a
 * layer are first counted per red by addLayerReds; checkReport and layerWarnings then read those
 * counts back as classes. Tile numbers are split into one class per layer and named through
 * legendClassName, which the missing-tile, variant and viewer texts share. buildWarnings joins the
 * separate warning functions into one list in a fixed order. Apart from one missingTileMessage
 * overload, which opens the class lists, the functions work on values handed to them and keep no
 * state between calls.
 */
#include "pipeline/check_report.h"

#include <algorithm>
#include <set>
#include <utility>

#include "classify/classify_layer.h"
#include "common/error.h"
#include "common/input_file.h"
#include "config/config_fields.h"
#include "config/list_config.h"
#include "names/output_names.h"
#include "web/pyramid.h"
#include "web/tile_data.h"

namespace {

std::string n(int64_t value) {
    return std::to_string(value);
}

// The singular goes with exactly 1, so 0 takes `many`. The words may carry a verb as well: "tile
// samples" against "tiles sample".
std::string plural(int64_t count, const char* one, const char* many) {
    return n(count) + " " + (count == 1 ? one : many);
}

// Changes just the ASCII letters A to Z, whatever the locale; other bytes, such as those of UTF-8
// text, pass through as they are.
std::string lowerCase(const std::string& text) {
    std::string lower;
    for (char c : text) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lower;
}

bool isWebp(const std::string& extension) {
    return lowerCase(extension) == "webp";
}

// The image formats Tiled reads on every system, by file name extension.
bool tiledReads(const std::string& extension) {
    std::string lower = lowerCase(extension);
    for (const char* known : {"png", "bmp", "gif", "jpg", "jpeg", "ppm", "pgm", "pbm", "xpm"}) {
        if (lower == known) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Takes the layer as one band that starts at map row 0. The counters are cleared first because
// addLayerReds adds to them; the firstOff fields are not cleared and mean something only while
// offTiles is above 0.
void findLayerReds(LayerFindings& findings, const IntGrid& reds) {
    std::fill(std::begin(findings.tilesOfRed), std::end(findings.tilesOfRed), 0);
    findings.offTiles = 0;
    addLayerReds(findings, reds, 0);
}

// Adds one band of rows to the findings, where `firstRow` is the map row of the band's row 0. The
// counters must be cleared before the first band and classCount must be set. Bands have to come
// from top to bottom: the first one with an off red fixes the reported place, and later ones only
// add to the counts.
void addLayerReds(LayerFindings& findings, const IntGrid& reds, int32_t firstRow) {
    const int32_t mapWidth = reds.width, mapHeight = reds.height;
    // This band's counts are kept apart from the running totals: offTiles is summed from them
    // below, and summing the totals instead would count the tiles of earlier bands again.
    int64_t tilesOfRed[256] = {};
    for (int32_t column = 0; column < mapWidth; ++column) {
        for (int32_t row = 0; row < mapHeight; ++row) {
            // The mask keeps the index within the 256 counters whatever the cell holds.
            ++tilesOfRed[reds[column][row] & 0xFF];
        }
    }
    // A red is off when it is not the first red of the class it reads as; with one class
    // every red is that class's.
    int32_t maxClass = findings.classCount - 1;
    // Decided once per red value, so that the search for the first off tile needs just a table
    // lookup per cell.
    bool off[256] = {};
    int64_t offTiles = 0;
    for (int32_t red = 0; red < 256; ++red) {
        findings.tilesOfRed[red] += tilesOfRed[red];
        off[red] = maxClass > 0 && firstRedOfClass(classOfRed(red, maxClass), maxClass) != red;
        if (off[red]) {
            offTiles += tilesOfRed[red];
        }
    }
    // Must be read before offTiles is raised. Read afterwards, it would be true for the very band
    // that holds the first off red, and its place would never be noted.
    bool firstFound = findings.offTiles > 0;
    findings.offTiles += offTiles;
    if (offTiles == 0 || firstFound) {
        return;
    }
    // A second pass, by rows on the outside, because the place reported is the first in reading
    // order; the counting pass above goes column by column. It runs for at most one band of a
    // layer, and there it finds a cell, since offTiles is above 0.
    for (int32_t row = 0; row < mapHeight; ++row) {
        for (int32_t column = 0; column < mapWidth; ++column) {
            if (off[reds[column][row] & 0xFF]) {
                findings.firstOffColumn = column;
                findings.firstOffRow = firstRow + row;
                findings.firstOffRed = reds[column][row];
                return;
            }
        }
    }
}

// The warnings begin with the path as it is stored; buildWarnings passes the finished sentences
// through shownPath. A caller that prints them directly has to do the same.
std::vector<std::string> layerWarnings(const LayerFindings& f, const MapGeometry& geometry) {
    const int32_t mapWidth = geometry.mapWidth, mapHeight = geometry.mapHeight;
    std::vector<std::string> warnings;
    if (f.offTiles > 0) {
        int32_t maxClass = f.classCount - 1;
        int32_t classIndex = classOfRed(f.firstOffRed, maxClass);
        // The message gives both the red that paints the class the sample fell into and the red
        // where the next class starts, so the reader can tell which of the two was meant. The
        // highest class has no next one.
        std::string next = classIndex < maxClass
                               ? "class " + n(classIndex + 1) + " starts at red " +
                                     n(firstRedOfClass(classIndex + 1, maxClass))
                               : "no class above";
        warnings.push_back(f.path + ": " + plural(f.offTiles, "tile samples", "tiles sample") +
                           " a red that paints no class exactly; the first, column " +
                           n(f.firstOffColumn) + " row " + n(f.firstOffRow) + ", has red " +
                           n(f.firstOffRed) + ", which reads as class " + n(classIndex) +
                           " (painted by red " + n(firstRedOfClass(classIndex, maxClass)) + "; " +
                           next + ")");
    }
    // The image's shape against the map's: w ÷ h against mapWidth ÷ mapHeight, within a pixel.
    int64_t skew = int64_t{f.width} * mapHeight - int64_t{f.height} * mapWidth;
    // Cross-multiplying avoids fractions, and 64 bits keep the products from overflowing. For a
    // map of 200 x 100 tiles, an image of 404 x 200 pixels gives 40400 - 40000 = 400, not above
    // 404, so there is no warning; 405 x 200 gives 500, above 405, and is reported.
    if (std::abs(skew) > std::max(f.width, f.height)) {
        warnings.push_back(f.path + ": " + n(f.width) + " x " + n(f.height) +
                           " pixels are not the shape of the map of " + n(mapWidth) + " x " +
                           n(mapHeight) + " tiles: the layer is stretched unevenly over it");
    }
    if (f.lossy) {
        warnings.push_back(f.path + ": a " + f.formatName +
                           " image: lossy compression changes reds, and with them classes; save "
                           "layers in a lossless format such as PNG");
    }
    return warnings;
}

// Builds the whole report as one string and writes nothing. `missing` is printed in the order
// given, so it must already be sorted by use, as missingTiles returns it. `variants` is put in
// unchanged and therefore has to be empty or end with its own newline, as the text of
// variantReport does.
std::string checkReport(const OutputPlan& plan, const LayerFindings (&layers)[3], int64_t tileCount,
                        size_t usedTiles, const std::vector<MissingTile>& missing,
                        bool placeholders, const std::string& variants) {
    const MapGeometry& g = plan.geometry;
    std::string text = "map " + plan.mapName + ": " + n(g.mapWidth) + " x " + n(g.mapHeight) +
                       " tiles of " + n(g.tileWidth) + " x " + n(g.tileHeight) +
                       " pixels, chunks of " + n(g.chunkWidth) + " x " + n(g.chunkHeight) +
                       " tiles\n";
    for (int layer = 0; layer < 3; ++layer) {
        const LayerFindings& f = layers[layer];
        text += "layer " + n(layer + 1) + ": " + shownPath(f.path) + ", " + n(f.width) + " x " +
                n(f.height) + " pixels, " + plural(f.classCount, "class", "classes") + " (" +
                shownPath(f.classListPath) + ")\n";
        // Classes in order, each with its tiles: reds of one class are neighbours.
        int32_t maxClass = f.classCount - 1;
        // Gathers the tiles of a class over its run of reds. If three neighbouring reds read as
        // one class and hold 4, 0 and 6 tiles, a single line with 10 tiles is written at the
        // third.
        int64_t tiles = 0;
        for (int32_t red = 0; red < 256; ++red) {
            tiles += f.tilesOfRed[red];
            int32_t classIndex = classOfRed(red, maxClass);
            // Testing for 255 first keeps classOfRed from being asked about red 256, and closes
            // the last class.
            bool lastOfClass = red == 255 || classOfRed(red + 1, maxClass) != classIndex;
            // A class without tiles gets no line.
            if (lastOfClass && tiles > 0) {
                text += "  class " + n(classIndex) + " (" +
                        legendClassName(f.classNames, classIndex) +
                        "): " + plural(tiles, "tile", "tiles") + "\n";
            }
            // The sum starts again at each class border, or the next class would include the tiles
            // of this one.
            if (lastOfClass) {
                tiles = 0;
            }
        }
    }
    text += "tile images: the map uses " + n(static_cast<int64_t>(usedTiles)) + " of the " +
            plural(tileCount, "tile number", "tile numbers");
    if (missing.empty()) {
        text += "; every one of their images loads\n";
    } else {
        // The pieces agree in number: "1 of their images is missing or does not load", but "2 of
        // their images are missing or do not load".
        text += "; " + n(static_cast<int64_t>(missing.size())) + " of their images " +
                (missing.size() == 1 ? "is" : "are") + " missing or do" +
                (missing.size() == 1 ? "es" : "") + " not load" +
                (placeholders ? ", drawn as placeholders" : "") + ", most used first:\n";
        // tileClassNames takes names and counts as arrays of three, while the findings hold them
        // layer by layer, so they are regrouped once before the loop.
        const std::vector<std::string> names[3] = {layers[0].classNames, layers[1].classNames,
                                                   layers[2].classNames};
        const int32_t counts[3] = {layers[0].classCount, layers[1].classCount,
                                   layers[2].classCount};
        for (const MissingTile& tile : missing) {
            text += "  " + n(tile.number) + " (" + tileClassNames(tile.number, names, counts) +
                    "): " + plural(tile.tiles, "tile", "tiles") + "; " + tile.failure + "\n";
        }
    }

    text += variants;
    std::vector<std::string> chunks = chunkImagePaths(plan);
    // The size of a full chunk in pixels. Chunks in the last column or row may be smaller, which
    // the two conditions below tell separately.
    int32_t width = g.chunkWidth * g.tileWidth;
    int32_t height = g.chunkHeight * g.tileHeight;
    text += "a build would write:\n  " + shownPath(plan.gridPath) + ": the tile index grid\n";
    // The list is either empty or holds at least two paths, the tile set before the map.
    if (!plan.tiledPaths.empty()) {
        text += "  " + shownPath(plan.tiledPaths[0]) + ": the Tiled tile set\n";
        text += "  " + shownPath(plan.tiledPaths[1]) + ": the Tiled map\n";
    }
    // The first and last paths stand for the whole range, so the plan must have at least one
    // chunk. With a single chunk the " to " part is left out.
    text += "  " + shownPath(chunks.front()) +
            (chunks.size() > 1 ? " to " + shownPath(chunks.back()) : "") + ": " +
            plural(static_cast<int64_t>(chunks.size()), "chunk image", "chunk images") + " of " +
            n(width) + " x " + n(height) + " pixels";
    // With chunks 16 tiles wide, tiles of 32 pixels and 4 tiles left for the last column, this
    // adds ", the last column 128 wide".
    if (g.lastWidth != g.chunkWidth) {
        text += ", the last column " + n(g.lastWidth * g.tileWidth) + " wide";
    }
    if (g.lastHeight != g.chunkHeight) {
        text += ", the last row " + n(g.lastHeight * g.tileHeight) + " high";
    }
    // The leading newline ends the chunk line, which was left open for the two additions above.
    text += "\n  " + shownPath(plan.overviewPath) + ": the overview, " + n(g.overviewWidth) +
            " x " + n(g.overviewHeight) + " pixels\n";
    // A viewer page in the plan is the sign of a web build; the pyramid and the viewer data files
    // are listed only along with it.
    if (!plan.viewerPagePath.empty()) {
        PyramidGeometry pyramid = pyramidGeometry(g);
        text += "  " + shownPath(pyramidFolder(plan.mapName)) +
                "/: the zoom pyramid, levels 0 to " + n(pyramid.top) + ", " +
                plural(pyramidImageCount(pyramid), "image", "images") + " of " +
                n(kPyramidImageSize) + " x " + n(kPyramidImageSize) + " pixels (" +
                imageExtension(pyramidFormat(plan.format)) + ")\n";
        text += "  " + shownPath(plan.viewerPagePath) + ": the viewer page\n";
        std::vector<std::string> data =
            tileDataPaths(g, plan.mapName, plan.firstChunkRow, plan.endChunkRow);
        if (!data.empty()) {
            text +=
                "  " + shownPath(data.front()) +
                (data.size() > 1 ? " to " + shownPath(data.back()) : "") + ": " +
                plural(static_cast<int64_t>(data.size()), "viewer data file", "viewer data files") +
                ", the tile numbers of each chunk\n";
        }
    }
    return text;
}

// An index below 0 or past the end of the names gives its number instead, such as "#7". Callers
// rely on this when a class list is short or could not be read, and pass the names they have
// without checking their length.
std::string legendClassName(const std::vector<std::string>& names, int32_t index) {
    if (index >= 0 && static_cast<size_t>(index) < names.size()) {
        return names[index];
    }
    return "#" + n(index);
}

// `failures` must be in ascending order of tile number: the counters are made in its order and
// then found by binary search. Without failures the grid is not scanned at all.
std::vector<MissingTile> missingTiles(
    const IntGrid& grid, const std::vector<std::pair<int32_t, std::string>>& failures) {
    std::vector<std::pair<int32_t, int64_t>> counts;
    for (const auto& failure : failures) {
        counts.emplace_back(failure.first, 0);
    }
    if (counts.empty()) {
        return {};
    }
    for (int32_t column = 0; column < grid.width; ++column) {
        const int32_t* cells = grid[column];
        for (int32_t row = 0; row < grid.height; ++row) {
            auto at = std::lower_bound(
                counts.begin(), counts.end(), cells[row],
                [](const std::pair<int32_t, int64_t>& a, int32_t b) { return a.first < b; });
            // lower_bound gives the first counter not below the cell's number, so equality has to
            // be checked too. With failures for 5 and 9, a cell of 7 lands on 9 and must not be
            // counted there.
            if (at != counts.end() && at->first == cells[row]) {
                ++at->second;
            }
        }
    }
    return missingTilesCounted(counts, failures);
}

// For a caller that already has the tile counts. `counts` must ascend by tile number but may cover
// more tiles than failed; a failed tile that is not in it is reported with 0 tiles. `failures` may
// come in any order here.
std::vector<MissingTile> missingTilesCounted(
    const std::vector<std::pair<int32_t, int64_t>>& counts,
    const std::vector<std::pair<int32_t, std::string>>& failures) {
    std::vector<MissingTile> missing;
    for (const auto& failure : failures) {
        auto at = std::lower_bound(
            counts.begin(), counts.end(), failure.first,
            [](const std::pair<int32_t, int64_t>& a, int32_t b) { return a.first < b; });
        int64_t tiles = at != counts.end() && at->first == failure.first ? at->second : 0;
        missing.push_back({failure.first, tiles, failure.second});
    }
    // The stable sort leaves tiles of equal use in the order of `failures`. Tiles 5, 9 and 12 used
    // 3, 7 and 3 times come out as 9, 5, 12.
    std::stable_sort(missing.begin(), missing.end(),
                     [](const MissingTile& a, const MissingTile& b) { return a.tiles > b.tiles; });
    return missing;
}

std::vector<std::string> classListWarnings(const LayerFindings (&layers)[3]) {
    std::vector<std::string> warnings;
    // Layers may share one class list. The paths already reported are kept here so that such a
    // file is warned about once. A path is entered only when a layer has something to report,
    // since insert comes after the && in both conditions.
    std::set<std::string> warned;
    for (const LayerFindings& f : layers) {
        const auto names = static_cast<int64_t>(f.classNames.size());
        if (names < f.classCount && warned.insert(f.classListPath).second) {
            warnings.push_back(f.classListPath + ": " + n(f.classCount) +
                               " class names expected, the file ends after " + n(names) +
                               ": maplegend will refuse it");
        } else if (f.wordsAfterNames > 0 && warned.insert(f.classListPath).second) {
            // Valid, as both programs read it; but a name added without raising the count is
            // no class, and its tiles read as another's.
            const int64_t total = names + f.wordsAfterNames;
            // With 5 names read for a count of 5 and 2 words after them, this says "7 class names
            // for a count of 5; names 6 to 7 are not read".
            warnings.push_back(f.classListPath + ": " + n(total) + " class names for a count of " +
                               n(f.classCount) + "; " +
                               (f.wordsAfterNames == 1 ? "name " + n(names + 1) + " is not read"
                                                       : "names " + n(names + 1) + " to " +
                                                             n(total) + " are not read"));
        }
    }
    return warnings;
}

// A tile number is (c1 * n2 + c2) * n3 + c3, so the third layer's class changes fastest. With n2 =
// 4 and n3 = 5, number 33 gives c3 = 33 % 5 = 3, c2 = 6 % 4 = 2 and c1 = 6 / 4 = 1. The counts of
// the second and third layers must not be 0, as they divide; the first layer's count is not
// needed.
std::string tileClassNames(int32_t number, const std::vector<std::string> (&names)[3],
                           const int32_t (&classCounts)[3]) {
    const int32_t n2 = classCounts[1], n3 = classCounts[2];
    const int32_t c3 = number % n3, c2 = number / n3 % n2, c1 = number / n3 / n2;
    return legendClassName(names[0], c1) + ", " + legendClassName(names[1], c2) + ", " +
           legendClassName(names[2], c3);
}

// `counts` runs parallel to `numbers`; a number past its end counts as unused and is left out, so
// the result can be shorter than `numbers`. `placeholders` must be ascending for the binary
// search.
std::vector<ViewerTile> viewerTiles(const std::vector<int32_t>& numbers,
                                    const std::vector<int64_t>& counts,
                                    const std::vector<std::string> (&names)[3],
                                    const int32_t (&classCounts)[3],
                                    const std::vector<int32_t>& placeholders) {
    std::vector<ViewerTile> tiles;
    const int32_t n2 = classCounts[1], n3 = classCounts[2];
    for (size_t i = 0; i < numbers.size(); ++i) {
        ViewerTile tile;
        tile.number = numbers[i];
        tile.tiles = i < counts.size() ? counts[i] : 0;
        if (tile.tiles == 0) {
            continue;  // drawn only where its tiles reach from rows the map counts elsewhere
        }
        // The same split as in tileClassNames, kept as three separate names because the viewer
        // tile stores one per layer.
        const int32_t classes[3] = {tile.number / n3 / n2, tile.number / n3 % n2, tile.number % n3};
        for (int layer = 0; layer < 3; ++layer) {
            tile.classes[layer] = legendClassName(names[layer], classes[layer]);
        }
        tile.placeholder =
            std::binary_search(placeholders.begin(), placeholders.end(), tile.number);
        tiles.push_back(std::move(tile));
    }
    return tiles;
}

std::string missingTileMessage(const MissingTile& tile, const std::vector<std::string> (&names)[3],
                               const int32_t (&classCounts)[3]) {
    return tile.failure + "; tile " + n(tile.number) + " (" +
           tileClassNames(tile.number, names, classCounts) + ") is used by " +
           plural(tile.tiles, "tile", "tiles") +
           "; mapbuild --check lists every missing tile; --placeholders draws them";
}

// Looks up the class names itself, for a caller that has only the configuration, and then hands
// over to the overload above. A class list that cannot be read must not hide the failure being
// reported, so an Error costs that layer its names and nothing more.
std::string missingTileMessage(const MissingTile& tile, const ListConfig& lists,
                               const int32_t (&classCounts)[3]) {
    std::vector<std::string> names[3];
    for (int layer = 0; layer < 3; ++layer) {
        const std::string& path = lists.classListPath[layer];
        try {
            InputFile list = openInput(path);
            // The count stands before the names in the file, so it is read to get past it. Its
            // value is dropped, because `classCounts` already says how many names to expect.
            readClassCount(list.get(), path);
            names[layer] = readClassNamesPresent(list.get(), classCounts[layer], path);
        } catch (const Error&) {
            // The message is about the tile: its classes are then told by index.
            names[layer].clear();
        }
    }
    return missingTileMessage(tile, names, classCounts);
}

std::vector<std::string> buildWarnings(const WarningFindings& f) {
    std::vector<std::string> warnings;
    // For the functions that already apply shownPath to the paths they name. The class list and
    // layer warnings are added by loops of their own, which apply it to the whole sentence.
    auto add = [&warnings](const std::vector<std::string>& more) {
        warnings.insert(warnings.end(), more.begin(), more.end());
    };
    // `layers` may be null when there are no layer findings. Both this block and the one for the
    // layer images are then skipped, and the other warnings still appear.
    if (f.layers != nullptr) {
        for (const std::string& warning : classListWarnings(*f.layers)) {
            warnings.push_back(shownPath(warning));
        }
    }
    if (f.extraMapValues > 0) {
        warnings.push_back(shownPath(kMapConfigFile) + ": " + n(f.extraMapValues) +
                           (f.extraMapValues == 1 ? " value" : " values") + " after the " +
                           n(kMapFieldCount) + "th, from " + quoteWord(f.firstExtraMapValue) +
                           " on: mapbuild reads " + n(kMapFieldCount) +
                           " values and ignores the rest");
    }
    if (f.layers != nullptr) {
        for (int layer = 0; layer < 3; ++layer) {
            for (const std::string& warning : layerWarnings((*f.layers)[layer], f.geometry)) {
                warnings.push_back(shownPath(warning));
            }
        }
    }
    const std::string extensionLabel =
        shownPath(fieldLabel(kMapConfigFile, mapField(MapField::TileExtension))) + " " +
        quoteWord(f.tileExtension);
    // WebP is tested first because tiledReads does not list it: in the other order it would get
    // the general message and not the one that names the plugins.
    if (f.tmx && isWebp(f.tileExtension)) {
        warnings.push_back(extensionLabel +
                           ": Tiled reads WebP images only through the Qt image format plugins "
                           "(Debian's qt5-image-formats-plugins)");
    } else if (f.tmx && !tiledReads(f.tileExtension)) {
        warnings.push_back(extensionLabel +
                           ": Tiled may not read such images (it reads png, bmp, gif, jpg, jpeg, "
                           "ppm, pgm, pbm and xpm)");
    }
    if (f.tmx && f.transitions) {
        warnings.push_back(
            "option '--transitions': the Tiled map holds the tiles without their transitions, "
            "which only the chunk images and the pyramid show");
    }
    for (const LeftTemporary& left : f.leftTemporaries) {
        warnings.push_back(shownPath(left.path) +
                           (left.stale ? ": a temporary file of a run that ended before "
                                         "finishing it; a build removes it"
                                       : ": a temporary file of a run that may still be going, "
                                         "here or on another machine; a build leaves it alone"));
    }
    add(smallTileWarnings(f.tileSizes, f.tileExtension, f.geometry));
    add(staleWarnings(f.stale));
    // An empty variant list means that plain tile images are named. A filled one must have an
    // entry for each placeholder, since both lists are read with the same index.
    if (!f.placeholders.empty()) {
        warnings.push_back(
            placeholderWarning(f.placeholders, f.tileExtension,
                               f.placeholderVariants.empty() ? nullptr : &f.placeholderVariants));
    }
    return warnings;
}

std::string placeholderWarning(const std::vector<int32_t>& numbers,
                               const std::string& tileExtension,
                               const std::vector<int32_t>* variants) {
    std::string text =
        plural(static_cast<int64_t>(numbers.size()), "tile image missing", "tile images missing") +
        ", drawn as placeholders: ";
    // Names at most 10 images. With 13 missing, 10 are listed and the text ends in " and 3 more".
    const size_t shown = std::min<size_t>(numbers.size(), 10);
    for (size_t i = 0; i < shown; ++i) {
        text += (i == 0 ? "" : ", ") +
                shownPath(variantPath(numbers[i], variants ? (*variants)[i] : 0, tileExtension));
    }
    if (numbers.size() > shown) {
        text += " and " + n(static_cast<int64_t>(numbers.size() - shown)) + " more";
    }
    return text;
}

// Gives one warning for all small images together, or none. Being short in one direction is
// enough: for a cell of 64 x 32 pixels an image of 64 x 30 counts, one of 80 x 32 does not.
std::vector<std::string> smallTileWarnings(const std::vector<TileSize>& tiles,
                                           const std::string& tileExtension,
                                           const MapGeometry& geometry) {
    std::vector<std::string> named;
    size_t count = 0;
    for (const TileSize& tile : tiles) {
        if (tile.width < geometry.tileWidth || tile.height < geometry.tileHeight) {
            // `count` goes on past 10 while `named` stops there; their difference becomes the "and
            // ... more" below.
            if (++count <= 10) {
                named.push_back(shownPath(variantPath(tile.number, tile.variant, tileExtension)) +
                                " (" + n(tile.width) + " x " + n(tile.height) + ")");
            }
        }
    }
    if (count == 0) {
        return {};
    }
    std::string text = plural(static_cast<int64_t>(count), "tile image", "tile images") +
                       " that the map uses " + (count == 1 ? "is" : "are") +
                       " smaller than the cell of " + n(geometry.tileWidth) + " x " +
                       n(geometry.tileHeight) + " pixels: ";
    for (size_t i = 0; i < named.size(); ++i) {
        text += (i == 0 ? "" : ", ") + named[i];
    }
    if (count > named.size()) {
        text += " and " + n(static_cast<int64_t>(count - named.size())) + " more";
    }
    return {text + "; the rest of " + (count == 1 ? "its cell" : "their cells") +
            " shows what lies beneath"};
}

namespace {

// The folder of a pyramid image's path: <folder>/<z>/<x>/<y>.<extension>.
std::string pyramidFolderOf(const std::string& imagePath) {
    std::string folder = imagePath;
    // Cuts off the file name and the two folders above it, so a path ending in /3/2/1.png loses
    // exactly that part.
    for (int i = 0; i < 3; ++i) {
        folder = folder.substr(0, folder.rfind('/'));
    }
    return folder;
}

// The one line for what an earlier --web build left that this build, without --web, does not
// touch: its pyramid images and its viewer page. Empty when there is neither.
std::string earlierWebLine(const std::vector<StaleFile>& stale) {
    int64_t images = 0;
    const std::string *firstImage = nullptr, *page = nullptr;
    for (const StaleFile& file : stale) {
        // The && lets the counter rise for pyramid images only, and the old value 0 picks out the
        // first of them. The pointers refer into `stale`, which stays unchanged while they are
        // used.
        if (file.kind == StaleKind::PyramidImage && images++ == 0) {
            firstImage = &file.path;
        } else if (file.kind == StaleKind::ViewerPage && page == nullptr) {
            page = &file.path;
        }
    }
    const std::string imagesText = plural(images, "image", "images");
    if (firstImage != nullptr && page != nullptr) {
        return shownPath(pyramidFolderOf(*firstImage)) + "/ and " + shownPath(*page) +
               ": the zoom pyramid (" + imagesText +
               ") and the viewer page of an earlier --web build, kept as they are; build with "
               "--web to update them, or --clean to remove them";
    }
    if (firstImage != nullptr) {
        return shownPath(pyramidFolderOf(*firstImage)) + "/: the zoom pyramid (" + imagesText +
               ") of an earlier --web build, kept as it is; build with --web to update it, or "
               "--clean to remove it";
    }
    if (page != nullptr) {
        return shownPath(*page) +
               ": the viewer page of an earlier --web build, kept as it is; build with --web to "
               "update it, or --clean to remove it";
    }
    return std::string();
}

}  // namespace

// Gives at most one line per kind, in the order of the table and not that of `stale`. PyramidImage
// and ViewerPage are not in the table: earlierWebLine covers both in one line at the end, with
// advice of its own because those files are kept on purpose.
std::vector<std::string> staleWarnings(const std::vector<StaleFile>& stale) {
    struct Kind {
        StaleKind kind;
        const char* one;  // with its article
        const char* many;
    };
    const Kind kinds[] = {
        {StaleKind::ChunkOutsideMap, "a chunk image outside the map",
         "chunk images outside the map"},
        {StaleKind::ChunkOfAnotherSize, "a chunk image of another chunk size",
         "chunk images of another chunk size"},
        {StaleKind::ChunkOfAnotherFormat, "a chunk image of another format",
         "chunk images of another format"},
        {StaleKind::OverviewOfAnotherFormat, "an overview of another format",
         "overviews of another format"},
        {StaleKind::PyramidOfAnotherSize, "a web pyramid image of another map size",
         "web pyramid images of another map size"},
        {StaleKind::PyramidOfAnotherFormat, "a web pyramid image of another format",
         "web pyramid images of another format"},
        {StaleKind::TiledFile, "a Tiled file", "Tiled files"},
        {StaleKind::TileDataOfAnotherSize, "a viewer data file of a chunk the map does not have",
         "viewer data files of chunks the map does not have"},
    };
    std::vector<std::string> warnings;
    for (const Kind& kind : kinds) {
        int64_t count = 0;
        const std::string* first = nullptr;
        for (const StaleFile& file : stale) {
            if (file.kind == kind.kind && count++ == 0) {
                first = &file.path;
            }
        }
        if (count == 1) {
            warnings.push_back(shownPath(*first) + ": " + kind.one +
                               ": this build would not write it (--clean removes "
                               "it)");
        } else if (count > 1) {
            warnings.push_back(n(count) + " " + kind.many + ", e.g. " + shownPath(*first) +
                               ": this build would not write them (--clean removes them)");
        }
    }
    // Not a fault of this build: the map as the browser shows it, as it was last built.
    std::string earlierWeb = earlierWebLine(stale);
    if (!earlierWeb.empty()) {
        warnings.push_back(earlierWeb);
    }
    return warnings;
}

// `counts` runs parallel to `used`: counts[i] is the number of variants of tile used[i], numbered
// from 1. The text ends with a newline on both ways out, which checkReport needs because it goes
// on with the next line directly.
std::string variantReport(const std::vector<int32_t>& used, const std::vector<int32_t>& counts,
                          const LayerFindings (&layers)[3], const std::string& tileExtension) {
    int64_t withVariants = 0, images = 0;
    for (int32_t count : counts) {
        withVariants += count > 0 ? 1 : 0;
        images += count;
    }
    std::string text = "tile variants: " + n(withVariants) + " of the " +
                       plural(static_cast<int64_t>(used.size()), "tile number", "tile numbers") +
                       " used " + (withVariants == 1 ? "has" : "have") + " variants";
    // With no variants at all, the report shows as an example what the first variant of the first
    // used tile would be called; tile 0 serves when the map uses none.
    if (withVariants == 0) {
        return text + " (" +
               shownPath(variantPath(used.empty() ? 0 : used.front(), 1, tileExtension)) +
               " and so on)\n";
    }
    text += ", " + plural(images, "variant image", "variant images") + ":\n";
    const std::vector<std::string> names[3] = {layers[0].classNames, layers[1].classNames,
                                               layers[2].classNames};
    const int32_t classCounts[3] = {layers[0].classCount, layers[1].classCount,
                                    layers[2].classCount};
    for (size_t i = 0; i < used.size() && i < counts.size(); ++i) {
        if (counts[i] == 0) {
            continue;
        }
        text += "  " + n(used[i]) + " (" + tileClassNames(used[i], names, classCounts) +
                "): " + plural(counts[i], "variant", "variants") + ", " +
                shownPath(variantPath(used[i], 1, tileExtension)) +
                (counts[i] > 1 ? " to " + shownPath(variantPath(used[i], counts[i], tileExtension))
                               : "") +
                "\n";
    }
    return text;
}

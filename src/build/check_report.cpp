/*
 * Turns the findings on the three layer images and the planned outputs into the text that --check
 * prints; it prints and writes nothing itself. One LayerFindings per layer carries the data: the
 * caller sets the image's size, format and class count, findLayerReds adds the red counts and the
 * first off-value tile, and the text functions then only read it. The counting needs the grid
 * while it still holds raw reds, so buildMap calls it before quantiseReds turns them into classes.
 */
#include "build/check_report.h"

#include <algorithm>

#include "classify/classify_layer.h"
#include "render/pyramid.h"

namespace {

std::string n(int64_t value) {
    return std::to_string(value);
}

// Only a count of exactly 1 takes the singular, so 0 reads "0 tiles". The words may hold a verb
// too, as in "tile samples" and "tiles sample".
std::string plural(int64_t count, const char* one, const char* many) {
    return n(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// Adds to tilesOfRed without clearing it, so findings must arrive with those counts at zero and
// with classCount already set.
void findLayerReds(LayerFindings& findings, const IntGrid& reds) {
    const int32_t mapWidth = reds.width, mapHeight = reds.height;
    for (int32_t column = 0; column < mapWidth; ++column) {
        for (int32_t row = 0; row < mapHeight; ++row) {
            // The mask keeps the index inside the 256 counters whatever value the grid holds.
            ++findings.tilesOfRed[reds[column][row] & 0xFF];
        }
    }
    // A red is off when it is not the first red of the class it reads as; with one class
    // every red is that class's.
    int32_t maxClass = findings.classCount - 1;
    // Deciding once per red value lets offTiles be summed from the 256 counts instead of testing
    // each tile again.
    bool off[256] = {};
    findings.offTiles = 0;
    for (int32_t red = 0; red < 256; ++red) {
        off[red] = maxClass > 0 && firstRedOfClass(classOfRed(red, maxClass), maxClass) != red;
        if (off[red]) {
            findings.offTiles += findings.tilesOfRed[red];
        }
    }
    // The firstOff fields stay untouched here; layerWarnings reads them only when offTiles is
    // above 0.
    if (findings.offTiles == 0) {
        return;
    }
    // Rows are the outer loop, unlike in the count above, so that "first" means topmost, then
    // leftmost: with off tiles at column 0 row 2 and column 5 row 0, the second is told.
    for (int32_t row = 0; row < mapHeight; ++row) {
        for (int32_t column = 0; column < mapWidth; ++column) {
            if (off[reds[column][row] & 0xFF]) {
                findings.firstOffColumn = column;
                findings.firstOffRow = row;
                findings.firstOffRed = reds[column][row];
                return;
            }
        }
    }
}

std::vector<std::string> layerWarnings(const LayerFindings& f, const MapGeometry& geometry) {
    const int32_t mapWidth = geometry.mapWidth, mapHeight = geometry.mapHeight;
    std::vector<std::string> warnings;
    if (f.offTiles > 0) {
        int32_t maxClass = f.classCount - 1;
        int32_t classIndex = classOfRed(f.firstOffRed, maxClass);
        // The highest class has no successor, so firstRedOfClass is not asked for a class beyond
        // maxClass.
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
    // On a map of 100 x 50 tiles, an image of 203 x 100 pixels gives 10150 - 10000 = 150, not
    // above 203, and passes; 205 x 100 gives 250, above 205, and is warned about.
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

std::string checkReport(const OutputPlan& plan, const LayerFindings (&layers)[3], int64_t tileCount,
                        size_t usedTiles) {
    const MapGeometry& g = plan.geometry;
    std::string text = "map " + plan.mapName + ": " + n(g.mapWidth) + " x " + n(g.mapHeight) +
                       " tiles of " + n(g.tileWidth) + " x " + n(g.tileHeight) +
                       " pixels, chunks of " + n(g.chunkWidth) + " x " + n(g.chunkHeight) +
                       " tiles\n";
    for (int layer = 0; layer < 3; ++layer) {
        const LayerFindings& f = layers[layer];
        text += "layer " + n(layer + 1) + ": " + f.path + ", " + n(f.width) + " x " + n(f.height) +
                " pixels, " + plural(f.classCount, "class", "classes") + " (" + f.classListPath +
                ")\n";
        // Classes in order, each with its tiles: reds of one class are neighbours.
        int32_t maxClass = f.classCount - 1;
        // Runs up the tiles of the current class and is cleared at its last red. If reds 0 to 99
        // read as class 0, with 5 tiles at red 3 and 2 at red 99, it reaches 7 at red 99 and
        // prints "class 0: 7 tiles".
        int64_t tiles = 0;
        for (int32_t red = 0; red < 256; ++red) {
            tiles += f.tilesOfRed[red];
            int32_t classIndex = classOfRed(red, maxClass);
            // Testing for 255 first ends the last class without asking for the class of red 256.
            bool lastOfClass = red == 255 || classOfRed(red + 1, maxClass) != classIndex;
            if (lastOfClass && tiles > 0) {
                text += "  class " + n(classIndex) + ": " + plural(tiles, "tile", "tiles") + "\n";
            }
            if (lastOfClass) {
                tiles = 0;
            }
        }
    }
    // That the images load is for the caller to establish: buildMap loads the tile set before it
    // asks for this report.
    text += "tile images: the map uses " + n(static_cast<int64_t>(usedTiles)) + " of the " +
            plural(tileCount, "tile number", "tile numbers") +
            "; every one of their images loads\n";

    std::vector<std::string> chunks = chunkImagePaths(plan);
    // These 32-bit products rely on checkBuildConfig having bounded both in 64 bits.
    int32_t width = g.chunkWidth * g.tileWidth;
    int32_t height = g.chunkHeight * g.tileHeight;
    text += "a build would write:\n  " + plan.gridPath + ": the tile index grid\n";
    // The list is either empty or holds the tile set first and the map second.
    if (!plan.tiledPaths.empty()) {
        text += "  " + plan.tiledPaths[0] + ": the Tiled tile set\n";
        text += "  " + plan.tiledPaths[1] + ": the Tiled map\n";
    }
    text += "  " + chunks.front() + (chunks.size() > 1 ? " to " + chunks.back() : "") + ": " +
            plural(static_cast<int64_t>(chunks.size()), "chunk image", "chunk images") + " of " +
            n(width) + " x " + n(height) + " pixels";
    // A narrower last column is told in pixels: 2 tiles of 32 pixels read as "64 wide".
    if (g.lastWidth != g.chunkWidth) {
        text += ", the last column " + n(g.lastWidth * g.tileWidth) + " wide";
    }
    if (g.lastHeight != g.chunkHeight) {
        text += ", the last row " + n(g.lastHeight * g.tileHeight) + " high";
    }
    text += "\n  " + plan.overviewPath + ": the overview, " + n(g.overviewWidth) + " x " +
            n(g.overviewHeight) + " pixels\n";
    if (!plan.viewerPagePath.empty()) {
        PyramidGeometry pyramid = pyramidGeometry(g);
        text += "  " + pyramidFolder(plan.mapName) + "/: the zoom pyramid, levels 0 to " +
                n(pyramid.top) + ", " + plural(pyramidImageCount(pyramid), "image", "images") +
                " of " + n(kPyramidImageSize) + " x " + n(kPyramidImageSize) + " pixels (" +
                imageExtension(pyramidFormat(plan.format)) + ")\n";
        text += "  " + plan.viewerPagePath + ": the viewer page\n";
    }
    return text;
}

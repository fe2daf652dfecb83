/*
 * Turns down a configuration that a build could not carry out, and words a hint for when
 * configMap.txt is not in the working folder. Each check stops at its first finding by throwing
 * through fail, so code after a check may rely on what it tested. checkBuildConfig covers the
 * bounds and the sizes derived from them and returns the geometry, while checkImageFormat and
 * checkGridMemory each add one limit that depends on the output format or the machine. The hint
 * works apart from these, from the file system and the folder name shown to the user.
 */
#include "pipeline/config_check.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/error.h"
#include "config/config_fields.h"
#include "encode/save_webp.h"
#include "grid/int_grid.h"
#include "grid/tile_number.h"

namespace {

// The integers of "configMap.txt", in file order.
const MapField kIntegerFields[] = {
    MapField::MapWidth,   MapField::MapHeight,   MapField::TileWidth,     MapField::TileHeight,
    MapField::ChunkWidth, MapField::ChunkHeight, MapField::OverviewWidth, MapField::OverviewHeight};

// A value equal to the bound passes. The upper bound has a function of its own because
// checkBuildConfig tests the two at different stages.
void atLeastMin(int32_t value, const std::string& file, const ConfigField& field) {
    if (value < field.min) {
        fail(fieldLabel(file, field),
             "expected at least " + std::to_string(field.min) + ", found " + std::to_string(value));
    }
}

void atMostMax(int32_t value, const std::string& file, const ConfigField& field) {
    if (value > field.max) {
        fail(fieldLabel(file, field),
             "expected at most " + std::to_string(field.max) + ", found " + std::to_string(value));
    }
}

// The name of a field in messages that relate several.
const char* nameOf(MapField field) {
    return mapField(field).name;
}

// Takes 64 bits so that the chunk sizes in pixels, products of two 32-bit fields, reach a message
// unshortened.
std::string decimal(int64_t value) {
    return std::to_string(value);
}

// "1 tile", "<count> tiles".
std::string tileCountText(int64_t count) {
    return decimal(count) + (count == 1 ? " tile" : " tiles");
}

std::string inMiB(uint64_t bytes) {
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
}

}  // namespace

// The order matters: the lower bounds come first so that later products and the geometry work on
// sizes that are not too small, and the combined sizes come before the upper bounds so that a
// message can show both factors of an oversized chunk.
MapGeometry checkBuildConfig(const MapConfig& config, const ListConfig& lists,
                             const int32_t classCounts[3]) {
    // Every lower bound first, then what the sizes give together, then the upper bounds.
    for (MapField field : kIntegerFields) {
        atLeastMin(integerValue(config, field), kMapConfigFile, mapField(field));
    }
    for (int layer = 0; layer < 3; ++layer) {
        // A count that is too low is blamed on the class list of its own layer, not on the file
        // that names the lists.
        atLeastMin(classCounts[layer], lists.classListPath[layer], kClassCountField);
    }

    // Chunk images, overview and Tiled files go below the map folder, into its folders.
    int lowest = 0;
    // The returned value is dropped; what counts is the lowest depth reached, handed back through
    // the reference, so a name that climbs out of the folder is refused even if it comes back in.
    mapNameFolderDepth(config.mapName, lowest);
    if (lowest < 0) {
        fail(fieldLabel(kMapConfigFile, mapField(MapField::MapName)) + " " +
                 quoteWord(config.mapName),
             "leads out of the map folder; a map name may name folders inside map/ only");
    }

    int32_t count;
    // Only whether the product of the three counts fits is of interest here; the count itself is
    // not used further. No single class list is at fault, so the message names the list
    // configuration.
    if (!tileCount(classCounts[0], classCounts[1], classCounts[2], count)) {
        fail(kListConfigFile, tileCountOverflow(classCounts[0], classCounts[1], classCounts[2]));
    }

    // Widened before multiplying, since the upper bounds are not yet checked: 70000 tiles of 70000
    // pixels make 4900000000, which overflows 32 bits and could otherwise slip past the limits
    // below.
    int64_t chunkPixelWidth = int64_t{config.chunkWidth} * config.tileWidth;
    int64_t chunkPixelHeight = int64_t{config.chunkHeight} * config.tileHeight;
    // A chunk is one surface, and tiles are blitted onto it at 16-bit positions.
    if (chunkPixelWidth > kSdlMaxWidth) {
        fail(kMapConfigFile, std::string("chunk images of ") + nameOf(MapField::ChunkWidth) + " " +
                                 decimal(config.chunkWidth) + " x " + nameOf(MapField::TileWidth) +
                                 " " + decimal(config.tileWidth) + " = " +
                                 decimal(chunkPixelWidth) + " pixels are too wide: at most " +
                                 decimal(kSdlMaxWidth) + " allowed");
    }
    if (chunkPixelHeight > kSdlMaxBlitPosition) {
        fail(kMapConfigFile,
             std::string("chunk images of ") + nameOf(MapField::ChunkHeight) + " " +
                 decimal(config.chunkHeight) + " x " + nameOf(MapField::TileHeight) + " " +
                 decimal(config.tileHeight) + " = " + decimal(chunkPixelHeight) +
                 " pixels are too high: at most " + decimal(kSdlMaxBlitPosition) + " allowed");
    }
    for (MapField field : kIntegerFields) {
        atMostMax(integerValue(config, field), kMapConfigFile, mapField(field));
    }

    // SDL sizes a surface's pixel memory in a signed 32-bit product.
    int64_t overviewBytes = int64_t{config.overviewWidth} * 4 * config.overviewHeight;
    // At 4 bytes a pixel, 23170 x 23170 takes 2147395600 bytes and passes this limit, while 23171
    // x 23171 takes 2147580964 and fails.
    if (overviewBytes > INT32_MAX) {
        fail(kMapConfigFile,
             std::string("an overview of ") + nameOf(MapField::OverviewWidth) + " " +
                 decimal(config.overviewWidth) + " x " + nameOf(MapField::OverviewHeight) + " " +
                 decimal(config.overviewHeight) +
                 " pixels is too large: at most 2147483647 bytes of pixels allowed");
    }

    // Each chunk is reduced to its own overview cell; a cell of no pixels would leave the
    // chunk out of the overview.
    MapGeometry layout = mapGeometry(config);
    if (layout.cellWidth == 0) {
        fail(kMapConfigFile,
             std::string(nameOf(MapField::OverviewWidth)) + " " + decimal(config.overviewWidth) +
                 " is less than the " + decimal(layout.columns) +
                 " chunk columns of the map: each chunk needs at least one overview "
                 "pixel");
    }
    if (layout.cellHeight == 0) {
        fail(kMapConfigFile,
             std::string(nameOf(MapField::OverviewHeight)) + " " + decimal(config.overviewHeight) +
                 " is less than the " + decimal(layout.rows) +
                 " chunk rows of the map: each chunk needs at least one overview pixel");
    }
    // The last column may hold fewer tiles than the others and gets a smaller cell, so it can come
    // to nothing where the full cells do not: with chunks of 100 tiles, a full cell of 10 pixels
    // and 1 tile left over, its share is a tenth of a pixel.
    if (layout.lastCellWidth == 0) {
        fail(kMapConfigFile,
             std::string(nameOf(MapField::OverviewWidth)) + " " + decimal(config.overviewWidth) +
                 " leaves the last chunk column, of " + tileCountText(layout.lastWidth) +
                 ", an overview cell 0 pixels wide: each chunk needs at least "
                 "one overview pixel");
    }
    if (layout.lastCellHeight == 0) {
        fail(kMapConfigFile,
             std::string(nameOf(MapField::OverviewHeight)) + " " + decimal(config.overviewHeight) +
                 " leaves the last chunk row, of " + tileCountText(layout.lastHeight) +
                 ", an overview cell 0 pixels high: each chunk needs at least "
                 "one overview pixel");
    }
    return layout;
}

// Expects a configuration that checkBuildConfig has passed, because the chunk width is not tested
// again here.
void checkImageFormat(const MapConfig& config, ImageFileFormat format) {
    if (format != ImageFileFormat::Webp) {
        return;
    }
    // Chunk widths are already held to kSdlMaxWidth. Should that limit ever rise above WebP's,
    // compilation stops here, and a width test like the one for the height becomes necessary.
    static_assert(kSdlMaxWidth <= kMaxWebpSize, "widths are checked against the surfaces");
    int64_t chunkPixelHeight = int64_t{config.chunkHeight} * config.tileHeight;
    if (chunkPixelHeight > kMaxWebpSize) {
        fail(kMapConfigFile,
             std::string("chunk images of ") + nameOf(MapField::ChunkHeight) + " " +
                 decimal(config.chunkHeight) + " x " + nameOf(MapField::TileHeight) + " " +
                 decimal(config.tileHeight) + " = " + decimal(chunkPixelHeight) +
                 " pixels are too high for WebP: at most " + decimal(kMaxWebpSize) + " allowed");
    }
    if (config.overviewHeight > kMaxWebpSize) {
        fail(fieldLabel(kMapConfigFile, mapField(MapField::OverviewHeight)),
             "expected at most " + decimal(kMaxWebpSize) + " for WebP, found " +
                 decimal(config.overviewHeight));
    }
}

void checkGridMemory(const MapConfig& config, uint64_t availableBytes) {
    uint64_t one = gridBytes(config.mapWidth, config.mapHeight);
    // Multiplying first could wrap to a small number and let a huge map through, so a need beyond
    // 64 bits is held at the largest value.
    uint64_t all = one > UINT64_MAX / 4 ? UINT64_MAX : one * 4;
    if (all > availableBytes) {
        fail(kMapConfigFile, "a map of " + decimal(config.mapWidth) + " x " +
                                 decimal(config.mapHeight) + " tiles needs " + inMiB(all) +
                                 " of memory for its grids, more than the " +
                                 inMiB(availableBytes) + " available");
    }
}

namespace {

// The folder above the working folder as the user reaches it: the shown folder's last part
// taken off where it names one ("map" gives ".", "../isle/map" gives "../isle"), else ".."
// behind it.
std::string shownParent() {
    // Works on the text of the path alone. For "../isle/" the slash goes first, then "isle", which
    // leaves "..".
    std::string folder = shownFolder();
    // The size test keeps a lone "/" from being stripped to nothing.
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    std::string::size_type slash = folder.rfind('/');
    std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
    // Cutting off a ".." would lead down instead of up, so these are extended: ".." becomes
    // "../..".
    if (last == "." || last == ".." || last.empty()) {
        return folder == "." ? ".." : folder + "/..";
    }
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/isle" the text before the slash is empty, so the root is given by name.
    return slash == 0 ? "/" : folder.substr(0, slash);
}

// The name of the working folder itself, links followed; empty where it cannot be told.
std::string workingFolderName() {
    // With a null buffer realpath allocates the result itself, so it has to be freed once copied.
    char* real = realpath(".", nullptr);
    if (real == nullptr) {
        return std::string();
    }
    std::string path = real;
    std::free(real);
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::string missingMapConfigHint() {
    struct stat info;
    // lstat does not follow links, so a dangling link counts as present and gets no hint. errno is
    // read only after lstat has failed; a failure other than a missing name, such as a denied
    // folder, gives no hint either.
    if (lstat(kMapConfigFile, &info) == 0 || errno != ENOENT) {
        return std::string();
    }
    const std::string above = std::string("../") + kMapConfigFile;
    // Here links are followed, and only a regular file counts: a folder of that name above does
    // not make it a map's folder.
    if (stat(above.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return " (run mapbuild in the map's folder, or name it with -C DIR)";
    }
    // Every map writes its images into the folder "map" of its own folder.
    const std::string parent = shownParent();
    const std::string here = shownFolder() == "." ? "this folder" : shownFolder();
    // Ends both messages below and closes the parenthesis that each of them opens.
    const std::string go = ": run mapbuild there, or name it with -C " + parent + ")";
    // Compares the real name, as the shown one may be just ".". In a folder "map" shown that way
    // the hint reads " (this folder is the output folder of the map in ..: run mapbuild there, or
    // name it with -C ..)". If the real name cannot be told, the general message follows.
    if (workingFolderName() == "map") {
        return " (" + here + " is the output folder of the map in " + parent + go;
    }
    return " (the folder above, " + parent + ", holds the map's " + kMapConfigFile + go;
}

/*
 * Forms paths by joining strings; nothing here looks at the disk or creates a folder. Output paths
 * start with kOutputFolder, which belowOutputFolder takes off again, while tile images are named
 * under "tuiles/" instead. pyramidFolder is the base of the pyramid images and, through
 * tileDataFolder, of the data files, so changing it moves both.
 */
#include "names/output_names.h"

std::string belowOutputFolder(const std::string& path) {
    // Cuts by length without looking at the prefix: "map" and its slash are 4 characters, so
    // "map/isle.tmx" gives "isle.tmx". A path shorter than that makes substr throw
    // std::out_of_range.
    return path.substr(std::string(kOutputFolder).size() + 1);
}

const char* imageExtension(ImageFileFormat format) {
    switch (format) {
        case ImageFileFormat::Png:
            return "png";
        case ImageFileFormat::Webp:
            return "webp";
        case ImageFileFormat::Bmp:
            // Leaves the switch for the return below it, which also serves a value outside the
            // enumerators.
            break;
    }
    return "bmp";
}

ImageFileFormat imageFileFormat(const std::string& name) {
    if (name == "png") {
        return ImageFileFormat::Png;
    }
    // The match is exact and case-sensitive, so "WEBP" gives Bmp.
    return name == "webp" ? ImageFileFormat::Webp : ImageFileFormat::Bmp;
}

ImageFileFormat pyramidFormat(ImageFileFormat chunkFormat) {
    return chunkFormat == ImageFileFormat::Webp ? ImageFileFormat::Webp : ImageFileFormat::Png;
}

std::string tilePath(int32_t n, const std::string& tileExtension) {
    return "tuiles/" + std::to_string(n) + "." + tileExtension;
}

std::string variantPath(int32_t n, int32_t k, const std::string& tileExtension) {
    if (k == 0) {
        return tilePath(n, tileExtension);
    }
    return "tuiles/" + std::to_string(n) + "_" + std::to_string(k) + "." + tileExtension;
}

std::string chunkImagePath(const std::string& mapName, int32_t column, int32_t row,
                           ImageFileFormat format) {
    return std::string(kOutputFolder) + "/" + mapName + "_" + std::to_string(column) + "_" +
           std::to_string(row) + "." + imageExtension(format);
}

std::string overviewImagePath(const std::string& mapName, ImageFileFormat format) {
    // Cannot equal a chunk image of the same map, whose name ends in two numbers.
    return std::string(kOutputFolder) + "/" + mapName + "_apercu." + imageExtension(format);
}

std::string tiledSetPath(const std::string& mapName) {
    return std::string(kOutputFolder) + "/" + mapName + ".tsx";
}

std::string tiledMapPath(const std::string& mapName) {
    return std::string(kOutputFolder) + "/" + mapName + ".tmx";
}

std::string pyramidFolder(const std::string& mapName) {
    return std::string(kOutputFolder) + "/" + mapName + "_tiles";
}

std::string pyramidImagePath(const std::string& mapName, int32_t z, int64_t x, int64_t y,
                             ImageFileFormat format) {
    return pyramidFolder(mapName) + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" +
           std::to_string(y) + "." + imageExtension(pyramidFormat(format));
}

std::string tileDataFolder(const std::string& mapName) {
    // Zoom folders beside it have numbers for names, so "data" cannot clash with one.
    return pyramidFolder(mapName) + "/data";
}

std::string tileDataPath(const std::string& mapName, int32_t firstColumn, int32_t firstRow) {
    return tileDataFolder(mapName) + "/" + std::to_string(firstColumn) + "_" +
           std::to_string(firstRow) + ".js";
}

std::string viewerPagePath(const std::string& mapName) {
    return std::string(kOutputFolder) + "/" + mapName + ".html";
}

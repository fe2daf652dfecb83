// The names of the files a build reads and writes, all in one place: the tile images it reads,
// and every output below map/ (chunk images, the overview, the Tiled files, the zoom pyramid's
// images, the viewer's data files and its page). Each takes the map name, which may hold
// folders ("west/isle"). Standard library only, so that every library above may name them.
#pragma once

#include <cstdint>
#include <string>

// The folder every output lies below, relative to the map's folder.
constexpr const char* kOutputFolder = "map";

// A path of those below (under kOutputFolder) as it stands inside that folder: "west/isle.html"
// for "map/west/isle.html", as the server's requests name it.
std::string belowOutputFolder(const std::string& path);

// The file format of the chunk images and the overview (--format), and of the pyramid's images.
// Not DetectedFormat (image/image_header.h), the format an image file the build reads turned
// out to be, by its first bytes.
enum class ImageFileFormat { Bmp, Png, Webp };

// "bmp", "png" or "webp".
const char* imageExtension(ImageFileFormat format);

// The format a --format name stands for: "png" for Png, "webp" for Webp, anything else Bmp.
ImageFileFormat imageFileFormat(const std::string& name);

// The pyramid's images are PNG unless the chunks are in a format the pyramid can take: WebP.
ImageFileFormat pyramidFormat(ImageFileFormat chunkFormat);

// The file name of tile image n: "tuiles/<n>.<extension>".
std::string tilePath(int32_t n, const std::string& tileExtension);

// The file name of variant k of tile number n (--variants): "tuiles/<n>_<k>.<extension>", or
// tilePath(n, extension) for k = 0.
std::string variantPath(int32_t n, int32_t k, const std::string& tileExtension);

// "map/<mapName>_<column>_<row>.<ext>", named by the chunk's first tile, and the overview's
// "map/<mapName>_apercu.<ext>".
std::string chunkImagePath(const std::string& mapName, int32_t column, int32_t row,
                           ImageFileFormat format);
std::string overviewImagePath(const std::string& mapName, ImageFileFormat format);

// The Tiled files: the tile set "map/<mapName>.tsx" and the map "map/<mapName>.tmx".
std::string tiledSetPath(const std::string& mapName);
std::string tiledMapPath(const std::string& mapName);

// "map/<mapName>_tiles", and its image "map/<mapName>_tiles/<z>/<x>/<y>.<ext>" in the pyramid
// format of the chunks' `format`.
std::string pyramidFolder(const std::string& mapName);
std::string pyramidImagePath(const std::string& mapName, int32_t z, int64_t x, int64_t y,
                             ImageFileFormat format);

// "map/<mapName>_tiles/data", and the data file of the chunk whose first tile is at
// (firstColumn, firstRow): "map/<mapName>_tiles/data/<firstColumn>_<firstRow>.js".
std::string tileDataFolder(const std::string& mapName);
std::string tileDataPath(const std::string& mapName, int32_t firstColumn, int32_t firstRow);

// "map/<mapName>.html".
std::string viewerPagePath(const std::string& mapName);

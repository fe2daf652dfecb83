// The zoom pyramid of the map for a web viewer: images of 256 × 256 pixels, the top level at
// one map pixel per image pixel, each level below halving the one above in linear light.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "render/render_map.h"

// The side of every pyramid image, in pixels.
constexpr int32_t kPyramidImageSize = 256;

// The map in pixels and the top level Z: the smallest Z ≥ 0 with 256 × 2^Z ≥ both sides.
struct PyramidGeometry {
    int64_t width, height;
    int32_t top;
};

PyramidGeometry pyramidGeometry(const MapGeometry& geometry);

// The map pixels one image of level z spans each way: 256 × 2^(Z − z).
int64_t pyramidSpan(const PyramidGeometry& geometry, int32_t z);

// The images across and down level z: ⌈width ÷ span⌉ and ⌈height ÷ span⌉.
int64_t pyramidColumns(const PyramidGeometry& geometry, int32_t z);
int64_t pyramidRows(const PyramidGeometry& geometry, int32_t z);

// The images of every level together.
int64_t pyramidImageCount(const PyramidGeometry& geometry);

// The pyramid's images are PNG unless the chunks are in a format the pyramid can take: WebP.
ImageFileFormat pyramidFormat(ImageFileFormat chunkFormat);

// "map/<mapName>_tiles", and its image "map/<mapName>_tiles/<z>/<x>/<y>.<ext>".
std::string pyramidFolder(const std::string& mapName);
std::string pyramidImagePath(const std::string& mapName, int32_t z, int64_t x, int64_t y,
                             ImageFileFormat format);

// The files below map/<mapName>_tiles named like pyramid images, <z>/<x>/<y>.png or .webp with
// decimal numbers, that writePyramid would not write for this geometry and format (another
// level, column, row, format or spelling of a number), as paths sorted by level, column and
// row. Folders that cannot be read are passed over; never fails.
std::vector<std::string> pyramidImagesNotWritten(const std::string& mapName,
                                                 const PyramidGeometry& geometry,
                                                 ImageFileFormat format);

// Refuses, before anything is written, a pyramid folder that is there but no folder or not
// writable: Error "map/<name>_tiles: not a folder" or "...: not writable: <reason>".
void checkPyramidFolder(const std::string& mapName);

// Writes every image of the pyramid, creating map/<mapName>_tiles/ and the folders of its
// levels and columns as needed (and no other folder). The grid holds each tile's position in
// the tile set, as for renderMap. Level Z shows the map drawn in one piece: rows top to
// bottom, each right to left, every tile standing on the bottom of its cell, black where no
// tile covers, transparent outside the map; images reaching outside the map are RGBA, the
// others RGB. Built in one pass, subtree by subtree, by at most `jobs` threads (0: one per
// processor); the bytes are the same for every number. An image whose bytes are those of the
// file in place leaves it untouched. Throws Error for a folder that cannot be made and an
// image that cannot be written (images written until then stay).
void writePyramid(const IntGrid& grid, const MapGeometry& geometry, const std::string& mapName,
                  const TileSet& tileSet, int32_t jobs, ImageFileFormat format);

// The zoom pyramid of the map for a web viewer: images of 256 × 256 pixels, the top level at
// one map pixel per image pixel, each level below halving the one above in linear light.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "draw/render_progress.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "image/tile_set.h"
#include "names/output_names.h"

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

// The regular files below map/<mapName>_tiles named like pyramid images, <z>/<x>/<y>.png or
// .webp with whole numbers as a build writes them (no sign, no leading zero), that writePyramid
// would not write for this geometry and format (another level, column, row or format), as paths
// sorted by level, column and row. map/<mapName>_tiles may be a link; a link below it is
// followed nowhere, and a folder that cannot be read is passed over; never fails.
std::vector<std::string> pyramidImagesNotWritten(const std::string& mapName,
                                                 const PyramidGeometry& geometry,
                                                 ImageFileFormat format);

// Refuses, before anything is written, what would keep writePyramid from writing into the
// folders of this geometry: map/<name>_tiles there but no folder, not writable or a link to
// nothing (a link to a folder is fine), and below it the folder of one of this geometry's
// levels or columns that is a link, no folder or not writable: Error "map/<name>_tiles/2: a
// link, not a folder (...)", "...: not a folder" or "...: not writable: <reason>". Other
// levels and columns are none of its business. One look at each folder there, none at the
// images.
void checkPyramidFolders(const std::string& mapName, const PyramidGeometry& geometry);

// What writePyramid takes of memory for chunks in `format`, counted as renderMemory counts a
// render's: `shared` once (the tiles prepared for drawing, which every worker reads, and the
// images above the subtrees that wait for their last quadrant, beyond one a level for each
// worker), `perWorker` for each worker (its canvas, its tiles, an image per level, its
// encoder's buffers and output) and `perThread` more for each worker beyond the first, which
// runs on a thread of its own (threadAddressSpace).
struct PyramidMemory {
    uint64_t shared;
    uint64_t perWorker;
    uint64_t perThread;
};
PyramidMemory pyramidMemory(const MapGeometry& geometry, const TileSet& tileSet,
                            ImageFileFormat format);

// The workers writePyramid may run in `availableBytes`, as drawersThatFit counts the drawers:
// at most `jobs` (0: one per processor), one per subtree, and as many as fit. Throws Error
// "configMap.txt: making the zoom pyramid of ... takes ..." with the sizes when not even one
// fits.
int32_t pyramidWorkersThatFit(const MapGeometry& geometry, const TileSet& tileSet,
                              ImageFileFormat format, int32_t jobs, uint64_t availableBytes);

// How a pyramid is written, whichever part of it: where its images go, their format, the
// threads that make them and the counts they go into.
struct PyramidSettings {
    std::string mapName;                            // below map/<mapName>_tiles
    ImageFileFormat format = ImageFileFormat::Bmp;  // of the chunks: images in pyramidFormat
    int32_t jobs = 0;                    // at most this many threads, 0: one per processor
    RenderProgress* progress = nullptr;  // counted into when set
};

// Writes every image of the pyramid, creating map/<mapName>_tiles/ and the folders of its
// levels and columns as needed (and no other folder); a link at a level's or column's place is
// refused as checkPyramidFolders refuses it. The grid holds each tile's position in
// the tile set, as for renderMap. Level Z shows the map drawn in one piece: rows top to
// bottom, each right to left, every tile standing on the bottom of its cell, black where no
// tile covers, transparent outside the map; images reaching outside the map are RGBA, the
// others RGB. Built in one pass, subtree by subtree, by at most settings.jobs threads (0: one
// per processor); the bytes are the same for every number. An image whose bytes are those of the
// file in place leaves it untouched. Throws Error for a folder that cannot be made and an
// image that cannot be written (images written until then stay). Counts each image saved into
// settings.progress (pyramidDone, and written or unchanged), when given.
void writePyramid(const IntGrid& grid, const MapGeometry& geometry, const TileSet& tileSet,
                  const PyramidSettings& settings);

// writePyramid for a pyramid in place: makes only the images that `changed` names (by level
// from 0, row by row of images, nonzero: made again), reading back from their files the
// images in place that they are halved from. Throws as writePyramid, and Error "<path>: cannot
// read the image in place" for one that does not read.
void writePyramidChanged(const IntGrid& grid, const MapGeometry& geometry, const TileSet& tileSet,
                         const std::vector<std::vector<uint8_t>>& changed,
                         const PyramidSettings& settings);

// The part of the pyramid that one run of a build split by rows computes: the map pixel rows
// [first, end) of level Z, or with `toBottom` every row from `first` down. At each level below,
// it computes the rows made only of rows it computed above: [⌈first ÷ 2^(Z−z)⌉, ⌊end ÷ 2^(Z−z)⌋).
struct PyramidWindow {
    int64_t first = 0;
    int64_t end = 0;
    bool toBottom = false;
};

// The rows [first, end) of level z that `window` computes (end INT64_MAX with toBottom).
void pyramidWindowRows(const PyramidGeometry& geometry, const PyramidWindow& window, int32_t z,
                       int64_t& first, int64_t& end);

// Rows [first, end) of image (x, y) of level z, counted from the level's top.
struct PyramidPiece {
    int32_t z = 0;
    int64_t x = 0, y = 0;
    int64_t first = 0, end = 0;
};

// The rows a window computes of the images it computes in part but not whole, by level from
// 0, then by row and column of images.
std::vector<PyramidPiece> pyramidPieces(const PyramidGeometry& geometry,
                                        const PyramidWindow& window);

// Receives the rows of one piece, RGBA, 4 × 256 bytes a row; called one call at a time.
using PyramidPieceSink = std::function<void(const PyramidPiece& piece, const uint8_t* rows)>;

// The images that writePyramidWindow saves whole for `window`: those of the image rows of
// each level that the window computes whole.
int64_t pyramidWindowImageCount(const PyramidGeometry& geometry, const PyramidWindow& window);

// writePyramid for the rows of `window`: `grid` holds the tile rows from `gridFirstRow` on, at
// least every row whose tiles reach into the window. Writes the images the window computes
// whole, and hands the rows it computes of the others to `sink`. Throws as writePyramid.
void writePyramidWindow(const IntGrid& grid, int32_t gridFirstRow, const PyramidWindow& window,
                        const PyramidPieceSink& sink, const MapGeometry& geometry,
                        const TileSet& tileSet, const PyramidSettings& settings);

// The pieced images: those that none of `windows` computes whole, which are made from the
// pieces that several windows computed of them (the images across the cuts between the shards
// of a build split by rows, and those above them), as (z, x, y) with first = end = 0, each level
// from 0, by row and column. The windows are in order from the top, as in
// writePiecedPyramidImages.
std::vector<PyramidPiece> piecedPyramidImages(const PyramidGeometry& geometry,
                                              const std::vector<PyramidWindow>& windows);

// Lays onto an image, RGBA, zeros where nothing is laid, the rows the windows computed of it.
using PyramidPieceSource =
    std::function<void(int32_t z, int64_t x, int64_t y, std::vector<uint8_t>& rgba)>;

// Writes the images of piecedPyramidImages, as writePyramid writes them, from the rows the
// windows computed (`source`, called from any of at most settings.jobs threads, 0: one per
// processor) and the pieced images of the level below; draws no tile. The
// windows are those of disjoint row ranges that together cover the map, in order from the
// top. Throws as writePyramid.
void writePiecedPyramidImages(const MapGeometry& geometry,
                              const std::vector<PyramidWindow>& windows,
                              const PyramidPieceSource& source, const PyramidSettings& settings);

// The files a build writes, and what is checked of them before the first one is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/list_config.h"
#include "config/map_config.h"
#include "grid/map_geometry.h"
#include "render/render_map.h"

struct OutputPlan {
    std::string gridPath;
    std::string mapName;
    ImageFileFormat format = ImageFileFormat::Bmp;
    MapGeometry geometry;     // how the map is cut into chunk images
    std::string imageFolder;  // where the chunk images and the overview go
    std::string overviewPath;
    std::vector<std::string> tiledPaths;  // with --tmx: the tile set, then the Tiled map
    std::string viewerPagePath;           // with --web, which writes the pyramid's images too
    // The rows of chunks whose images the run writes: a shard's own, none for a merge.
    int32_t firstChunkRow = 0;
    int32_t endChunkRow = INT32_MAX;
};

// The files a build of this configuration writes, in `format`, with the Tiled files when
// `tmx` is set.
OutputPlan planOutputs(const MapConfig& config, const MapGeometry& geometry, ImageFileFormat format,
                       bool tmx);

// Every output's path, in the order they are written: the grid file, the Tiled files, the
// chunk images, the overview, and with --web the pyramid's images (pyramidImagePaths) and the
// viewer page.
std::vector<std::string> outputPaths(const OutputPlan& plan);

// With --web (a viewer page in the plan), every image of the zoom pyramid, level by level from
// the lowest, each column from the left, each from the top; none without.
std::vector<std::string> pyramidImagePaths(const OutputPlan& plan);

// The path of every chunk image the run writes (those of the plan's rows of chunks), in the
// order of the chunk loop: column of chunks by column of chunks from the left, each from the
// top.
std::vector<std::string> chunkImagePaths(const OutputPlan& plan);

// Refuses, before anything is written: an output folder that does not exist, is no folder or
// is not writable ("map: no such folder (create it; mapbuild never creates folders)",
// "map: not a folder", "map: not writable: Permission denied"), an output name longer than
// its folder allows or a path beyond PATH_MAX, and an output whose name a folder holds.
// Throws Error.
void checkOutputs(const OutputPlan& plan);

// Refuses, before anything is written, two outputs that are the same file (the same path once
// -C, "." and ".." and links are followed, or one existing file under two names) and an output
// that is one of `inputs`, the files this build reads that a later run needs again (its
// configuration files, class lists and tile images): "grid.txt and map/isle.tsx name the same
// file". Layer images are no such input: they are read whole before the first write. Throws
// Error.
void checkDistinctOutputs(const OutputPlan& plan, const std::vector<std::string>& inputs);

// The files a build reads that the next run reads again, as checkDistinctOutputs takes them:
// the configuration files, the class lists and the tile images of `usedTiles`.
std::vector<std::string> rereadInputs(const ListConfig& lists,
                                      const std::vector<int32_t>& usedTiles,
                                      const std::string& tileExtension);

// The kinds of file named after a map that a build may leave behind.
enum class StaleKind {
    ChunkOfAnotherSize,    // <name>_<column>_<row>.<this build's extension> inside the map
    ChunkOfAnotherFormat,  // the same in another image format
    OverviewOfAnotherFormat,
    PyramidImage,     // <name>_tiles/<z>/<x>/<y>.png or .webp, of an earlier --web build
    ViewerPage,       // <name>.html, of an earlier --web build
    TiledFile,        // <name>.tmx, <name>.tsx
    ChunkOutsideMap,  // a chunk image whose first tile lies outside the map, in any format
    // With --web: the pyramid images it does not write, in its own format (of a map of another
    // size in pixels) or in the other one.
    PyramidOfAnotherSize,
    PyramidOfAnotherFormat,
};

struct StaleFile {
    std::string path;
    StaleKind kind;
    // The map's own folder that the file lies below, which may be reached through links: the
    // image folder, or for a pyramid image map/<name>_tiles. No link below it is followed.
    std::string folder;
};

// The regular files in the image folder whose names follow one of this map's output patterns,
// with whole numbers written as a build writes them (no sign, no leading zero), and the
// regular files below <name>_tiles/ named like pyramid images (pyramidImagesNotWritten), that
// the plan does not write; sorted by path. Links, folders, every other name and whatever lies
// beyond a link below <name>_tiles/ are no such file. Nothing is reported: a folder that
// cannot be read holds none.
std::vector<StaleFile> staleFiles(const OutputPlan& plan);

// Removes each of the files that is still a regular file, as --clean does after a build,
// reaching it from its own folder one folder at a time, through no link (a link or file at a
// folder's place leaves what is beyond it as it is), and returns those it removed. Throws Error
// "<path>: cannot remove: <reason>" for the first that cannot be removed (one already gone is
// no failure).
std::vector<StaleFile> removeStaleFiles(const std::vector<StaleFile>& files);

// What --clean tells of the files it removed, by kind in the order of StaleKind, chunk images
// of both kinds together: "removed 3 chunk images and 1 pyramid image"; empty for none.
std::string removedSummary(const std::vector<StaleFile>& removed);

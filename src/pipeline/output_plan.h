// The files a build writes, and what is checked of them before the first one is written.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/list_config.h"
#include "config/map_config.h"
#include "grid/map_geometry.h"
#include "names/output_names.h"
#include "web/pyramid.h"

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
// chunk images, the overview, and with --web the pyramid's images (pyramidImagePaths), the
// viewer's data files of the plan's rows of chunks (tileDataPaths) and the viewer page.
std::vector<std::string> outputPaths(const OutputPlan& plan);

// With --web (a viewer page in the plan), every image of the zoom pyramid, level by level from
// the lowest, each column from the left, each from the top; none without.
std::vector<std::string> pyramidImagePaths(const OutputPlan& plan);

// The path of every chunk image the run writes (those of the plan's rows of chunks), in the
// order of the chunk loop: column of chunks by column of chunks from the left, each from the
// top.
std::vector<std::string> chunkImagePaths(const OutputPlan& plan);

// What a check found at an output's name, links followed.
struct OutputLook {
    bool found = false;  // a file there; `status` is then what stat tells of it
    struct stat status;
};

// Refuses, before anything is written: an output folder that does not exist, is no folder or
// is not writable ("map: no such folder (create it; mapbuild never creates folders)",
// "map: not a folder", "map: not writable: Permission denied"), an output name longer than
// its folder allows or a path beyond PATH_MAX, and an output whose name a folder holds.
// Throws Error. With `chunkLooks`, leaves there what it found at each chunk image's name, in
// the order of chunkImagePaths.
void checkOutputs(const OutputPlan& plan, std::vector<OutputLook>* chunkLooks = nullptr);

// What a run reads and writes beside its plan's outputs, as checkDistinctOutputs takes them.
struct RunFiles {
    // The files the run reads that a later run needs again: its configuration files, class
    // lists and tile images (rereadInputs).
    std::vector<std::string> inputs;
    // The part files a merge found, which it reads.
    std::vector<std::string> parts;
    // The layer images. Only the grid file may replace one: a build reads them to their ends
    // before the grid file takes its name.
    std::vector<std::string> layers;
    // The records written beside the plan's outputs by the run or by the other runs of its job:
    // a shard's part file and the merge's record.
    std::vector<std::string> records;
    // With --shard and --merge: the part files of the shards of its count, named
    // "<partPrefix><index>-of-<partCount>" in one folder, which no input or output of the plan
    // may be either (a name that reaches one, links followed). Not listed: the count may be
    // large; each shard checks its own part whole, and a merge those it found.
    std::string partPrefix;
    int32_t partCount = 0;
};

// Refuses, before anything is written, two outputs that are the same file (the same path once
// -C, "." and ".." and links are followed, or one existing file under two names), the records
// among the outputs, and an output that is an input, a part or a layer (but for the grid file
// on a layer): "grid.txt and map/isle.tsx name the same file", the output first where it would
// replace an input, else the one written first. Then an input or an output of the plan at a
// part's name, and an input named like a temporary file of an output of the plan, which a
// build removes as a killed run's ("map/.isle_0_0.bmp.tmp-a1B2c3: named like a temporary file
// of map/isle_0_0.bmp, ..."). Throws Error.
// With `looks`, leaves there what it found at each output's name (links followed), in the
// order of outputPaths(plan): the one look at each output before the writing starts.
void checkDistinctOutputs(const OutputPlan& plan, const RunFiles& files,
                          std::vector<OutputLook>* looks = nullptr);

// The files a build of `config` reads, as checkDistinctOutputs takes them: rereadInputs, and
// the layer images; no records.
RunFiles buildFiles(const MapConfig& config, const ListConfig& lists,
                    const std::vector<int32_t>& usedTiles);

// Adds the variant images of the tile set (tile_variants.h) to the inputs of `files`.
void addVariantInputs(RunFiles& files, const TileSet& tileSet);

// The files a build reads that the next run reads again, the inputs of buildFiles:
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
    // <name>_tiles/data/<column>_<row>.js: the viewer's data files of an earlier --web build,
    // and with --web those of chunks the map no longer has.
    TileData,
    TileDataOfAnotherSize,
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
// regular files below <name>_tiles/ named like pyramid images (pyramidImagesNotWritten) or like
// the viewer's data files (tileDataFilesNotWritten), that the plan does not write; sorted by path.
// Links, folders, every other name and whatever lies beyond a link below <name>_tiles/ are no such
// file. Nothing is reported: a folder that cannot be read holds none.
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

// The rows [first, end) of a run: chunk rows, tile rows or pixel rows, as each use says.
struct RowRange {
    int32_t first = 0;
    int32_t end = 0;
};

// The chunk rows of shard `index` of `count` among `rows`.
RowRange shardChunkRows(int32_t rows, int32_t index, int32_t count);

// The pyramid rows that the shard of chunk rows [firstChunkRow, endChunkRow) computes: its own
// map pixel rows, and with the last rows of the map everything below them.
PyramidWindow shardWindow(const MapGeometry& geometry, int32_t firstChunkRow, int32_t endChunkRow);

// With --web, the pyramid rows that each shard of `count` computes, shard by shard.
std::vector<PyramidWindow> shardWindows(const MapGeometry& geometry, int32_t count);

// What a merge of `count` shards writes, in the order its record names them: the grid file,
// the overview, the Tiled files, and with --web (a viewer page in the plan) the pyramid's
// images that no shard wrote whole, then the viewer page.
std::vector<std::string> mergeOutputPaths(const OutputPlan& plan, int32_t count);

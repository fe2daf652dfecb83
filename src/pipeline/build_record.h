// The build record: what each output of the last whole build was made from, and what its file
// was, so that a rebuild draws again only the outputs whose inputs or files changed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "image/tile_set.h"

// "map/.<base>.build" in the folder of map/<mapName>: "map/.isle.build", "map/west/.isle.build"
// for "west/isle".
std::string buildRecordPath(const std::string& mapName);

// What a file was: device, inode, size and the modification and change times to the
// nanosecond. `present` false: no regular file there.
struct FileMark {
    bool present = false;
    int64_t device = 0, inode = 0, size = 0;
    int64_t modifiedS = 0, modifiedNs = 0, changedS = 0, changedNs = 0;
};

// The mark of the file at `path` (links followed); never fails.
FileMark fileMark(const std::string& path);

// The mark of a file as stat told of it.
FileMark fileMarkOf(const struct stat& status);

// The mark of the file `name` in the folder open as `folder` (links followed); never fails.
FileMark fileMarkAt(int folder, const char* name);

struct RecordEntry {
    std::string digest;  // of the output's inputs
    FileMark mark;
};

// A record read back. `usable` false: missing, damaged or of another version, map or settings,
// and then it holds no entry.
struct BuildRecord {
    bool usable = false;
    int64_t modifiedS = 0, modifiedNs = 0;  // the record file's own modification time
    std::unordered_map<std::string, RecordEntry> entries;
};

// Reads the record of map `mapName` written with `settings` (the options and sizes that
// change every output's bytes). Never fails: what cannot be read or trusted is unusable.
BuildRecord readBuildRecord(const std::string& mapName, const std::string& settings);

// Whether the file at `path` is as the record says it was, and older than the record: a file
// changed in the clock tick the record was written could not be told from the recorded one.
bool fileAsRecorded(const BuildRecord& record, const std::string& path);

// Whether the output at `path` need not be made again: recorded with this digest, its file as
// recorded.
bool outputUpToDate(const BuildRecord& record, const std::string& path, const std::string& digest);

// outputUpToDate for a file whose mark `now` the caller has taken.
bool outputUpToDate(const BuildRecord& record, const std::string& path, const std::string& digest,
                    const FileMark& now);

// One output of a build, for the record.
struct RecordedOutput {
    std::string path;
    std::string digest;
    // Set for an output the build found up to date and left alone: the mark it took then,
    // recorded as it is rather than looked at again.
    bool marked = false;
    FileMark mark;
};

// Writes the record of `outputs`, each with the mark of its file as it is now (or, for one
// `marked`, as it was when the build left it alone), through a temporary file renamed into
// place. Throws Error "<record path>: cannot write: <reason>".
void writeBuildRecord(const std::string& mapName, const std::string& settings,
                      const std::vector<RecordedOutput>& outputs);

// Removes the record of the map, for a build that writes outputs without keeping one: only a
// regular file that begins as a record does. Never fails (a record left in place still names
// the files as they were).
void removeBuildRecord(const std::string& mapName);

// The digests of the inputs of every output of a whole build.
struct OutputDigests {
    std::string grid;                 // the tile index grid file
    std::string tiled;                // the Tiled files
    std::vector<std::string> chunks;  // by chunk number, in the order of the chunk loop
    std::string overview;
    std::vector<std::vector<std::string>> pyramid;  // by level from 0, row by row of images
    std::string page;                               // the viewer page
};

// What the tiled map digest takes beyond the tile numbers: its texts, as one string.
// Forms the digests from the tile numbers of `grid` (not renumbered), the tile set of `used`
// (every tile number the grid holds, ascending) and the settings. Chunks and pyramid images
// take every cell whose tile can reach into them, as the drawers find them, and the images of
// those tiles: a chunk its own cells, with `seamless` those of its window too
// (seamlessChunkWindow); with variants in the tile set, each cell by the image it draws
// (pickVariants). With `web`, the pyramid's too. Throws Error when out of memory.
OutputDigests outputDigests(const IntGrid& grid, const std::vector<int32_t>& used,
                            const TileSet& tileSet, const MapGeometry& geometry,
                            const std::string& settings, const std::string& tiledTexts, bool web,
                            bool seamless = false);

// Room on the disk: the bytes a build writes into each folder, reckoned from its plan before
// any output is opened, against the room free on each folder's file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "grid/map_geometry.h"
#include "names/output_names.h"
#include "pipeline/output_plan.h"

// How a build goes about its outputs, beside its plan.
struct WriteShape {
    int32_t bandRows = 0;    // chunk rows per band
    bool inBands = false;    // built band by band: with more than one band, a scratch file
    int32_t shardIndex = 0;  // with --shard=I/N: I
    int32_t shardCount = 0;  // N; 0 for a build that is no shard
    int32_t mergeCount = 0;  // with --merge=N: N
    int32_t tileCount = 0;
    std::string scratchFolder;  // where scratch files go: $TMPDIR, or /tmp
};

// What one output of a build writes, or its chunk images together, or a scratch file.
struct FolderWrite {
    std::string folder;    // where it goes
    std::string path;      // its file; empty for the chunk images, the pyramid, a scratch file
    uint64_t bytes = 0;    // at least this many
    uint64_t largest = 0;  // at least this many, the largest file of them alone
    // Bytes on the disk of the files in place that it replaces, given back one by one as each
    // replacement takes its place.
    uint64_t replaced = 0;
    bool scratch = false;  // the scratch file of a build in bands, which no name reaches
    bool pyramid = false;  // the images of the zoom pyramid
};

// The bytes of a tile index grid file of width × height tiles at least: each number a digit
// and its space, each row its line end.
uint64_t gridFileLeastBytes(int64_t width, int64_t height);

// The bytes of an image of width × height pixels in `format`: exactly for BMP, at least the
// fixed parts of the file for PNG and WebP, whose compressed size is told only by drawing.
uint64_t imageLeastBytes(ImageFileFormat format, int32_t width, int32_t height);

// The chunk images of chunk rows [firstRow, endRow) altogether, and the largest of them, from
// the chunk sizes alone.
void chunkImagesBytes(const MapGeometry& geometry, ImageFileFormat format, int32_t firstRow,
                      int32_t endRow, uint64_t& total, uint64_t& largest);

// What a build of `plan` writes, output by output in the order they come (the chunk images as
// one, the pyramid's images as one), and its scratch files: pure arithmetic over the geometry.
// The viewer page and the Tiled tile set, whose sizes come with names and texts, count nothing,
// and so do a shard's and a merge's pyramid images; none counts as unchanged. No file is
// looked at.
std::vector<FolderWrite> plannedWrites(const OutputPlan& plan, const WriteShape& shape);

// Looks at the files in place of each output, one stat each (the chunk images found by reading
// their folder once, or with `chunkLooks` as checkOutputs found them): sets the folder an
// output goes to once its links are followed, the blocks that the files it replaces give back
// (regular files of one link only), and counts nothing for an output written into a device or
// a FIFO. Never fails: what cannot be read replaces nothing.
void addFilesInPlace(std::vector<FolderWrite>& writes, const OutputPlan& plan,
                     const std::vector<OutputLook>* chunkLooks = nullptr);

// The room of a folder's file system.
struct FolderRoom {
    bool known = false;  // false when the folder cannot be asked
    dev_t device = 0;
    uint64_t freeBytes = 0;  // blocks free to the user, in bytes
    bool local = false;      // ext2/3/4, xfs, tmpfs or btrfs, whose free room tells the truth
    std::string fileSystem;  // "ext4", "nfs", ... or "file system type 0x..."
};

// Asks the system (stat, statvfs, statfs) about the folder's file system.
FolderRoom folderRoom(const std::string& folder);

// The folders of one file system and what the build needs there.
struct RoomGroup {
    std::vector<std::string> folders;
    bool scratch = false;  // a scratch file among them
    bool outputs = false;  // an output among them
    uint64_t bytes = 0, replaced = 0, largest = 0;
    // Every output's bytes less what the files it replaces give back, but at least the largest
    // output's: each is written whole beside the file it replaces before taking its place.
    uint64_t needed = 0;
    FolderRoom room;
};

// Adds up the writes of folders on one file system (one device), in the order they first
// come; folders `roomOf` does not know are left out.
std::vector<RoomGroup> reckonRoom(const std::vector<FolderWrite>& writes,
                                  const std::function<FolderRoom(const std::string&)>& roomOf);

// Throws Error "map: not enough room: the build needs 120000000000 bytes (120.0 GB) here,
// 67000000000 bytes (67.0 GB) free" for the first local file system short of room; returns a
// warning, a whole line without the program's name, for each other one short of room, where
// the free room its file system tells may not be the truth.
std::vector<std::string> checkRoom(const std::vector<RoomGroup>& groups);

// The lines --check adds to its report: for each file system, the bytes the build needs and
// those free.
std::string roomReport(const std::vector<RoomGroup>& groups);

// "512 bytes", "1234567 bytes (1.2 MB)": exact, and in a unit a reader takes in at once.
std::string bytesText(uint64_t bytes);

#include "pipeline/disk_room.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>

#include "common/error.h"
#include "common/output_file.h"
#include "encode/save_bmp.h"
#include "pipeline/band_build.h"
#include "pipeline/band_store.h"
#include "pipeline/part_file.h"
#include "web/pyramid.h"
#include "web/tile_data.h"

namespace {

uint64_t times(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

uint64_t plus(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void addWrite(std::vector<FolderWrite>& writes, const std::string& folder, const std::string& path,
              uint64_t bytes, uint64_t largest, bool scratch = false, bool pyramid = false) {
    FolderWrite write;
    write.pyramid = pyramid;
    write.folder = folder;
    write.path = path;
    write.bytes = bytes;
    write.largest = largest;
    write.scratch = scratch;
    writes.push_back(write);
}

// The bytes of the blocks of the file that `info` tells of, when it is a regular file whose
// replacement gives them back: no other name holds it.
uint64_t replacedBytes(const struct stat& info) {
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        return 0;
    }
    return times(static_cast<uint64_t>(info.st_blocks), 512);
}

// A whole number as a build writes one in a file name: digits, no leading zero; false for any
// other text or one beyond 32 bits.
bool readNumber(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value <= INT32_MAX;
}

// Whether `name` is the name of one of the plan's chunk images in its image folder:
// "<base>_<column>_<row>.<extension>", at the first tile of a chunk of the plan's rows.
bool isPlannedChunk(const std::string& name, const OutputPlan& plan, const std::string& base,
                    const std::string& extension) {
    const MapGeometry& g = plan.geometry;
    const std::string prefix = base + "_";
    const std::string suffix = "." + extension;
    if (name.size() <= prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    std::string numbers = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    std::string::size_type underscore = numbers.find('_');
    int64_t column = 0, row = 0;
    if (underscore == std::string::npos || !readNumber(numbers.substr(0, underscore), column) ||
        !readNumber(numbers.substr(underscore + 1), row)) {
        return false;
    }
    return column < g.mapWidth && column % g.chunkWidth == 0 && row < g.mapHeight &&
           row % g.chunkHeight == 0 && row / g.chunkHeight >= plan.firstChunkRow &&
           row / g.chunkHeight < plan.endChunkRow;
}

// The common names of file systems by their statfs type (ext2 and ext3 share ext4's).
struct FileSystemName {
    unsigned long type;
    const char* name;
    bool local;
};

constexpr FileSystemName kFileSystems[] = {
    {0xEF53, "ext4", true},       {0x58465342, "xfs", true},       {0x01021994, "tmpfs", true},
    {0x9123683E, "btrfs", true},  {0x6969, "nfs", false},          {0xFF534D42, "cifs", false},
    {0xFE534D42, "smb2", false},  {0x65735546, "fuse", false},     {0x794C7630, "overlay", false},
    {0x2FC12FC1, "zfs", false},   {0x00C36400, "ceph", false},     {0x01021997, "9p", false},
    {0x5346414F, "afs", false},   {0x47504653, "gpfs", false},     {0x0BD00BD0, "lustre", false},
    {0x858458F6, "ramfs", false}, {0x73717368, "squashfs", false},
};

// The group's folders for a message: "map", "map and .", "map, . and /tmp".
std::string foldersText(const RoomGroup& group) {
    std::string text;
    for (size_t i = 0; i < group.folders.size(); ++i) {
        // The working folder behind -C is the folder entered: "../map", not "../map/.".
        std::string shown = shownPath(group.folders[i]);
        if (group.folders[i] == "." && shown.size() > 2 &&
            shown.compare(shown.size() - 2, 2, "/.") == 0) {
            shown.resize(shown.size() - 2);
        }
        const bool last = i + 1 == group.folders.size();
        text += (i == 0 ? "" : last ? " and " : ", ") + shown;
    }
    return text;
}

bool scratchOnly(const RoomGroup& group) {
    return group.scratch && !group.outputs;
}

// The blocks that the chunk images in place of the plan's give back once replaced; the folder is
// read once, as a map's chunk images may be many more than those in place.
uint64_t chunkImagesInPlace(const OutputPlan& plan) {
    DIR* dir = opendir(plan.imageFolder.c_str());
    if (dir == nullptr) {
        return 0;
    }
    const std::string base = baseOf(plan.mapName);
    const std::string extension = imageExtension(plan.format);
    uint64_t bytes = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat info;
        if (isPlannedChunk(name, plan, base, extension) &&
            stat((plan.imageFolder + "/" + name).c_str(), &info) == 0) {
            bytes = plus(bytes, replacedBytes(info));
        }
    }
    closedir(dir);
    return bytes;
}

// The blocks that the chunk images found at the plan's names give back once replaced.
uint64_t chunkImagesLookedAt(const std::vector<OutputLook>& looks) {
    uint64_t bytes = 0;
    for (const OutputLook& look : looks) {
        if (look.found) {
            bytes = plus(bytes, replacedBytes(look.status));
        }
    }
    return bytes;
}

}  // namespace

uint64_t gridFileLeastBytes(int64_t width, int64_t height) {
    return plus(times(times(2, static_cast<uint64_t>(width)), static_cast<uint64_t>(height)),
                static_cast<uint64_t>(height));
}

uint64_t imageLeastBytes(ImageFileFormat format, int32_t width, int32_t height) {
    switch (format) {
        case ImageFileFormat::Bmp:
            return static_cast<uint64_t>(bmpFileSize(width, height));
        case ImageFileFormat::Png:
            // The signature, the header chunk, one data chunk's frame and the end chunk.
            return 8 + 25 + 12 + 12;
        case ImageFileFormat::Webp:
            // The RIFF header and one chunk's header.
            return 12 + 8;
    }
    return 0;
}

void chunkImagesBytes(const MapGeometry& geometry, ImageFileFormat format, int32_t firstRow,
                      int32_t endRow, uint64_t& total, uint64_t& largest) {
    total = largest = 0;
    endRow = std::min(endRow, geometry.rows);
    if (firstRow >= endRow) {
        return;
    }
    const MapGeometry& g = geometry;
    // Four sizes at most: whole chunks, the last column's, the last row's and the corner's.
    const uint64_t fullRows = static_cast<uint64_t>(endRow - firstRow - (endRow == g.rows ? 1 : 0));
    const bool lastRow = endRow == g.rows;
    const uint64_t fullColumns = static_cast<uint64_t>(g.columns - 1);
    const int32_t width = g.chunkWidth * g.tileWidth, lastWidth = g.lastWidth * g.tileWidth;
    const int32_t height = g.chunkHeight * g.tileHeight, lastHeight = g.lastHeight * g.tileHeight;
    const uint64_t whole = imageLeastBytes(format, width, height);
    const uint64_t column = imageLeastBytes(format, lastWidth, height);
    total = plus(times(times(fullRows, fullColumns), whole), times(fullRows, column));
    largest = fullRows > 0 ? std::max(fullColumns > 0 ? whole : 0, column) : 0;
    if (lastRow) {
        const uint64_t row = imageLeastBytes(format, width, lastHeight);
        const uint64_t corner = imageLeastBytes(format, lastWidth, lastHeight);
        total = plus(total, plus(times(fullColumns, row), corner));
        largest = std::max({largest, fullColumns > 0 ? row : 0, corner});
    }
}

std::vector<FolderWrite> plannedWrites(const OutputPlan& plan, const WriteShape& shape) {
    const MapGeometry& g = plan.geometry;
    const bool shard = shape.shardCount > 0;
    const int32_t firstRow = plan.firstChunkRow, endRow = std::min(plan.endChunkRow, g.rows);
    const int64_t tileRows = firstRow < endRow ? tileRowOf(g, endRow) - tileRowOf(g, firstRow) : 0;
    std::vector<FolderWrite> writes;
    // A shard keeps its rows of the grid file for its part, and writes no overview and no
    // Tiled files: the merge does.
    if (!shard) {
        const uint64_t grid = gridFileLeastBytes(g.mapWidth, g.mapHeight);
        addWrite(writes, folderOf(plan.gridPath), plan.gridPath, grid, grid);
        if (!plan.tiledPaths.empty()) {
            // The tile set's size comes with its names; the map holds a number and a comma or
            // line end for each tile.
            const uint64_t tiles = times(times(2, static_cast<uint64_t>(g.mapWidth)), g.mapHeight);
            addWrite(writes, folderOf(plan.tiledPaths[0]), plan.tiledPaths[0], 0, 0);
            addWrite(writes, folderOf(plan.tiledPaths[1]), plan.tiledPaths[1], tiles, tiles);
        }
    }
    uint64_t chunks = 0, largestChunk = 0;
    chunkImagesBytes(g, plan.format, firstRow, endRow, chunks, largestChunk);
    if (firstRow < endRow) {
        addWrite(writes, plan.imageFolder, "", chunks, largestChunk);
    }
    if (!shard) {
        const uint64_t overview = imageLeastBytes(plan.format, g.overviewWidth, g.overviewHeight);
        addWrite(writes, folderOf(plan.overviewPath), plan.overviewPath, overview, overview);
    } else {
        // The part holds the shard's grid rows and its rows of the overview, 4 bytes a pixel;
        // the grid rows wait in a scratch file until it is written.
        const uint64_t gridRows = gridFileLeastBytes(g.mapWidth, tileRows);
        int64_t overviewRows = 0;
        if (firstRow < endRow) {
            const int64_t last = endRow == g.rows ? g.lastCellHeight : g.cellHeight;
            overviewRows = int64_t{endRow - 1 - firstRow} * g.cellHeight + last;
        }
        const uint64_t part = plus(gridRows, times(times(4, static_cast<uint64_t>(g.overviewWidth)),
                                                   static_cast<uint64_t>(overviewRows)));
        const std::string partPath = partFilePath(plan.mapName, shape.shardIndex, shape.shardCount);
        addWrite(writes, folderOf(partPath), partPath, part, part);
        addWrite(writes, shape.scratchFolder, "", gridRows, gridRows, true);
    }
    if (!plan.viewerPagePath.empty()) {
        // A whole build writes every image of the pyramid, each at least its file's frame;
        // those of a shard or a merge count nothing.
        if (!shard && shape.mergeCount == 0) {
            const int64_t count = pyramidImageCount(pyramidGeometry(g));
            const uint64_t image =
                imageLeastBytes(pyramidFormat(plan.format), kPyramidImageSize, kPyramidImageSize);
            addWrite(writes, plan.imageFolder, "", times(static_cast<uint64_t>(count), image),
                     image, false, true);
        }
        // The viewer's data files of the run's chunk rows: a frame and the tile numbers in base
        // 64, at least one byte a tile. Those in place are not looked at, as the pyramid's.
        uint64_t data = 0, largestData = 0;
        tileDataLeastBytes(g, firstRow, endRow, data, largestData);
        if (data > 0) {
            addWrite(writes, plan.imageFolder, "", data, largestData, false, true);
        }
        addWrite(writes, folderOf(plan.viewerPagePath), plan.viewerPagePath, 0, 0);
    }
    // A build of more than one band keeps the tile numbers of every band in a scratch file,
    // in the fewest bytes that hold every tile number.
    if (shape.inBands && shape.mergeCount == 0 && shape.bandRows > 0 &&
        endRow - firstRow > shape.bandRows) {
        const uint64_t numberBytes = shape.tileCount <= 0x100     ? 1
                                     : shape.tileCount <= 0x10000 ? 2
                                                                  : 4;
        const uint64_t spill = times(
            times(static_cast<uint64_t>(g.mapWidth), static_cast<uint64_t>(tileRows)), numberBytes);
        addWrite(writes, shape.scratchFolder, "", spill, spill, true);
    }
    return writes;
}

void addFilesInPlace(std::vector<FolderWrite>& writes, const OutputPlan& plan,
                     const std::vector<OutputLook>* chunkLooks) {
    for (FolderWrite& write : writes) {
        if (write.scratch) {
            continue;
        }
        if (write.path.empty()) {
            // The pyramid's images in place are not looked at: they may be many more than the
            // chunk images, and give back nothing here.
            write.replaced = write.pyramid           ? 0
                             : chunkLooks != nullptr ? chunkImagesLookedAt(*chunkLooks)
                                                     : chunkImagesInPlace(plan);
            continue;
        }
        // The output goes where its links lead, into a new file beside the one it replaces,
        // or into the file itself where that is a device or a FIFO.
        std::string target = write.path;
        struct stat info;
        bool found = false;
        try {
            target = outputTargetFile(write.path, info, found);
        } catch (const Error&) {
            found = stat(target.c_str(), &info) == 0;
        }
        write.folder = folderOf(target);
        if (!found) {
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            write.bytes = write.largest = 0;
            continue;
        }
        write.replaced = replacedBytes(info);
    }
}

FolderRoom folderRoom(const std::string& folder) {
    FolderRoom room;
    struct stat info;
    struct statvfs space;
    struct statfs kind;
    if (stat(folder.c_str(), &info) != 0 || statvfs(folder.c_str(), &space) != 0 ||
        statfs(folder.c_str(), &kind) != 0) {
        return room;
    }
    room.known = true;
    room.device = info.st_dev;
    room.freeBytes = times(space.f_bavail, space.f_frsize != 0 ? space.f_frsize : space.f_bsize);
    const unsigned long type = static_cast<unsigned long>(kind.f_type) & 0xFFFFFFFFul;
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lX", type);
    room.fileSystem = std::string("file system type ") + hex;
    for (const FileSystemName& known : kFileSystems) {
        if (known.type == type) {
            room.fileSystem = known.name;
            room.local = known.local;
        }
    }
    return room;
}

std::vector<RoomGroup> reckonRoom(const std::vector<FolderWrite>& writes,
                                  const std::function<FolderRoom(const std::string&)>& roomOf) {
    std::vector<RoomGroup> groups;
    for (const FolderWrite& write : writes) {
        FolderRoom room = roomOf(write.folder);
        if (!room.known) {
            continue;
        }
        RoomGroup* group = nullptr;
        for (RoomGroup& known : groups) {
            if (known.room.device == room.device) {
                group = &known;
            }
        }
        if (group == nullptr) {
            groups.push_back(RoomGroup());
            group = &groups.back();
            group->room = room;
        }
        if (std::find(group->folders.begin(), group->folders.end(), write.folder) ==
            group->folders.end()) {
            group->folders.push_back(write.folder);
        }
        group->scratch = group->scratch || write.scratch;
        group->outputs = group->outputs || !write.scratch;
        group->bytes = plus(group->bytes, write.bytes);
        group->replaced = plus(group->replaced, write.replaced);
        group->largest = std::max(group->largest, write.largest);
    }
    for (RoomGroup& group : groups) {
        const uint64_t left = group.bytes > group.replaced ? group.bytes - group.replaced : 0;
        group.needed = std::max(left, group.largest);
    }
    return groups;
}

std::vector<std::string> checkRoom(const std::vector<RoomGroup>& groups) {
    std::vector<std::string> warnings;
    for (const RoomGroup& group : groups) {
        if (group.needed <= group.room.freeBytes) {
            continue;
        }
        const std::string amounts = "the build needs " + bytesText(group.needed) + " here, " +
                                    bytesText(group.room.freeBytes) + " free";
        if (group.room.local) {
            const char* what =
                scratchOnly(group) ? "; set TMPDIR to a folder on a disk with more room"
                : group.scratch    ? "; make room, or set TMPDIR to a folder on another disk"
                                   : "; make room, or write the map to another disk";
            failPlain(foldersText(group), "not enough room: " + amounts + what);
        }
        warnings.push_back(foldersText(group) + ": " + amounts + " by what its file system (" +
                           group.room.fileSystem +
                           ") tells, which may not be the truth: the build goes on");
    }
    return warnings;
}

std::string roomReport(const std::vector<RoomGroup>& groups) {
    if (groups.empty()) {
        return "";
    }
    std::string text = "room on the disk:\n";
    for (const RoomGroup& group : groups) {
        text += "  " + foldersText(group) + ": " +
                (scratchOnly(group) ? "the scratch file of a build in bands, " : "") + "at least " +
                bytesText(group.bytes);
        if (group.replaced > 0 || group.needed != group.bytes) {
            text += " in place of files of " + bytesText(group.replaced) + ", needing " +
                    bytesText(group.needed);
        }
        text += "; " + bytesText(group.room.freeBytes) + " free (" + group.room.fileSystem + ")";
        if (group.needed > group.room.freeBytes) {
            text += ", too little as far as it tells";
        }
        text += "\n";
    }
    return text;
}

std::string bytesText(uint64_t bytes) {
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes < 1000) {
        return text;
    }
    const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    uint64_t unit = 1000;
    int index = 0;
    while (index < 5 && bytes / unit >= 1000) {
        unit *= 1000;
        ++index;
    }
    // Tenths cut towards zero: never more than there is.
    const uint64_t tenths = bytes / (unit / 10);
    return text + " (" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " +
           units[index] + ")";
}

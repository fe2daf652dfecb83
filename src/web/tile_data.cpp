/*
 * Turns rectangles of tile numbers into one-line scripts, parses such scripts back, and keeps the
 * folder that holds them. Writing cuts each chunk out of a band of the map, packs its numbers into
 * the narrowest width that fits, encodes them as base 64 and commits one output per chunk. Parsing
 * undoes the same steps in reverse. Path listing, size estimate and the search for leftover files
 * share the writer's chunk grid, so a change to how chunks are cut or named has to reach them too.
 */
#include "web/tile_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/error.h"
#include "common/integer.h"
#include "common/output_file.h"
#include "web/pyramid.h"

namespace {

// A letter's position is its six-bit value, which encoding and decoding both rely on.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four letters, the first byte highest in the 24-bit group. A short last group
// keeps zero bits for the missing bytes and shows '=' in their place: the single byte 01 gives
// "AQ==".
std::string base64(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = uint32_t{bytes[i]} << 16;
        size_t left = bytes.size() - i;
        if (left > 1) {
            group |= uint32_t{bytes[i + 1]} << 8;
        }
        if (left > 2) {
            group |= bytes[i + 2];
        }
        out += kBase64[group >> 18 & 63];
        out += kBase64[group >> 12 & 63];
        out += left > 1 ? kBase64[group >> 6 & 63] : '=';
        out += left > 2 ? kBase64[group & 63] : '=';
    }
    return out;
}

// The search stops after 64 letters, leaving out the terminating NUL; '=' and other foreign
// characters give -1.
int base64Value(char c) {
    const char* at = std::find(kBase64, kBase64 + 64, c);
    return at == kBase64 + 64 ? -1 : static_cast<int>(at - kBase64);
}

bool unbase64(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.size() % 4 != 0) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        // Counts 0, 1 or 2 padding signs. A '=' in third place without one in fourth counts as
        // none, so it is looked up as a letter below and refused.
        int pad = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        if (pad > 0 && i + 4 != text.size()) {
            return false;
        }
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            // Padded places count as zero bits, and the bytes they would fill are not appended
            // below.
            int value = k >= 4u - pad ? 0 : base64Value(text[i + k]);
            if (value < 0) {
                return false;
            }
            group = group << 6 | static_cast<uint32_t>(value);
        }
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        if (pad < 2) {
            bytes.push_back(static_cast<uint8_t>(group >> 8));
        }
        if (pad < 1) {
            bytes.push_back(static_cast<uint8_t>(group));
        }
    }
    return true;
}

// Reads "<digits>" at `at` as a whole number a build writes, moving past it.
bool readNumber(const std::string& text, size_t& at, int64_t& value) {
    // Only digits are taken, so a sign ends the run at once and leaves an empty text to convert.
    // The upper limit lets the parser narrow its results to int32_t without loss.
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    value = writtenNumber(text.substr(at, end - at));
    at = end;
    return value >= 0 && value <= INT32_MAX;
}

// Moves `at` only on a match, so it never passes the end of the text, where compare would throw.
bool readText(const std::string& text, size_t& at, const char* expected) {
    std::string part = expected;
    if (text.compare(at, part.size(), part) != 0) {
        return false;
    }
    at += part.size();
    return true;
}

std::string key(int32_t firstColumn, int32_t firstRow) {
    return std::to_string(firstColumn) + "_" + std::to_string(firstRow);
}

// Whether a link at a folder's place is followed.
enum class Links { Followed, NotFollowed };

// Creates a folder, or accepts the one there: a link followed for the pyramid's own folder,
// which may be a link to a folder elsewhere.
void makeFolder(const std::string& path, Links links, const std::string& top) {
    const bool followLink = links == Links::Followed;
    if (mkdir(path.c_str(), 0777) == 0) {
        return;
    }
    // Saved at once, since the stat or lstat below may overwrite errno before the failure is
    // reported.
    int error = errno;
    struct stat status;
    // mkdir also reports EEXIST for a file or a link, so the entry itself must be looked at. With
    // lstat a link shows up as a link and is refused even when it leads to a folder; with stat its
    // target is judged.
    if (error == EEXIST &&
        (followLink ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return;
        }
        if (S_ISLNK(status.st_mode)) {
            fail(path, "a link, not a folder (below " + shownPath(top) +
                           " every folder must be one of its own; to keep the pyramid elsewhere, "
                           "make " +
                           shownPath(top) + " itself the link)");
        }
        fail(path, "not a folder");
    }
    failSystem(path, "cannot create the folder", error);
}

}  // namespace

std::string tileDataText(const TileDataChunk& chunk) {
    int32_t largest = 0;
    for (int32_t number : chunk.numbers) {
        largest = std::max(largest, number);
    }
    // One width serves the whole chunk. For the numbers 1 and 300 the largest needs 2 bytes,
    // giving 01 00 2c 01 and the text "AQAsAQ=="; a chunk with nothing above 255 takes one byte a
    // tile.
    const int bytes = largest <= 0xff ? 1 : largest <= 0xffff ? 2 : 4;
    std::vector<uint8_t> packed;
    packed.reserve(chunk.numbers.size() * static_cast<size_t>(bytes));
    for (int32_t number : chunk.numbers) {
        auto value = static_cast<uint32_t>(number);
        for (int b = 0; b < bytes; ++b) {
            packed.push_back(static_cast<uint8_t>(value >> (8 * b)));
        }
    }
    return "tileData(\"" + key(chunk.firstColumn, chunk.firstRow) + "\", [" +
           std::to_string(chunk.width) + ", " + std::to_string(chunk.height) + ", " +
           std::to_string(bytes) + ", \"" + base64(packed) + "\"]);\n";
}

bool parseTileData(const std::string& text, TileDataChunk& chunk) {
    size_t at = 0;
    int64_t column = 0, row = 0, width = 0, height = 0, bytes = 0;
    if (!readText(text, at, "tileData(\"") || !readNumber(text, at, column) ||
        !readText(text, at, "_") || !readNumber(text, at, row) || !readText(text, at, "\", [") ||
        !readNumber(text, at, width) || !readText(text, at, ", ") ||
        !readNumber(text, at, height) || !readText(text, at, ", ") ||
        !readNumber(text, at, bytes) || !readText(text, at, ", \"")) {
        return false;
    }
    // Base 64 has no quote among its letters, so the first one found ends the data. The comparison
    // then runs to the end of the text, refusing anything after the closing line break.
    size_t quote = text.find('"', at);
    if (quote == std::string::npos || text.compare(quote, std::string::npos, "\"]);\n") != 0 ||
        (bytes != 1 && bytes != 2 && bytes != 4)) {
        return false;
    }
    std::vector<uint8_t> packed;
    // The product cannot wrap: with both sides at INT32_MAX and 4 bytes it still stays below 2^64.
    if (!unbase64(text.substr(at, quote - at), packed) ||
        packed.size() != static_cast<uint64_t>(width) * static_cast<uint64_t>(height) *
                             static_cast<uint64_t>(bytes)) {
        return false;
    }
    TileDataChunk read;
    read.firstColumn = static_cast<int32_t>(column);
    read.firstRow = static_cast<int32_t>(row);
    read.width = static_cast<int32_t>(width);
    read.height = static_cast<int32_t>(height);
    for (size_t i = 0; i < packed.size(); i += static_cast<size_t>(bytes)) {
        uint32_t value = 0;
        for (int b = 0; b < bytes; ++b) {
            value |= uint32_t{packed[i + static_cast<size_t>(b)]} << (8 * b);
        }
        // Only four-byte numbers can get this large; the cast below would turn them negative.
        if (value > INT32_MAX) {
            return false;
        }
        read.numbers.push_back(static_cast<int32_t>(value));
    }
    // Assigned last, so a refused text leaves the caller's chunk as it was.
    chunk = std::move(read);
    return true;
}

std::vector<std::string> tileDataPaths(const MapGeometry& geometry, const std::string& mapName,
                                       int32_t firstChunkRow, int32_t endChunkRow) {
    std::vector<std::string> paths;
    // A range reaching past the last chunk row is cut, here as in writeTileData, so both cover the
    // same files in the same order.
    endChunkRow = std::min(endChunkRow, geometry.rows);
    for (int32_t column = 0; column < geometry.columns; ++column) {
        for (int32_t row = firstChunkRow; row < endChunkRow; ++row) {
            paths.push_back(
                tileDataPath(mapName, column * geometry.chunkWidth, row * geometry.chunkHeight));
        }
    }
    return paths;
}

void writeTileData(const IntGrid& band, int32_t bandFirstRow, const std::vector<int32_t>* numbers,
                   const MapGeometry& geometry, const std::string& mapName, int32_t firstChunkRow,
                   int32_t endChunkRow) {
    endChunkRow = std::min(endChunkRow, geometry.rows);
    // With no rows to write, not even the folders are made.
    if (firstChunkRow >= endChunkRow) {
        return;
    }
    const std::string top = pyramidFolder(mapName);
    makeFolder(top, Links::Followed, top);
    makeFolder(tileDataFolder(mapName), Links::NotFollowed, top);
    // One after another: each is small, and a run's table of temporary files has room for
    // as many at once as its drawers, which -j may have made one.
    TileDataChunk chunk;
    for (int32_t column = 0; column < geometry.columns; ++column) {
        for (int32_t row = firstChunkRow; row < endChunkRow; ++row) {
            chunk.firstColumn = column * geometry.chunkWidth;
            chunk.firstRow = row * geometry.chunkHeight;
            // Chunks at the right and bottom edges are cut to the map: 20 tiles across in chunks
            // of 16 give widths 16 and 4.
            chunk.width = std::min(geometry.chunkWidth, geometry.mapWidth - chunk.firstColumn);
            chunk.height = std::min(geometry.chunkHeight, geometry.mapHeight - chunk.firstRow);
            chunk.numbers.clear();
            // Rows form the outer loop because the file runs row by row, although the grid is
            // indexed by column first.
            for (int32_t y = 0; y < chunk.height; ++y) {
                for (int32_t x = 0; x < chunk.width; ++x) {
                    // Map rows are shifted to band rows: with a band starting at tile row 32, the
                    // chunk at row 32 reads from band row 0.
                    int32_t cell = band[chunk.firstColumn + x][chunk.firstRow - bandFirstRow + y];
                    chunk.numbers.push_back(
                        numbers != nullptr ? (*numbers)[static_cast<size_t>(cell)] : cell);
                }
            }
            std::string text = tileDataText(chunk);
            OutputFile output =
                createOutput(tileDataPath(mapName, chunk.firstColumn, chunk.firstRow));
            // A failed write is found and reported when the output is committed.
            std::fwrite(text.data(), 1, text.size(), output.stream);
            commitOutput(output);
        }
    }
}

std::vector<std::string> tileDataFilesNotWritten(const std::string& mapName,
                                                 const MapGeometry* geometry) {
    std::vector<std::string> paths;
    // The pyramid's folder may be a link, to a larger disk; the data folder below it is not
    // followed.
    int top = open(pyramidFolder(mapName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
        return paths;
    }
    // Opened relative to the folder already held, so its path is not resolved a second time.
    // O_NOFOLLOW makes a link here fail, which yields an empty list.
    int fd = openat(top, "data", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    close(top);
    DIR* folder = fd < 0 ? nullptr : fdopendir(fd);
    if (folder == nullptr) {
        // After a successful fdopendir the stream owns the descriptor and closedir releases it;
        // only on failure must it be closed here.
        if (fd >= 0) {
            close(fd);
        }
        return paths;
    }
    const std::string prefix = tileDataFolder(mapName) + "/";
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        std::string::size_type underscore = name.find('_');
        // The length is tested first so that the position of the suffix cannot go below zero. As
        // ".js" has no underscore, one that is found lies before it, and the row's length below
        // cannot be negative either: "16_32.js" gives 8 - 3 - 2 - 1 = 2.
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".js") != 0 ||
            underscore == std::string::npos) {
            continue;
        }
        int64_t column = writtenNumber(name.substr(0, underscore));
        int64_t row = writtenNumber(name.substr(underscore + 1, name.size() - 3 - underscore - 1));
        if (column < 0 || row < 0) {
            continue;  // a name no build writes
        }
        struct stat status;
        // Some file systems leave the entry type unknown, and then the file is asked for it,
        // without following a link.
        bool regular = entry->d_type == DT_REG ||
                       (entry->d_type == DT_UNKNOWN &&
                        fstatat(dirfd(folder), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(status.st_mode));
        if (!regular) {
            continue;
        }
        // A name belongs to the build when it is the corner of a chunk inside the map. With 20
        // tiles across and chunks of 16, column 16 belongs, while 8 and 32 are listed.
        bool writes = geometry != nullptr && column < geometry->mapWidth &&
                      row < geometry->mapHeight && column % geometry->chunkWidth == 0 &&
                      row % geometry->chunkHeight == 0;
        if (!writes) {
            paths.push_back(prefix + name);
        }
    }
    closedir(folder);
    // readdir gives no particular order; sorting makes the result repeatable. It compares text, so
    // column 16 comes before column 2.
    std::sort(paths.begin(), paths.end());
    return paths;
}

void tileDataLeastBytes(const MapGeometry& geometry, int32_t firstChunkRow, int32_t endChunkRow,
                        uint64_t& total, uint64_t& largest) {
    total = 0;
    largest = 0;
    endChunkRow = std::min(endChunkRow, geometry.rows);
    // "tileData("0_0", [1, 1, 1, ""]);\n" and four base-64 letters for every three tiles.
    const uint64_t frame = 32;
    for (int32_t row = firstChunkRow; row < endChunkRow; ++row) {
        const int64_t down =
            std::min(geometry.chunkHeight, geometry.mapHeight - row * geometry.chunkHeight);
        for (int32_t column = 0; column < geometry.columns; ++column) {
            const int64_t across =
                std::min(geometry.chunkWidth, geometry.mapWidth - column * geometry.chunkWidth);
            // A whole chunk of 16 × 16 tiles takes 32 + (256 + 2) / 3 * 4 = 376 bytes. Longer
            // coordinates or wider numbers only add to that, which keeps this a lower bound.
            const uint64_t bytes = frame + static_cast<uint64_t>((across * down + 2) / 3 * 4);
            total += bytes;
            largest = std::max(largest, bytes);
        }
    }
}

// Adds to what `counts` already holds, so several grids can be summed by repeated calls. Cells
// index it unchecked: the caller must size it beyond the largest index and set its starting
// values.
void addTileCounts(const IntGrid& grid, std::vector<int64_t>& counts) {
    for (int32_t column = 0; column < grid.width; ++column) {
        const int32_t* cells = grid[column];
        for (int32_t row = 0; row < grid.height; ++row) {
            ++counts[static_cast<size_t>(cells[row])];
        }
    }
}

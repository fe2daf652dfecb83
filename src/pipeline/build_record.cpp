#include "pipeline/build_record.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/error.h"
#include "common/output_file.h"
#include "common/parallel.h"
#include "draw/seamless_chunk.h"
#include "draw/transitions.h"
#include "grid/tile_variants.h"
#include "pipeline/digest.h"
#include "web/pyramid.h"

namespace {

const char* const kRecordHeader = "mapbuild build record 1";

#ifndef TILEMAP_VERSION
#define TILEMAP_VERSION "unknown"
#endif

// The record's lines before its entries: they must all match for the record to be used.
std::string headerText(const std::string& mapName, const std::string& settings) {
    return std::string(kRecordHeader) + "\nversion " + TILEMAP_VERSION + "\nmap " + mapName +
           "\nsettings " + settings + "\n";
}

std::string textDigest(const std::string& text) {
    Digest digest = newDigest();
    feedDigest(digest, text);
    return finishDigest(digest);
}

// ⌊a ÷ b⌋ for b > 0 and any a.
int64_t floorDivide(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The digest of what SDL draws of a tile: its format, its blending settings and its pixels.
std::string tileDigest(SDL_Surface* tile) {
    Digest digest = newDigest();
    if (tile == nullptr) {
        feedDigest(digest, "none");
        return finishDigest(digest);
    }
    const SDL_PixelFormat* f = tile->format;
    const int64_t head[] = {
        tile->w,          tile->h,  f->BitsPerPixel,
        f->BytesPerPixel, f->Rmask, f->Gmask,
        f->Bmask,         f->Amask, tile->flags & (SDL_SRCALPHA | SDL_SRCCOLORKEY | SDL_RLEACCEL),
        f->colorkey,      f->alpha};
    feedDigest(digest, head, sizeof head);
    if (f->palette != nullptr) {
        feedDigest(digest, f->palette->colors, sizeof(SDL_Color) * f->palette->ncolors);
    }
    SDL_LockSurface(tile);
    const uint8_t* pixels = static_cast<const uint8_t*>(tile->pixels);
    for (int32_t row = 0; row < tile->h; ++row) {
        feedDigest(digest, pixels + int64_t{row} * tile->pitch, size_t(tile->w) * f->BytesPerPixel);
    }
    SDL_UnlockSurface(tile);
    return finishDigest(digest);
}

// The digest of the cells of columns [firstColumn, lastColumn] and rows [firstRow, lastRow]
// (clamped to the map), each by the key of its tile image, after `head`. `keys` holds the
// keys by position in the tile set; `bytes` is the caller's, reused.
std::string cellsDigest(const IntGrid& positions, const std::vector<uint64_t>& keys,
                        const std::string& head, int64_t firstColumn, int64_t lastColumn,
                        int64_t firstRow, int64_t lastRow, std::vector<uint64_t>& bytes) {
    firstColumn = std::max<int64_t>(0, firstColumn);
    firstRow = std::max<int64_t>(0, firstRow);
    lastColumn = std::min<int64_t>(positions.width - 1, lastColumn);
    lastRow = std::min<int64_t>(positions.height - 1, lastRow);
    bytes.clear();
    bytes.push_back(static_cast<uint64_t>(firstColumn));
    bytes.push_back(static_cast<uint64_t>(lastColumn));
    bytes.push_back(static_cast<uint64_t>(firstRow));
    bytes.push_back(static_cast<uint64_t>(lastRow));
    for (int64_t column = firstColumn; column <= lastColumn; ++column) {
        const int32_t* cells = positions[static_cast<int32_t>(column)];
        for (int64_t row = firstRow; row <= lastRow; ++row) {
            bytes.push_back(keys[static_cast<size_t>(cells[row])]);
        }
    }
    // The head last, as bytes after the cells.
    const size_t cellBytes = bytes.size() * sizeof(uint64_t);
    bytes.resize(bytes.size() + (head.size() + 7) / 8, 0);
    std::memcpy(reinterpret_cast<uint8_t*>(bytes.data()) + cellBytes, head.data(), head.size());
    return bytesDigest(bytes.data(), cellBytes + head.size());
}

bool parseInt(const char*& at, int64_t& value) {
    char* end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(at, &end, 10);
    if (end == at || errno != 0 || *end != ' ') {
        return false;
    }
    value = parsed;
    at = end + 1;
    return true;
}

}  // namespace

std::string buildRecordPath(const std::string& mapName) {
    std::string path = "map/" + mapName;
    size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".build";
}

namespace {

FileMark markOf(const struct stat& status) {
    FileMark mark;
    if (!S_ISREG(status.st_mode)) {
        return mark;
    }
    mark.present = true;
    mark.device = static_cast<int64_t>(status.st_dev);
    mark.inode = static_cast<int64_t>(status.st_ino);
    mark.size = static_cast<int64_t>(status.st_size);
    mark.modifiedS = status.st_mtim.tv_sec;
    mark.modifiedNs = status.st_mtim.tv_nsec;
    mark.changedS = status.st_ctim.tv_sec;
    mark.changedNs = status.st_ctim.tv_nsec;
    return mark;
}

// Whether `now` is the file the record names at `path`, older than the record.
bool markAsRecorded(const BuildRecord& record, const std::string& path, const FileMark& now) {
    auto found = record.entries.find(path);
    if (found == record.entries.end()) {
        return false;
    }
    const FileMark& was = found->second.mark;
    bool same = now.present && now.device == was.device && now.inode == was.inode &&
                now.size == was.size && now.modifiedS == was.modifiedS &&
                now.modifiedNs == was.modifiedNs && now.changedS == was.changedS &&
                now.changedNs == was.changedNs;
    bool older = now.modifiedS < record.modifiedS ||
                 (now.modifiedS == record.modifiedS && now.modifiedNs < record.modifiedNs);
    return same && older;
}

}  // namespace

FileMark fileMarkOf(const struct stat& status) {
    return markOf(status);
}

FileMark fileMark(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? markOf(status) : FileMark();
}

FileMark fileMarkAt(int folder, const char* name) {
    struct stat status;
    return fstatat(folder, name, &status, 0) == 0 ? markOf(status) : FileMark();
}

BuildRecord readBuildRecord(const std::string& mapName, const std::string& settings) {
    BuildRecord record;
    const std::string path = buildRecordPath(mapName);
    FileMark mark = fileMark(path);
    std::FILE* file = mark.present ? std::fopen(path.c_str(), "rb") : nullptr;
    if (file == nullptr) {
        return record;
    }
    std::string text;
    char buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    const std::string header = headerText(mapName, settings);
    // The last line is "end <digest of everything before it>".
    size_t endLine = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    if (failed || text.compare(0, header.size(), header) != 0 || endLine == std::string::npos ||
        text.back() != '\n' ||
        text.compare(endLine + 1, std::string::npos,
                     "end " + textDigest(text.substr(0, endLine + 1)) + "\n") != 0) {
        return record;
    }
    for (size_t at = header.size(); at <= endLine;) {
        size_t lineEnd = text.find('\n', at);
        // <digest> <device> <inode> <size> <mtime s> <ns> <ctime s> <ns> <path>
        const char* p = text.c_str() + at;
        RecordEntry entry;
        entry.digest.assign(p, std::min<size_t>(32, lineEnd - at));
        p += 32;
        if (entry.digest.size() != 32 || *p++ != ' ') {
            return BuildRecord();
        }
        FileMark& m = entry.mark;
        int64_t* fields[] = {&m.device,     &m.inode,    &m.size,     &m.modifiedS,
                             &m.modifiedNs, &m.changedS, &m.changedNs};
        for (int64_t* field : fields) {
            if (!parseInt(p, *field)) {
                return BuildRecord();
            }
        }
        m.present = true;
        std::string outputPath(p, text.c_str() + lineEnd);
        record.entries[outputPath] = std::move(entry);
        at = lineEnd + 1;
    }
    record.usable = true;
    record.modifiedS = mark.modifiedS;
    record.modifiedNs = mark.modifiedNs;
    return record;
}

bool fileAsRecorded(const BuildRecord& record, const std::string& path) {
    return record.entries.count(path) > 0 && markAsRecorded(record, path, fileMark(path));
}

bool outputUpToDate(const BuildRecord& record, const std::string& path, const std::string& digest) {
    auto found = record.entries.find(path);
    return found != record.entries.end() && found->second.digest == digest &&
           markAsRecorded(record, path, fileMark(path));
}

bool outputUpToDate(const BuildRecord& record, const std::string& path, const std::string& digest,
                    const FileMark& now) {
    auto found = record.entries.find(path);
    return found != record.entries.end() && found->second.digest == digest &&
           markAsRecorded(record, path, now);
}

void writeBuildRecord(const std::string& mapName, const std::string& settings,
                      const std::vector<RecordedOutput>& outputs) {
    // Only the files the build wrote or compared are looked at again: one it left alone
    // keeps the mark that found it up to date, so that a change made to it since is a change
    // the next build sees.
    std::vector<FileMark> marks(outputs.size());
    forParts(static_cast<int64_t>(outputs.size()), 256, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const RecordedOutput& output = outputs[static_cast<size_t>(i)];
            marks[static_cast<size_t>(i)] = output.marked ? output.mark : fileMark(output.path);
        }
    });
    // A file changed in the tick the record is written would pass for the recorded one: the
    // record waits, a few milliseconds at most, for the clock that stamps files to pass the
    // newest output's time, so that its own outputs are older than it.
    int64_t newestS = 0, newestNs = 0;
    for (const FileMark& m : marks) {
        if (m.present &&
            (m.modifiedS > newestS || (m.modifiedS == newestS && m.modifiedNs > newestNs))) {
            newestS = m.modifiedS;
            newestNs = m.modifiedNs;
        }
    }
    for (int wait = 0; wait < 50; ++wait) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > newestS || (now.tv_sec == newestS && now.tv_nsec > newestNs)) {
            break;
        }
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    std::string text = headerText(mapName, settings);
    text.reserve(outputs.size() * 128);
    char line[256];
    for (size_t i = 0; i < outputs.size(); ++i) {
        const FileMark& m = marks[i];
        // An output that is no regular file (a device, a FIFO) is never taken as it was.
        if (!m.present || outputs[i].path.find('\n') != std::string::npos) {
            continue;
        }
        std::snprintf(line, sizeof line, "%s %lld %lld %lld %lld %lld %lld %lld ",
                      outputs[i].digest.c_str(), static_cast<long long>(m.device),
                      static_cast<long long>(m.inode), static_cast<long long>(m.size),
                      static_cast<long long>(m.modifiedS), static_cast<long long>(m.modifiedNs),
                      static_cast<long long>(m.changedS), static_cast<long long>(m.changedNs));
        text += line;
        text += outputs[i].path;
        text += '\n';
    }
    text += "end " + textDigest(text) + "\n";
    // Unchanged when no output changed: an unchanged rebuild leaves every file as it was.
    OutputFile output = createOutput(buildRecordPath(mapName));
    if (std::fwrite(text.data(), 1, text.size(), output.stream) != text.size()) {
        // commitOutput tells the stream's error.
    }
    commitOutput(output);
}

void removeBuildRecord(const std::string& mapName) {
    // Only a record: a link there, or a file of anything else by that name, is no build's to
    // remove.
    const std::string path = buildRecordPath(mapName);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    const size_t length = std::strlen(kRecordHeader);
    std::string head(length + 1, '\0');
    struct stat info;
    const bool record = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                        read(fd, &head[0], head.size()) == static_cast<ssize_t>(head.size()) &&
                        head.compare(0, length, kRecordHeader) == 0 && head[length] == '\n';
    close(fd);
    if (record) {
        unlink(path.c_str());
    }
}

OutputDigests outputDigests(const IntGrid& grid, const std::vector<int32_t>& used,
                            const TileSet& tileSet, const MapGeometry& g,
                            const std::string& settings, const std::string& tiledTexts, bool web,
                            bool seamless) {
    OutputDigests digests;
    std::vector<std::string> tiles(tileSet.tiles.size());
    // Each tile image by 64 bits of its digest, for the images' digests.
    std::vector<uint64_t> keys(tiles.size());
    int64_t widest = g.tileWidth, tallest = g.tileHeight;
    for (size_t i = 0; i < tiles.size(); ++i) {
        tiles[i] = tileDigest(tileSet.tiles[i]);
        keys[i] = std::strtoull(tiles[i].substr(0, 16).c_str(), nullptr, 16);
        if (tileSet.tiles[i] != nullptr) {
            widest = std::max<int64_t>(widest, tileSet.tiles[i]->w);
            tallest = std::max<int64_t>(tallest, tileSet.tiles[i]->h);
        }
    }
    // The grid file and the Tiled files take the tile numbers themselves.
    {
        Digest digest = newDigest();
        feedDigest(digest, settings);
        const int32_t size[] = {grid.width, grid.height};
        feedDigest(digest, size, sizeof size);
        for (int32_t column = 0; column < grid.width; ++column) {
            feedDigest(digest, grid[column], sizeof(int32_t) * static_cast<size_t>(grid.height));
        }
        digests.grid = finishDigest(digest);
        Digest tiled = newDigest();
        feedDigest(tiled, digests.grid);
        feedDigest(tiled, tiledTexts);
        for (const std::string& tile : tiles) {
            feedDigest(tiled, tile);
        }
        // Which image each entry is, with variants: the ids of the tiles and of the cells.
        if (hasVariants(tileSet)) {
            feedDigest(tiled, tileSet.numbers.data(), sizeof(int32_t) * tileSet.numbers.size());
            feedDigest(tiled, tileSet.variants.data(), sizeof(int32_t) * tileSet.variants.size());
        }
        digests.tiled = finishDigest(tiled);
    }
    // With transitions a cell's class counts as much as its image, and each image takes one
    // cell more around it: the neighbours that spill over its cells.
    const Transitions* transitions = tileSet.transitions.get();
    const int64_t around = transitions != nullptr ? 1 : 0;
    if (transitions != nullptr) {
        for (size_t i = 0; i < keys.size(); ++i) {
            keys[i] ^= (uint64_t(transitions->classes[i]) + 1) * 0x9E3779B97F4A7C15u;
        }
    }
    // The cells as positions in the tile set, for the images.
    IntGrid positions = allocGrid(grid.width, grid.height);
    if (positions.columns == nullptr) {
        failPlain("out of memory", "the cells of the build record");
    }
    forParts(grid.width, 16, [&](int64_t begin, int64_t end) {
        for (int64_t column = begin; column < end; ++column) {
            const int32_t* from = grid[static_cast<int32_t>(column)];
            int32_t* to = positions[static_cast<int32_t>(column)];
            for (int32_t row = 0; row < grid.height; ++row) {
                to[row] = static_cast<int32_t>(
                    std::lower_bound(used.begin(), used.end(), from[row]) - used.begin());
            }
        }
    });
    // With variants, each cell by the image it draws: a variant added or removed changes the
    // digests of the outputs whose cells draw another image, and of those alone.
    pickVariants(positions, 0, tileSet.numbers, tileSet.variants);
    // A chunk is drawn of its own cells alone, what reaches out of them cut off at its edges;
    // a seamless one of the cells of its window, as its drawer finds them.
    const int64_t chunks = chunkCount(g);
    digests.chunks.resize(static_cast<size_t>(chunks));
    const TileReach reach{widest, tallest};
    forParts(chunks, 8, [&](int64_t begin, int64_t end) {
        std::vector<uint64_t> bytes;
        for (int64_t index = begin; index < end; ++index) {
            ChunkPlace place = chunkPlace(g, index);
            MapWindow cells;
            cells.firstColumn = place.firstColumn;
            cells.lastColumn = place.firstColumn + place.tilesAcross - 1;
            cells.firstRow = place.firstRow;
            cells.lastRow = place.firstRow + place.tilesDown - 1;
            if (seamless) {
                cells = seamlessChunkWindow(g, place, reach);
            }
            digests.chunks[static_cast<size_t>(index)] =
                cellsDigest(positions, keys, settings, cells.firstColumn - around,
                            int64_t{cells.lastColumn} + around, cells.firstRow - around,
                            int64_t{cells.lastRow} + around, bytes);
        }
    });
    {
        Digest digest = newDigest();
        feedDigest(digest, settings);
        for (const std::string& chunk : digests.chunks) {
            feedDigest(digest, chunk);
        }
        digests.overview = finishDigest(digest);
    }
    digests.page = textDigest(settings);
    if (web) {
        const PyramidGeometry pyramid = pyramidGeometry(g);
        digests.pyramid.resize(static_cast<size_t>(pyramid.top) + 1);
        // The top level as its images are drawn, the map in one piece: the cells whose tiles
        // reach into them, right by a tile's width from its cell's left edge and up by its
        // height from its cell's bottom edge.
        const std::string head =
            settings + " " + std::to_string(widest) + " " + std::to_string(tallest);
        {
            const int64_t columns = pyramidColumns(pyramid, pyramid.top);
            const int64_t rows = pyramidRows(pyramid, pyramid.top);
            std::vector<std::string>& level = digests.pyramid[static_cast<size_t>(pyramid.top)];
            level.resize(static_cast<size_t>(columns * rows));
            forParts(rows, 1, [&](int64_t begin, int64_t end) {
                std::vector<uint64_t> bytes;
                for (int64_t y = begin; y < end; ++y) {
                    for (int64_t x = 0; x < columns; ++x) {
                        const int64_t left = x * kPyramidImageSize, top = y * kPyramidImageSize;
                        level[static_cast<size_t>(y * columns + x)] = cellsDigest(
                            positions, keys, head,
                            floorDivide(left - widest + 1, g.tileWidth) - around,
                            (left + kPyramidImageSize - 1) / g.tileWidth + around,
                            top / g.tileHeight - around,
                            (top + kPyramidImageSize - 1 + tallest) / g.tileHeight + around, bytes);
                    }
                }
            });
        }
        // Each image below from the four it halves.
        for (int32_t z = pyramid.top - 1; z >= 0; --z) {
            const int64_t columns = pyramidColumns(pyramid, z), rows = pyramidRows(pyramid, z);
            const int64_t belowColumns = pyramidColumns(pyramid, z + 1);
            const int64_t belowRows = pyramidRows(pyramid, z + 1);
            const std::vector<std::string>& below = digests.pyramid[static_cast<size_t>(z) + 1];
            std::vector<std::string>& level = digests.pyramid[static_cast<size_t>(z)];
            level.resize(static_cast<size_t>(columns * rows));
            for (int64_t y = 0; y < rows; ++y) {
                for (int64_t x = 0; x < columns; ++x) {
                    Digest digest = newDigest();
                    for (int64_t qy = 0; qy < 2; ++qy) {
                        for (int64_t qx = 0; qx < 2; ++qx) {
                            const int64_t bx = 2 * x + qx, by = 2 * y + qy;
                            feedDigest(digest,
                                       bx < belowColumns && by < belowRows
                                           ? below[static_cast<size_t>(by * belowColumns + bx)]
                                           : std::string("none"));
                        }
                    }
                    level[static_cast<size_t>(y * columns + x)] = finishDigest(digest);
                }
            }
        }
    }
    freeGrid(positions);
    return digests;
}

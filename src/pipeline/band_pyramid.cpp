/*
 * Draws the zoom pyramid of a map one window of chunk rows at a time, then joins the images that
 * span several windows. Each window is drawn from a grid of its own tile rows, the rows below
 * whose tall tiles reach up into it and at times one row above. Rows of images that a window does
 * not finish come out through a sink as pieces, appended to a scratch file at noted offsets. A
 * later pass groups pieces by image and reads them back, from the scratch file of a banded build
 * or from the part files of a merge.
 */
#include "pipeline/band_pyramid.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "common/error.h"
#include "common/input_file.h"
#include "grid/tile_variants.h"
#include "grid/used_tiles.h"
#include "image/image_header.h"
#include "image/surface.h"

namespace {

// The height of the tallest image among the tile images "tuiles/<n>.<extension>", n <
// tileCount (with `variants`, "tuiles/<n>_<k>.<extension>" too), as their headers declare it
// (loaded where a header does not tell): no tile of the map can reach further up. Files that
// do not load are passed over; -1 when the folder cannot be read.
int64_t tallestTileImage(int32_t tileCount, const std::string& extension, bool variants) {
    // The path is relative to the working directory. Returning -1 rather than 0 keeps an
    // unreadable folder apart from one with no usable image, as rowsReachingUp then takes all the
    // rows below.
    DIR* folder = opendir("tuiles");
    if (folder == nullptr) {
        return -1;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(folder, closedir);
    const std::string suffix = "." + extension;
    int64_t tallest = 0;
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        std::string digits = name.substr(0, name.size() - suffix.size());
        // With variants, "<n>_<k>" too: any k, as the pick may draw it.
        const size_t cut = digits.find('_');
        // With "12_3" only "12" is left to be compared with tileCount. A name such as "12_a" keeps
        // its underscore and fails the digit test below.
        if (variants && cut != std::string::npos && cut + 1 < digits.size() &&
            digits.find_first_not_of("0123456789", cut + 1) == std::string::npos) {
            digits.resize(cut);
        }
        // At most ten digits keep std::stoll from overflowing. A leading zero is refused, so "7"
        // names a tile and "07" does not.
        if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
            (digits.size() > 1 && digits[0] == '0') || std::stoll(digits) >= tileCount) {
            continue;  // not the name of a tile image of this map
        }
        std::string path = "tuiles/" + name;
        std::string why;
        std::unique_ptr<std::FILE, FileCloser> stream(openInputStream(path, why));
        if (!stream) {
            continue;
        }
        ImageHeader header = readImageHeader(stream.get(), path);
        if (header.sizeKnown) {
            tallest = std::max(tallest, header.height);
            continue;
        }
        std::string failure;
        SurfacePtr image(loadImageQuietly(path, failure));
        if (image) {
            tallest = std::max<int64_t>(tallest, image->h);
        }
    }
    return tallest;
}

// Where the rows of one piece lie: at `offset` in file `file` of those a PieceReader reads.
struct PieceRows {
    int32_t file;
    int64_t offset;
    PyramidPiece piece;
};

// Reads `bytes` bytes at `offset` of file `file` into `to`, or throws Error; called from any
// thread.
using PieceReader = std::function<void(int32_t file, int64_t offset, uint8_t* to, size_t bytes)>;

// Writes the pyramid images that none of `windows` computed whole from the rows of `pieces`.
void writePyramidFromPieces(const CheckedBuild& build, const std::vector<PieceRows>& pieces,
                            const std::vector<PyramidWindow>& windows, const PieceReader& read,
                            int32_t workers) {
    using Rows = PieceRows;
    // Several bands or parts may each hold rows of the same image, hence a list per key. The map
    // is filled here and only read afterwards, so lookups from several threads need no lock.
    std::map<std::tuple<int32_t, int64_t, int64_t>, std::vector<Rows>> rowsOf;
    for (const PieceRows& rows : pieces) {
        rowsOf[pieceKey(rows.piece)].push_back(rows);
    }
    PyramidPieceSource source = [&](int32_t z, int64_t x, int64_t y, std::vector<uint8_t>& rgba) {
        auto found = rowsOf.find(std::make_tuple(z, x, y));
        if (found == rowsOf.end()) {
            return;
        }
        for (const Rows& rows : found->second) {
            const PyramidPiece& piece = rows.piece;
            // The piece's first row is counted from the top of its whole zoom level, so the rows
            // of the images above are taken off. If images were 256 pixels a side, a piece with
            // first 600 in an image with y 2 would start at row 88, byte 88 * 256 * 4 = 90112.
            size_t at =
                static_cast<size_t>(piece.first - y * kPyramidImageSize) * kPyramidImageSize * 4;
            const size_t bytes = static_cast<size_t>(pieceBytes(piece));
            read(rows.file, rows.offset, &rgba[at], bytes);
        }
    };
    writePiecedPyramidImages(
        build.plan.geometry, windows, source,
        {build.input.config.mapName, build.plan.outputs.format, workers, &build.progress.render});
}

// The part files the merge reads pieces of pyramid images from, each opened when first read and
// kept open, at most `limit` at once: for one more, the one opened first that no thread reads
// is closed. A merge of many parts so stays within the process's limit of open files.
struct PartFiles {
    // Points at the caller's string, which must outlive this object.
    const std::string* mapName = nullptr;
    int32_t count = 0;
    // Can be exceeded: when all the open parts are being read, readPartRows opens one more all the
    // same.
    size_t limit = 1;
    // Guards fds, readers and opened; the reads themselves run without it.
    std::mutex lock;
    std::vector<int> fds;          // by part, -1 while closed
    std::vector<int32_t> readers;  // by part, the threads reading it now
    std::deque<int32_t> opened;    // the parts open, the first opened first

    PartFiles() = default;
    // A copy would hold the same descriptors and close them a second time.
    PartFiles(const PartFiles&) = delete;
    PartFiles& operator=(const PartFiles&) = delete;
    ~PartFiles() {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

// Finds or opens the part under the lock, counts itself as a reader, reads without the lock, then
// takes itself off the count. The count goes up before the lock is let go, so no other thread can
// close the descriptor between the lookup and the pread.
void readPartRows(PartFiles& files, int32_t part, int64_t offset, uint8_t* to, size_t bytes) {
    const std::string path = partFilePath(*files.mapName, part, files.count);
    int fd = -1, error = 0;
    {
        std::lock_guard<std::mutex> hold(files.lock);
        fd = files.fds[static_cast<size_t>(part)];
        if (fd < 0) {
            // Goes from the part opened first to the last, passing over those being read. With a
            // limit of 2, parts 4 and 7 open and 4 being read, 7 is closed. After an excess, the
            // loop closes as many idle parts as it takes to get below the limit again.
            for (auto oldest = files.opened.begin();
                 files.opened.size() >= files.limit && oldest != files.opened.end();) {
                if (files.readers[static_cast<size_t>(*oldest)] == 0) {
                    close(files.fds[static_cast<size_t>(*oldest)]);
                    files.fds[static_cast<size_t>(*oldest)] = -1;
                    oldest = files.opened.erase(oldest);
                } else {
                    ++oldest;
                }
            }
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // Kept at once, before the lock is released and other calls can change errno.
            error = errno;
            if (fd >= 0) {
                files.fds[static_cast<size_t>(part)] = fd;
                files.opened.push_back(part);
            }
        }
        if (fd >= 0) {
            ++files.readers[static_cast<size_t>(part)];
        }
    }
    if (fd < 0) {
        failSystem(path, "cannot open", error);
    }
    // pread takes its offset as an argument and leaves the file position alone, so several threads
    // can read one part through the same descriptor.
    ssize_t got = pread(fd, to, bytes, static_cast<off_t>(offset));
    {
        std::lock_guard<std::mutex> hold(files.lock);
        --files.readers[static_cast<size_t>(part)];
    }
    // A short read is a failure too: a part that ends early gives fewer bytes, not -1, and the
    // second argument tells the two apart.
    if (got != static_cast<ssize_t>(bytes)) {
        failPartRead(path, got >= 0, errno);
    }
}

// A copy of a band's tile numbers.
IntGrid copyOfBand(const MapGeometry& geometry, const IntGrid& band) {
    // The copy lets writeBandedPyramid keep a band queued after forEachBand's callback has
    // returned.
    IntGrid copy = newBandGrid(geometry, band.height);
    for (int32_t column = 0; column < band.width; ++column) {
        std::copy(band[column], band[column] + band.height, copy[column]);
    }
    return copy;
}

}  // namespace

// Rounds the tallest height up to whole tile rows and takes off the tile's own row: with tiles 32
// high and an image of 100, (100 + 31) / 32 - 1 = 3. With no image found this gives -1, raised to
// 0. The result is cut to the rows left between endRow and the bottom of the map.
int32_t rowsReachingUp(const CheckedBuild& build, int32_t endRow) {
    const MapGeometry& geometry = build.plan.geometry;
    int64_t tallest = tallestTileImage(build.plan.tileCount, build.input.config.tileExtension,
                                       build.line.variants);
    int64_t rows = tallest < 0 ? geometry.mapHeight
                               : (tallest + geometry.tileHeight - 1) / geometry.tileHeight - 1;
    return static_cast<int32_t>(
        std::max<int64_t>(0, std::min<int64_t>(rows, int64_t{geometry.mapHeight} - endRow)));
}

void writeShardPyramid(const CheckedBuild& build, BandStore& store, IntGrid& below,
                       const std::vector<int32_t>& used, const TileSet& tileSet,
                       int32_t firstChunkRow, int32_t endChunkRow, PieceStore& pieces,
                       int32_t workers, const std::vector<int32_t>& above) {
    const MapGeometry& geometry = build.plan.geometry;
    IntGrid& own = store.whole;
    if (store.bandFirst.size() != 2 || own.columns == nullptr) {
        failPlain("map/" + build.input.config.mapName, "a shard's pyramid needs its rows whole");
    }
    // The shard's own rows come renumbered, these do not. pickVariants is given the row where they
    // start on the map, not 0.
    renumberTiles(below, used);
    pickVariants(below, tileRowOf(geometry, endChunkRow), tileSet.numbers, tileSet.variants);
    // `above` holds one number per map column and is copied as it is, so it must already be in the
    // tile set's numbers.
    const int32_t up = above.empty() ? 0 : 1;
    // Stacked in map order. With a row above, 64 own rows and 3 below, the grid has 68 rows: the
    // own ones start at index 1, those below at 65.
    IntGrid rows = newBandGrid(geometry, up + own.height + below.height);
    for (int32_t column = 0; column < rows.width; ++column) {
        if (up != 0) {
            rows[column][0] = above[static_cast<size_t>(column)];
        }
        std::copy(own[column], own[column] + own.height, rows[column] + up);
        std::copy(below[column], below[column] + below.height, rows[column] + up + own.height);
    }
    // The numbers now live in `rows`, so both sources are given back before drawing starts. The
    // caller cannot read store.whole or `below` after this.
    freeGrid(own);
    freeGrid(below);
    pieces.file.reset(anonymousFile());
    // The offset is taken at the end of the file before the write, so it is where the piece
    // starts. Seek and write are separate steps without a lock, so calls must not overlap.
    PyramidPieceSink sink = [&](const PyramidPiece& piece, const uint8_t* bytes) {
        std::FILE* file = pieces.file.get();
        std::fseek(file, 0, SEEK_END);
        long offset = std::ftell(file);
        writeScratch(file, bytes, static_cast<size_t>(pieceBytes(piece)));
        // There is one offset per image: a second piece with the same key would replace the first.
        pieces.offsets[pieceKey(piece)] = offset;
    };
    // Row 0 of the grid lies `up` rows above the shard, so its map row is lowered as much: a shard
    // starting at row 40 is passed as 39 when a row above is given.
    writePyramidWindow(
        rows, tileRowOf(geometry, firstChunkRow) - up,
        shardWindow(geometry, firstChunkRow, endChunkRow), sink, geometry, tileSet,
        {build.input.config.mapName, build.plan.outputs.format, workers, &build.progress.render});
}

void writeMergedPyramid(const CheckedBuild& build, const std::vector<PartPlace>& parts,
                        const std::vector<PyramidWindow>& windows, int32_t workers) {
    PartFiles files;
    files.mapName = &build.input.config.mapName;
    files.count = static_cast<int32_t>(parts.size());
    // A quarter of the open files the process may have, the rest left to the images written.
    rlimit open{};
    rlim_t most = getrlimit(RLIMIT_NOFILE, &open) == 0 ? open.rlim_cur : 1024;
    // A limit of 1024, also assumed when it cannot be asked for, gives 256; one of 200 gives 50,
    // and one of 3 still gives 1.
    files.limit = static_cast<size_t>(std::max<rlim_t>(1, std::min<rlim_t>(most / 4, 256)));
    // Both lists are indexed by part, so they need their full size before the first read.
    files.fds.assign(parts.size(), -1);
    files.readers.assign(parts.size(), 0);
    std::vector<PieceRows> pieces;
    for (size_t index = 0; index < parts.size(); ++index) {
        for (const auto& piece : parts[index].pieces) {
            // The part's index serves as the file number, by which readPartRows finds the part
            // again.
            pieces.push_back(PieceRows{static_cast<int32_t>(index), piece.second, piece.first});
        }
    }
    writePyramidFromPieces(
        build, pieces, windows,
        [&](int32_t file, int64_t offset, uint8_t* to, size_t bytes) {
            readPartRows(files, file, offset, to, bytes);
        },
        workers);
}

void writeBandedPyramid(const CheckedBuild& build, BandStore& store,
                        const std::vector<int32_t>& used, const TileSet& tileSet, int32_t workers) {
    const MapGeometry& geometry = build.plan.geometry;
    // With --transitions the row below each band's spills over its last, and the row above,
    // the last of the band drawn before, over its first.
    const bool transitions = build.line.transitions;
    // Measured from row 0, so that one value serves all bands; drawOldest cuts it at the bottom of
    // the map.
    const int32_t reach = std::max(rowsReachingUp(build, 0), transitions ? 1 : 0);
    // Empty for the first band, and throughout without --transitions; drawOldest then adds no row
    // above.
    std::vector<int32_t> lastRowDrawn;
    PieceStore pieces;
    pieces.file.reset(anonymousFile());
    // A list, because several bands may give rows of the same image, while the offsets of a
    // PieceStore have one place per image.
    std::vector<PieceRows> made;
    PyramidPieceSink sink = [&](const PyramidPiece& piece, const uint8_t* bytes) {
        std::FILE* file = pieces.file.get();
        std::fseek(file, 0, SEEK_END);
        long offset = std::ftell(file);
        writeScratch(file, bytes, static_cast<size_t>(pieceBytes(piece)));
        made.push_back(PieceRows{0, offset, piece});
    };
    struct Held {
        IntGrid band;
        int32_t firstChunkRow, endChunkRow;
    };
    // The bands not drawn yet, in map order. Only the front one is drawn; the others lend it their
    // upper rows.
    std::deque<Held> held;
    std::vector<PyramidWindow> windows;
    // Draws the oldest band held, with as many rows of the bands after it as reach up into it.
    auto drawOldest = [&]() {
        const Held& oldest = held.front();
        int32_t firstRow = tileRowOf(geometry, oldest.firstChunkRow);
        int32_t endRow = tileRowOf(geometry, oldest.endChunkRow);
        int32_t rowsEnd =
            static_cast<int32_t>(std::min<int64_t>(geometry.mapHeight, int64_t{endRow} + reach));
        const int32_t up = lastRowDrawn.empty() ? 0 : 1;
        IntGrid rows = newBandGrid(geometry, up + rowsEnd - firstRow);
        int32_t filled = 0;
        if (up != 0) {
            for (int32_t column = 0; column < rows.width; ++column) {
                rows[column][0] = lastRowDrawn[static_cast<size_t>(column)];
            }
            filled = 1;
        }
        for (const Held& band : held) {
            // With bands of 64 rows, a reach of 100 and no row above, 164 rows are wanted: 64 of
            // the oldest band, 64 of the next and 36 of the third.
            int32_t take = std::min(band.band.height, rows.height - filled);
            for (int32_t column = 0; column < rows.width; ++column) {
                std::copy(band.band[column], band.band[column] + take, rows[column] + filled);
            }
            filled += take;
            if (filled == rows.height) {
                break;
            }
        }
        PyramidWindow window = shardWindow(geometry, oldest.firstChunkRow, oldest.endChunkRow);
        windows.push_back(window);
        writePyramidWindow(rows, firstRow - up, window, sink, geometry, tileSet,
                           {build.input.config.mapName, build.plan.outputs.format, workers,
                            &build.progress.render});
        // Done after the draw, which still needed the row of the band before, and ahead of
        // pop_front, which destroys the band `oldest` refers to.
        if (transitions) {
            lastRowDrawn.resize(static_cast<size_t>(geometry.mapWidth));
            for (int32_t column = 0; column < geometry.mapWidth; ++column) {
                lastRowDrawn[static_cast<size_t>(column)] =
                    oldest.band[column][oldest.band.height - 1];
            }
        }
        held.pop_front();
    };
    auto rowsAfterOldest = [&]() {
        int64_t rows = 0;
        for (size_t i = 1; i < held.size(); ++i) {
            rows += held[i].band.height;
        }
        return rows;
    };
    forEachBand(
        store, [&](const IntGrid& band) { renumberTiles(band, used); },
        [&](const IntGrid& band, int32_t first, int32_t end) {
            pickVariants(band, tileRowOf(geometry, first), tileSet.numbers, tileSet.variants);
            held.push_back(Held{copyOfBand(geometry, band), first, end});
            // With bands of 64 rows and a reach of 100, the first band waits for the third: 64
            // rows after it are too few, 128 are enough. The newest band stays queued even when
            // the reach is 0.
            while (held.size() > 1 && rowsAfterOldest() >= reach) {
                drawOldest();
            }
        });
    // The bands left have all the rows down to the bottom of the map queued behind them, so the
    // cut in drawOldest matches what is held.
    while (!held.empty()) {
        drawOldest();
    }
    // pread goes to the descriptor past the stream's buffer, so buffered bytes must be written out
    // first.
    if (std::fflush(pieces.file.get()) != 0) {
        failSystem("scratch file", "cannot write", errno);
    }
    const int scratch = fileno(pieces.file.get());
    writePyramidFromPieces(
        build, made, windows,
        [&](int32_t, int64_t offset, uint8_t* to, size_t bytes) {
            // The file number is ignored, as all pieces lie in the one scratch file.
            if (pread(scratch, to, bytes, static_cast<off_t>(offset)) !=
                static_cast<ssize_t>(bytes)) {
                failPlain("scratch file", "cannot read back what was written");
            }
        },
        workers);
}

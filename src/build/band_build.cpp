#include "build/band_build.h"

#include <SDL.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "build/digest.h"
#include "build/progress.h"
#include "build/sdl_session.h"
#include "classify/classify_layer.h"
#include "classify/image_header.h"
#include "classify/png_layer.h"
#include "classify/surface.h"
#include "classify/tile_index_grid.h"
#include "common/error.h"
#include "common/input_file.h"
#include "common/memory.h"
#include "common/output_file.h"
#include "grid/int_grid.h"
#include "render/pyramid.h"
#include "render/render_map.h"
#include "render/viewer_page.h"

namespace {

const char* const kMapFile = "configMap.txt";
const char* const kListFile = "configListe.txt";

// Bytes of the four grids of `rows` tile rows of the map.
uint64_t bandGridBytes(const MapGeometry& geometry, int64_t rows) {
    uint64_t one = gridBytes(geometry.mapWidth, static_cast<int32_t>(rows));
    return one > UINT64_MAX / 4 ? UINT64_MAX : one * 4;
}

std::string inMiB(uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

// The tile rows of chunk rows [first, end).
int32_t tileRowOf(const MapGeometry& geometry, int32_t chunkRow) {
    return static_cast<int32_t>(
        std::min<int64_t>(int64_t{chunkRow} * geometry.chunkHeight, geometry.mapHeight));
}

IntGrid newBandGrid(const MapGeometry& geometry, int32_t rows) {
    IntGrid grid = allocGrid(geometry.mapWidth, rows);
    if (grid.columns == nullptr) {
        failPlain("out of memory", "a band of " + std::to_string(geometry.mapWidth) + " x " +
                                       std::to_string(rows) + " tiles");
    }
    return grid;
}

// Band grids used again from band to band: new pages cost a fault each, band after band.
struct GridPool {
    const MapGeometry* geometry = nullptr;
    std::vector<IntGrid> spare;  // all of one height
};

IntGrid takeGrid(GridPool& pool, int32_t rows) {
    if (!pool.spare.empty() && pool.spare.back().height == rows) {
        IntGrid grid = std::move(pool.spare.back());
        pool.spare.pop_back();
        return grid;
    }
    return newBandGrid(*pool.geometry, rows);
}

void giveGrid(GridPool& pool, IntGrid& grid) {
    if (!pool.spare.empty() && pool.spare.back().height != grid.height) {
        pool.spare.clear();
    }
    pool.spare.push_back(std::move(grid));
}

// A file that no name reaches, gone when closed or when the process ends however it ends: in
// scratchFolder().
std::FILE* anonymousFile() {
    std::string dir = scratchFolder();
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string pattern = dir + "/mapbuild-band-XXXXXX";
        fd = mkostemp(&pattern[0], O_CLOEXEC);
        if (fd >= 0) {
            unlink(pattern.c_str());
        }
    }
    std::FILE* stream = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (stream == nullptr) {
        int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        failSystem(dir, "cannot create a scratch file", error);
    }
    return stream;
}

using ScratchFile = std::unique_ptr<std::FILE, FileCloser>;

void writeScratch(std::FILE* stream, const void* bytes, size_t count) {
    if (count != 0 && std::fwrite(bytes, 1, count, stream) != count) {
        failSystem("scratch file", "cannot write", errno);
    }
}

void readScratch(std::FILE* stream, void* bytes, size_t count) {
    if (count != 0 && std::fread(bytes, 1, count, stream) != count) {
        failPlain("scratch file", "cannot read back what was written");
    }
}

// A layer image being read band by band: PNG row by row, other formats whole through SDL.
struct LayerSource {
    std::string path;
    InputFile file;
    std::unique_ptr<PngLayerReader> png;
    SurfacePtr surface;
};

void openLayer(LayerSource& layer, const std::string& path, const MapGeometry& geometry,
               bool toTheEnd) {
    layer.path = path;
    layer.file = openInput(path);
    ImageHeader header = readImageHeader(layer.file.get(), path);
    if (header.format == ImageFormat::Png) {
        layer.png.reset(new PngLayerReader(
            openPngLayer(layer.file.get(), path, geometry.mapWidth, geometry.mapHeight, toTheEnd)));
        return;
    }
    layer.file.reset();
    layer.surface = loadImage(path, "; save it as PNG");
}

// Reads the band's reds of the layer into the grid, or, for a maxClassIndex of 0 or more, their
// classes.
void readLayerBand(LayerSource& layer, const IntGrid& reds, int32_t firstRow, int32_t mapHeight,
                   int32_t maxClassIndex = -1) {
    if (layer.png) {
        // Into classes as they go into the grid, not in a pass of their own.
        const ClassTable classes = classTable(std::max(maxClassIndex, 0));
        readPngLayerRows(*layer.png, reds, firstRow,
                         maxClassIndex >= 0 ? classes.classOf : nullptr);
        return;
    }
    sampleLayerRows(layer.surface.get(), reds, firstRow, mapHeight);
    if (maxClassIndex >= 0) {
        quantiseReds(reds, maxClassIndex);
    }
}

void joinAll(std::vector<std::thread>& threads) {
    for (std::thread& thread : threads) {
        thread.join();
    }
    threads.clear();
}

// The reading of one band's rows of the three layers into their grids as classes: the PNG
// layers each on a thread of its own, started at once, so that the reading goes on while the
// band before is written; the others when the read is finished, on that thread. Its threads
// are joined however it ends.
struct BandRead {
    LayerSource* layers = nullptr;
    const int32_t* classCounts = nullptr;
    int32_t firstRow = 0;
    int32_t mapHeight = 0;
    IntGrid grids[3];
    std::exception_ptr failures[3];
    bool onThread[3] = {false, false, false};
    std::vector<std::thread> threads;

    BandRead() = default;
    BandRead(const BandRead&) = delete;
    BandRead& operator=(const BandRead&) = delete;
    ~BandRead() { joinAll(threads); }
};

void readLayer(BandRead& read, int layer) noexcept {
    try {
        readLayerBand(read.layers[layer], read.grids[layer], read.firstRow, read.mapHeight,
                      read.classCounts[layer] - 1);
    } catch (...) {
        read.failures[layer] = std::current_exception();
    }
}

// Starts reading the band of `rows` tile rows from `firstRow` into grids from the pool.
std::unique_ptr<BandRead> startBandRead(LayerSource (&layers)[3], GridPool& pool, int32_t firstRow,
                                        int32_t rows, int32_t mapHeight,
                                        const int32_t (&classCounts)[3]) {
    std::unique_ptr<BandRead> read(new BandRead);
    read->layers = layers;
    read->classCounts = classCounts;
    read->firstRow = firstRow;
    read->mapHeight = mapHeight;
    for (IntGrid& grid : read->grids) {
        grid = takeGrid(pool, rows);
    }
    for (int layer = 0; layer < 3; ++layer) {
        if (layers[layer].png) {
            try {
                read->threads.emplace_back(readLayer, std::ref(*read), layer);
                read->onThread[layer] = true;
            } catch (const std::system_error&) {
                // Read when finished instead.
            }
        }
    }
    return read;
}

// Waits for the layers read on threads and reads the others. Throws the first failure in
// layer order.
void finishBandRead(BandRead& read) {
    joinAll(read.threads);
    for (int layer = 0; layer < 3; ++layer) {
        if (!read.onThread[layer]) {
            readLayer(read, layer);
        }
    }
    for (const std::exception_ptr& failure : read.failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

// The digest of everything that makes a shard's bytes: the configuration, the class lists,
// the layer images (read whole) and the options that change output bytes.
std::string inputsDigest(const BandBuild& build) {
    Digest digest = newDigest();
    feedDigest(digest, "mapbuild inputs 1\n");
    auto addFile = [&](const std::string& path) {
        feedDigest(digest, path + "\n" + fileDigest(path) + "\n");
    };
    addFile(kMapFile);
    addFile(kListFile);
    for (int layer = 0; layer < 3; ++layer) {
        addFile(build.lists->classListPath[layer]);
    }
    for (int layer = 0; layer < 3; ++layer) {
        addFile(build.config->layerImagePath[layer]);
    }
    feedDigest(digest,
               "format " + build.line->format + "\noverview " + build.line->overview + "\n");
    // Only when given: the records of a build without it stay as they were.
    if (build.line->compression == "small") {
        feedDigest(digest, "compression small\n");
    }
    if (build.line->web) {
        feedDigest(digest, "web\n");
    }
    return finishDigest(digest);
}

// The overview pixel rows [first, end) that the cells of chunk rows [firstChunkRow,
// endChunkRow) cover; none for no chunk rows.
void overviewRowsOf(const MapGeometry& geometry, int32_t firstChunkRow, int32_t endChunkRow,
                    int32_t& first, int32_t& end) {
    first = end = 0;
    if (firstChunkRow < endChunkRow) {
        first = chunkPlace(geometry, firstChunkRow).cellY;
        ChunkPlace last = chunkPlace(geometry, endChunkRow - 1);
        end = last.cellY + last.cellHeight;
    }
}

// The pyramid rows that the shard of chunk rows [firstChunkRow, endChunkRow) computes: its own
// map pixel rows, and with the last rows of the map everything below them.
PyramidWindow shardWindow(const MapGeometry& geometry, int32_t firstChunkRow, int32_t endChunkRow) {
    PyramidWindow window;
    window.first = int64_t{tileRowOf(geometry, firstChunkRow)} * geometry.tileHeight;
    window.end = int64_t{tileRowOf(geometry, endChunkRow)} * geometry.tileHeight;
    window.toBottom = firstChunkRow < endChunkRow && endChunkRow == geometry.rows;
    return window;
}

// The height of the tallest image among the tile images "tuiles/<n>.<extension>", n <
// tileCount, as their headers declare it (loaded where a header does not tell): no tile of
// the map can reach further up. Files that do not load are passed over; -1 when the folder
// cannot be read.
int64_t tallestTileImage(int32_t tileCount, const std::string& extension) {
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

// The tile rows below `endRow` whose tiles may reach up above it: all of them when the tile
// images cannot be told.
int32_t rowsReachingUp(const BandBuild& build, int32_t endRow) {
    const MapGeometry& geometry = *build.geometry;
    int64_t tallest = tallestTileImage(build.tileCount, build.config->tileExtension);
    int64_t rows = tallest < 0 ? geometry.mapHeight
                               : (tallest + geometry.tileHeight - 1) / geometry.tileHeight - 1;
    return static_cast<int32_t>(
        std::max<int64_t>(0, std::min<int64_t>(rows, int64_t{geometry.mapHeight} - endRow)));
}

// The rows of pyramid images a shard computes in part, kept in a scratch file until its part
// file is written.
struct PieceStore {
    ScratchFile file;
    std::map<std::tuple<int32_t, int64_t, int64_t>, long> offsets;
};

std::tuple<int32_t, int64_t, int64_t> pieceKey(const PyramidPiece& piece) {
    return std::make_tuple(piece.z, piece.x, piece.y);
}

int64_t pieceBytes(const PyramidPiece& piece) {
    return (piece.end - piece.first) * kPyramidImageSize * 4;
}

std::string pieceLine(const PyramidPiece& piece) {
    return "piece " + std::to_string(piece.z) + " " + std::to_string(piece.x) + " " +
           std::to_string(piece.y) + " " + std::to_string(piece.first) + " " +
           std::to_string(piece.end);
}

// One tile image a shard drew with: its number, size and the digest of its file.
struct PartTile {
    int32_t number = 0, width = 0, height = 0;
    std::string digest;
};

// A part file being written, every byte also fed to its closing digest.
struct PartWriter {
    OutputFile output;
    Digest digest = newDigest();
};

void putPart(PartWriter& part, const void* bytes, size_t count) {
    feedDigest(part.digest, bytes, count);
    std::fwrite(bytes, 1, count, part.output.stream);
}

void putPart(PartWriter& part, const std::string& text) {
    putPart(part, text.data(), text.size());
}

void putPixelRows(PartWriter& part, SDL_Surface* overview, int32_t first, int32_t end) {
    std::vector<uint8_t> line(static_cast<size_t>(overview->w) * 4);
    for (int32_t y = first; y < end; ++y) {
        const uint32_t* pixels = reinterpret_cast<const uint32_t*>(
            static_cast<const uint8_t*>(overview->pixels) + int64_t{y} * overview->pitch);
        for (int32_t x = 0; x < overview->w; ++x) {
            for (int b = 0; b < 4; ++b) {
                line[4 * static_cast<size_t>(x) + b] = static_cast<uint8_t>(pixels[x] >> (8 * b));
            }
        }
        putPart(part, line.data(), line.size());
    }
}

// Writes the part file of shard `index`: its grid rows, overview cells and tile images.
void writePart(const BandBuild& build, const std::string& inputs, std::FILE* gridText,
               SDL_Surface* overview, int32_t firstChunkRow, int32_t endChunkRow,
               const std::vector<PartTile>& tiles, PieceStore& pieces) {
    const MapGeometry& geometry = *build.geometry;
    const CommandLine& line = *build.line;
    PartWriter part;
    part.output =
        createOutput(partFilePath(build.config->mapName, line.shardIndex, line.shardCount));
    putPart(part, "mapbuild part\nshard " + std::to_string(line.shardIndex) + " of " +
                      std::to_string(line.shardCount) + "\ninputs " + inputs + "\nrows " +
                      std::to_string(tileRowOf(geometry, firstChunkRow)) + " " +
                      std::to_string(tileRowOf(geometry, endChunkRow)) + "\n");
    long gridBytes = std::ftell(gridText);
    putPart(part, "grid " + std::to_string(gridBytes) + "\n");
    std::rewind(gridText);
    std::vector<char> buffer(1 << 16);
    for (long left = gridBytes; left > 0;) {
        size_t take = static_cast<size_t>(std::min<long>(left, static_cast<long>(buffer.size())));
        readScratch(gridText, buffer.data(), take);
        putPart(part, buffer.data(), take);
        left -= static_cast<long>(take);
    }
    int32_t first = 0, end = 0;
    overviewRowsOf(geometry, firstChunkRow, endChunkRow, first, end);
    putPart(part, "overview " + std::to_string(first) + " " + std::to_string(end) + " " +
                      std::to_string(geometry.overviewWidth) + "\n");
    if (overview != nullptr) {
        putPixelRows(part, overview, first, end);
    }
    putPart(part, "tiles " + std::to_string(tiles.size()) + "\n");
    for (const PartTile& tile : tiles) {
        putPart(part, std::to_string(tile.number) + " " + std::to_string(tile.width) + " " +
                          std::to_string(tile.height) + " " + tile.digest + "\n");
    }
    if (line.web) {
        std::vector<PyramidPiece> expected = pyramidPieces(
            pyramidGeometry(geometry), shardWindow(geometry, firstChunkRow, endChunkRow));
        putPart(part, "pyramid " + std::to_string(expected.size()) + "\n");
        if (!expected.empty() && std::fflush(pieces.file.get()) != 0) {
            failSystem("scratch file", "cannot write", errno);
        }
        std::vector<char> rows;
        for (const PyramidPiece& piece : expected) {
            auto found = pieces.offsets.find(pieceKey(piece));
            if (found == pieces.offsets.end()) {
                failPlain(pyramidFolder(build.config->mapName), "a piece of an image was not made");
            }
            rows.resize(static_cast<size_t>(pieceBytes(piece)));
            std::fseek(pieces.file.get(), found->second, SEEK_SET);
            readScratch(pieces.file.get(), rows.data(), rows.size());
            putPart(part, pieceLine(piece) + "\n");
            putPart(part, rows.data(), rows.size());
        }
    }
    std::string closing = "end " + finishDigest(part.digest) + "\n";
    std::fwrite(closing.data(), 1, closing.size(), part.output.stream);
    commitOutput(part.output);
}

// The tile numbers of both ascending lists, ascending, each once.
std::vector<int32_t> unionOf(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    std::vector<int32_t> both;
    both.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return both;
}

// The band's tile numbers, kept when the run is one band, else spilled to a scratch file
// column by column, each number in the fewest bytes that hold every tile number, and read back
// band by band.
struct BandStore {
    const MapGeometry* geometry = nullptr;
    GridPool* pool = nullptr;
    std::vector<int32_t> bandFirst;  // chunk rows at which each band starts, then the end
    int32_t numberBytes = 4;         // 1, 2 or 4
    IntGrid whole;                   // the one band of a run of one
    ScratchFile spill;
};

// The bytes in which every number from 0 to tileCount - 1 fits.
int32_t numberBytesFor(int32_t tileCount) {
    return tileCount <= 0x100 ? 1 : tileCount <= 0x10000 ? 2 : 4;
}

// Writes a column of tile numbers in `bytes` bytes each, through `packed`.
void writeColumn(std::FILE* spill, const int32_t* cells, int32_t count, int32_t bytes,
                 std::vector<uint8_t>& packed) {
    if (bytes == 4) {
        writeScratch(spill, cells, sizeof(int32_t) * count);
        return;
    }
    packed.resize(static_cast<size_t>(count) * bytes);
    if (bytes == 1) {
        for (int32_t i = 0; i < count; ++i) {
            packed[i] = static_cast<uint8_t>(cells[i]);
        }
    } else {
        for (int32_t i = 0; i < count; ++i) {
            uint16_t number = static_cast<uint16_t>(cells[i]);
            std::memcpy(&packed[2 * static_cast<size_t>(i)], &number, 2);
        }
    }
    writeScratch(spill, packed.data(), packed.size());
}

// Reads back a column that writeColumn wrote.
void readColumn(std::FILE* spill, int32_t* cells, int32_t count, int32_t bytes,
                std::vector<uint8_t>& packed) {
    if (bytes == 4) {
        readScratch(spill, cells, sizeof(int32_t) * count);
        return;
    }
    packed.resize(static_cast<size_t>(count) * bytes);
    readScratch(spill, packed.data(), packed.size());
    if (bytes == 1) {
        for (int32_t i = 0; i < count; ++i) {
            cells[i] = packed[i];
        }
    } else {
        for (int32_t i = 0; i < count; ++i) {
            uint16_t number = 0;
            std::memcpy(&number, &packed[2 * static_cast<size_t>(i)], 2);
            cells[i] = number;
        }
    }
}

void storeBand(BandStore& store, IntGrid& band) {
    if (store.bandFirst.size() == 2) {
        store.whole = std::move(band);
        return;
    }
    if (!store.spill) {
        store.spill.reset(anonymousFile());
        // Whole bands go through it: large writes and reads.
        std::setvbuf(store.spill.get(), nullptr, _IOFBF, size_t{1} << 20);
    }
    std::vector<uint8_t> packed;
    for (int32_t column = 0; column < band.width; ++column) {
        writeColumn(store.spill.get(), band[column], band.height, store.numberBytes, packed);
    }
    giveGrid(*store.pool, band);
}

// One band's tile numbers being read back from the scratch file and prepared on a thread of
// its own, while the band before is used; the thread is joined however it ends.
struct BandFetch {
    IntGrid band;
    std::exception_ptr failure;
    std::thread thread;

    BandFetch() = default;
    BandFetch(const BandFetch&) = delete;
    BandFetch& operator=(const BandFetch&) = delete;
    ~BandFetch() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// Reads the band's tile numbers back, column by column, and prepares them.
template <typename Prepare>
void fetchBand(std::FILE* spill, int32_t numberBytes, BandFetch& fetch,
               const Prepare& prepare) noexcept {
    try {
        std::vector<uint8_t> packed;
        for (int32_t column = 0; column < fetch.band.width; ++column) {
            readColumn(spill, fetch.band[column], fetch.band.height, numberBytes, packed);
        }
        prepare(fetch.band);
    } catch (...) {
        fetch.failure = std::current_exception();
    }
}

// Calls `prepare` then `use` with each band's tile numbers, from the top; a spilled band is
// read back and prepared while the one before it is used.
template <typename Prepare, typename Use>
void forEachBand(BandStore& store, const Prepare& prepare, const Use& use) {
    const MapGeometry& geometry = *store.geometry;
    const size_t bandCount = store.bandFirst.size() - 1;
    if (!store.spill) {
        for (size_t b = 0; b < bandCount; ++b) {
            prepare(store.whole);
            use(store.whole, store.bandFirst[b], store.bandFirst[b + 1]);
        }
        return;
    }
    std::FILE* spill = store.spill.get();
    if (std::fflush(spill) != 0) {
        failSystem("scratch file", "cannot write", errno);
    }
    std::rewind(spill);
    auto start = [&](size_t b) {
        std::unique_ptr<BandFetch> fetch(new BandFetch);
        fetch->band = takeGrid(*store.pool, tileRowOf(geometry, store.bandFirst[b + 1]) -
                                                tileRowOf(geometry, store.bandFirst[b]));
        try {
            fetch->thread = std::thread(fetchBand<Prepare>, spill, store.numberBytes,
                                        std::ref(*fetch), std::cref(prepare));
        } catch (const std::system_error&) {
            fetchBand(spill, store.numberBytes, *fetch, prepare);
        }
        return fetch;
    };
    std::unique_ptr<BandFetch> next = start(0);
    for (size_t b = 0; b < bandCount; ++b) {
        std::unique_ptr<BandFetch> fetch = std::move(next);
        if (fetch->thread.joinable()) {
            fetch->thread.join();
        }
        if (fetch->failure) {
            std::rethrow_exception(fetch->failure);
        }
        if (b + 1 < bandCount) {
            next = start(b + 1);
        }
        use(fetch->band, store.bandFirst[b], store.bandFirst[b + 1]);
        // Joined before its grid goes back: the next fetch may be under way.
        giveGrid(*store.pool, fetch->band);
    }
}

// Fails the run at the first tile image that does not load, counting its tiles in the bands
// held (and the rows below them a shard holds, `below`).
[[noreturn]] void failAtMissingTile(const BandBuild& build, BandStore& store, const IntGrid& below,
                                    const std::pair<int32_t, std::string>& failure) {
    MissingTile tile{failure.first, 0, failure.second};
    auto count = [&tile](const IntGrid& grid) {
        for (int32_t column = 0; column < grid.width; ++column) {
            tile.tiles += std::count(grid[column], grid[column] + grid.height, tile.number);
        }
    };
    forEachBand(
        store, [](const IntGrid&) {}, [&](const IntGrid& band, int32_t, int32_t) { count(band); });
    if (below.columns != nullptr) {
        count(below);
    }
    throw Error(missingTileMessage(tile, *build.lists, build.classCounts));
}

// Writes the pyramid images of a shard's rows that no other shard computes, and keeps the rows
// it computes of the others in `pieces`. `store` holds the shard's rows as one band, renumbered
// for the tile set; `below` the tile numbers of the rows below them that reach up.
void writeShardPyramid(const BandBuild& build, BandStore& store, IntGrid& below,
                       const std::vector<int32_t>& used, const TileSet& tileSet,
                       int32_t firstChunkRow, int32_t endChunkRow, PieceStore& pieces) {
    const MapGeometry& geometry = *build.geometry;
    IntGrid& own = store.whole;
    if (store.bandFirst.size() != 2 || own.columns == nullptr) {
        failPlain("map/" + build.config->mapName, "a shard's pyramid needs its rows whole");
    }
    renumberTiles(below, used);
    IntGrid rows = newBandGrid(geometry, own.height + below.height);
    for (int32_t column = 0; column < rows.width; ++column) {
        std::copy(own[column], own[column] + own.height, rows[column]);
        std::copy(below[column], below[column] + below.height, rows[column] + own.height);
    }
    freeGrid(own);
    freeGrid(below);
    pieces.file.reset(anonymousFile());
    PyramidPieceSink sink = [&](const PyramidPiece& piece, const uint8_t* bytes) {
        std::FILE* file = pieces.file.get();
        std::fseek(file, 0, SEEK_END);
        long offset = std::ftell(file);
        writeScratch(file, bytes, static_cast<size_t>(pieceBytes(piece)));
        pieces.offsets[pieceKey(piece)] = offset;
    };
    writePyramidWindow(rows, tileRowOf(geometry, firstChunkRow),
                       shardWindow(geometry, firstChunkRow, endChunkRow), sink, geometry,
                       build.config->mapName, tileSet, build.line->jobs, build.plan->format);
}

// Parses one line of a part file into `text`, without its newline: false at the end or for a
// line too long to be one.
bool readPartLine(std::FILE* stream, Digest& digest, std::string& text) {
    text.clear();
    for (int c; (c = std::fgetc(stream)) != EOF;) {
        char byte = static_cast<char>(c);
        feedDigest(digest, &byte, 1);
        if (byte == '\n') {
            return true;
        }
        if (text.size() > 256) {
            return false;
        }
        text += byte;
    }
    return false;
}

// What the merge found in one part file.
struct PartFound {
    std::string path;
    bool present = false;
    bool sound = false;      // complete, of this shard, of the current inputs
    int64_t gridOffset = 0;  // where its grid text starts
    int64_t gridBytes = 0;
    int64_t overviewOffset = 0;  // where its overview pixel rows start
    int32_t overviewFirst = 0, overviewEnd = 0;
    std::vector<PartTile> tiles;
    // With --web, the rows of pyramid images it computed in part, and where each starts.
    std::vector<std::pair<PyramidPiece, int64_t>> pieces;
};

bool skipPart(std::FILE* stream, Digest& digest, int64_t bytes) {
    std::vector<char> buffer(1 << 16);
    while (bytes > 0) {
        size_t take = static_cast<size_t>(std::min<int64_t>(bytes, buffer.size()));
        if (std::fread(buffer.data(), 1, take, stream) != take) {
            return false;
        }
        feedDigest(digest, buffer.data(), take);
        bytes -= static_cast<int64_t>(take);
    }
    return true;
}

// Reads a part file whole and checks it against what shard `index` of `count` of the current
// inputs holds.
PartFound readPart(const BandBuild& build, const std::string& inputs, int32_t index,
                   int32_t count) {
    const MapGeometry& geometry = *build.geometry;
    PartFound found;
    found.path = partFilePath(build.config->mapName, index, count);
    found.present = access(found.path.c_str(), F_OK) == 0;
    std::string why;
    std::unique_ptr<std::FILE, FileCloser> stream(openInputStream(found.path, why));
    if (!stream) {
        return found;
    }
    std::FILE* in = stream.get();
    Digest digest = newDigest();
    std::string text;
    int32_t firstChunkRow = 0, endChunkRow = 0;
    shardChunkRows(geometry.rows, index, count, firstChunkRow, endChunkRow);
    const std::string expected[] = {
        "mapbuild part", "shard " + std::to_string(index) + " of " + std::to_string(count),
        "inputs " + inputs,
        "rows " + std::to_string(tileRowOf(geometry, firstChunkRow)) + " " +
            std::to_string(tileRowOf(geometry, endChunkRow))};
    for (const std::string& line : expected) {
        if (!readPartLine(in, digest, text) || text != line) {
            return found;
        }
    }
    long long bytes = -1;
    if (!readPartLine(in, digest, text) || std::sscanf(text.c_str(), "grid %lld", &bytes) != 1 ||
        bytes < 0) {
        return found;
    }
    found.gridOffset = std::ftell(in);
    found.gridBytes = bytes;
    if (!skipPart(in, digest, bytes)) {
        return found;
    }
    overviewRowsOf(geometry, firstChunkRow, endChunkRow, found.overviewFirst, found.overviewEnd);
    std::string overview = "overview " + std::to_string(found.overviewFirst) + " " +
                           std::to_string(found.overviewEnd) + " " +
                           std::to_string(geometry.overviewWidth);
    if (!readPartLine(in, digest, text) || text != overview) {
        return found;
    }
    found.overviewOffset = std::ftell(in);
    if (!skipPart(in, digest,
                  int64_t{found.overviewEnd - found.overviewFirst} * geometry.overviewWidth * 4)) {
        return found;
    }
    long long tiles = -1;
    if (!readPartLine(in, digest, text) || std::sscanf(text.c_str(), "tiles %lld", &tiles) != 1 ||
        tiles < 0) {
        return found;
    }
    for (long long t = 0; t < tiles; ++t) {
        PartTile tile;
        char hex[65] = {};
        if (!readPartLine(in, digest, text) ||
            std::sscanf(text.c_str(), "%d %d %d %64s", &tile.number, &tile.width, &tile.height,
                        hex) != 4) {
            return found;
        }
        tile.digest = hex;
        found.tiles.push_back(tile);
    }
    if (build.line->web) {
        std::vector<PyramidPiece> expected = pyramidPieces(
            pyramidGeometry(geometry), shardWindow(geometry, firstChunkRow, endChunkRow));
        if (!readPartLine(in, digest, text) ||
            text != "pyramid " + std::to_string(expected.size())) {
            return found;
        }
        for (const PyramidPiece& piece : expected) {
            if (!readPartLine(in, digest, text) || text != pieceLine(piece)) {
                return found;
            }
            found.pieces.emplace_back(piece, std::ftell(in));
            if (!skipPart(in, digest, pieceBytes(piece))) {
                return found;
            }
        }
    }
    std::string closing = "end " + finishDigest(digest);
    Digest unused = newDigest();
    if (!readPartLine(in, unused, text) || text != closing || std::fgetc(in) != EOF) {
        return found;
    }
    found.sound = true;
    return found;
}

// "0, 2 and 5".
std::string listOf(const std::vector<int32_t>& numbers) {
    std::string text;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            text += i + 1 == numbers.size() ? " and " : ", ";
        }
        text += std::to_string(numbers[i]);
    }
    return text;
}

// "<dir>/.<base>.merged": what the last merge wrote, so that merging again changes nothing.
std::string mergeRecordPath(const std::string& mapName) {
    std::string path = partFilePath(mapName, 0, 1);
    return path.substr(0, path.rfind(".part-")) + ".merged";
}

// The record of a merge: the inputs, the part count and the digest of every output.
std::string mergeRecord(const std::string& inputs, int32_t count,
                        const std::vector<std::string>& outputs) {
    std::string text =
        "mapbuild merge\ninputs " + inputs + "\nparts " + std::to_string(count) + "\n";
    for (const std::string& path : outputs) {
        text += fileDigest(path) + " " + path + "\n";
    }
    return text;
}

// Whether the record says that the outputs in place are those of merging these inputs.
bool mergedAlready(const std::string& recordPath, const std::string& inputs, int32_t count,
                   const std::vector<std::string>& outputs) {
    std::string why;
    std::unique_ptr<std::FILE, FileCloser> stream(openInputStream(recordPath, why));
    if (!stream) {
        return false;
    }
    std::string recorded;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0;) {
        recorded.append(buffer, got);
    }
    for (const std::string& path : outputs) {
        if (access(path.c_str(), R_OK) != 0) {
            return false;
        }
    }
    return recorded == mergeRecord(inputs, count, outputs);
}

// Parses grid text ("%d " per tile, a newline per row) into the rows of `rows`, reading from
// `in`; false when the text is not rows.width numbers a row.
bool parseGridRows(std::FILE* in, const IntGrid& rows) {
    for (int32_t row = 0; row < rows.height; ++row) {
        for (int32_t column = 0; column < rows.width; ++column) {
            int64_t value = 0;
            int c = std::fgetc(in);
            int digits = 0;
            for (; c >= '0' && c <= '9' && digits < 11; c = std::fgetc(in), ++digits) {
                value = value * 10 + (c - '0');
            }
            if (digits == 0 || c != ' ' || value > INT32_MAX) {
                return false;
            }
            rows[column][row] = static_cast<int32_t>(value);
        }
        if (std::fgetc(in) != '\n') {
            return false;
        }
    }
    return true;
}

// Writes the pyramid images that no shard wrote whole, from the rows the parts hold of them.
// Where the rows of one piece lie: in the file open as `fd`, named `path` in messages.
struct PieceRows {
    int fd;
    int64_t offset;
    PyramidPiece piece;
    const std::string* path;
};

// Writes the pyramid images that none of `windows` computed whole from the rows of `pieces`.
void writePyramidFromPieces(const BandBuild& build, const std::vector<PieceRows>& pieces,
                            const std::vector<PyramidWindow>& windows) {
    using Rows = PieceRows;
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
            size_t bytes = static_cast<size_t>(pieceBytes(piece));
            size_t at =
                static_cast<size_t>(piece.first - y * kPyramidImageSize) * kPyramidImageSize * 4;
            ssize_t got = pread(rows.fd, &rgba[at], bytes, static_cast<off_t>(rows.offset));
            if (got != static_cast<ssize_t>(bytes)) {
                fail(*rows.path, "cannot read");
            }
        }
    };
    writePyramidLeft(*build.geometry, build.config->mapName, windows, source, build.line->jobs,
                     build.plan->format);
}

void writeMergedPyramid(const BandBuild& build, const std::vector<PartFound>& parts,
                        const std::vector<PyramidWindow>& windows) {
    std::vector<InputFile> files;
    std::vector<PieceRows> pieces;
    for (const PartFound& part : parts) {
        files.push_back(openInput(part.path));
        for (const auto& piece : part.pieces) {
            pieces.push_back(
                PieceRows{fileno(files.back().get()), piece.second, piece.first, &part.path});
        }
    }
    writePyramidFromPieces(build, pieces, windows);
}

// A copy of a band's tile numbers.
IntGrid copyOfBand(const MapGeometry& geometry, const IntGrid& band) {
    IntGrid copy = newBandGrid(geometry, band.height);
    for (int32_t column = 0; column < band.width; ++column) {
        std::copy(band[column], band[column] + band.height, copy[column]);
    }
    return copy;
}

// With --web, a whole map built in bands: each band's pyramid rows are made as a shard's
// would be, from its tile numbers and those of the rows below whose tiles reach up into it;
// then the images no band made whole, from the rows the bands made of them. `store` holds the
// bands spilled, as the render read them.
void writeBandedPyramid(const BandBuild& build, BandStore& store, const std::vector<int32_t>& used,
                        const TileSet& tileSet) {
    const MapGeometry& geometry = *build.geometry;
    const int32_t reach = rowsReachingUp(build, 0);
    PieceStore pieces;
    pieces.file.reset(anonymousFile());
    std::vector<PieceRows> made;
    const std::string scratchName = "scratch file";
    PyramidPieceSink sink = [&](const PyramidPiece& piece, const uint8_t* bytes) {
        std::FILE* file = pieces.file.get();
        std::fseek(file, 0, SEEK_END);
        long offset = std::ftell(file);
        writeScratch(file, bytes, static_cast<size_t>(pieceBytes(piece)));
        made.push_back(PieceRows{fileno(file), offset, piece, &scratchName});
    };
    struct Held {
        IntGrid band;
        int32_t firstChunkRow, endChunkRow;
    };
    std::deque<Held> held;
    std::vector<PyramidWindow> windows;
    // Draws the oldest band held, with as many rows of the bands after it as reach up into it.
    auto drawOldest = [&]() {
        const Held& oldest = held.front();
        int32_t firstRow = tileRowOf(geometry, oldest.firstChunkRow);
        int32_t endRow = tileRowOf(geometry, oldest.endChunkRow);
        int32_t rowsEnd =
            static_cast<int32_t>(std::min<int64_t>(geometry.mapHeight, int64_t{endRow} + reach));
        IntGrid rows = newBandGrid(geometry, rowsEnd - firstRow);
        int32_t filled = 0;
        for (const Held& band : held) {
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
        writePyramidWindow(rows, firstRow, window, sink, geometry, build.config->mapName, tileSet,
                           build.line->jobs, build.plan->format);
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
            held.push_back(Held{copyOfBand(geometry, band), first, end});
            while (held.size() > 1 && rowsAfterOldest() >= reach) {
                drawOldest();
            }
        });
    while (!held.empty()) {
        drawOldest();
    }
    if (std::fflush(pieces.file.get()) != 0) {
        failSystem("scratch file", "cannot write", errno);
    }
    writePyramidFromPieces(build, made, windows);
}

}  // namespace

std::string scratchFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

std::string partFilePath(const std::string& mapName, int32_t index, int32_t count) {
    std::string path = "map/" + mapName;
    size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".part-" +
           std::to_string(index) + "-of-" + std::to_string(count);
}

void shardChunkRows(int32_t rows, int32_t index, int32_t count, int32_t& first, int32_t& end) {
    first = static_cast<int32_t>(int64_t{index} * rows / count);
    end = static_cast<int32_t>((int64_t{index} + 1) * rows / count);
}

int32_t chooseBandRows(int32_t asked, const MapGeometry& geometry, uint64_t availableBytes) {
    uint64_t oneRow = bandGridBytes(geometry, geometry.chunkHeight);
    if (oneRow > availableBytes) {
        fail(kMapFile, "a map of " + std::to_string(geometry.mapWidth) + " x " +
                           std::to_string(geometry.mapHeight) + " tiles needs " + inMiB(oneRow) +
                           " of memory for the grids of one chunk row of " +
                           std::to_string(geometry.chunkHeight) + " tiles, more than the " +
                           inMiB(availableBytes) + " available");
    }
    if (asked > 0) {
        return std::min(asked, geometry.rows);
    }
    uint64_t budget = availableBytes / 4;
    if (bandGridBytes(geometry, geometry.mapHeight) <= budget) {
        return geometry.rows;
    }
    uint64_t rows = oneRow == 0 ? 1 : budget / oneRow;
    return static_cast<int32_t>(std::max<uint64_t>(1, std::min<uint64_t>(rows, geometry.rows)));
}

void checkShardGridMemory(int32_t index, int32_t count, const MapGeometry& geometry,
                          uint64_t availableBytes) {
    int32_t first = 0, end = 0;
    shardChunkRows(geometry.rows, index, count, first, end);
    int32_t rows = tileRowOf(geometry, end) - tileRowOf(geometry, first);
    uint64_t bytes = bandGridBytes(geometry, rows);
    if (bytes > availableBytes) {
        fail(kMapFile, "shard " + std::to_string(index) + " of " + std::to_string(count) +
                           " holds its " + std::to_string(rows) + " rows of " +
                           std::to_string(geometry.mapWidth) + " tiles whole for the pyramid: " +
                           inMiB(bytes) + " of memory for their grids, more than the " +
                           inMiB(availableBytes) + " available; run more shards");
    }
}

bool buildsInBands(const CommandLine& line, const MapGeometry& geometry, int32_t bandRows) {
    return line.shardCount > 0 || line.mergeCount > 0 || bandRows < geometry.rows;
}

void buildInBands(const BandBuild& build) {
    const CommandLine& line = *build.line;
    const MapGeometry& geometry = *build.geometry;
    const MapConfig& config = *build.config;
    const bool shard = line.shardCount > 0;
    int32_t firstChunkRow = 0, endChunkRow = geometry.rows;
    if (shard) {
        shardChunkRows(geometry.rows, line.shardIndex, line.shardCount, firstChunkRow, endChunkRow);
    }
    // The digest first: it reads the inputs whole before any is used.
    const std::string inputs = shard ? inputsDigest(build) : std::string();

    GridPool pool;
    pool.geometry = &geometry;
    BandStore store;
    store.geometry = &geometry;
    store.pool = &pool;
    store.numberBytes = numberBytesFor(build.tileCount);
    for (int32_t first = firstChunkRow; first < endChunkRow; first += build.bandRows) {
        store.bandFirst.push_back(first);
    }
    store.bandFirst.push_back(endChunkRow);

    SdlSession sdl;
    LayerSource layers[3];
    std::vector<int32_t> used;
    OutputFile gridFile;
    ScratchFile shardGrid;
    if (shard) {
        shardGrid.reset(anonymousFile());
    } else {
        gridFile = createOutput(config.tileIndexGridPath);
    }
    std::FILE* gridText = shard ? shardGrid.get() : gridFile.stream;
    if (firstChunkRow < endChunkRow) {
        for (int layer = 0; layer < 3; ++layer) {
            openLayer(layers[layer], config.layerImagePath[layer], geometry, !shard);
        }
    }
    // Band b + 1 is read while band b is written: at most its three class grids and band b's
    // tile numbers, formed in its first class grid, are held at once.
    const size_t bandCount = store.bandFirst.size() - 1;
    auto startRead = [&](size_t b) {
        int32_t firstRow = tileRowOf(geometry, store.bandFirst[b]);
        int32_t rows = tileRowOf(geometry, store.bandFirst[b + 1]) - firstRow;
        return startBandRead(layers, pool, firstRow, rows, geometry.mapHeight, build.classCounts);
    };
    std::unique_ptr<BandRead> next;
    if (firstChunkRow < endChunkRow) {
        next = startRead(0);
    }
    for (size_t b = 0; b < bandCount; ++b) {
        std::unique_ptr<BandRead> read = std::move(next);
        finishBandRead(*read);
        // The tile numbers go into the first class grid's cells.
        computeTileNumbers(read->grids[0], read->grids[1], read->grids[2], read->grids[0],
                           build.classCounts[1], build.classCounts[2]);
        IntGrid tileNumbers = std::move(read->grids[0]);
        // Kept for the next band only: after the last one the memory goes while the grid
        // file is written.
        if (b + 1 < bandCount) {
            giveGrid(pool, read->grids[1]);
            giveGrid(pool, read->grids[2]);
        }
        read.reset();
        if (b + 1 < bandCount) {
            next = startRead(b + 1);
        }
        writeTileIndexGrid(gridText, tileNumbers);
        if (std::ferror(gridText)) {
            // The grid file's own error comes at its commit; a scratch file's here.
            if (shard) {
                failSystem("scratch file", "cannot write", errno);
            }
        }
        used = unionOf(used, usedTileNumbers(tileNumbers, build.tileCount));
        storeBand(store, tileNumbers);
    }
    // With --web a shard holds its rows whole, and the rows below whose tiles reach up into
    // its pyramid rows too.
    const bool web = line.web && shard && firstChunkRow < endChunkRow;
    IntGrid below;
    if (web) {
        int32_t endRow = tileRowOf(geometry, endChunkRow);
        int32_t rows = rowsReachingUp(build, endRow);
        below = newBandGrid(geometry, rows);
        if (rows > 0) {
            std::unique_ptr<BandRead> read =
                startBandRead(layers, pool, endRow, rows, geometry.mapHeight, build.classCounts);
            finishBandRead(*read);
            computeTileNumbers(read->grids[0], read->grids[1], read->grids[2], below,
                               build.classCounts[1], build.classCounts[2]);
            used = unionOf(used, usedTileNumbers(below, build.tileCount));
        }
    }
    // A whole build decodes the layers to their ends, so that a damaged end fails as before;
    // a shard stops after its last row.
    for (LayerSource& layer : layers) {
        if (layer.png && !shard) {
            finishPngLayer(*layer.png);
        }
        layer = LayerSource();
    }

    // The render holds two bands read back, the one drawn and the next one, or the one band
    // kept.
    while (pool.spare.size() > (store.spill ? 2u : 0u)) {
        pool.spare.pop_back();
    }

    // Every tile image the run uses must load before anything is written, and no output may
    // replace another or a file that the next run reads again; what killed runs left of the
    // outputs then goes, as in a whole build.
    std::vector<std::pair<int32_t, std::string>> failures;
    TileSet tileSet = loadTileSetNoting(used, config.tileExtension, failures);
    if (!failures.empty()) {
        failAtMissingTile(build, store, below, failures.front());
    }
    checkDistinctOutputs(*build.plan, rereadInputs(*build.lists, used, config.tileExtension));
    // As many drawers as the memory left beside the bands holds, or a failure before anything
    // is written.
    const bool renders = firstChunkRow < endChunkRow || !shard;
    const int32_t drawers = renders ? drawersThatFit(geometry, tileSet, build.plan->format,
                                                     line.jobs, availableMemory())
                                    : line.jobs;
    leftTemporaries(outputPaths(*build.plan), true);
    if (!shard) {
        if (line.tmx) {
            checkTiledTileNumbers(used.back());
            build.tiled->tiles = tiledTiles(tileSet);
        }
        commitOutput(gridFile);
        if (line.tmx) {
            writeTiledMapRows(*build.tiled, [&](TiledLayerFile& layer) {
                forEachBand(
                    store, [](const IntGrid&) {},
                    [&](const IntGrid& band, int32_t, int32_t) { appendTiledRows(layer, band); });
            });
        }
    }
    std::vector<PartTile> partTiles;
    if (shard) {
        for (size_t i = 0; i < used.size(); ++i) {
            PartTile tile;
            tile.number = used[i];
            tile.width = tileSet.tiles[i]->w;
            tile.height = tileSet.tiles[i]->h;
            tile.digest = fileDigest(tilePath(used[i], config.tileExtension));
            partTiles.push_back(tile);
        }
    }

    RenderProgress progress;
    progress.chunkCount = int64_t{geometry.columns} * (endChunkRow - firstChunkRow);
    RenderSettings settings;
    settings.jobs = drawers;
    settings.format = build.plan->format;
    settings.overview = overviewFilter(line.overview);
    settings.progress = &progress;
    // A shard's overview cells go into its part; only the merge encodes the overview image.
    settings.overviewImage = !shard;
    std::unique_ptr<ProgressDisplay> display;
    if (line.progress) {
        display.reset(new ProgressDisplay(progress));
    }
    MapRenderPtr render;
    if (renders) {
        render = startRender(geometry, config.mapName, tileSet, settings);
        forEachBand(
            store, [&](const IntGrid& band) { renumberTiles(band, used); },
            [&](const IntGrid& band, int32_t first, int32_t end) {
                renderChunkRows(*render, band, first, end);
            });
    }
    PieceStore pieces;
    if (web) {
        writeShardPyramid(build, store, below, used, tileSet, firstChunkRow, endChunkRow, pieces);
    }
    if (shard) {
        writePart(build, inputs, gridText, render ? renderOverview(*render) : nullptr,
                  firstChunkRow, endChunkRow, partTiles, pieces);
    } else {
        finishRender(*render);
    }
    display.reset();
    if (line.web && !shard) {
        writeBandedPyramid(build, store, used, tileSet);
        writeViewerPage(config.mapName, geometry, build.plan->format);
    }
}

void mergeParts(const BandBuild& build) {
    const CommandLine& line = *build.line;
    const MapGeometry& geometry = *build.geometry;
    const MapConfig& config = *build.config;
    const int32_t count = line.mergeCount;
    const std::string inputs = inputsDigest(build);
    std::vector<std::string> outputs = {config.tileIndexGridPath, build.plan->overviewPath};
    outputs.insert(outputs.end(), build.plan->tiledPaths.begin(), build.plan->tiledPaths.end());
    std::vector<PyramidWindow> windows;
    if (line.web) {
        for (int32_t index = 0; index < count; ++index) {
            int32_t first = 0, end = 0;
            shardChunkRows(geometry.rows, index, count, first, end);
            windows.push_back(shardWindow(geometry, first, end));
        }
        ImageFileFormat format = build.plan->format;
        for (const PyramidPiece& image : pyramidImagesLeft(pyramidGeometry(geometry), windows)) {
            outputs.push_back(pyramidImagePath(config.mapName, image.z, image.x, image.y, format));
        }
        outputs.push_back(viewerPagePath(config.mapName));
    }

    std::vector<PartFound> parts;
    std::vector<int32_t> missing, stale;
    for (int32_t index = 0; index < count; ++index) {
        parts.push_back(readPart(build, inputs, index, count));
        if (!parts.back().present) {
            missing.push_back(index);
        } else if (!parts.back().sound) {
            stale.push_back(index);
        }
    }
    if (static_cast<int32_t>(missing.size()) == count &&
        mergedAlready(mergeRecordPath(config.mapName), inputs, count, outputs)) {
        return;
    }
    // Each tile image the parts drew with, as it was then and as it is now.
    std::map<int32_t, PartTile> tiles;
    std::map<int32_t, std::string> digestNow;
    for (int32_t index = 0; index < count; ++index) {
        PartFound& part = parts[index];
        if (!part.sound) {
            continue;
        }
        for (const PartTile& tile : part.tiles) {
            auto now = digestNow.find(tile.number);
            if (now == digestNow.end()) {
                std::string path = tilePath(tile.number, config.tileExtension);
                std::string digest = access(path.c_str(), F_OK) == 0 ? fileDigest(path) : "";
                now = digestNow.emplace(tile.number, digest).first;
            }
            if (now->second != tile.digest) {
                part.sound = false;
            }
            tiles[tile.number] = tile;
        }
        if (!part.sound) {
            stale.push_back(index);
        }
    }
    std::sort(stale.begin(), stale.end());
    if (!missing.empty() || !stale.empty()) {
        std::string why;
        if (!missing.empty()) {
            why = "missing part" + std::string(missing.size() > 1 ? "s " : " ") + listOf(missing) +
                  " of " + std::to_string(count);
        }
        if (!stale.empty()) {
            why += (why.empty() ? "" : "; ") + std::string("stale part") +
                   (stale.size() > 1 ? "s " : " ") + listOf(stale) +
                   " (of other inputs, options or tile images, or damaged)";
        }
        fail(partFilePath(config.mapName, 0, count)
                     .substr(0, partFilePath(config.mapName, 0, count).rfind(".part-")) +
                 ".part-*-of-" + std::to_string(count),
             "cannot merge: " + why + "; run those shards again");
    }

    // As a whole build writes them: the grid file, the Tiled files, the overview.
    SdlSession sdl;
    OutputFile gridFile = createOutput(config.tileIndexGridPath);
    std::vector<char> buffer(1 << 16);
    for (const PartFound& part : parts) {
        InputFile in = openInput(part.path);
        std::fseek(in.get(), static_cast<long>(part.gridOffset), SEEK_SET);
        for (int64_t left = part.gridBytes; left > 0;) {
            size_t take = static_cast<size_t>(std::min<int64_t>(left, buffer.size()));
            if (std::fread(buffer.data(), 1, take, in.get()) != take) {
                fail(part.path, "cannot read");
            }
            std::fwrite(buffer.data(), 1, take, gridFile.stream);
            left -= static_cast<int64_t>(take);
        }
    }
    commitOutput(gridFile);
    if (line.tmx) {
        TiledMap& tiled = *build.tiled;
        tiled.tiles.clear();
        for (const auto& entry : tiles) {
            tiled.tiles.push_back(TiledTile{entry.first, entry.second.width, entry.second.height});
        }
        if (!tiled.tiles.empty()) {
            checkTiledTileNumbers(tiled.tiles.back().number);
        }
        writeTiledMapRows(tiled, [&](TiledLayerFile& layer) {
            for (const PartFound& part : parts) {
                int32_t first = 0, end = 0;
                shardChunkRows(geometry.rows, static_cast<int32_t>(&part - parts.data()), count,
                               first, end);
                int32_t rowsLeft = tileRowOf(geometry, end) - tileRowOf(geometry, first);
                InputFile in = openInput(part.path);
                std::fseek(in.get(), static_cast<long>(part.gridOffset), SEEK_SET);
                while (rowsLeft > 0) {
                    IntGrid rows = newBandGrid(geometry, std::min(rowsLeft, 64));
                    if (!parseGridRows(in.get(), rows)) {
                        fail(part.path, "its grid rows are not those of the map");
                    }
                    appendTiledRows(layer, rows);
                    rowsLeft -= rows.height;
                }
            }
        });
    }
    SurfacePtr overview =
        createRenderSurface(geometry.overviewWidth, geometry.overviewHeight, "overview surface");
    {
        SurfaceLock lock(overview.get());
        std::vector<uint8_t> line(static_cast<size_t>(geometry.overviewWidth) * 4);
        for (const PartFound& part : parts) {
            InputFile in = openInput(part.path);
            std::fseek(in.get(), static_cast<long>(part.overviewOffset), SEEK_SET);
            for (int32_t y = part.overviewFirst; y < part.overviewEnd; ++y) {
                if (std::fread(line.data(), 1, line.size(), in.get()) != line.size()) {
                    fail(part.path, "cannot read");
                }
                uint32_t* pixels = reinterpret_cast<uint32_t*>(
                    static_cast<uint8_t*>(overview->pixels) + int64_t{y} * overview->pitch);
                for (int32_t x = 0; x < geometry.overviewWidth; ++x) {
                    const uint8_t* p = &line[4 * static_cast<size_t>(x)];
                    pixels[x] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24;
                }
            }
        }
    }
    saveOverviewImage(overview.get(), geometry, config.mapName, build.plan->format);
    if (line.web) {
        writeMergedPyramid(build, parts, windows);
        writeViewerPage(config.mapName, geometry, build.plan->format);
    }
    OutputFile record = createOutput(mergeRecordPath(config.mapName));
    std::string text = mergeRecord(inputs, count, outputs);
    std::fwrite(text.data(), 1, text.size(), record.stream);
    commitOutput(record);
    for (const PartFound& part : parts) {
        if (unlink(part.path.c_str()) != 0 && errno != ENOENT) {
            failSystem(part.path, "cannot remove", errno);
        }
    }
}

std::vector<std::pair<int32_t, int64_t>> countTilesInBands(const BandBuild& build,
                                                           LayerFindings (&layers)[3]) {
    const MapGeometry& geometry = *build.geometry;
    LayerSource sources[3];
    for (int layer = 0; layer < 3; ++layer) {
        LayerFindings& findings = layers[layer];
        findings.path = build.config->layerImagePath[layer];
        findings.classListPath = build.lists->classListPath[layer];
        findings.classCount = build.classCounts[layer];
        {
            InputFile file = openInput(findings.path);
            ImageHeader header = readImageHeader(file.get(), findings.path);
            findings.lossy = isLossy(header.format);
            findings.formatName = imageFormatName(header.format);
            findings.width = static_cast<int32_t>(header.width);
            findings.height = static_cast<int32_t>(header.height);
        }
        openLayer(sources[layer], findings.path, geometry, true);
        if (sources[layer].surface) {
            findings.width = sources[layer].surface->w;
            findings.height = sources[layer].surface->h;
        }
    }
    std::map<int32_t, int64_t> counts;
    for (int32_t first = 0; first < geometry.rows; first += build.bandRows) {
        int32_t firstRow = tileRowOf(geometry, first);
        int32_t rows =
            tileRowOf(geometry, std::min(geometry.rows, first + build.bandRows)) - firstRow;
        IntGrid grids[3] = {newBandGrid(geometry, rows), newBandGrid(geometry, rows),
                            newBandGrid(geometry, rows)};
        for (int layer = 0; layer < 3; ++layer) {
            readLayerBand(sources[layer], grids[layer], firstRow, geometry.mapHeight);
            addLayerReds(layers[layer], grids[layer], firstRow);
            quantiseReds(grids[layer], build.classCounts[layer] - 1);
        }
        IntGrid numbers = newBandGrid(geometry, rows);
        computeTileNumbers(grids[0], grids[1], grids[2], numbers, build.classCounts[1],
                           build.classCounts[2]);
        std::vector<int32_t> used = usedTileNumbers(numbers, build.tileCount);
        std::vector<int64_t> bandCounts(used.size(), 0);
        for (int32_t column = 0; column < numbers.width; ++column) {
            for (int32_t row = 0; row < numbers.height; ++row) {
                int32_t number = numbers[column][row];
                ++bandCounts[std::lower_bound(used.begin(), used.end(), number) - used.begin()];
            }
        }
        for (size_t i = 0; i < used.size(); ++i) {
            counts[used[i]] += bandCounts[i];
        }
    }
    // As a whole check, the layers are decoded to their ends.
    for (LayerSource& layer : sources) {
        if (layer.png) {
            finishPngLayer(*layer.png);
        }
    }
    return std::vector<std::pair<int32_t, int64_t>>(counts.begin(), counts.end());
}

#include "pipeline/band_build.h"

#include <SDL.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "classify/classify_layer.h"
#include "classify/png_layer.h"
#include "classify/tile_index_grid.h"
#include "common/error.h"
#include "common/input_file.h"
#include "common/memory.h"
#include "common/output_file.h"
#include "draw/render_map.h"
#include "draw/tile_variants.h"
#include "grid/int_grid.h"
#include "image/image_header.h"
#include "image/surface.h"
#include "pipeline/build_record.h"
#include "pipeline/digest.h"
#include "pipeline/part_record.h"
#include "pipeline/progress.h"
#include "pipeline/sdl_session.h"
#include "web/pyramid.h"
#include "web/tile_data.h"
#include "web/viewer_page.h"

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

// Throws Error for a read of a part file that came short: "<path>: cannot read: <the system's
// reason for `error`>", or, where the file `ended` early, that it changed since it was checked.
[[noreturn]] void failPartRead(const std::string& path, bool ended, int error) {
    if (!ended) {
        failSystem(path, "cannot read", error != 0 ? error : EIO);
    }
    fail(path,
         "cannot read: it ends early, cut or replaced since the merge checked it; run its "
         "shard again");
}

// A layer image being read band by band: PNG row by row, other formats whole through SDL.
struct LayerSource {
    std::string path;
    ImageHeader header = {};
    InputFile file;
    std::unique_ptr<PngLayerReader> png;
    SurfacePtr surface;
};

void openLayer(LayerSource& layer, const std::string& path, const MapGeometry& geometry,
               bool toTheEnd) {
    layer.path = path;
    layer.file = openInput(path);
    ImageHeader header = readImageHeader(layer.file.get(), path);
    layer.header = header;
    if (header.format == ImageFormat::Png) {
        layer.png.reset(new PngLayerReader(
            openPngLayer(layer.file.get(), path, geometry.mapWidth, geometry.mapHeight, toTheEnd)));
        return;
    }
    layer.file.reset();
    layer.surface = loadImage(path, "; save it as PNG");
}

// Notes the layer's image and size in its findings, as a check tells them.
void noteLayer(LayerFindings& findings, const LayerSource& layer) {
    findings.lossy = isLossy(layer.header.format);
    findings.formatName = imageFormatName(layer.header.format);
    findings.width = layer.png ? layer.png->size.width : layer.surface->w;
    findings.height = layer.png ? layer.png->size.height : layer.surface->h;
}

// Reads the band's reds of the layer into the grid, or, for a maxClassIndex of 0 or more, their
// classes; counts the rows read into `rowsDone`, when given.
void readLayerBand(LayerSource& layer, const IntGrid& reds, int32_t firstRow, int32_t mapHeight,
                   int32_t maxClassIndex = -1, std::atomic<int64_t>* rowsDone = nullptr) {
    if (layer.png) {
        // Into classes as they go into the grid, not in a pass of their own.
        const ClassTable classes = classTable(std::max(maxClassIndex, 0));
        readPngLayerRows(*layer.png, reds, firstRow, maxClassIndex >= 0 ? classes.classOf : nullptr,
                         rowsDone);
        return;
    }
    sampleLayerRows(layer.surface.get(), reds, firstRow, mapHeight);
    if (rowsDone != nullptr) {
        *rowsDone += reds.height;
    }
    if (maxClassIndex >= 0) {
        quantiseReds(reds, maxClassIndex);
    }
}

// The fewest cells of a band worth handing its reading to a helper: a smaller band is read
// sooner than a helper wakes up.
const int64_t kHelperCells = int64_t{1} << 16;

// A thread kept for the tasks of a run of bands, one at a time: a band's work is handed to it
// rather than to a thread started for that band, whose start costs more than a small band's
// work. Its thread is started with the first task and ended when it is dropped.
struct Helper {
    std::mutex lock;
    std::condition_variable changed;
    std::function<void()> task;  // the one handed over, until the thread takes it
    bool busy = false;           // a task is handed over or running
    bool quit = false;
    std::thread thread;

    Helper() = default;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() {
        if (thread.joinable()) {
            {
                std::lock_guard<std::mutex> guard(lock);
                quit = true;
            }
            changed.notify_all();
            thread.join();
        }
    }
};

void helperLoop(Helper& helper) {
    std::unique_lock<std::mutex> guard(helper.lock);
    for (;;) {
        helper.changed.wait(guard, [&] { return helper.busy || helper.quit; });
        if (!helper.busy) {
            return;
        }
        std::function<void()> task = std::move(helper.task);
        guard.unlock();
        task();
        guard.lock();
        helper.busy = false;
        helper.changed.notify_all();
    }
}

// Hands `task`, which must not throw, to the helper's thread. Returns false, having run
// nothing, when the system gives no thread: the caller then runs it itself.
bool handOver(Helper& helper, std::function<void()> task) {
    if (!helper.thread.joinable()) {
        try {
            helper.thread = std::thread(helperLoop, std::ref(helper));
        } catch (const std::system_error&) {
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> guard(helper.lock);
        helper.task = std::move(task);
        helper.busy = true;
    }
    helper.changed.notify_all();
    return true;
}

// Waits until the task handed to the helper, if any, has ended.
void awaitHelper(Helper& helper) {
    std::unique_lock<std::mutex> guard(helper.lock);
    helper.changed.wait(guard, [&] { return !helper.busy; });
}

// The reading of one band's rows of the three layers into their grids as classes: the PNG
// layers of a band of kHelperCells or more each on a helper of its own, started at once, so
// that the reading goes on while the band before is written; the others when the read is
// finished, on that thread. It waits for its helpers however it ends.
struct BandRead {
    LayerSource* layers = nullptr;
    const int32_t* classCounts = nullptr;
    std::atomic<int64_t>* rowsDone = nullptr;  // with --progress
    LayerFindings* findings = nullptr;         // with --progress: the reds of each layer
    int32_t firstRow = 0;
    int32_t mapHeight = 0;
    IntGrid grids[3];
    std::exception_ptr failures[3];
    bool onThread[3] = {false, false, false};
    Helper* helpers = nullptr;  // one for each layer

    BandRead() = default;
    BandRead(const BandRead&) = delete;
    BandRead& operator=(const BandRead&) = delete;
    ~BandRead() { awaitReads(); }
    void awaitReads() {
        for (int layer = 0; layer < 3; ++layer) {
            if (onThread[layer]) {
                awaitHelper(helpers[layer]);
            }
        }
    }
};

void readLayer(BandRead& read, int layer) noexcept {
    try {
        if (read.findings != nullptr) {
            // The reds first, as a check reads them, for the warnings it would print.
            const IntGrid& grid = read.grids[layer];
            readLayerBand(read.layers[layer], grid, read.firstRow, read.mapHeight, -1,
                          read.rowsDone);
            addLayerReds(read.findings[layer], grid, read.firstRow);
            quantiseReds(grid, read.classCounts[layer] - 1);
            return;
        }
        readLayerBand(read.layers[layer], read.grids[layer], read.firstRow, read.mapHeight,
                      read.classCounts[layer] - 1, read.rowsDone);
    } catch (...) {
        read.failures[layer] = std::current_exception();
    }
}

// Starts reading the band of `rows` tile rows from `firstRow` into grids from the pool, the PNG
// layers of a large band on their helpers, which must outlive the read; counts the rows into
// `rowsDone` and each layer's reds into `findings` when given.
std::unique_ptr<BandRead> startBandRead(LayerSource (&layers)[3], Helper* helpers, GridPool& pool,
                                        int32_t firstRow, int32_t rows, int32_t mapHeight,
                                        const int32_t (&classCounts)[3],
                                        std::atomic<int64_t>* rowsDone = nullptr,
                                        LayerFindings* findings = nullptr) {
    std::unique_ptr<BandRead> read(new BandRead);
    read->helpers = helpers;
    read->layers = layers;
    read->classCounts = classCounts;
    read->rowsDone = rowsDone;
    read->findings = findings;
    read->firstRow = firstRow;
    read->mapHeight = mapHeight;
    for (IntGrid& grid : read->grids) {
        grid = takeGrid(pool, rows);
    }
    const bool large = int64_t{read->grids[0].width} * rows >= kHelperCells;
    for (int layer = 0; layer < 3; ++layer) {
        if (layers[layer].png && large) {
            BandRead* reading = read.get();
            // Otherwise read when finished.
            read->onThread[layer] =
                handOver(helpers[layer], [reading, layer] { readLayer(*reading, layer); });
        }
    }
    return read;
}

// Waits for the layers read on threads and reads the others. Throws the first failure in
// layer order.
void finishBandRead(BandRead& read) {
    read.awaitReads();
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

// What a shard or a merge is made from now: the options that change output bytes, and the
// configuration, the class lists and the layer images, each read whole for its digest.
Provenance currentProvenance(const BandBuild& build) {
    Provenance now;
    now.format = build.line->format;
    now.overview = build.line->overview;
    now.web = build.line->web;
    now.variants = build.line->variants;
    const std::string paths[] = {kMapFile,
                                 kListFile,
                                 build.lists->classListPath[0],
                                 build.lists->classListPath[1],
                                 build.lists->classListPath[2],
                                 build.config->layerImagePath[0],
                                 build.config->layerImagePath[1],
                                 build.config->layerImagePath[2]};
    for (size_t i = 0; i < inputRoles().size(); ++i) {
        now.files.push_back(InputRecord{inputRoles()[i], paths[i], fileDigest(paths[i])});
    }
    now.compression = build.line->compression;
    return now;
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
// tileCount (with `variants`, "tuiles/<n>_<k>.<extension>" too), as their headers declare it
// (loaded where a header does not tell): no tile of the map can reach further up. Files that do not
// load are passed over; -1 when the folder cannot be read.
int64_t tallestTileImage(int32_t tileCount, const std::string& extension, bool variants) {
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
        if (variants && cut != std::string::npos && cut + 1 < digits.size() &&
            digits.find_first_not_of("0123456789", cut + 1) == std::string::npos) {
            digits.resize(cut);
        }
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
    int64_t tallest =
        tallestTileImage(build.tileCount, build.config->tileExtension, build.line->variants);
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

// The first line of a part file of this layout, which only the merge of the same version reads.
const char* const kPartHeading = "mapbuild part 2";

// Writes the part file of shard `index`: what it was made from (options, inputs and tile
// images), then its grid rows, overview cells and with --web its pieces of pyramid images.
void writePart(const BandBuild& build, const Provenance& inputs, std::FILE* gridText,
               SDL_Surface* overview, int32_t firstChunkRow, int32_t endChunkRow,
               const std::vector<PartTile>& tiles, PieceStore& pieces) {
    const MapGeometry& geometry = *build.geometry;
    const CommandLine& line = *build.line;
    PartWriter part;
    part.output =
        createOutput(partFilePath(build.config->mapName, line.shardIndex, line.shardCount));
    putPart(part, std::string(kPartHeading) + "\nshard " + std::to_string(line.shardIndex) +
                      " of " + std::to_string(line.shardCount) + "\n" + provenanceText(inputs) +
                      tilesText(tiles) + "rows " +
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

// Keeps the tile numbers of bands [firstBand, endBand), which the grid holds from the first
// band's first row, and gives the grid back to the pool.
void storeBands(BandStore& store, IntGrid& grid, size_t firstBand, size_t endBand) {
    if (store.bandFirst.size() == 2) {
        store.whole = std::move(grid);
        return;
    }
    if (!store.spill) {
        store.spill.reset(anonymousFile());
        // Whole bands go through it: large writes and reads.
        std::setvbuf(store.spill.get(), nullptr, _IOFBF, size_t{1} << 20);
    }
    const MapGeometry& geometry = *store.geometry;
    const int32_t gridFirst = tileRowOf(geometry, store.bandFirst[firstBand]);
    std::vector<uint8_t> packed;
    for (size_t b = firstBand; b < endBand; ++b) {
        const int32_t first = tileRowOf(geometry, store.bandFirst[b]);
        const int32_t rows = tileRowOf(geometry, store.bandFirst[b + 1]) - first;
        for (int32_t column = 0; column < grid.width; ++column) {
            writeColumn(store.spill.get(), grid[column] + (first - gridFirst), rows,
                        store.numberBytes, packed);
        }
    }
    giveGrid(*store.pool, grid);
}

// The bands read and classified at once: one, or bands of fewer than kHelperCells tiles as
// many as keep the four grids of a read within 8 MiB, so that they are read on helpers as a
// larger band is.
size_t bandsPerRead(const BandStore& store) {
    const int64_t kReadCells = (int64_t{8} << 20) / 4 / int64_t{sizeof(int32_t)};
    // A shard without rows has no band.
    if (store.bandFirst.size() < 2) {
        return 1;
    }
    const MapGeometry& geometry = *store.geometry;
    const int64_t cells = int64_t{geometry.mapWidth} * (tileRowOf(geometry, store.bandFirst[1]) -
                                                        tileRowOf(geometry, store.bandFirst[0]));
    if (cells >= kHelperCells || cells == 0) {
        return 1;
    }
    return static_cast<size_t>(std::max<int64_t>(1, kReadCells / cells));
}

// One band's tile numbers being read back from the scratch file and prepared on a helper,
// while the band before is used; it waits for the helper however it ends.
struct BandFetch {
    IntGrid band;
    std::exception_ptr failure;
    Helper* helper = nullptr;  // set while the fetch is on it

    BandFetch() = default;
    BandFetch(const BandFetch&) = delete;
    BandFetch& operator=(const BandFetch&) = delete;
    ~BandFetch() { awaitFetch(); }
    void awaitFetch() {
        if (helper != nullptr) {
            awaitHelper(*helper);
            helper = nullptr;
        }
    }
};

// Reads the band's tile numbers back from `offset`, or from where the last read ended for -1,
// column by column, and prepares them.
template <typename Prepare>
void fetchBand(std::FILE* spill, int64_t offset, int32_t numberBytes, BandFetch& fetch,
               const Prepare& prepare) noexcept {
    try {
        if (offset >= 0 && fseeko(spill, static_cast<off_t>(offset), SEEK_SET) != 0) {
            failSystem("scratch file", "cannot read back what was written", errno);
        }
        std::vector<uint8_t> packed;
        for (int32_t column = 0; column < fetch.band.width; ++column) {
            readColumn(spill, fetch.band[column], fetch.band.height, numberBytes, packed);
        }
        prepare(fetch.band);
    } catch (...) {
        fetch.failure = std::current_exception();
    }
}

// Calls `prepare` then `use` with each band's tile numbers, from the top, or with `fromBottom`
// from the bottom; a spilled band of kHelperCells or more is read back and prepared on a helper
// while the one before it is used.
template <typename Prepare, typename Use>
void forEachBand(BandStore& store, const Prepare& prepare, const Use& use,
                 bool fromBottom = false) {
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
    // One helper for every band of the pass.
    Helper fetcher;
    // The bands in the order they are used; from the bottom each is read from where it starts.
    auto bandAt = [&](size_t turn) { return fromBottom ? bandCount - 1 - turn : turn; };
    auto start = [&](size_t turn) {
        const size_t b = bandAt(turn);
        const int32_t firstRow = tileRowOf(geometry, store.bandFirst[b]);
        std::unique_ptr<BandFetch> fetch(new BandFetch);
        fetch->band = takeGrid(*store.pool, tileRowOf(geometry, store.bandFirst[b + 1]) - firstRow);
        BandFetch* fetching = fetch.get();
        const int32_t numberBytes = store.numberBytes;
        const int64_t offset = fromBottom
                                   ? (firstRow - int64_t{tileRowOf(geometry, store.bandFirst[0])}) *
                                         geometry.mapWidth * numberBytes
                                   : -1;
        const bool large = int64_t{fetch->band.width} * fetch->band.height >= kHelperCells;
        if (large && handOver(fetcher, [spill, offset, numberBytes, fetching, &prepare] {
                fetchBand(spill, offset, numberBytes, *fetching, prepare);
            })) {
            fetch->helper = &fetcher;
        } else {
            fetchBand(spill, offset, numberBytes, *fetch, prepare);
        }
        return fetch;
    };
    std::unique_ptr<BandFetch> next = start(0);
    for (size_t turn = 0; turn < bandCount; ++turn) {
        const size_t b = bandAt(turn);
        std::unique_ptr<BandFetch> fetch = std::move(next);
        fetch->awaitFetch();
        if (fetch->failure) {
            std::rethrow_exception(fetch->failure);
        }
        if (turn + 1 < bandCount) {
            next = start(turn + 1);
        }
        use(fetch->band, store.bandFirst[b], store.bandFirst[b + 1]);
        // Awaited before its grid goes back: the next fetch may be under way.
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
                       int32_t firstChunkRow, int32_t endChunkRow, PieceStore& pieces,
                       int32_t workers) {
    const MapGeometry& geometry = *build.geometry;
    IntGrid& own = store.whole;
    if (store.bandFirst.size() != 2 || own.columns == nullptr) {
        failPlain("map/" + build.config->mapName, "a shard's pyramid needs its rows whole");
    }
    renumberTiles(below, used);
    pickVariants(below, tileRowOf(geometry, endChunkRow), tileSet);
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
                       build.config->mapName, tileSet, workers, build.plan->format,
                       &build.progress->render);
}

// What the merge found in one part file, read whole.
struct PartFound {
    enum State { Missing, Unreadable, Damaged, OtherVersion, Read } state = Missing;
    Provenance provenance;
    std::vector<PartTile> tiles;
    std::string shard, rows;  // its lines "shard I of N" and "rows <first> <end>"
    int64_t gridOffset = 0;   // where its grid text starts
    int64_t gridBytes = 0;
    int64_t overviewOffset = 0;  // where its overview pixel rows start
    int64_t overviewFirst = 0, overviewEnd = 0, overviewWidth = 0;
    // With --web, the rows of pyramid images it computed in part, and where each starts.
    std::vector<std::pair<PyramidPiece, int64_t>> pieces;
};

// Where the merge finds what it takes of one sound part: one small entry a part, but for the
// pieces of pyramid images it holds.
struct PartPlace {
    int64_t gridOffset = 0, gridBytes = 0;
    int64_t overviewOffset = 0;
    int32_t overviewFirst = 0, overviewEnd = 0;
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

// Reads the part file at `path`: its heading, what it was made from, and unless `headOnly` the
// rest as the part itself tells its sizes, checked against its closing digest. Whether that is
// what the merge needs of the part is left to the caller.
PartFound readPart(const std::string& path, bool headOnly) {
    PartFound found;
    if (access(path.c_str(), F_OK) != 0) {
        return found;
    }
    found.state = PartFound::Unreadable;
    std::string why;
    std::unique_ptr<std::FILE, FileCloser> stream(openInputStream(path, why));
    if (!stream) {
        return found;
    }
    std::FILE* in = stream.get();
    Digest digest = newDigest();
    std::string text;
    found.state = PartFound::Damaged;
    if (!readRecordLine(in, digest, text)) {
        return found;
    }
    if (text != kPartHeading) {
        // Every layout's part begins so.
        if (text.compare(0, 13, "mapbuild part") == 0) {
            found.state = PartFound::OtherVersion;
        }
        return found;
    }
    if (!readRecordLine(in, digest, found.shard) || !readProvenance(in, digest, found.provenance) ||
        !readTiles(in, digest, found.tiles) || !readRecordLine(in, digest, found.rows)) {
        return found;
    }
    if (headOnly) {
        found.state = PartFound::Read;
        return found;
    }
    long long bytes = -1;
    if (!readRecordLine(in, digest, text) || std::sscanf(text.c_str(), "grid %lld", &bytes) != 1 ||
        bytes < 0) {
        return found;
    }
    found.gridOffset = std::ftell(in);
    found.gridBytes = bytes;
    if (!skipPart(in, digest, bytes)) {
        return found;
    }
    long long first = -1, end = -1, width = -1;
    if (!readRecordLine(in, digest, text) ||
        std::sscanf(text.c_str(), "overview %lld %lld %lld", &first, &end, &width) != 3 ||
        first < 0 || end < first || width < 0 || end > INT32_MAX || width > INT32_MAX ||
        (end > first && width > INT64_MAX / 4 / (end - first))) {
        return found;
    }
    found.overviewFirst = first;
    found.overviewEnd = end;
    found.overviewWidth = width;
    found.overviewOffset = std::ftell(in);
    if (!skipPart(in, digest, (end - first) * width * 4)) {
        return found;
    }
    if (found.provenance.web) {
        long long count = -1;
        if (!readRecordLine(in, digest, text) ||
            std::sscanf(text.c_str(), "pyramid %lld", &count) != 1 || count < 0) {
            return found;
        }
        for (long long p = 0; p < count; ++p) {
            PyramidPiece piece;
            long long x = -1, y = -1;
            if (!readRecordLine(in, digest, text) ||
                std::sscanf(text.c_str(), "piece %d %lld %lld %lld %lld", &piece.z, &x, &y, &first,
                            &end) != 5 ||
                x < 0 || y < 0 || first < 0 || end <= first || end - first > kPyramidImageSize) {
                return found;
            }
            piece.x = x;
            piece.y = y;
            piece.first = first;
            piece.end = end;
            found.pieces.emplace_back(piece, std::ftell(in));
            if (!skipPart(in, digest, pieceBytes(piece))) {
                return found;
            }
        }
    }
    std::string closing = "end " + finishDigest(digest);
    Digest unused = newDigest();
    if (!readRecordLine(in, unused, text) || text != closing || std::fgetc(in) != EOF) {
        return found;
    }
    found.state = PartFound::Read;
    return found;
}

// Whether a part, read whole and made from the current inputs, holds what shard `index` of
// `count` writes: its rows, its overview cells and with --web its pieces.
bool partFits(const BandBuild& build, const PartFound& part, int32_t index, int32_t count) {
    const MapGeometry& geometry = *build.geometry;
    int32_t firstChunkRow = 0, endChunkRow = 0;
    shardChunkRows(geometry.rows, index, count, firstChunkRow, endChunkRow);
    int32_t first = 0, end = 0;
    overviewRowsOf(geometry, firstChunkRow, endChunkRow, first, end);
    if (part.shard != "shard " + std::to_string(index) + " of " + std::to_string(count) ||
        part.rows != "rows " + std::to_string(tileRowOf(geometry, firstChunkRow)) + " " +
                         std::to_string(tileRowOf(geometry, endChunkRow)) ||
        part.overviewFirst != first || part.overviewEnd != end ||
        part.overviewWidth != geometry.overviewWidth) {
        return false;
    }
    if (!part.provenance.web) {
        return true;
    }
    std::vector<PyramidPiece> expected =
        pyramidPieces(pyramidGeometry(geometry), shardWindow(geometry, firstChunkRow, endChunkRow));
    if (expected.size() != part.pieces.size()) {
        return false;
    }
    for (size_t p = 0; p < expected.size(); ++p) {
        if (pieceLine(expected[p]) != pieceLine(part.pieces[p].first)) {
            return false;
        }
    }
    return true;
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
void writePyramidFromPieces(const BandBuild& build, const std::vector<PieceRows>& pieces,
                            const std::vector<PyramidWindow>& windows, const PieceReader& read,
                            int32_t workers) {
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
            size_t at =
                static_cast<size_t>(piece.first - y * kPyramidImageSize) * kPyramidImageSize * 4;
            const size_t bytes = static_cast<size_t>(pieceBytes(piece));
            read(rows.file, rows.offset, &rgba[at], bytes);
        }
    };
    writePyramidLeft(*build.geometry, build.config->mapName, windows, source, workers,
                     build.plan->format, &build.progress->render);
}

// The part files the merge reads pieces of pyramid images from, each opened when first read and
// kept open, at most `limit` at once: for one more, the one opened first that no thread reads
// is closed. A merge of many parts so stays within the process's limit of open files.
struct PartFiles {
    const std::string* mapName = nullptr;
    int32_t count = 0;
    size_t limit = 1;
    std::mutex lock;
    std::vector<int> fds;          // by part, -1 while closed
    std::vector<int32_t> readers;  // by part, the threads reading it now
    std::deque<int32_t> opened;    // the parts open, the first opened first

    PartFiles() = default;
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

void readPartRows(PartFiles& files, int32_t part, int64_t offset, uint8_t* to, size_t bytes) {
    const std::string path = partFilePath(*files.mapName, part, files.count);
    int fd = -1, error = 0;
    {
        std::lock_guard<std::mutex> hold(files.lock);
        fd = files.fds[static_cast<size_t>(part)];
        if (fd < 0) {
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
    ssize_t got = pread(fd, to, bytes, static_cast<off_t>(offset));
    {
        std::lock_guard<std::mutex> hold(files.lock);
        --files.readers[static_cast<size_t>(part)];
    }
    if (got != static_cast<ssize_t>(bytes)) {
        failPartRead(path, got >= 0, errno);
    }
}

void writeMergedPyramid(const BandBuild& build, const std::vector<PartPlace>& parts,
                        const std::vector<PyramidWindow>& windows, int32_t workers) {
    PartFiles files;
    files.mapName = &build.config->mapName;
    files.count = static_cast<int32_t>(parts.size());
    // A quarter of the open files the process may have, the rest left to the images written.
    rlimit open{};
    rlim_t most = getrlimit(RLIMIT_NOFILE, &open) == 0 ? open.rlim_cur : 1024;
    files.limit = static_cast<size_t>(std::max<rlim_t>(1, std::min<rlim_t>(most / 4, 256)));
    files.fds.assign(parts.size(), -1);
    files.readers.assign(parts.size(), 0);
    std::vector<PieceRows> pieces;
    for (size_t index = 0; index < parts.size(); ++index) {
        for (const auto& piece : parts[index].pieces) {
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
                        const TileSet& tileSet, int32_t workers) {
    const MapGeometry& geometry = *build.geometry;
    const int32_t reach = rowsReachingUp(build, 0);
    PieceStore pieces;
    pieces.file.reset(anonymousFile());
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
                           workers, build.plan->format, &build.progress->render);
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
            pickVariants(band, tileRowOf(geometry, first), tileSet);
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
    const int scratch = fileno(pieces.file.get());
    writePyramidFromPieces(
        build, made, windows,
        [&](int32_t, int64_t offset, uint8_t* to, size_t bytes) {
            if (pread(scratch, to, bytes, static_cast<off_t>(offset)) !=
                static_cast<ssize_t>(bytes)) {
                failPlain("scratch file", "cannot read back what was written");
            }
        },
        workers);
}

// The files a build in bands, a shard or a merge reads and writes beside its plan's outputs,
// for checkDistinctOutputs, with the tile images of `used`: a shard writes its part, and the
// other shards of its count theirs, for the merge that writes its record; a merge reads the
// parts, those of `parts` that are present as inputs, which none of its outputs may replace.
RunFiles bandBuildFiles(const BandBuild& build, const std::vector<int32_t>& used,
                        const std::vector<std::string>& parts = {}) {
    const CommandLine& line = *build.line;
    RunFiles files = buildFiles(*build.config, *build.lists, used);
    const std::string& name = build.config->mapName;
    // Removed by every build that keeps none.
    files.records.push_back(buildRecordPath(name));
    const int32_t count = line.mergeCount > 0 ? line.mergeCount : line.shardCount;
    if (count == 0) {
        return files;
    }
    files.parts = parts;
    if (line.shardCount > 0) {
        files.records.push_back(partFilePath(name, line.shardIndex, count));
    }
    files.records.push_back(mergeRecordPath(name));
    std::string first = partFilePath(name, 0, count);
    files.partPrefix = first.substr(0, first.rfind(".part-") + 6);
    files.partCount = count;
    return files;
}

// The part files of a merge of `count` that are there.
std::vector<std::string> partsThere(const std::string& mapName, int32_t count) {
    std::vector<std::string> paths;
    for (int32_t index = 0; index < count; ++index) {
        std::string path = partFilePath(mapName, index, count);
        if (access(path.c_str(), F_OK) == 0) {
            paths.push_back(path);
        }
    }
    return paths;
}

// Refuses, as checkDistinctOutputs does, what the merge writes on what it reads or on one
// another: `outputs` as mergeParts lists them, with of the pyramid only the images that no
// shard wrote, the part files there and the tile images `tiles` the parts drew with.
void checkMergeOutputs(const BandBuild& build, const std::vector<PartTile>& tiles,
                       const std::vector<std::string>& outputs) {
    OutputPlan plan = *build.plan;
    plan.viewerPagePath.clear();
    std::vector<int32_t> numbers;
    for (const PartTile& tile : tiles) {
        numbers.push_back(tile.number);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    RunFiles files =
        bandBuildFiles(build, numbers, partsThere(build.config->mapName, build.line->mergeCount));
    for (const PartTile& tile : tiles) {
        if (tile.variant > 0) {
            files.inputs.push_back(
                variantPath(tile.number, tile.variant, build.config->tileExtension));
        }
    }
    // The pyramid's images and the page, which follow the grid file, the overview and the
    // Tiled files in `outputs`, are written before the record.
    const size_t web = 2 + plan.tiledPaths.size();
    if (outputs.size() > web) {
        files.records.insert(files.records.begin(), outputs.begin() + web, outputs.end());
    }
    checkDistinctOutputs(plan, files);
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

std::string mergeRecordPath(const std::string& mapName) {
    std::string path = partFilePath(mapName, 0, 1);
    return path.substr(0, path.rfind(".part-")) + ".merged";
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

namespace {

// The class names the viewer page names each layer's classes by.
const std::vector<std::string> (&viewerClassNames(const BandBuild& build))[3] {
    static const std::vector<std::string> none[3];
    if (build.classNames == nullptr) {
        return none;
    }
    return *build.classNames;
}

}  // namespace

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
    // The digests first: they read the inputs whole before any is used.
    const Provenance inputs = shard ? currentProvenance(build) : Provenance();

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
    BuildProgress& progress = *build.progress;
    std::atomic<int64_t>* rowsDone = line.progress ? &progress.rowsClassified : nullptr;
    LayerFindings* findings = nullptr;
    if (firstChunkRow < endChunkRow) {
        for (int layer = 0; layer < 3; ++layer) {
            openLayer(layers[layer], config.layerImagePath[layer], geometry, !shard);
            if (build.findings != nullptr) {
                noteLayer(build.findings->layers[layer], layers[layer]);
                build.findings->layersRead = true;
                findings = build.findings->layers;
            }
        }
    }
    progress.rowCount +=
        3 * int64_t{tileRowOf(geometry, endChunkRow) - tileRowOf(geometry, firstChunkRow)};
    enterPhase(progress, BuildPhase::Classifying);
    // Band b + 1 is read while band b is written: at most its three class grids and band b's
    // tile numbers, formed in its first class grid, are held at once. Small bands are read
    // several at once, as one.
    const size_t bandCount = store.bandFirst.size() - 1;
    const size_t perRead = bandsPerRead(store);
    auto readEnd = [&](size_t b) { return std::min(bandCount, b + perRead); };
    // The layers' helpers, kept until the last band is read.
    std::unique_ptr<Helper[]> readers(new Helper[3]);
    auto startRead = [&](size_t b) {
        int32_t firstRow = tileRowOf(geometry, store.bandFirst[b]);
        int32_t rows = tileRowOf(geometry, store.bandFirst[readEnd(b)]) - firstRow;
        return startBandRead(layers, readers.get(), pool, firstRow, rows, geometry.mapHeight,
                             build.classCounts, rowsDone, findings);
    };
    std::unique_ptr<BandRead> next;
    if (firstChunkRow < endChunkRow) {
        next = startRead(0);
    }
    for (size_t b = 0; b < bandCount; b = readEnd(b)) {
        std::unique_ptr<BandRead> read = std::move(next);
        finishBandRead(*read);
        // The tile numbers go into the first class grid's cells.
        computeTileNumbers(read->grids[0], read->grids[1], read->grids[2], read->grids[0],
                           build.classCounts[1], build.classCounts[2]);
        IntGrid tileNumbers = std::move(read->grids[0]);
        // Kept for the next band only: after the last one the memory goes while the grid
        // file is written.
        if (readEnd(b) < bandCount) {
            giveGrid(pool, read->grids[1]);
            giveGrid(pool, read->grids[2]);
        }
        read.reset();
        if (readEnd(b) < bandCount) {
            next = startRead(readEnd(b));
        }
        writeTileIndexGrid(gridText, tileNumbers);
        if (std::ferror(gridText)) {
            // The grid file's own error comes at its commit; a scratch file's here.
            if (shard) {
                failSystem("scratch file", "cannot write", errno);
            }
        }
        used = unionOf(used, usedTileNumbers(tileNumbers, build.tileCount));
        storeBands(store, tileNumbers, b, readEnd(b));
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
            progress.rowCount += 3 * int64_t{rows};
            std::unique_ptr<BandRead> read =
                startBandRead(layers, readers.get(), pool, endRow, rows, geometry.mapHeight,
                              build.classCounts, rowsDone);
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
    readers.reset();

    // The render holds two bands read back, the one drawn and the next one, or the one band
    // kept; grids of bands read several at once are of another height.
    while (pool.spare.size() > (store.spill && perRead == 1 ? 2u : 0u)) {
        pool.spare.pop_back();
    }

    // Every tile image the run uses must load before anything is written, and no output may
    // replace another or a file that the next run reads again; what killed runs left of the
    // outputs then goes, as in a whole build.
    std::vector<int32_t> variants;
    if (line.variants) {
        variants = variantCounts(used, config.tileExtension);
    }
    progress.render.tileCount = static_cast<int64_t>(used.size());
    for (int32_t count : variants) {
        progress.render.tileCount += count;
    }
    enterPhase(progress, BuildPhase::LoadingTiles);
    std::vector<std::pair<int32_t, std::string>> failures;
    TileSet tileSet = loadTileSetNoting(used, config.tileExtension, failures, &progress.render,
                                        line.variants ? &variants : nullptr);
    if (!failures.empty()) {
        failAtMissingTile(build, store, below, failures.front());
    }
    // With variants, the bands' cells become entries of the tile set where they are used, by
    // their rows in the whole map.
    const bool entries = hasVariants(tileSet);
    if (build.findings != nullptr) {
        for (size_t i = 0; i < tileSet.tiles.size(); ++i) {
            build.findings->tiles.push_back({tileSet.numbers[i], tileSet.tiles[i]->w,
                                             tileSet.tiles[i]->h,
                                             entries ? tileSet.variants[i] : 0});
        }
    }
    {
        RunFiles files = bandBuildFiles(build, used);
        addVariantInputs(files, tileSet);
        checkDistinctOutputs(*build.plan, files);
    }
    // As many drawers as the memory left beside the bands holds, or a failure before anything
    // is written. The render keeps copies of the bands it draws at once, and runs its first
    // drawer on a thread of its own too.
    const bool renders = firstChunkRow < endChunkRow || !shard;
    uint64_t forDrawers = 0;
    // The first band is the largest: the others have as many chunk rows or fewer, and only the
    // map's last chunk row may be shorter.
    const int32_t bandEnd = std::min(endChunkRow, firstChunkRow + build.bandRows);
    const uint64_t largestBand = gridBytes(
        geometry.mapWidth, tileRowOf(geometry, bandEnd) - tileRowOf(geometry, firstChunkRow));
    if (renders) {
        const uint64_t band = largestBand;
        const uint64_t copies = uint64_t(renderBandCopies(band)) * band;
        const uint64_t beside =
            copies + renderMemory(geometry, tileSet, build.plan->format).perThread;
        const uint64_t available = availableMemory();
        forDrawers = available > beside ? available - beside : 0;
    }
    const int32_t drawers =
        renders ? drawersThatFit(geometry, tileSet, build.plan->format, line.jobs, forDrawers)
                : line.jobs;
    // The pyramid is made once the drawers are done, beside the same bands: as many of its
    // workers as that memory holds, or a refusal before anything is written.
    const int32_t pyramidWorkers =
        line.web && renders
            ? pyramidWorkersThatFit(geometry, tileSet, build.plan->format, line.jobs, forDrawers)
            : line.jobs;
    leftTemporaries(outputPaths(*build.plan), true);
    if (!shard) {
        if (line.tmx) {
            checkTiledTileNumbers(used.back());
            build.tiled->tiles = tiledTiles(tileSet);
            build.tiled->cellsAreEntries = entries;
            checkTiledVariantIds(build.tileCount, build.tiled->tiles);
        }
        commitOutput(gridFile);
        if (line.tmx) {
            writeTiledMapRows(*build.tiled, [&](TiledLayerFile& layer) {
                forEachBand(
                    store,
                    [&](const IntGrid& band) {
                        if (entries) {
                            renumberTiles(band, used);
                        }
                    },
                    [&](const IntGrid& band, int32_t first, int32_t) {
                        pickVariants(band, tileRowOf(geometry, first), tileSet);
                        appendTiledRows(layer, band);
                    });
            });
        }
    }
    std::vector<PartTile> partTiles;
    if (shard) {
        for (size_t i = 0; i < tileSet.tiles.size(); ++i) {
            PartTile tile;
            tile.number = tileSet.numbers[i];
            tile.variant = entries ? tileSet.variants[i] : 0;
            tile.width = tileSet.tiles[i]->w;
            tile.height = tileSet.tiles[i]->h;
            tile.digest = fileDigest(variantPath(tile.number, tile.variant, config.tileExtension));
            partTiles.push_back(tile);
        }
    }

    progress.render.chunkCount = int64_t{geometry.columns} * (endChunkRow - firstChunkRow);
    // The chunk images, the overview of a whole build, and the pyramid images it writes.
    const PyramidGeometry pyramid = pyramidGeometry(geometry);
    progress.render.pyramidCount =
        !line.web ? 0
        : shard   ? (web ? pyramidWindowImageCount(pyramid,
                                                   shardWindow(geometry, firstChunkRow, endChunkRow))
                         : 0)
                  : pyramidImageCount(pyramid);
    progress.images = progress.render.chunkCount + (shard ? 0 : 1) + progress.render.pyramidCount;
    RenderSettings settings;
    settings.jobs = drawers;
    settings.format = build.plan->format;
    settings.overview = overviewFilter(line.overview);
    settings.progress = &progress.render;
    // A shard's overview cells go into its part; only the merge encodes the overview image.
    settings.overviewImage = !shard;
    // The render holds copies of bands as large as the one its drawers were counted with.
    settings.largestBandBytes = largestBand;
    enterPhase(progress, BuildPhase::Drawing);
    MapRenderPtr render;
    // With --web, the viewer's data files of each band's chunks, and the tiles of each tile
    // number for the page's legend.
    std::vector<int64_t> counts(tileSet.numbers.size());
    if (renders) {
        render = startRender(geometry, config.mapName, tileSet, settings);
        forEachBand(
            store, [&](const IntGrid& band) { renumberTiles(band, used); },
            [&](const IntGrid& band, int32_t first, int32_t end) {
                pickVariants(band, tileRowOf(geometry, first), tileSet);
                renderChunkRows(*render, band, first, end);
                if (line.web) {
                    writeTileData(band, tileRowOf(geometry, first), &tileSet.numbers, geometry,
                                  config.mapName, first, end);
                    addTileCounts(band, counts);
                }
            },
            // A BMP overview's rows go out bottom first as they are drawn.
            !shard && build.plan->format == ImageFileFormat::Bmp);
        awaitChunkRows(*render);
    }
    PieceStore pieces;
    if (web) {
        enterPhase(progress, BuildPhase::Pyramid);
        writeShardPyramid(build, store, below, used, tileSet, firstChunkRow, endChunkRow, pieces,
                          pyramidWorkers);
    }
    if (shard) {
        writePart(build, inputs, gridText, render ? renderOverview(*render) : nullptr,
                  firstChunkRow, endChunkRow, partTiles, pieces);
    } else {
        finishRender(*render);
    }
    if (line.web && !shard) {
        enterPhase(progress, BuildPhase::Pyramid);
        writeBandedPyramid(build, store, used, tileSet, pyramidWorkers);
        writeViewerPage(config.mapName, geometry, build.plan->format,
                        viewerTiles(used, countsByTileNumber(tileSet, counts),
                                    viewerClassNames(build), build.classCounts, {}));
    }
}

namespace {

// The first of `outputs` that is not as the record has it, and how many more are not; "" when
// every one is.
std::string changedOutputs(const MergeRecord& record, const std::vector<std::string>& outputs,
                           int64_t& more) {
    std::string first;
    more = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string& path = outputs[i];
        bool same = i < record.outputs.size() && record.outputs[i].second == path &&
                    access(path.c_str(), R_OK) == 0 && fileDigest(path) == record.outputs[i].first;
        if (same) {
            continue;
        }
        if (first.empty()) {
            first = path;
        } else {
            ++more;
        }
    }
    if (first.empty() && record.outputs.size() != outputs.size()) {
        first = record.outputs.back().second;
    }
    return first;
}

// Removes what is left of the parts of a finished merge: each part made from the current
// inputs; any other is left as it is.
void removeMergedParts(const BandBuild& build, int32_t count, const Provenance& now,
                       TileDigests& digests) {
    for (int32_t index = 0; index < count; ++index) {
        std::string path = partFilePath(build.config->mapName, index, count);
        PartFound part = readPart(path, true);
        if (part.state != PartFound::Read ||
            differs(differencesOf(part.provenance, part.tiles, now, digests))) {
            continue;
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            failSystem(path, "cannot remove", errno);
        }
    }
}

}  // namespace

void mergeParts(const BandBuild& build) {
    const CommandLine& line = *build.line;
    const MapGeometry& geometry = *build.geometry;
    const MapConfig& config = *build.config;
    const int32_t count = line.mergeCount;
    const Provenance now = currentProvenance(build);
    TileDigests digests;
    digests.extension = config.tileExtension;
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
            ++build.progress->render.pyramidCount;
        }
        outputs.push_back(viewerPagePath(config.mapName));
    }

    BuildProgress& progress = *build.progress;
    // The overview and the pyramid images that no shard wrote.
    progress.images = 1 + progress.render.pyramidCount;
    progress.partCount = count;
    enterPhase(progress, BuildPhase::CheckingParts);
    // A merge of these parts that finished, checked as the parts are: made from the current
    // inputs and tile images with the current options, its outputs as it wrote them. A merge
    // stopped while it removed its parts has finished too: what is left of them goes.
    const std::string recordPath = mergeRecordPath(config.mapName);
    MergeRecord record = readMergeRecord(recordPath);
    Differences sinceMerge;
    std::string changedOutput;
    int64_t moreOutputs = 0;
    if (record.read && record.count == count) {
        sinceMerge = differencesOf(record.provenance, record.tiles, now, digests);
        if (record.tmx != line.tmx) {
            sinceMerge.options.push_back(record.tmx ? "with --tmx" : "without --tmx");
        }
        if (!differs(sinceMerge)) {
            changedOutput = changedOutputs(record, outputs, moreOutputs);
            if (changedOutput.empty()) {
                // No output may replace another, an input or a part: before the parts go.
                checkMergeOutputs(build, record.tiles, outputs);
                removeMergedParts(build, count, now, digests);
                // Every output is the one the record names.
                progress.render.imagesUnchanged += progress.images;
                return;
            }
        }
    }

    // Each part whole: one small entry a part is kept, and the tile images drawn.
    std::vector<PartPlace> parts(static_cast<size_t>(count));
    std::map<std::pair<int32_t, int32_t>, PartTile> tiles;  // by number and variant
    StaleParts stale;
    for (int32_t index = 0; index < count; ++index, ++progress.partsDone) {
        PartFound part = readPart(partFilePath(config.mapName, index, count), false);
        switch (part.state) {
            case PartFound::Missing:
                notePart(stale, &StaleParts::missing, index);
                continue;
            case PartFound::Unreadable:
                notePart(stale, &StaleParts::unreadable, index);
                continue;
            case PartFound::Damaged:
                notePart(stale, &StaleParts::damaged, index);
                continue;
            case PartFound::OtherVersion:
                notePart(stale, &StaleParts::otherVersion, index);
                continue;
            case PartFound::Read:
                break;
        }
        Differences differences = differencesOf(part.provenance, part.tiles, now, digests);
        if (differs(differences)) {
            noteDifferences(stale, index, differences, part.provenance);
            continue;
        }
        if (!partFits(build, part, index, count)) {
            notePart(stale, &StaleParts::damaged, index);
            continue;
        }
        for (const PartTile& tile : part.tiles) {
            tiles[{tile.number, tile.variant}] = tile;
        }
        PartPlace& place = parts[static_cast<size_t>(index)];
        place.gridOffset = part.gridOffset;
        place.gridBytes = part.gridBytes;
        place.overviewOffset = part.overviewOffset;
        place.overviewFirst = static_cast<int32_t>(part.overviewFirst);
        place.overviewEnd = static_cast<int32_t>(part.overviewEnd);
        place.pieces = std::move(part.pieces);
    }
    {
        // No output may replace another, an input, a part or the record: before anything is
        // written, and before the parts' own state is told.
        std::vector<PartTile> drawnWith;
        for (const auto& entry : tiles) {
            drawnWith.push_back(entry.second);
        }
        checkMergeOutputs(build, drawnWith, outputs);
    }
    if (stale.named.count > 0) {
        // Every part gone after a merge of them: what changed since that merge.
        if (record.read && record.count == count && stale.missing.count == count) {
            fail(recordPath, "cannot merge again: " +
                                 mergedReason(record, sinceMerge, changedOutput, moreOutputs, now));
        }
        std::string pattern = partFilePath(config.mapName, 0, count);
        fail(pattern.substr(0, pattern.rfind(".part-")) + ".part-*-of-" + std::to_string(count),
             "cannot merge: " + staleReason(stale, now, line.tmx, count));
    }

    // With --web, as many of the pyramid's workers as the memory holds (the merge draws no
    // tile), or a refusal before anything is written.
    const int32_t pyramidWorkers =
        line.web ? pyramidWorkersThatFit(geometry, TileSet(), build.plan->format, line.jobs,
                                         availableMemory())
                 : line.jobs;

    // As a whole build writes them: the grid file, the Tiled files, the overview.
    SdlSession sdl;
    OutputFile gridFile = createOutput(config.tileIndexGridPath);
    std::vector<char> buffer(1 << 16);
    // The tiles of each tile number, counted in the grid rows as they are copied, for the
    // viewer page's legend: a shard knows only its own rows.
    std::vector<int32_t> numbers;
    for (const auto& entry : tiles) {
        if (numbers.empty() || numbers.back() != entry.first.first) {
            numbers.push_back(entry.first.first);
        }
    }
    std::vector<int64_t> counts(numbers.size());
    int64_t value = 0;
    bool inNumber = false;
    auto countNumbers = [&](const char* text, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                value = value * 10 + (text[i] - '0');
                inNumber = true;
                continue;
            }
            if (inNumber) {
                auto at = std::lower_bound(numbers.begin(), numbers.end(), value);
                if (at != numbers.end() && *at == value) {
                    ++counts[static_cast<size_t>(at - numbers.begin())];
                }
            }
            value = 0;
            inNumber = false;
        }
    };
    progress.partsDone = 0;
    enterPhase(progress, BuildPhase::Merging);
    for (int32_t index = 0; index < count; ++index) {
        ++progress.partsDone;
        const PartPlace& part = parts[static_cast<size_t>(index)];
        const std::string path = partFilePath(config.mapName, index, count);
        InputFile in = openInput(path);
        std::fseek(in.get(), static_cast<long>(part.gridOffset), SEEK_SET);
        for (int64_t left = part.gridBytes; left > 0;) {
            size_t take = static_cast<size_t>(std::min<int64_t>(left, buffer.size()));
            if (std::fread(buffer.data(), 1, take, in.get()) != take) {
                failPartRead(path, std::feof(in.get()) != 0, errno);
            }
            std::fwrite(buffer.data(), 1, take, gridFile.stream);
            if (line.web) {
                countNumbers(buffer.data(), take);
            }
            left -= static_cast<int64_t>(take);
        }
    }
    commitOutput(gridFile);
    std::vector<PartTile> drawn;
    for (const auto& entry : tiles) {
        drawn.push_back(entry.second);
    }
    if (line.tmx) {
        TiledMap& tiled = *build.tiled;
        tiled.tiles.clear();
        // With variants the cells name the variant each draws, picked as the shards picked it.
        std::vector<int32_t> entryNumbers, entryVariants;
        for (const PartTile& tile : drawn) {
            tiled.tiles.push_back(TiledTile{tile.number, tile.width, tile.height, tile.variant});
            entryNumbers.push_back(tile.number);
            entryVariants.push_back(tile.variant);
            tiled.cellsAreEntries = tiled.cellsAreEntries || tile.variant > 0;
        }
        if (!tiled.tiles.empty()) {
            checkTiledTileNumbers(tiled.tiles.back().number);
            checkTiledVariantIds(build.tileCount, tiled.tiles);
        }
        writeTiledMapRows(tiled, [&](TiledLayerFile& layer) {
            for (int32_t index = 0; index < count; ++index) {
                const PartPlace& part = parts[static_cast<size_t>(index)];
                const std::string path = partFilePath(config.mapName, index, count);
                int32_t first = 0, end = 0;
                shardChunkRows(geometry.rows, index, count, first, end);
                int32_t rowsLeft = tileRowOf(geometry, end) - tileRowOf(geometry, first);
                InputFile in = openInput(path);
                std::fseek(in.get(), static_cast<long>(part.gridOffset), SEEK_SET);
                while (rowsLeft > 0) {
                    IntGrid rows = newBandGrid(geometry, std::min(rowsLeft, 64));
                    if (!parseGridRows(in.get(), rows)) {
                        fail(path, "its grid rows are not those of the map");
                    }
                    if (tiled.cellsAreEntries) {
                        // Every number among those the parts drew, for the renumbering.
                        for (int32_t column = 0; column < rows.width; ++column) {
                            for (int32_t row = 0; row < rows.height; ++row) {
                                if (!std::binary_search(numbers.begin(), numbers.end(),
                                                        rows[column][row])) {
                                    fail(path, "its grid rows are not those of the map");
                                }
                            }
                        }
                        const int32_t firstRow = tileRowOf(geometry, end) - rowsLeft;
                        renumberTiles(rows, numbers);
                        pickVariants(rows, firstRow, entryNumbers, entryVariants);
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
        for (int32_t index = 0; index < count; ++index) {
            const PartPlace& part = parts[static_cast<size_t>(index)];
            if (part.overviewFirst == part.overviewEnd) {
                continue;
            }
            const std::string path = partFilePath(config.mapName, index, count);
            InputFile in = openInput(path);
            std::fseek(in.get(), static_cast<long>(part.overviewOffset), SEEK_SET);
            for (int32_t y = part.overviewFirst; y < part.overviewEnd; ++y) {
                if (std::fread(line.data(), 1, line.size(), in.get()) != line.size()) {
                    failPartRead(path, std::feof(in.get()) != 0, errno);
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
    saveOverviewImage(overview.get(), geometry, config.mapName, build.plan->format,
                      &progress.render);
    if (line.web) {
        enterPhase(progress, BuildPhase::Pyramid);
        writeMergedPyramid(build, parts, windows, pyramidWorkers);
        writeViewerPage(
            config.mapName, geometry, build.plan->format,
            viewerTiles(numbers, counts, viewerClassNames(build), build.classCounts, {}));
    }
    // The record last, once every output is complete: a merge stopped before it merges again
    // from the parts, one stopped after it finds its record and its outputs as they are.
    OutputFile recordFile = createOutput(recordPath);
    std::string text = mergeRecordText(count, line.tmx, now, drawn, outputs);
    std::fwrite(text.data(), 1, text.size(), recordFile.stream);
    commitOutput(recordFile);
    for (int32_t index = 0; index < count; ++index) {
        std::string path = partFilePath(config.mapName, index, count);
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            failSystem(path, "cannot remove", errno);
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
    BuildProgress& progress = *build.progress;
    std::atomic<int64_t>* rowsDone = build.line->progress ? &progress.rowsClassified : nullptr;
    progress.rowCount += 3 * int64_t{geometry.mapHeight};
    enterPhase(progress, BuildPhase::Classifying);
    for (int32_t first = 0; first < geometry.rows; first += build.bandRows) {
        int32_t firstRow = tileRowOf(geometry, first);
        int32_t rows =
            tileRowOf(geometry, std::min(geometry.rows, first + build.bandRows)) - firstRow;
        IntGrid grids[3] = {newBandGrid(geometry, rows), newBandGrid(geometry, rows),
                            newBandGrid(geometry, rows)};
        for (int layer = 0; layer < 3; ++layer) {
            readLayerBand(sources[layer], grids[layer], firstRow, geometry.mapHeight, -1, rowsDone);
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

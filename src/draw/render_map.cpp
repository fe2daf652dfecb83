#include "draw/render_map.h"

#include <SDL.h>
#include <SDL_image.h>
#include <libdeflate.h>
#include <malloc.h>
#include <png.h>
#include <sys/stat.h>
#include <webp/decode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/first_failure.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "common/termination.h"
#include "config/config_fields.h"
#include "draw/chunk_tiles.h"
#include "draw/compose_chunk.h"
#include "draw/overview_average.h"
#include "draw/overview_scaler.h"
#include "draw/render_memory.h"
#include "encode/image_compression.h"
#include "encode/save_bmp.h"
#include "encode/save_png.h"
#include "encode/save_webp.h"
#include "image/pixel_rows.h"
#include "image/surface.h"

namespace {

// Reads the file at `path` whole; false when it cannot.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    struct stat status;
    bool read = fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode);
    if (read) {
        bytes.resize(static_cast<size_t>(status.st_size));
        read = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    }
    std::fclose(file);
    return read;
}

// What every drawer reads, and the work they share: chunks are numbered in the order of the
// chunk loop, column of chunks by column of chunks, and each drawer takes the next one. A PNG
// overview is encoded band by band while the chunks are drawn: the chunks are then taken row
// of chunks by row of chunks, and the band of the overview that a row of chunks fills is
// encoded by the drawer that completes it, once the band above is final too. A BMP overview
// of a whole render is written while the chunks are drawn, its rows going out bottom first: the
// chunks are then taken row of chunks by row of chunks from the bottom, and whichever drawer
// completes a row of chunks writes the bands that are final from the lowest one not yet
// written, one drawer at a time.
struct ChunkJob {
    const MapGeometry* geometry = nullptr;
    const std::string* mapName = nullptr;
    ImageFileFormat format = ImageFileFormat::Bmp;
    OverviewFilter overview = OverviewFilter::Nearest;
    // Locked once for the whole render: each drawer copies into its own cells only.
    SDL_Surface* overviewSurface = nullptr;
    RenderProgress* progress = nullptr;
    std::atomic<bool> stop{false};
    const std::atomic<bool>* stopAsked = nullptr;  // by the caller's work beside the render
    FirstFailure failure;                          // the first failure of any drawer
    PngBands* bands = nullptr;                     // a PNG overview's bands, one per row of chunks
    std::mutex bandMutex;
    std::vector<int32_t> chunksLeft;  // by row of chunks: those not yet drawn
    std::vector<uint8_t> bandTaken;   // by band: a drawer encodes it or has
    BmpStream* bmp = nullptr;         // a BMP overview written as its rows become final
    int32_t bmpBand = -1;             // the lowest row of chunks whose band is not written
    bool bmpWriting = false;          // a drawer is writing bands
    // A WebP overview is encoded by the drawer whose chunk completes it, while the others save
    // chunks; its file is written after them. So that they have chunks enough meanwhile, the last
    // `aheadChunks` chunks of the render are drawn ahead for their overview cells only, then drawn
    // again for their images (the same pixels), taken after all the others. The overview's encoder
    // takes as much memory as several drawers' together: `drawersToStop` drawers stop once it has
    // begun and give their memory back.
    bool webpOverview = false;
    std::atomic<int64_t> cellsLeft{0};  // of the whole map: chunks not yet in the overview
    std::atomic<bool> overviewBegun{false};
    std::atomic<int64_t> drawersToStop{0};
    bool overviewEncoded = false;
    std::vector<uint8_t> encodedOverview;
    bool lastBand = false;  // no chunk is drawn after this band's: drawers give memory back
    const std::vector<uint8_t>* chunkModes = nullptr;  // RenderSettings::chunkModes
};

// A band of chunk rows being drawn: its chunks are numbered in the order described above.
struct ChunkBand {
    const IntGrid* grid = nullptr;
    IntGrid own;                // the copy of the grid that `grid` points at, if any
    int64_t chunkCount = 0;     // of the band
    int32_t firstChunkRow = 0;  // the band's chunk rows
    int32_t bandChunkRows = 0;
    int32_t gridFirstRow = 0;  // the tile row that row 0 of the grid holds
    bool completes = false;    // no chunk is drawn after the band's
    int64_t aheadChunks = 0;   // of a band completing a WebP overview
    // With the job's chunkModes: the chunks of the band it draws, by their number in the
    // band's chunk loop; chunkCount is then theirs.
    std::vector<int64_t> chunkList;
    std::atomic<int64_t> nextChunk{0};
    // Under the crew's lock: the round that draws it, the drawers in that round, and the
    // drawers' threads still in it.
    int64_t round = 0;
    size_t count = 0;
    size_t running = 0;
};

// One drawer's own chunk surface, tiles and image buffer. The chunks of the last column and
// row, when smaller, are drawn on the same surface clipped to their size, and copied and saved
// through views of its top-left part: [0] the last column, [1] the last row, [2] the corner.
struct Drawer {
    SurfacePtr chunk;
    bool fresh = true;  // the chunk surface is as created: every pixel 0
    SurfacePtr views[3];
    ChunkTiles tiles;
    std::vector<uint8_t> imageBuffer;
    std::vector<uint8_t> bandBuffer;
    bool released = false;  // its surface's and buffers' pages are given back
};

// The blocks of memory a drawer has to itself, for their pages to be given back.
std::array<std::pair<uint8_t*, uint64_t>, 3> drawerBlocks(Drawer& drawer) {
    const SDL_Surface* chunk = drawer.chunk.get();
    using Block = std::pair<uint8_t*, uint64_t>;
    return {
        Block{static_cast<uint8_t*>(chunk->pixels), uint64_t(chunk->pitch) * uint64_t(chunk->h)},
        Block{drawer.imageBuffer.data(), drawer.imageBuffer.capacity()},
        Block{drawer.bandBuffer.data(), drawer.bandBuffer.capacity()}};
}

// A surface showing the top-left width × height pixels of `chunk`, sharing its pixels.
SurfacePtr chunkView(SDL_Surface* chunk, int32_t width, int32_t height) {
    SurfacePtr view(
        SDL_CreateRGBSurfaceFrom(chunk->pixels, width, height, 32, chunk->pitch, 0, 0, 0, 0));
    if (!view) {
        failPlain("cannot create a view of " + std::to_string(width) + " x " +
                      std::to_string(height) + " pixels of the chunk surface",
                  SDL_GetError());
    }
    return view;
}

// Makes the drawer's surfaces and tiles. Throws Error when a surface cannot be made.
Drawer makeDrawer(const ChunkJob& job, const TileSet& tileSet, const SharedTiles& sharedTiles) {
    Drawer drawer;
    const MapGeometry& g = *job.geometry;
    int32_t width = g.chunkWidth * g.tileWidth;
    int32_t height = g.chunkHeight * g.tileHeight;
    int32_t lastWidth = g.lastWidth * g.tileWidth;
    int32_t lastHeight = g.lastHeight * g.tileHeight;
    drawer.chunk = createRenderSurface(width, height, "chunk surface");
    // Views are made here, on one thread: SDL counts surfaces' format versions unguarded.
    if (lastWidth != width) {
        drawer.views[0] = chunkView(drawer.chunk.get(), lastWidth, height);
    }
    if (lastHeight != height) {
        drawer.views[1] = chunkView(drawer.chunk.get(), width, lastHeight);
    }
    if (lastWidth != width && lastHeight != height) {
        drawer.views[2] = chunkView(drawer.chunk.get(), lastWidth, lastHeight);
    }
    drawer.tiles = makeChunkTiles(tileSet.tiles, sharedTiles, drawer.chunk.get());
    return drawer;
}

// Saves the surface in the format and returns the bytes written: none for an image whose
// bytes are those of the file in place.
int64_t saveImage(SDL_Surface* surface, const std::string& path, ImageFileFormat format,
                  std::vector<uint8_t>& buffer) {
    OutputResult result = format == ImageFileFormat::Png    ? savePng(surface, path, buffer)
                          : format == ImageFileFormat::Webp ? saveWebp(surface, path)
                                                            : saveBmp(surface, path, buffer);
    return static_cast<int64_t>(result.bytesWritten);
}

// Counts a drawn chunk of chunk row l and encodes the overview's bands that are final since.
void countChunkOfRow(ChunkJob& job, Drawer& drawer, int32_t l) {
    std::vector<size_t> ready;
    {
        std::lock_guard<std::mutex> lock(job.bandMutex);
        if (--job.chunksLeft[static_cast<size_t>(l)] != 0) {
            return;
        }
        // Band b reads its own rows and the last row of band b − 1.
        for (int32_t b = l; b <= l + 1 && b < job.geometry->rows; ++b) {
            size_t band = static_cast<size_t>(b);
            bool final = job.chunksLeft[band] == 0 && (b == 0 || job.chunksLeft[band - 1] == 0);
            if (final && job.bandTaken[band] == 0) {
                job.bandTaken[band] = 1;
                ready.push_back(band);
            }
        }
    }
    for (size_t band : ready) {
        encodePngBand(*job.bands, band, static_cast<const uint8_t*>(job.overviewSurface->pixels),
                      job.overviewSurface->pitch, drawer.bandBuffer);
    }
}

// Counts a drawn chunk of chunk row l and, unless another drawer is at it, writes the BMP
// overview's bands that are final from the lowest one not yet written: rows of the overview
// that no drawer copies into any longer.
void writeFinalBmpBands(ChunkJob& job, int32_t l) {
    std::unique_lock<std::mutex> lock(job.bandMutex);
    --job.chunksLeft[static_cast<size_t>(l)];
    if (job.bmpWriting) {
        // That drawer looks again before it stops.
        return;
    }
    const int32_t cellHeight = job.geometry->cellHeight;
    while (job.bmpBand >= 0 && job.chunksLeft[static_cast<size_t>(job.bmpBand)] == 0) {
        const int32_t band = job.bmpBand--;
        job.bmpWriting = true;
        lock.unlock();
        writeBmpRows(*job.bmp, static_cast<const uint8_t*>(job.overviewSurface->pixels),
                     job.overviewSurface->pitch, std::min(band * cellHeight, job.bmp->rowsLeft));
        lock.lock();
        job.bmpWriting = false;
    }
}

// Draws chunk number `index` on the drawer's chunk surface as over a cleared one, so that the
// image depends on its own tiles only, copies it into its overview cell and saves it.
void drawChunk(ChunkJob& job, const ChunkBand& band, Drawer& drawer, int64_t index) {
    // Of the chunks drawn ahead, the first turn copies the cell and the second saves the image.
    bool copyCell = true, saveChunk = true;
    if (job.chunkModes != nullptr) {
        index = band.chunkList[static_cast<size_t>(index)];
        const int64_t column = index / band.bandChunkRows;
        const int64_t number =
            column * job.geometry->rows + band.firstChunkRow + index % band.bandChunkRows;
        saveChunk = (*job.chunkModes)[static_cast<size_t>(number)] == 2;
    } else if (index >= band.chunkCount) {
        index -= band.aheadChunks;
        copyCell = false;
    } else if (index >= band.chunkCount - band.aheadChunks) {
        saveChunk = false;
    }
    // The band's chunks column by column, each from the top; or, for a PNG overview, row of
    // chunks by row of chunks. The number is that in the chunk loop's order.
    const MapGeometry& g = *job.geometry;
    int64_t column = index / band.bandChunkRows;
    int64_t row = band.firstChunkRow + index % band.bandChunkRows;
    if (job.bands != nullptr) {
        column = index % g.columns;
        row = band.firstChunkRow + index / g.columns;
    } else if (job.bmp != nullptr) {
        column = index % g.columns;
        row = band.firstChunkRow + band.bandChunkRows - 1 - index / g.columns;
    }
    const ChunkPlace place = chunkPlace(g, column * g.rows + row);
    ChunkPlace inGrid = place;
    inGrid.firstRow -= band.gridFirstRow;
    SDL_Surface* chunk = drawer.chunk.get();
    SDL_Surface* image = chunk;
    if (place.lastColumn && place.lastRow && drawer.views[2]) {
        image = drawer.views[2].get();
    } else if (place.lastColumn && drawer.views[0]) {
        image = drawer.views[0].get();
    } else if (place.lastRow && drawer.views[1]) {
        image = drawer.views[1].get();
    }
    // What sticks out of a smaller chunk is cut off as at the surface's own edges.
    SDL_Rect clip = {0, 0, static_cast<Uint16>(image->w), static_cast<Uint16>(image->h)};
    SDL_SetClipRect(chunk, &clip);
    composeChunkOntoClear(*band.grid, *job.geometry, inGrid, chunk, drawer.tiles.tiles.data(),
                          drawer.fresh ? ClipHolds::Zeros : ClipHolds::Anything);
    drawer.fresh = false;
    SDL_SetClipRect(chunk, nullptr);
    if (copyCell) {
        {
            SurfaceLock lock(image);
            auto copy = job.overview == OverviewFilter::Average ? copyAveraged : copyScaled;
            copy(job.overviewSurface, image, place.cellX, place.cellY, place.cellWidth,
                 place.cellHeight);
        }
        if (job.bands != nullptr) {
            countChunkOfRow(job, drawer, place.row);
        } else if (job.bmp != nullptr) {
            writeFinalBmpBands(job, place.row);
        }
        // Every other drawer's cells are in once the count reaches 0.
        if (job.webpOverview && job.cellsLeft.fetch_sub(1) == 1) {
            job.overviewBegun.store(true);
            job.encodedOverview = encodeWebp(
                job.overviewSurface, overviewImagePath(*job.mapName, ImageFileFormat::Webp));
            job.overviewEncoded = true;
        }
    }
    if (!saveChunk) {
        return;
    }
    std::string path = chunkImagePath(*job.mapName, place.firstColumn, place.firstRow, job.format);
    int64_t bytes = saveImage(image, path, job.format, drawer.imageBuffer);
    if (job.progress != nullptr) {
        countSavedImage(job.progress, static_cast<uint64_t>(bytes));
        ++job.progress->chunksDone;
    }
}

// Takes chunks of the band until none is left or a drawer has failed. Keeps the first failure
// of all drawers in the job, and never throws.
void runDrawer(ChunkJob& job, ChunkBand& band, Drawer& drawer) noexcept {
    bool drawn = job.failure.run([&] {
        while (!job.stop.load() && !(job.stopAsked != nullptr && job.stopAsked->load())) {
            if (band.completes && job.overviewBegun.load() && job.drawersToStop.load() > 0 &&
                job.drawersToStop.fetch_sub(1) > 0) {
                // What its encoder freed would otherwise stay with its arena.
                trimHeap();
                break;
            }
            int64_t index = band.nextChunk.fetch_add(1);
            if (index >= band.chunkCount + band.aheadChunks) {
                break;
            }
            drawChunk(job, band, drawer, index);
        }
        if (job.lastBand) {
            // Here, while the other drawers still draw: freed at the process's end, the
            // drawers' pages would go one after another.
            for (const auto& block : drawerBlocks(drawer)) {
                releasePages(block.first, block.second);
            }
            drawer.released = true;
        }
    });
    if (!drawn) {
        job.stop.store(true);
    }
}

// The drawers' threads, started at a render's first band and kept for the next ones: a band of
// few chunks would otherwise wait longer for its threads to start than it takes to draw. Each
// band is a round, which the drawers in it join and leave; a drawer that finds no chunk left
// in its round goes on to the next one, if it has begun, while the others finish the last
// chunks of theirs. Rounds take the bands in turn: round r draws bands[r % slots], and at most
// `slots` are under way, so that a drawer held up in a chunk (by the system giving its processor
// to another program, say) does not keep the others from the next bands. Drawer 0 runs on the
// caller's thread in a render of one band; in one of several bands on a thread too, so that the
// caller gives the next band while they draw.
struct DrawerCrew {
    ChunkJob* job = nullptr;
    std::vector<Drawer>* drawers = nullptr;
    std::unique_ptr<ChunkBand[]> bands;  // renderBandCopies of the first band's size
    int64_t slots = 0;
    size_t firstOnThread = 1;  // the drawer that threads[0] runs
    std::mutex lock;
    std::condition_variable changed;
    int64_t round = 0;  // the last round begun; round 0 is none
    bool quit = false;
    std::vector<std::thread> threads;  // threads[i] runs drawer i + firstOnThread

    DrawerCrew() = default;
    DrawerCrew(const DrawerCrew&) = delete;
    DrawerCrew& operator=(const DrawerCrew&) = delete;
    ~DrawerCrew();
};

// Runs drawer `d` in each round after round `seen` that it is in, until the crew ends.
void crewLoop(DrawerCrew& crew, size_t d, int64_t seen) {
    std::unique_lock<std::mutex> guard(crew.lock);
    for (;;) {
        crew.changed.wait(guard, [&] { return crew.quit || crew.round != seen; });
        if (crew.round == seen) {
            return;
        }
        ChunkBand& band = crew.bands[++seen % crew.slots];
        // A round that this thread was not in may be over, and its band taken for a later one.
        if (band.round != seen || d >= band.count) {
            continue;
        }
        guard.unlock();
        runDrawer(*crew.job, band, (*crew.drawers)[d]);
        guard.lock();
        if (--band.running == 0) {
            crew.changed.notify_all();
        }
    }
}

// Waits until no drawer is left in round `round`, one of the last crew.slots begun (none for
// a round before the first).
void awaitRound(DrawerCrew& crew, int64_t round) {
    if (round > 0) {
        std::unique_lock<std::mutex> guard(crew.lock);
        ChunkBand& band = crew.bands[round % crew.slots];
        crew.changed.wait(guard, [&] { return band.running == 0; });
    }
}

// Waits until no drawer is left in any round.
void awaitRounds(DrawerCrew& crew) {
    for (int64_t back = 0; back < crew.slots; ++back) {
        awaitRound(crew, crew.round - back);
    }
}

// Ends the crew's threads once their rounds are over: the drawers stop at their next chunk.
void endCrew(DrawerCrew& crew) {
    if (crew.job != nullptr) {
        crew.job->stop.store(true);
    }
    {
        std::lock_guard<std::mutex> guard(crew.lock);
        crew.quit = true;
    }
    crew.changed.notify_all();
    for (std::thread& thread : crew.threads) {
        thread.join();
    }
    crew.threads.clear();
}

DrawerCrew::~DrawerCrew() {
    endCrew(*this);
}

// Begins the next round with the band in crew.bands[(round + 1) % slots] and `count` drawers:
// on
// the crew's threads, started when it has fewer, and with crew.firstOnThread 1, or when no
// thread could be started, drawer 0 on this thread until the band's chunks are all taken. A
// thread that cannot be started leaves its share to the others.
void runDrawers(DrawerCrew& crew, size_t count) {
    ChunkBand& band = crew.bands[(crew.round + 1) % crew.slots];
    while (crew.threads.size() + crew.firstOnThread < count) {
        try {
            // Only this thread changes the round.
            crew.threads.emplace_back(crewLoop, std::ref(crew),
                                      crew.threads.size() + crew.firstOnThread, crew.round);
        } catch (const std::system_error&) {
            break;
        }
    }
    // With no thread at all, no thread runs drawer 0 either.
    const bool here = crew.firstOnThread == 1 || crew.threads.empty();
    {
        std::lock_guard<std::mutex> guard(crew.lock);
        band.round = ++crew.round;
        band.count = count;
        band.running = std::min(crew.threads.size(), count - (here ? 1 : 0));
    }
    crew.changed.notify_all();
    if (here) {
        runDrawer(*crew.job, band, (*crew.drawers)[0]);
    }
}

// How many of the last chunks of a render completing a WebP overview are drawn ahead: as many
// as the drawers but one can save while the overview is encoded, taken to cost the same per
// pixel as a chunk image (at most every chunk).
int64_t chunksDrawnAhead(const MapGeometry& g, int64_t chunks, size_t drawers) {
    int64_t chunkPixels = int64_t{g.chunkWidth} * g.tileWidth * g.chunkHeight * g.tileHeight;
    int64_t overviewPixels = int64_t{g.overviewWidth} * g.overviewHeight;
    int64_t perDrawer = (overviewPixels + chunkPixels - 1) / chunkPixels;
    return std::min(chunks, perDrawer * static_cast<int64_t>(drawers - 1));
}

// A PNG overview's bands: one per row of chunks.
PngBands overviewBands(const MapGeometry& geometry, const std::string& mapName,
                       SDL_Surface* overview) {
    std::vector<int32_t> starts;
    for (int32_t l = 0; l < geometry.rows; ++l) {
        starts.push_back(l * geometry.cellHeight);
    }
    return pngBands(overviewImagePath(mapName, ImageFileFormat::Png), overview->w, overview->h,
                    starts);
}

}  // namespace

OverviewFilter overviewFilter(const std::string& name) {
    return name == "average" ? OverviewFilter::Average : OverviewFilter::Nearest;
}

int32_t renderBandCopies(uint64_t bandBytes) {
    const uint64_t kCopiesBytes = uint64_t{8} << 20;
    return static_cast<int32_t>(std::max<uint64_t>(
        2, std::min<uint64_t>(16, kCopiesBytes / std::max<uint64_t>(1, bandBytes))));
}

struct MapRender {
    SurfacePtr overview;
    ImageFileFormat format = ImageFileFormat::Bmp;
    bool overviewImage = true;
    std::string mapName;
    ChunkJob job;
    PngBands bands;
    std::unique_ptr<SharedTiles> sharedTiles;
    std::vector<Drawer> drawers;
    std::unique_ptr<SurfaceLock> overviewLock;
    std::unique_ptr<BmpStream> bmp;
    std::function<bool()> beforeOverview;  // RenderSettings::beforeOverview
    int64_t chunksBegun = 0;               // of the bands given to renderChunkRows
    uint64_t largestBandBytes = 0;         // RenderSettings::largestBandBytes
    DrawerCrew crew;                       // ended first, before what its drawers use
};

void MapRenderDeleter::operator()(MapRender* render) const {
    delete render;
}

MapRenderPtr startRender(const MapGeometry& geometry, const std::string& mapName,
                         const TileSet& tileSet, const RenderSettings& settings) {
    MapRenderPtr render(new MapRender);
    render->overview =
        createRenderSurface(geometry.overviewWidth, geometry.overviewHeight, "overview surface");
    SDL_Surface* overview = render->overview.get();
    render->format = settings.format;
    render->overviewImage = settings.overviewImage;
    render->beforeOverview = settings.beforeOverview;
    render->largestBandBytes = settings.largestBandBytes;
    render->mapName = mapName;
    ChunkJob& job = render->job;
    job.geometry = &geometry;
    job.mapName = &render->mapName;
    job.format = settings.format;
    job.overviewSurface = overview;
    job.overview = settings.overview;
    job.progress = settings.progress;
    job.stopAsked = settings.stop;
    job.chunkModes = settings.chunkModes;
    // A render of some chunks only saves the overview once they are drawn.
    const bool everyChunk = settings.chunkModes == nullptr;
    if (settings.format == ImageFileFormat::Png && settings.overviewImage && everyChunk) {
        render->bands = overviewBands(geometry, mapName, overview);
        job.bands = &render->bands;
        job.chunksLeft.assign(static_cast<size_t>(geometry.rows), geometry.columns);
        job.bandTaken.assign(static_cast<size_t>(geometry.rows), 0);
    }
    if (settings.format == ImageFileFormat::Webp && settings.overviewImage && everyChunk) {
        job.webpOverview = true;
        job.cellsLeft.store(chunkCount(geometry));
    }

    // Everything the drawers share is made here, before any of them starts; from then on
    // the tile set and the shared tiles are only read.
    render->sharedTiles.reset(new SharedTiles(makeSharedTiles(tileSet.tiles)));
    int64_t drawerCount = settings.jobs > 0 ? settings.jobs : usableProcessors();
    drawerCount = std::max<int64_t>(1, std::min(drawerCount, chunkCount(geometry)));
#ifdef __GLIBC__
    // Without a bound glibc gives threads arenas of their own up to eight per processor, each
    // reserving 64 MB of address space: under an address space limit a build would fail
    // part-way, where one arena per drawer was counted.
    mallopt(M_ARENA_MAX, static_cast<int>(drawerCount));
#endif
    for (int64_t d = 0; d < drawerCount; ++d) {
        try {
            render->drawers.push_back(makeDrawer(job, tileSet, *render->sharedTiles));
        } catch (const Error&) {
            // Fewer drawers will do, as long as there is one.
            if (d == 0) {
                throw;
            }
            break;
        }
    }
    if (settings.format == ImageFileFormat::Bmp && settings.overviewImage && everyChunk &&
        render->drawers.size() > 1) {
        // The overview's rows are final as the rows of chunks complete, and written while the
        // other drawers draw: all of them when the bands come from the bottom. One drawer
        // would write them all the same, so it keeps the chunk loop's order.
        render->bmp.reset(new BmpStream(
            startBmp(overviewImagePath(mapName, ImageFileFormat::Bmp), overview->w, overview->h)));
        job.bmp = render->bmp.get();
        job.bmpBand = geometry.rows - 1;
        job.chunksLeft.assign(static_cast<size_t>(geometry.rows), geometry.columns);
    }
    // SDL detects the processor's features on first use, and the pixel row routines
    // are chosen on first use: here, not in a drawer.
    SDL_HasMMX();
    pixelRowRoutines();
    // Each drawer writes one chunk image at a time; the overview comes after them.
    reserveTemporaryFiles(render->drawers.size() + 2);
    render->overviewLock.reset(new SurfaceLock(overview));
    render->crew.job = &render->job;
    render->crew.drawers = &render->drawers;
    return render;
}

namespace {

// Throws the first failure of the drawers, or when the caller asked the render to stop.
void throwRenderFailure(const ChunkJob& job) {
    job.failure.rethrowIfFailed();
    // Asked to stop, even after the last chunk: the caller ends the build, and the overview
    // is not to be written.
    if (job.stopAsked != nullptr && job.stopAsked->load()) {
        failPlain("drawing the chunks", "stopped");
    }
}

}  // namespace

void renderChunkRows(MapRender& render, const IntGrid& grid, int32_t firstChunkRow,
                     int32_t endChunkRow) {
    ChunkJob& job = render.job;
    DrawerCrew& crew = render.crew;
    const int64_t before = crew.round;
    if (!crew.bands) {
        // Before any drawer's thread is started, for the largest band: the first given may be
        // a smaller one (the bottom band first), and each copy grows to the band it holds.
        crew.slots = renderBandCopies(
            std::max<uint64_t>(render.largestBandBytes, gridBytes(grid.width, grid.height)));
        crew.bands.reset(new ChunkBand[static_cast<size_t>(crew.slots)]);
    }
    // The band's last round is over before it is taken again.
    awaitRound(crew, before + 1 - crew.slots);
    ChunkBand& band = crew.bands[(before + 1) % crew.slots];
    band.firstChunkRow = firstChunkRow;
    band.bandChunkRows = endChunkRow - firstChunkRow;
    band.gridFirstRow = firstChunkRow * job.geometry->chunkHeight;
    band.chunkCount = int64_t{job.geometry->columns} * band.bandChunkRows;
    band.nextChunk.store(0);
    band.aheadChunks = 0;
    render.chunksBegun += band.chunkCount;
    // The band that completes the map is drawn to its end here, from the caller's grid: the
    // overview waits for it anyway. Another one is drawn from a copy, so that the caller may
    // go on while its last chunks are drawn and the drawers done with it take the next band.
    const bool completes = job.lastBand || render.chunksBegun == chunkCount(*job.geometry);
    band.completes = completes;
    if (job.chunkModes != nullptr) {
        band.chunkList.clear();
        for (int64_t index = 0; index < band.chunkCount; ++index) {
            const int64_t number = index / band.bandChunkRows * job.geometry->rows + firstChunkRow +
                                   index % band.bandChunkRows;
            if ((*job.chunkModes)[static_cast<size_t>(number)] != 0) {
                band.chunkList.push_back(index);
            }
        }
        band.chunkCount = static_cast<int64_t>(band.chunkList.size());
    }
    if (before == 0) {
        crew.firstOnThread = completes ? 1 : 0;
    }
    if (band.chunkCount > 0 && !job.stop.load()) {
        band.grid = &grid;
        if (!completes) {
            if (band.own.width != grid.width || band.own.height != grid.height) {
                freeGrid(band.own);
                band.own = allocGrid(grid.width, grid.height);
                if (band.own.columns == nullptr) {
                    failPlain("out of memory", "a copy of " + std::to_string(grid.width) + " x " +
                                                   std::to_string(grid.height) + " tile numbers");
                }
            }
            for (int32_t column = 0; column < grid.width; ++column) {
                std::copy(grid[column], grid[column] + grid.height, band.own[column]);
            }
            band.grid = &band.own;
            // The overview rows of the band are backed with memory here, while the drawers
            // draw the band before: faulted in by the drawers at once, their pages would
            // queue the drawers on the page table's lock, band after band.
            ChunkPlace top = chunkPlace(*job.geometry, firstChunkRow);
            ChunkPlace bottom = chunkPlace(*job.geometry, endChunkRow - 1);
            SDL_Surface* overview = job.overviewSurface;
            populatePages(
                static_cast<uint8_t*>(overview->pixels) + int64_t{top.cellY} * overview->pitch,
                uint64_t(bottom.cellY + bottom.cellHeight - top.cellY) * uint64_t(overview->pitch));
        }
        // More drawers than chunks would only wait.
        const size_t count = static_cast<size_t>(
            std::min<int64_t>(band.chunkCount, static_cast<int64_t>(render.drawers.size())));
        if (job.webpOverview && completes) {
            // A fifth: with 15 drawers on a 2048 x 2048 overview, the peak stays near the
            // drawing's (123 MiB against 143 MiB with none stopping), and the others still
            // have the overview's time to save in.
            size_t stopping = count / 5;
            job.drawersToStop.store(static_cast<int64_t>(stopping));
            band.aheadChunks = chunksDrawnAhead(*job.geometry, band.chunkCount, count - stopping);
        }
        runDrawers(crew, count);
    }
    // A drawer that fails stops the others before it leaves its round: its failure is thrown
    // here or by a later call, once every drawer has left.
    if (completes || job.stop.load() || (job.stopAsked != nullptr && job.stopAsked->load())) {
        awaitRounds(crew);
        throwRenderFailure(job);
    }
}

void awaitChunkRows(MapRender& render) {
    awaitRounds(render.crew);
    throwRenderFailure(render.job);
}

SDL_Surface* renderOverview(const MapRender& render) {
    return render.overview.get();
}

namespace {

// The writing of the overview image once every chunk is in.
void writeOverview(MapRender& render) {
    RenderProgress* progress = render.job.progress;
    if (render.job.bands != nullptr) {
        countSavedImage(progress, writePngBands(render.bands).bytesWritten);
        return;
    }
    if (render.bmp) {
        countSavedImage(progress, finishBmp(*render.bmp).bytesWritten);
        return;
    }
    if (render.job.overviewEncoded) {
        countSavedImage(progress,
                        writeEncodedWebp(render.job.encodedOverview,
                                         overviewImagePath(render.mapName, ImageFileFormat::Webp))
                            .bytesWritten);
        return;
    }
    if (render.overviewImage) {
        saveOverviewImage(render.overview.get(), *render.job.geometry, render.mapName,
                          render.format, progress);
    }
}

}  // namespace

namespace {

// Decodes a PNG image of 8-bit RGB or RGBA, not interlaced, into image.pixels with libdeflate,
// several times faster than libpng for the overview's size: false for any other PNG file, or
// one that does not decode.
bool decodePlainPng(const std::vector<uint8_t>& bytes, DecodedImage& image) {
    auto be32 = [&](size_t at) {
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
               uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (bytes.size() < 33 || std::memcmp(bytes.data(), kSignature, 8) != 0) {
        return false;
    }
    uint32_t width = 0, height = 0;
    int channels = 0;
    std::vector<uint8_t> compressed;
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const uint32_t length = be32(at);
        if (length > bytes.size() - at - 12) {
            return false;
        }
        const uint8_t* type = &bytes[at + 4];
        const uint8_t* data = &bytes[at + 8];
        if (std::memcmp(type, "IHDR", 4) == 0 && length == 13) {
            width = be32(at + 8);
            height = be32(at + 12);
            channels = data[9] == 2 ? 3 : data[9] == 6 ? 4 : 0;
            if (data[8] != 8 || channels == 0 || data[12] != 0 || width == 0 || height == 0 ||
                width > 65535 || height > 65535) {
                return false;
            }
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            compressed.insert(compressed.end(), data, data + length);
        }
        at += size_t{length} + 12;
    }
    if (channels == 0) {
        return false;
    }
    const size_t stride = size_t{width} * static_cast<size_t>(channels);
    std::vector<uint8_t> rows((stride + 1) * height);
    libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
    if (inflater == nullptr) {
        return false;
    }
    size_t got = 0;
    const libdeflate_result result = libdeflate_zlib_decompress(
        inflater, compressed.data(), compressed.size(), rows.data(), rows.size(), &got);
    libdeflate_free_decompressor(inflater);
    if (result != LIBDEFLATE_SUCCESS || got != rows.size()) {
        return false;
    }
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.pixels.resize(size_t{width} * height);
    const size_t bpp = static_cast<size_t>(channels);
    std::vector<uint8_t> zero(stride, 0);
    const uint8_t* above = zero.data();
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* line = &rows[y * (stride + 1) + 1];
        const uint8_t filter = line[-1];
        for (size_t k = 0; k < stride; ++k) {
            const int a = k >= bpp ? line[k - bpp] : 0, b = above[k];
            const int c = k >= bpp ? above[k - bpp] : 0;
            int predicted = 0;
            switch (filter) {
                case 0:
                    break;
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                case 4: {
                    const int p = a + b - c;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default:
                    return false;
            }
            line[k] = static_cast<uint8_t>(line[k] + predicted);
        }
        uint32_t* to = &image.pixels[size_t{y} * width];
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* pixel = line + x * bpp;
            to[x] = uint32_t(pixel[0]) << 16 | uint32_t(pixel[1]) << 8 | pixel[2];
        }
        above = line;
    }
    return true;
}

}  // namespace

bool readRenderedImage(const std::string& path, ImageFileFormat format, DecodedImage& image) {
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes)) {
        return false;
    }
    if (format == ImageFileFormat::Bmp) {
        // As saveBmp writes it: a 54-byte header, 24 bits, rows bottom first, each padded to 4.
        auto le32 = [&](size_t at) {
            return static_cast<int64_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                        uint32_t(bytes[at + 3]) << 24);
        };
        if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M' || bytes[28] != 24 ||
            bytes[29] != 0 || le32(30) != 0) {
            return false;
        }
        const int64_t offset = le32(10), width = le32(18), height = le32(22);
        const int64_t stride = (width * 3 + 3) / 4 * 4;
        if (width <= 0 || height <= 0 || width > 65535 || height > 65535 ||
            offset + stride * height > static_cast<int64_t>(bytes.size())) {
            return false;
        }
        image.width = static_cast<int32_t>(width);
        image.height = static_cast<int32_t>(height);
        image.bmpOffset = offset;
        image.bmpStride = stride;
        image.bmp = std::move(bytes);
        return true;
    }
    int width = 0, height = 0;
    if (format == ImageFileFormat::Webp) {
        if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) {
            return false;
        }
        image.pixels.resize(size_t(width) * size_t(height));
        if (WebPDecodeBGRAInto(bytes.data(), bytes.size(),
                               reinterpret_cast<uint8_t*>(image.pixels.data()),
                               image.pixels.size() * 4, 4 * width) == nullptr) {
            return false;
        }
    } else if (decodePlainPng(bytes, image)) {
        return true;
    } else {
        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
            return false;
        }
        width = static_cast<int>(png.width);
        height = static_cast<int>(png.height);
        png.format = PNG_FORMAT_BGRA;
        image.pixels.resize(size_t(width) * size_t(height));
        bool read = png_image_finish_read(&png, nullptr, image.pixels.data(), 4 * width, nullptr);
        png_image_free(&png);
        if (!read) {
            return false;
        }
    }
    // B, G, R, A in memory: 0xAARRGGBB, the alpha left out as the surfaces have none.
    for (uint32_t& pixel : image.pixels) {
        pixel &= 0x00FFFFFF;
    }
    image.width = width;
    image.height = height;
    return true;
}

bool layOverviewImage(MapRender& render, const DecodedImage& image) {
    SDL_Surface* overview = render.overview.get();
    const SDL_PixelFormat* f = overview->format;
    if (image.width != overview->w || image.height != overview->h || f->BytesPerPixel != 4 ||
        f->Rmask != 0x00FF0000 || f->Gmask != 0x0000FF00 || f->Bmask != 0x000000FF) {
        return false;
    }
    uint8_t* to = static_cast<uint8_t*>(overview->pixels);
    forParts(overview->h, 64, [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) {
            uint32_t* target = reinterpret_cast<uint32_t*>(to + row * overview->pitch);
            if (image.bmp.empty()) {
                std::memcpy(target, &image.pixels[size_t(row) * size_t(image.width)],
                            size_t{4} * static_cast<size_t>(image.width));
                continue;
            }
            const uint8_t* from =
                image.bmp.data() + image.bmpOffset + (image.height - 1 - row) * image.bmpStride;
            for (int32_t x = 0; x < image.width; ++x, from += 3) {
                target[x] = uint32_t(from[2]) << 16 | uint32_t(from[1]) << 8 | from[0];
            }
        }
    });
    return true;
}

void finishRender(MapRender& render) {
    awaitChunkRows(render);
    endCrew(render.crew);
    render.overviewLock.reset();
    // Nothing reads the drawers' surfaces and buffers again, nor the overview's pixels once
    // written: their pages go back on many threads at once, those of the drawers that have not
    // given them back as they ended.
    std::vector<std::pair<void*, uint64_t>> blocks;
    for (Drawer& drawer : render.drawers) {
        if (!drawer.released) {
            const auto own = drawerBlocks(drawer);
            blocks.insert(blocks.end(), own.begin(), own.end());
        }
    }
    releasePagesInParallel(blocks);
    render.drawers.clear();
    if (render.beforeOverview && !render.beforeOverview()) {
        failPlain("drawing the chunks", "stopped");
    }
    writeOverview(render);
    SDL_Surface* overview = render.overview.get();
    releasePagesInParallel({{overview->pixels, uint64_t(overview->pitch) * uint64_t(overview->h)}});
}

void saveOverviewImage(SDL_Surface* overview, const MapGeometry& geometry,
                       const std::string& mapName, ImageFileFormat format,
                       RenderProgress* progress) {
    std::vector<uint8_t> buffer;
    if (format != ImageFileFormat::Png) {
        int64_t bytes = saveImage(overview, overviewImagePath(mapName, format), format, buffer);
        countSavedImage(progress, static_cast<uint64_t>(bytes));
        return;
    }
    // In the bands a render encodes it in, so that the bytes are the same; on every processor,
    // as the drawers of a render encode them.
    PngBands bands = overviewBands(geometry, mapName, overview);
    SurfaceLock lock(overview);
    forParts(static_cast<int64_t>(bands.starts.size()), 1, [&](int64_t begin, int64_t end) {
        std::vector<uint8_t> bandBuffer;
        for (int64_t band = begin; band < end; ++band) {
            encodePngBand(bands, static_cast<size_t>(band),
                          static_cast<const uint8_t*>(overview->pixels), overview->pitch,
                          bandBuffer);
        }
    });
    countSavedImage(progress, writePngBands(bands).bytesWritten);
}

void renderMap(const IntGrid& grid, const MapGeometry& geometry, const std::string& mapName,
               const TileSet& tileSet, const RenderSettings& settings) {
    MapRenderPtr render = startRender(geometry, mapName, tileSet, settings);
    std::vector<uint8_t> everyCell;
    // The cells of the chunks left alone, for an overview written again: from the image in
    // place, or drawn.
    if (settings.chunkModes != nullptr && settings.overviewImage &&
        (settings.overviewInPlace == nullptr ||
         !layOverviewImage(*render, *settings.overviewInPlace))) {
        everyCell = *settings.chunkModes;
        for (uint8_t& mode : everyCell) {
            mode = std::max<uint8_t>(mode, 1);
        }
        render->job.chunkModes = &everyCell;
    }
    if (settings.overviewInPlaceDone) {
        settings.overviewInPlaceDone();
    }
    render->job.lastBand = true;
    renderChunkRows(*render, grid, 0, geometry.rows);
    finishRender(*render);
}

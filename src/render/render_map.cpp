#include "render/render_map.h"

#include <SDL_image.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "common/termination.h"
#include "render/chunk_tiles.h"
#include "render/compose_chunk.h"
#include "render/overview_scaler.h"
#include "render/save_bmp.h"

namespace {

// Blit positions are 16-bit: a larger tile could not be placed.
constexpr int kMaxTileSize = 32767;

// What every drawer reads, and the work they share: chunks are numbered in the order of the
// chunk loop, column of chunks by column of chunks, and each drawer takes the next one.
struct ChunkJob {
    IntGrid grid = nullptr;
    const std::string* mapName = nullptr;
    int32_t tileWidth = 0, tileHeight = 0;
    int32_t chunkWidth = 0, chunkHeight = 0;
    int32_t chunkRows = 0;
    int64_t chunkCount = 0;
    int32_t cellWidth = 0, cellHeight = 0;
    SDL_Surface* overview = nullptr;
    // Locking a surface changes it: one drawer at a time copies into the overview.
    std::mutex overviewMutex;
    std::atomic<int64_t> nextChunk{0};
    std::atomic<bool> stop{false};
    std::mutex failureMutex;
    std::exception_ptr failure;  // the first failure of any drawer
};

// One drawer's own chunk surface, tiles and image buffer.
struct Drawer {
    SurfacePtr chunk;
    ChunkTiles tiles;
    std::vector<uint8_t> imageBuffer;
};

// The processors this process may run on: one drawer for each.
int64_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&set));
}

// Draws chunk number `index` on the drawer's chunk surface, cleared first so that the image
// depends on its own tiles only, copies it into its overview cell and saves it.
void drawChunk(ChunkJob& job, Drawer& drawer, int64_t index) {
    int32_t cx = static_cast<int32_t>(index / job.chunkRows) * job.chunkWidth;
    int32_t cy = static_cast<int32_t>(index % job.chunkRows) * job.chunkHeight;
    SDL_Surface* chunk = drawer.chunk.get();
    SDL_FillRect(chunk, nullptr, 0);
    composeChunk(job.grid, cx, cy, job.chunkWidth, job.chunkHeight, job.tileWidth, job.tileHeight,
                 chunk, drawer.tiles.tiles.data());
    int32_t x0 = static_cast<int32_t>(int64_t{job.cellWidth} * cx / job.chunkWidth);
    int32_t y0 = static_cast<int32_t>(int64_t{job.cellHeight} * cy / job.chunkHeight);
    {
        std::lock_guard<std::mutex> lock(job.overviewMutex);
        scaleIntoOverview(job.overview, chunk, x0, y0, job.cellWidth, job.cellHeight);
    }
    saveBmp(chunk,
            "map/" + *job.mapName + "_" + std::to_string(cx) + "_" + std::to_string(cy) + ".bmp",
            drawer.imageBuffer);
}

// Takes chunks until none is left or a drawer has failed. Keeps the first failure of all
// drawers in the job, and never throws.
void runDrawer(ChunkJob& job, Drawer& drawer) noexcept {
    try {
        while (!job.stop.load()) {
            int64_t index = job.nextChunk.fetch_add(1);
            if (index >= job.chunkCount) {
                break;
            }
            drawChunk(job, drawer, index);
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(job.failureMutex);
        if (!job.failure) {
            job.failure = std::current_exception();
        }
        job.stop.store(true);
    }
}

// Runs the first drawer on this thread and each other one on a thread of its own. A thread
// that cannot be started leaves its share to the others.
void runDrawers(ChunkJob& job, std::vector<Drawer>& drawers) {
    std::vector<std::thread> threads;
    for (size_t d = 1; d < drawers.size(); ++d) {
        try {
            threads.emplace_back(runDrawer, std::ref(job), std::ref(drawers[d]));
        } catch (const std::system_error&) {
            break;
        }
    }
    runDrawer(job, drawers[0]);
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace

TileSet::~TileSet() {
    for (SDL_Surface* tile : tiles) {
        SDL_FreeSurface(tile);
    }
}

SurfacePtr createRenderSurface(int32_t width, int32_t height, const std::string& what) {
    SurfacePtr surface(SDL_CreateRGBSurface(SDL_HWSURFACE, width, height, 32, 0, 0, 0, 0));
    if (!surface) {
        fail("cannot create the " + what + " of " + std::to_string(width) + " x " +
                 std::to_string(height) + " pixels",
             SDL_GetError());
    }
    return surface;
}

std::string tilePath(int32_t n, const std::string& tileExtension) {
    return "tuiles/" + std::to_string(n) + "." + tileExtension;
}

TileSet loadTileSet(int32_t tileCount, const std::string& tileExtension) {
    TileSet tileSet;
    tileSet.extension = tileExtension;
    tileSet.tiles.assign(static_cast<size_t>(tileCount), nullptr);
    for (int32_t n = 0; n < tileCount; ++n) {
        std::string failure;
        SDL_Surface* tile = loadImageQuietly(tilePath(n, tileExtension), failure);
        if (tile == nullptr) {
            tileSet.failures[n] = failure;
        } else if (tile->w > kMaxTileSize || tile->h > kMaxTileSize) {
            tileSet.failures[n] = "cannot load image: it is too large (" + std::to_string(tile->w) +
                                  " x " + std::to_string(tile->h) + "), at most " +
                                  std::to_string(kMaxTileSize) + " pixels either way";
            SDL_FreeSurface(tile);
        } else {
            tileSet.tiles[n] = tile;
        }
    }
    return tileSet;
}

void requireUsedTiles(const TileSet& tileSet, IntGrid grid, int32_t mapWidth, int32_t mapHeight) {
    if (tileSet.failures.empty()) {
        return;
    }
    for (int32_t row = 0; row < mapHeight; ++row) {
        for (int32_t column = 0; column < mapWidth; ++column) {
            int32_t n = grid[column][row];
            if (tileSet.tiles[n] == nullptr) {
                fail(tilePath(n, tileSet.extension), tileSet.failures.at(n));
            }
        }
    }
}

void renderMap(IntGrid grid, int32_t mapWidth, int32_t mapHeight, int32_t tileWidth,
               int32_t tileHeight, const std::string& tileExtension, const std::string& mapName,
               int32_t tileCount, int32_t chunkWidth, int32_t chunkHeight, int32_t overviewWidth,
               int32_t overviewHeight) {
    // Images are loaded here, on the main thread: the loader points stderr elsewhere meanwhile.
    TileSet tileSet = loadTileSet(tileCount, tileExtension);
    // Before the first image: a map with holes where tiles are missing is no map.
    requireUsedTiles(tileSet, grid, mapWidth, mapHeight);

    SurfacePtr overview = createRenderSurface(overviewWidth, overviewHeight, "overview surface");
    ChunkJob job;
    job.grid = grid;
    job.mapName = &mapName;
    job.tileWidth = tileWidth;
    job.tileHeight = tileHeight;
    job.chunkWidth = chunkWidth;
    job.chunkHeight = chunkHeight;
    job.chunkRows = mapHeight / chunkHeight;
    job.chunkCount = int64_t{mapWidth / chunkWidth} * job.chunkRows;
    // 64-bit products: the same cells as 32-bit ones wherever those fit.
    job.cellWidth = static_cast<int32_t>(int64_t{chunkWidth} * overview->w / mapWidth);
    job.cellHeight = static_cast<int32_t>(int64_t{chunkHeight} * overview->h / mapHeight);
    job.overview = overview.get();

    {
        // Everything the drawers share is made here, before any of them starts; from then on
        // the tile set and the blended tiles are only read.
        BlendTiles blendTiles = makeBlendTiles(tileSet.tiles);
        int64_t drawerCount = std::min<int64_t>(usableProcessors(), job.chunkCount);
        std::vector<Drawer> drawers;
        for (int64_t d = 0; d < std::max<int64_t>(drawerCount, 1); ++d) {
            Drawer drawer;
            try {
                drawer.chunk = createRenderSurface(chunkWidth * tileWidth, chunkHeight * tileHeight,
                                                   "chunk surface");
                drawer.tiles = makeChunkTiles(tileSet.tiles, blendTiles, drawer.chunk.get());
            } catch (const Error&) {
                // Fewer drawers will do, as long as there is one.
                if (d == 0) {
                    throw;
                }
                break;
            }
            drawers.push_back(std::move(drawer));
        }
        // The library detects the processor's features on first use: here, not in a drawer.
        SDL_HasMMX();
        // Each drawer writes one chunk image at a time; the overview comes after them.
        reserveTemporaryFiles(drawers.size() + 2);
        runDrawers(job, drawers);
    }
    if (job.failure) {
        std::rethrow_exception(job.failure);
    }
    // Last, once every chunk is in.
    saveBmp(overview.get(), "map/" + mapName + "_apercu.bmp");
}

#include "render_map.h"

#include <SDL_image.h>

#include "compose_chunk.h"
#include "error.h"
#include "overview_scaler.h"
#include "save_bmp.h"

namespace {

// Blit positions are 16-bit: a larger tile could not be placed.
constexpr int kMaxTileSize = 32767;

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
        SDL_Surface* tile = loadImageQuietly(tilePath(n, tileExtension));
        if (tile == nullptr) {
            tileSet.failures[n] = std::string("cannot load image: ") + IMG_GetError();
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
    TileSet tileSet = loadTileSet(tileCount, tileExtension);
    // Before the first image: a map with holes where tiles are missing is no map.
    requireUsedTiles(tileSet, grid, mapWidth, mapHeight);

    SurfacePtr overview = createRenderSurface(overviewWidth, overviewHeight, "overview surface");
    // 64-bit products: the same cells as 32-bit ones wherever those fit.
    int32_t cellWidth = static_cast<int32_t>(int64_t{chunkWidth} * overview->w / mapWidth);
    int32_t cellHeight = static_cast<int32_t>(int64_t{chunkHeight} * overview->h / mapHeight);
    SurfacePtr chunk =
        createRenderSurface(chunkWidth * tileWidth, chunkHeight * tileHeight, "chunk surface");

    for (int32_t cx = 0; cx < mapWidth; cx += chunkWidth) {
        for (int32_t cy = 0; cy < mapHeight; cy += chunkHeight) {
            // Cleared for every chunk, so that transparent and uncovered pixels show black
            // and never what the previous chunk left there.
            SDL_FillRect(chunk.get(), nullptr, 0);
            composeChunk(grid, cx, cy, chunkWidth, chunkHeight, tileWidth, tileHeight, chunk.get(),
                         tileSet.tiles.data());
            std::string name =
                "map/" + mapName + "_" + std::to_string(cx) + "_" + std::to_string(cy) + ".bmp";
            int32_t x0 = static_cast<int32_t>(int64_t{cellWidth} * cx / chunkWidth);
            int32_t y0 = static_cast<int32_t>(int64_t{cellHeight} * cy / chunkHeight);
            scaleIntoOverview(overview.get(), chunk.get(), x0, y0, cellWidth, cellHeight);
            saveBmp(chunk.get(), name);
        }
    }
    chunk.reset();
    saveBmp(overview.get(), "map/" + mapName + "_apercu.bmp");
}

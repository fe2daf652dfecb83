#include "image/tile_set.h"

#include "common/error.h"
#include "config/config_fields.h"
#include "image/surface.h"

TileSet::~TileSet() {
    for (SDL_Surface* tile : tiles) {
        SDL_FreeSurface(tile);
    }
}

namespace {

// Blit positions are 16-bit: a larger tile could not be placed.
constexpr int64_t kMaxTileSize = kSdlMaxBlitPosition;

SurfacePtr loadTile(const std::string& path) {
    SurfacePtr tile = loadImage(path);
    if (tile->w > kMaxTileSize || tile->h > kMaxTileSize) {
        fail(path, "cannot load image: it is too large (" + std::to_string(tile->w) + " x " +
                       std::to_string(tile->h) + "), at most " + std::to_string(kMaxTileSize) +
                       " pixels either way");
    }
    return tile;
}

TileSet loadTiles(const std::vector<int32_t>& numbers, const std::string& tileExtension,
                  std::vector<std::pair<int32_t, std::string>>* failures,
                  std::atomic<int64_t>* tilesLoaded) {
    TileSet tileSet;
    tileSet.extension = tileExtension;
    tileSet.numbers = numbers;
    tileSet.tiles.reserve(numbers.size());
    for (int32_t n : numbers) {
        std::string path = tilePath(n, tileExtension);
        if (failures == nullptr) {
            tileSet.tiles.push_back(loadTile(path).release());
        } else {
            try {
                tileSet.tiles.push_back(loadTile(path).release());
            } catch (const Error& error) {
                tileSet.tiles.push_back(nullptr);
                failures->emplace_back(n, error.what());
            }
        }
        if (tilesLoaded != nullptr) {
            ++*tilesLoaded;
        }
    }
    return tileSet;
}

}  // namespace

TileSet loadTileSet(const std::vector<int32_t>& numbers, const std::string& tileExtension,
                    std::atomic<int64_t>* tilesLoaded) {
    return loadTiles(numbers, tileExtension, nullptr, tilesLoaded);
}

TileSet loadTileSetNoting(const std::vector<int32_t>& numbers, const std::string& tileExtension,
                          std::vector<std::pair<int32_t, std::string>>& failures,
                          std::atomic<int64_t>* tilesLoaded) {
    return loadTiles(numbers, tileExtension, &failures, tilesLoaded);
}

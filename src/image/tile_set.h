// The tile images a map uses, loaded for drawing and for the Tiled tile set.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "names/output_names.h"

// What the tiles of a higher terrain spill over lower neighbours (draw/transitions.h).
struct Transitions;

// The tile images the map uses: tiles[i] is the image "tuiles/<n>.<extension>" of the tile
// number n = numbers[i]; the numbers ascend. With variants (--variants) each tile number has an
// entry per image, variant 0 first: entry i is variant variants[i] of numbers[i], its image
// "tuiles/<n>_<k>.<extension>" for k > 0 (grid/tile_variants.h picks a cell's). Owns its
// surfaces. With --transitions, what each entry spills over its lower neighbours, which every
// drawer of chunks and pyramid images draws after each cell's tile (addTransitions).
struct TileSet {
    std::string extension;
    std::vector<int32_t> numbers;
    std::vector<SDL_Surface*> tiles;
    std::shared_ptr<const Transitions> transitions;
    std::vector<int32_t> variants;  // empty: every entry is variant 0

    TileSet() = default;
    TileSet(TileSet&&) = default;
    TileSet& operator=(TileSet&&) = delete;
    TileSet(const TileSet&) = delete;
    TileSet& operator=(const TileSet&) = delete;
    ~TileSet();
};

// Loads "tuiles/<n>.<extension>" for each of `numbers`, in this order, in any format SDL_image
// reads. Throws Error "<tile path>: cannot load image: <reason>" for the first that does not
// load, has no pixels or measures more than 32,767 pixels either way. Counts each tile loaded
// into `tilesLoaded`, when given (RenderProgress::tilesLoaded, for a progress display).
TileSet loadTileSet(const std::vector<int32_t>& numbers, const std::string& tileExtension,
                    std::atomic<int64_t>* tilesLoaded = nullptr);

// Loads the tiles as loadTileSet does, going on past each that does not load: its entry is
// left null, and its number with the message loadTileSet would throw is added to `failures`.
// With `variantCounts` (one count per number), each number's variants 1 to its count follow
// its own image, as entries of their own.
TileSet loadTileSetNoting(const std::vector<int32_t>& numbers, const std::string& tileExtension,
                          std::vector<std::pair<int32_t, std::string>>& failures,
                          std::atomic<int64_t>* tilesLoaded = nullptr,
                          const std::vector<int32_t>* variantCounts = nullptr);

// For each of the ascending tile `numbers`, how many variants it has in `folder` (for a build,
// "tuiles"): the names "<n>_<k>.<extension>" there (n and k as a build writes them: decimal, no
// sign, no leading zero, k from 1) counted from k = 1 to the first missing one. The folder is
// listed once, whatever the count of tile numbers; no file is opened. A folder that cannot be
// listed gives no variants.
std::vector<int32_t> variantCounts(const std::vector<int32_t>& numbers,
                                   const std::string& tileExtension,
                                   const std::string& folder = "tuiles");

// Whether any entry of the tile set is a variant (k > 0).
bool hasVariants(const TileSet& tileSet);

// Sums counts by entry of the tile set into counts by distinct tile number, ascending.
std::vector<int64_t> countsByTileNumber(const TileSet& tileSet,
                                        const std::vector<int64_t>& entryCounts);

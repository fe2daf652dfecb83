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
// number n = numbers[i]; the numbers ascend. Owns its surfaces. With --transitions, what each
// entry spills over its lower neighbours, which every drawer of chunks and pyramid images
// draws after each cell's tile (addTransitions).
struct TileSet {
    std::string extension;
    std::vector<int32_t> numbers;
    std::vector<SDL_Surface*> tiles;
    std::shared_ptr<const Transitions> transitions;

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
TileSet loadTileSetNoting(const std::vector<int32_t>& numbers, const std::string& tileExtension,
                          std::vector<std::pair<int32_t, std::string>>& failures,
                          std::atomic<int64_t>* tilesLoaded = nullptr);

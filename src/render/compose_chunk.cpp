#include "render/compose_chunk.h"

#include <SDL.h>

#include "render/chunk_tiles.h"

void composeChunk(const IntGrid& grid, const MapGeometry& geometry, const ChunkPlace& chunk,
                  SDL_Surface* chunkSurface, const DrawTile* tileSet) {
    const int32_t firstColumn = chunk.firstColumn, firstRow = chunk.firstRow;
    const int32_t chunkWidth = chunk.tilesAcross, chunkHeight = chunk.tilesDown;
    const int32_t tileWidth = geometry.tileWidth, tileHeight = geometry.tileHeight;
    for (int32_t r = 0; r < chunkHeight; ++r) {
        // Right to left: a wider tile then lies over the left part of its right neighbour.
        for (int32_t c = chunkWidth - 1; c >= 0; --c) {
            const DrawTile& drawn = tileSet[grid[firstColumn + c][firstRow + r]];
            SDL_Surface* tile = drawn.surface;
            // The library takes only the position from the destination rectangle; the
            // positions fit 16 bits because chunk surface and tiles stay within 32,767 pixels.
            SDL_Rect position = {};
            position.x = static_cast<Sint16>(tileWidth * c);
            position.y = static_cast<Sint16>(tileHeight * (r + 1) - tile->h);
            if (drawn.blend) {
                blendTile(tile, chunkSurface, position.x, position.y);
            } else {
                SDL_UpperBlit(tile, nullptr, chunkSurface, &position);
            }
        }
    }
}

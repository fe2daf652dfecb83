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
            // The positions fit 16 bits because chunk surface and tiles stay within 32,767
            // pixels.
            drawTile(drawn, chunkSurface, static_cast<int16_t>(tileWidth * c),
                     static_cast<int16_t>(tileHeight * (r + 1) - drawn.surface->h));
        }
    }
}

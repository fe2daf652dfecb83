// What a render takes of memory, and so how many drawers it may run.
#pragma once

#include <cstdint>

#include "grid/map_geometry.h"
#include "image/tile_set.h"
#include "names/output_names.h"

// What a render takes of memory: `shared` once (the overview surface and the tiles prepared for
// drawing, which every drawer reads; for WebP, the overview's encoding and its bytes, kept
// until the last chunk is saved), `perDrawer` for each drawer (its chunk surface, its image
// buffer, or for WebP libwebp's encoder, and its small descriptions of the tiles), and
// `perThread` more for each drawer beyond the first, which runs on a thread of its own (its
// stack and its allocator arena, which take address space: threadAddressSpace).
struct RenderMemory {
    uint64_t shared;
    uint64_t perDrawer;
    uint64_t perThread;
};
RenderMemory renderMemory(const MapGeometry& geometry, const TileSet& tileSet,
                          ImageFileFormat format);

// The drawers a render in `format` may run in `availableBytes`: at most `jobs` (0: one per
// processor), one per chunk, and as many as fit. Throws Error "configMap.txt: drawing chunks
// of ... takes ..." with the sizes when not even one fits.
int32_t drawersThatFit(const MapGeometry& geometry, const TileSet& tileSet, ImageFileFormat format,
                       int32_t jobs, uint64_t availableBytes);

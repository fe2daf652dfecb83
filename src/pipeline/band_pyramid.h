// The zoom pyramid of a build in bands, of a shard and of a merge: each band's or shard's rows
// of pyramid images made from its tile numbers, and the images no band or shard made whole from
// the rows they made of them.
#pragma once

#include <cstdint>
#include <vector>

#include "draw/render_map.h"
#include "grid/int_grid.h"
#include "pipeline/band_build.h"
#include "pipeline/band_store.h"
#include "pipeline/part_file.h"
#include "web/pyramid.h"

// The tile rows below `endRow` whose tiles may reach up above it: all of them when the tile
// images cannot be told.
int32_t rowsReachingUp(const CheckedBuild& build, int32_t endRow);

// Writes the pyramid images of a shard's rows that no other shard computes, and keeps the rows
// it computes of the others in `pieces`. `store` holds the shard's rows as one band, renumbered
// for the tile set; `below` the tile numbers of the rows below them that reach up.
void writeShardPyramid(const CheckedBuild& build, BandStore& store, IntGrid& below,
                       const std::vector<int32_t>& used, const TileSet& tileSet,
                       int32_t firstChunkRow, int32_t endChunkRow, PieceStore& pieces,
                       int32_t workers);

// With --merge and --web: the pyramid images that no shard wrote, from the pieces of them in
// the `parts`, each part file opened as it is read, never too many at once.
void writeMergedPyramid(const CheckedBuild& build, const std::vector<PartPlace>& parts,
                        const std::vector<PyramidWindow>& windows, int32_t workers);

// With --web, a whole map built in bands: each band's pyramid rows are made as a shard's
// would be, from its tile numbers and those of the rows below whose tiles reach up into it;
// then the images no band made whole, from the rows the bands made of them. `store` holds the
// bands spilled, as the render read them.
void writeBandedPyramid(const CheckedBuild& build, BandStore& store,
                        const std::vector<int32_t>& used, const TileSet& tileSet, int32_t workers);

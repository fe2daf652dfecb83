// Bands of chunk rows handed on with the rows below them whose tiles reach up into them, as
// seamless chunks are drawn from them, whatever order the bands come in.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "grid/int_grid.h"

// Takes bands (map.width wide, as a build in bands gives them) and calls `draw` with each one's
// rows followed by as many of the rows after it as there are, up to `reach`; with `reach` 0,
// with the band itself at once. Bands given from the top are drawn once the rows below them are
// in (the last ones at finishBands); bands given from the bottom (`fromBottom`) at once, from
// the rows kept of those given before. Keeps copies of the bands it waits on, and of the rows
// it keeps, no more.
struct RowsBelow {
    using Draw =
        std::function<void(const IntGrid& rows, int32_t firstChunkRow, int32_t endChunkRow)>;
    int32_t reach = 0;
    bool fromBottom = false;
    Draw draw;
    struct Held {
        IntGrid rows;
        int32_t firstChunkRow = 0, endChunkRow = 0;  // equal for rows below the last band
    };
    std::deque<Held> held;  // in the map's order
};

// Hands on the band of chunk rows [firstChunkRow, endChunkRow), or keeps a copy of it until
// the rows below it are in. Throws Error when out of memory, and what `draw` throws.
void addBand(RowsBelow& bands, const IntGrid& band, int32_t firstChunkRow, int32_t endChunkRow);

// The rows below the last band given from the top, which are drawn into it but not as chunks
// of their own (a shard's rows below its own).
void addRowsBelowLast(RowsBelow& bands, IntGrid rows);

// Hands on every band still kept, with the rows below it that are in.
void finishBands(RowsBelow& bands);

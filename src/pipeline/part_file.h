// The part file of a shard: what it was made from, its grid rows, its overview cells and with
// --web its pieces of pyramid images; written by the shard, read back by the merge.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/output_file.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "pipeline/band_build.h"
#include "pipeline/band_store.h"
#include "pipeline/digest.h"
#include "pipeline/part_record.h"
#include "web/pyramid.h"

// Throws Error for a read of a part file that came short: "<path>: cannot read: <the system's
// reason for `error`>", or, where the file `ended` early, that it changed since it was checked.
[[noreturn]] void failPartRead(const std::string& path, bool ended, int error);

// What a shard or a merge is made from now: the options that change output bytes, and the
// configuration, the class lists and the layer images, each read whole for its digest.
Provenance currentProvenance(const CheckedBuild& build);

// The overview pixel rows that the cells of `chunkRows` cover; none for no chunk rows.
RowRange overviewRowsOf(const MapGeometry& geometry, const RowRange& chunkRows);

// The rows of pyramid images a shard computes in part, kept in a scratch file until its part
// file is written.
struct PieceStore {
    ScratchFile file;
    std::map<std::tuple<int32_t, int64_t, int64_t>, long> offsets;
};

std::tuple<int32_t, int64_t, int64_t> pieceKey(const PyramidPiece& piece);

int64_t pieceBytes(const PyramidPiece& piece);

std::string pieceLine(const PyramidPiece& piece);

// A part file being written, every byte also fed to its closing digest.
struct PartWriter {
    OutputFile output;
    Digest digest = newDigest();
};

// What a shard's part file holds, besides the command line's shard and options.
struct PartContent {
    const Provenance& inputs;            // what the shard was made from
    std::FILE* gridText = nullptr;       // its grid rows' text, at its end
    SDL_Surface* overview = nullptr;     // its overview cells; none without rows
    RowRange chunkRows;                  // its chunk rows
    const std::vector<PartTile>& tiles;  // the tile images it drew with
    PieceStore* pieces = nullptr;        // with --web, the rows of pyramid images it computed
};

// Writes the part file of the build's shard: what it was made from (options, inputs and tile
// images), then its grid rows, overview cells and with --web its pieces of pyramid images.
// Throws Error, leaving no part, when it cannot.
void writePart(const CheckedBuild& build, const PartContent& content);

// What the merge found in one part file, read whole.
struct PartFound {
    enum State { Missing, Unreadable, Damaged, OtherVersion, Read } state = Missing;
    Provenance provenance;
    std::vector<PartTile> tiles;
    std::string shard, rows;  // its lines "shard I of N" and "rows <first> <end>"
    int64_t gridOffset = 0;   // where its grid text starts
    int64_t gridBytes = 0;
    int64_t overviewOffset = 0;  // where its overview pixel rows start
    int64_t overviewFirst = 0, overviewEnd = 0, overviewWidth = 0;
    // With --web, the rows of pyramid images it computed in part, and where each starts.
    std::vector<std::pair<PyramidPiece, int64_t>> pieces;
};

// Where the merge finds what it takes of one sound part: one small entry a part, but for the
// pieces of pyramid images it holds.
struct PartPlace {
    int64_t gridOffset = 0, gridBytes = 0;
    int64_t overviewOffset = 0;
    int32_t overviewFirst = 0, overviewEnd = 0;
    std::vector<std::pair<PyramidPiece, int64_t>> pieces;
};

// How much of a part file readPart reads.
enum class PartRead {
    Head,   // its heading and what it was made from
    Whole,  // everything, checked against its closing digest
};

// Reads the part file at `path`: its heading, what it was made from, and with PartRead::Whole the
// rest as the part itself tells its sizes, checked against its closing digest. Whether that is
// what the merge needs of the part is left to the caller.
PartFound readPart(const std::string& path, PartRead read);

// Whether a part, read whole and made from the current inputs, holds what shard `index` of
// `count` writes: its rows, its overview cells and with --web its pieces.
bool partFits(const CheckedBuild& build, const PartFound& part, int32_t index, int32_t count);

// Parses grid text ("%d " per tile, a newline per row) into the rows of `rows`, reading from
// `in`; false when the text is not rows.width numbers a row.
bool parseGridRows(std::FILE* in, const IntGrid& rows);

// "<dir>/.<base>.part-<index>-of-<count>", beside the map's images.
std::string partFilePath(const std::string& mapName, int32_t index, int32_t count);

// "<dir>/.<base>.merged", beside the part files: what the last merge was made from and wrote.
std::string mergeRecordPath(const std::string& mapName);

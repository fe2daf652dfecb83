/*
 * Writes a shard's part file and reads it back for a merge. writePart streams text lines and raw
 * blocks in a fixed order: heading, shard, provenance, tiles, rows, grid text, overview pixels
 * and, with --web, pyramid pieces. Each byte before the closing line passes through putPart into a
 * running digest, which that line records. readPart must take the same sequence to arrive at the
 * same digest; it keeps offsets of the large blocks instead of their contents. partFits then
 * compares the layout found with the one the map's geometry gives for that shard, so a change to
 * the layout has to be made in all three.
 */
#include "pipeline/part_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "common/error.h"
#include "common/input_file.h"
#include "draw/render_map.h"
#include "draw/transitions.h"

namespace {

const char* const kMapFile = "configMap.txt";

const char* const kListFile = "configListe.txt";

void putPart(PartWriter& part, const void* bytes, size_t count) {
    feedDigest(part.digest, bytes, count);
    std::fwrite(bytes, 1, count, part.output.stream);
}

void putPart(PartWriter& part, const std::string& text) {
    putPart(part, text.data(), text.size());
}

// Writes rows [first, end) as four bytes per pixel, lowest byte first whatever the machine's byte
// order. The surface must hold 32-bit pixels.
void putPixelRows(PartWriter& part, SDL_Surface* overview, int32_t first, int32_t end) {
    std::vector<uint8_t> line(static_cast<size_t>(overview->w) * 4);
    for (int32_t y = first; y < end; ++y) {
        // Rows are found by pitch, which may be larger than four bytes times the width; the 64-bit
        // product keeps the offset of a late row from overflowing.
        const uint32_t* pixels = reinterpret_cast<const uint32_t*>(
            static_cast<const uint8_t*>(overview->pixels) + int64_t{y} * overview->pitch);
        for (int32_t x = 0; x < overview->w; ++x) {
            for (int b = 0; b < 4; ++b) {
                // A pixel 0x11223344 becomes the bytes 44 33 22 11.
                line[4 * static_cast<size_t>(x) + b] = static_cast<uint8_t>(pixels[x] >> (8 * b));
            }
        }
        putPart(part, line.data(), line.size());
    }
}

// The first line of a part file of this layout, which only the merge of the same version reads.
const char* const kPartHeading = "mapbuild part 2";

// Passes over a block by reading it, not by seeking, because the digest has to cover its bytes.
// False when the stream ends or fails before `bytes` are read; a block of 0 bytes succeeds at
// once.
bool skipPart(std::FILE* stream, Digest& digest, int64_t bytes) {
    std::vector<char> buffer(1 << 16);
    while (bytes > 0) {
        // 150000 bytes are taken as 65536, 65536 and 18928.
        size_t take = static_cast<size_t>(std::min<int64_t>(bytes, buffer.size()));
        if (std::fread(buffer.data(), 1, take, stream) != take) {
            return false;
        }
        feedDigest(digest, buffer.data(), take);
        bytes -= static_cast<int64_t>(take);
    }
    return true;
}

}  // namespace

// `ended` tells a file that stopped short from a read that failed. EIO stands in for an `error` of
// 0, so that the message still has a reason.
[[noreturn]] void failPartRead(const std::string& path, bool ended, int error) {
    if (!ended) {
        failSystem(path, "cannot read", error != 0 ? error : EIO);
    }
    fail(path,
         "cannot read: it ends early, cut or replaced since the merge checked it; run its "
         "shard again");
}

// Gathers the options and input digests that a part carries. The digests are taken from the files
// as they are at the time of this call.
Provenance currentProvenance(const CheckedBuild& build) {
    Provenance now;
    now.format = build.line.format;
    now.overview = build.line.overview;
    now.web = build.line.web;
    now.seamless = build.line.seamless;
    now.variants = build.line.variants;
    // Paired with inputRoles() by index: the order here must follow the roles, and there may be no
    // more roles than these eight paths.
    const std::string paths[] = {kMapFile,
                                 kListFile,
                                 build.input.lists.classListPath[0],
                                 build.input.lists.classListPath[1],
                                 build.input.lists.classListPath[2],
                                 build.input.config.layerImagePath[0],
                                 build.input.config.layerImagePath[1],
                                 build.input.config.layerImagePath[2]};
    for (size_t i = 0; i < inputRoles().size(); ++i) {
        now.files.push_back(InputRecord{inputRoles()[i], paths[i], fileDigest(paths[i])});
    }
    now.compression = build.line.compression;
    // With --transitions: "yes", then the digests of the masks the map has of its own.
    if (build.line.transitions) {
        now.transitions = "yes";
        const std::string& extension = build.input.config.tileExtension;
        // The top mask comes before the left one. A missing mask adds nothing, so a map with
        // neither has just "yes".
        for (const std::string& path : {topMaskPath(extension), leftMaskPath(extension)}) {
            if (access(path.c_str(), F_OK) == 0) {
                now.transitions += " " + fileDigest(path);
            }
        }
    }
    return now;
}

// Turns chunk rows into overview pixel rows, both with an exclusive end. The end comes from the
// last chunk row inside the range, as chunkRows.end may lie past the map. An empty range gives [0,
// 0).
RowRange overviewRowsOf(const MapGeometry& geometry, const RowRange& chunkRows) {
    RowRange rows;
    if (chunkRows.first < chunkRows.end) {
        rows.first = chunkPlace(geometry, chunkRows.first).cellY;
        ChunkPlace last = chunkPlace(geometry, chunkRows.end - 1);
        rows.end = last.cellY + last.cellHeight;
    }
    return rows;
}

// The key under which the scratch file's offsets are looked up. The rows are not part of it, so
// two pieces of one image would share a key.
std::tuple<int32_t, int64_t, int64_t> pieceKey(const PyramidPiece& piece) {
    return std::make_tuple(piece.z, piece.x, piece.y);
}

// Four bytes per pixel over the full image width: with images 256 pixels wide, 64 rows take 65536
// bytes.
int64_t pieceBytes(const PyramidPiece& piece) {
    return (piece.end - piece.first) * kPyramidImageSize * 4;
}

// Serves both as the line written before a piece's pixels and as the form partFits compares. The
// sscanf pattern in readPart must follow its field order: level, x, y, first row, end row.
std::string pieceLine(const PyramidPiece& piece) {
    return "piece " + std::to_string(piece.z) + " " + std::to_string(piece.x) + " " +
           std::to_string(piece.y) + " " + std::to_string(piece.first) + " " +
           std::to_string(piece.end);
}

// Needs `gridText` positioned at its end and, with --web, a stored piece for each one the shard's
// window calls for. The part takes its place only through commitOutput, after the closing line.
void writePart(const CheckedBuild& build, const PartContent& content) {
    const int32_t firstChunkRow = content.chunkRows.first, endChunkRow = content.chunkRows.end;
    const Provenance& inputs = content.inputs;
    std::FILE* gridText = content.gridText;
    const std::vector<PartTile>& tiles = content.tiles;
    PieceStore& pieces = *content.pieces;
    const MapGeometry& geometry = build.plan.geometry;
    const CommandLine& line = build.line;
    PartWriter part;
    part.output =
        createOutput(partFilePath(build.input.config.mapName, line.shardIndex, line.shardCount));
    // The "rows" line counts tile rows, not chunk rows. tileRowOf also gets the exclusive end,
    // which for the last shard is the number of chunk rows itself.
    putPart(part, std::string(kPartHeading) + "\nshard " + std::to_string(line.shardIndex) +
                      " of " + std::to_string(line.shardCount) + "\n" + provenanceText(inputs) +
                      tilesText(tiles) + "rows " +
                      std::to_string(tileRowOf(geometry, firstChunkRow)) + " " +
                      std::to_string(tileRowOf(geometry, endChunkRow)) + "\n");
    // The position is the text's length only because the stream stands at its end; hence the
    // rewind comes after.
    long gridBytes = std::ftell(gridText);
    putPart(part, "grid " + std::to_string(gridBytes) + "\n");
    std::rewind(gridText);
    std::vector<char> buffer(1 << 16);
    for (long left = gridBytes; left > 0;) {
        size_t take = static_cast<size_t>(std::min<long>(left, static_cast<long>(buffer.size())));
        readScratch(gridText, buffer.data(), take);
        putPart(part, buffer.data(), take);
        left -= static_cast<long>(take);
    }
    const RowRange cells = overviewRowsOf(geometry, content.chunkRows);
    putPart(part, "overview " + std::to_string(cells.first) + " " + std::to_string(cells.end) +
                      " " + std::to_string(geometry.overviewWidth) + "\n");
    // Without an overview no pixels follow the line above. readPart still skips rows x width x 4
    // bytes, so this case needs a width of 0 or no rows.
    if (content.overview != nullptr) {
        putPixelRows(part, content.overview, cells.first, cells.end);
    }
    if (line.web) {
        // Pieces are written in the order pyramidPieces gives, not the order they were made in,
        // since partFits compares them one by one.
        std::vector<PyramidPiece> expected = pyramidPieces(
            pyramidGeometry(geometry), shardWindow(geometry, firstChunkRow, endChunkRow));
        putPart(part, "pyramid " + std::to_string(expected.size()) + "\n");
        // The scratch file was written and is now read through the same stream, which needs a
        // flush between; a delayed write error also shows here.
        if (!expected.empty() && std::fflush(pieces.file.get()) != 0) {
            failSystem("scratch file", "cannot write", errno);
        }
        std::vector<char> rows;
        for (const PyramidPiece& piece : expected) {
            auto found = pieces.offsets.find(pieceKey(piece));
            if (found == pieces.offsets.end()) {
                failPlain(pyramidFolder(build.input.config.mapName),
                          "a piece of an image was not made");
            }
            rows.resize(static_cast<size_t>(pieceBytes(piece)));
            std::fseek(pieces.file.get(), found->second, SEEK_SET);
            readScratch(pieces.file.get(), rows.data(), rows.size());
            putPart(part, pieceLine(piece) + "\n");
            putPart(part, rows.data(), rows.size());
        }
    }
    // Written without putPart: the digest is finished by now and cannot cover its own line.
    std::string closing = "end " + finishDigest(part.digest) + "\n";
    std::fwrite(closing.data(), 1, closing.size(), part.output.stream);
    commitOutput(part.output);
}

// With PartRead::Head it stops after the rows line: the digest is then unchecked and the grid,
// overview and piece fields keep their defaults.
PartFound readPart(const std::string& path, PartRead read) {
    PartFound found;
    if (access(path.c_str(), F_OK) != 0) {
        return found;
    }
    found.state = PartFound::Unreadable;
    std::string why;
    std::unique_ptr<std::FILE, FileCloser> stream(openInputStream(path, why));
    if (!stream) {
        return found;
    }
    std::FILE* in = stream.get();
    Digest digest = newDigest();
    std::string text;
    // From here each early return reports damage, unless a later step sets another state.
    found.state = PartFound::Damaged;
    if (!readRecordLine(in, digest, text)) {
        return found;
    }
    if (text != kPartHeading) {
        // Every layout's part begins so.
        if (text.compare(0, 13, "mapbuild part") == 0) {
            found.state = PartFound::OtherVersion;
        }
        return found;
    }
    if (!readRecordLine(in, digest, found.shard) || !readProvenance(in, digest, found.provenance) ||
        !readTiles(in, digest, found.tiles) || !readRecordLine(in, digest, found.rows)) {
        return found;
    }
    if (read == PartRead::Head) {
        found.state = PartFound::Read;
        return found;
    }
    // The offset and length are kept so that the grid text can be read later without holding it in
    // memory.
    long long bytes = -1;
    if (!readRecordLine(in, digest, text) || std::sscanf(text.c_str(), "grid %lld", &bytes) != 1 ||
        bytes < 0) {
        return found;
    }
    found.gridOffset = std::ftell(in);
    found.gridBytes = bytes;
    if (!skipPart(in, digest, bytes)) {
        return found;
    }
    long long first = -1, end = -1, width = -1;
    // The last test keeps the byte count below within 64 bits: 2147483647 rows of as many pixels
    // would be about 1.8e19 bytes, past the limit of 9.2e18. It divides only when there are rows.
    if (!readRecordLine(in, digest, text) ||
        std::sscanf(text.c_str(), "overview %lld %lld %lld", &first, &end, &width) != 3 ||
        first < 0 || end < first || width < 0 || end > INT32_MAX || width > INT32_MAX ||
        (end > first && width > INT64_MAX / 4 / (end - first))) {
        return found;
    }
    found.overviewFirst = first;
    found.overviewEnd = end;
    found.overviewWidth = width;
    found.overviewOffset = std::ftell(in);
    if (!skipPart(in, digest, (end - first) * width * 4)) {
        return found;
    }
    // The part's own provenance, not this run's options, tells whether a pyramid section follows.
    if (found.provenance.web) {
        long long count = -1;
        if (!readRecordLine(in, digest, text) ||
            std::sscanf(text.c_str(), "pyramid %lld", &count) != 1 || count < 0) {
            return found;
        }
        for (long long p = 0; p < count; ++p) {
            PyramidPiece piece;
            long long x = -1, y = -1;
            // A piece has at least one row and at most an image's height, which bounds the bytes
            // skipped for it.
            if (!readRecordLine(in, digest, text) ||
                std::sscanf(text.c_str(), "piece %d %lld %lld %lld %lld", &piece.z, &x, &y, &first,
                            &end) != 5 ||
                x < 0 || y < 0 || first < 0 || end <= first || end - first > kPyramidImageSize) {
                return found;
            }
            piece.x = x;
            piece.y = y;
            piece.first = first;
            piece.end = end;
            found.pieces.emplace_back(piece, std::ftell(in));
            if (!skipPart(in, digest, pieceBytes(piece))) {
                return found;
            }
        }
    }
    // The digest is finished before the closing line is read, and that line goes into a throwaway
    // one, matching writePart. Bytes after it count as damage too.
    std::string closing = "end " + finishDigest(digest);
    Digest unused = newDigest();
    if (!readRecordLine(in, unused, text) || text != closing || std::fgetc(in) != EOF) {
        return found;
    }
    found.state = PartFound::Read;
    return found;
}

// Needs a part read whole, not just its head. Of the provenance only the web flag is used; whether
// the inputs match this build is not decided here.
bool partFits(const CheckedBuild& build, const PartFound& part, int32_t index, int32_t count) {
    const MapGeometry& geometry = build.plan.geometry;
    const RowRange shard = shardChunkRows(geometry.rows, index, count);
    const int32_t firstChunkRow = shard.first, endChunkRow = shard.end;
    const RowRange overview = overviewRowsOf(geometry, shard);
    if (part.shard != "shard " + std::to_string(index) + " of " + std::to_string(count) ||
        part.rows != "rows " + std::to_string(tileRowOf(geometry, firstChunkRow)) + " " +
                         std::to_string(tileRowOf(geometry, endChunkRow)) ||
        part.overviewFirst != overview.first || part.overviewEnd != overview.end ||
        part.overviewWidth != geometry.overviewWidth) {
        return false;
    }
    if (!part.provenance.web) {
        return true;
    }
    std::vector<PyramidPiece> expected =
        pyramidPieces(pyramidGeometry(geometry), shardWindow(geometry, firstChunkRow, endChunkRow));
    if (expected.size() != part.pieces.size()) {
        return false;
    }
    for (size_t p = 0; p < expected.size(); ++p) {
        if (pieceLine(expected[p]) != pieceLine(part.pieces[p].first)) {
            return false;
        }
    }
    return true;
}

// Reads digits and one space per value, the last of a row included, then a newline: "3 12 \n".
// Signs and other spacing fail. The stream is left after the last row, and rows read before a
// failure stay in the grid.
bool parseGridRows(std::FILE* in, const IntGrid& rows) {
    for (int32_t row = 0; row < rows.height; ++row) {
        for (int32_t column = 0; column < rows.width; ++column) {
            int64_t value = 0;
            int c = std::fgetc(in);
            int digits = 0;
            // At most 11 digits are taken, so the 64-bit value cannot overflow before it is
            // compared with INT32_MAX; a twelfth digit fails as not being a space.
            for (; c >= '0' && c <= '9' && digits < 11; c = std::fgetc(in), ++digits) {
                value = value * 10 + (c - '0');
            }
            if (digits == 0 || c != ' ' || value > INT32_MAX) {
                return false;
            }
            rows[column][row] = static_cast<int32_t>(value);
        }
        if (std::fgetc(in) != '\n') {
            return false;
        }
    }
    return true;
}

// The dot goes before the last path component, so a name with a folder works: "a/isle", 0 of 2,
// gives "map/a/.isle.part-0-of-2".
std::string partFilePath(const std::string& mapName, int32_t index, int32_t count) {
    std::string path = "map/" + mapName;
    size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".part-" +
           std::to_string(index) + "-of-" + std::to_string(count);
}

// Borrows the part name's folder and dot: "north" gives "map/.north.merged". The last ".part-" is
// cut, as the map name may contain one itself.
std::string mergeRecordPath(const std::string& mapName) {
    std::string path = partFilePath(mapName, 0, 1);
    return path.substr(0, path.rfind(".part-")) + ".merged";
}

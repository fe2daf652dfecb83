#include "legend/write_legend.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/error.h"
#include "common/input_file.h"
#include "common/output_file.h"
#include "config/config_fields.h"
#include "config/list_config.h"
#include "grid/tile_number.h"

namespace {

const char* const kProgramName = "maplegend";

// The lines gather in a buffer of this size (or of one line, for a longer one) between writes.
constexpr size_t kLegendBufferBytes = size_t{1} << 20;
// A tile number has at most 10 digits and no sign.
constexpr size_t kMaxNumberDigits = 10;

// Pieces of text are copied in blocks of this many bytes, which the compiler turns into a
// few moves instead of a call: on the benchmark's legend, 0.6 x the user time of copying
// each piece's exact length.
constexpr size_t kBlockBytes = 16;

// A piece of a line, held with room for its last block.
struct Piece {
    std::vector<char> bytes;
    size_t size = 0;
};

Piece makePiece(const std::string& text) {
    Piece piece;
    piece.size = text.size();
    piece.bytes.assign((text.size() + kBlockBytes - 1) / kBlockBytes * kBlockBytes + kBlockBytes,
                       '\0');
    std::memcpy(piece.bytes.data(), text.data(), text.size());
    return piece;
}

// Makes `middle` (with room for the longest) " : <first>, <second>, ".
void setMiddle(Piece& middle, const std::string& first, const std::string& second) {
    char* out = middle.bytes.data();
    std::memcpy(out, " : ", 3);
    std::memcpy(out + 3, first.data(), first.size());
    out += 3 + first.size();
    std::memcpy(out, ", ", 2);
    std::memcpy(out + 2, second.data(), second.size());
    out += 2 + second.size();
    std::memcpy(out, ", ", 2);
    middle.size = static_cast<size_t>(out + 2 - middle.bytes.data());
}

// Copies the piece to `out` block by block, up to kBlockBytes − 1 bytes beyond its end, and
// returns the end of the piece.
char* copyPiece(char* out, const Piece& piece) {
    const char* from = piece.bytes.data();
    for (size_t done = 0; done < piece.size; done += kBlockBytes) {
        std::memcpy(out + done, from + done, kBlockBytes);
    }
    return out + piece.size;
}

// The decimal text of the number last written, its digits ending at kDigitsEnd: the next
// line's number is one more, and its text comes from carrying into the last digits.
constexpr int kDigitsEnd = 16;
struct Decimal {
    char digits[kDigitsEnd + kBlockBytes] = {};
    int first = kDigitsEnd;  // where the digits begin
    int64_t value = -2;      // no number yet
};

// Copies the text of `n` to `out` in one block and returns the end of the number.
char* copyNumber(char* out, Decimal& number, int32_t n) {
    if (n == number.value + 1) {
        int at = kDigitsEnd - 1;
        while (at >= number.first && number.digits[at] == '9') {
            number.digits[at--] = '0';
        }
        if (at < number.first) {
            number.digits[at] = '1';
            number.first = at;
        } else {
            ++number.digits[at];
        }
    } else {
        char text[kMaxNumberDigits];
        char* end = std::to_chars(text, text + sizeof text, n).ptr;
        int length = static_cast<int>(end - text);
        number.first = kDigitsEnd - length;
        std::memcpy(number.digits + number.first, text, static_cast<size_t>(length));
    }
    number.value = n;
    std::memcpy(out, number.digits + number.first, kBlockBytes);
    return out + (kDigitsEnd - number.first);
}

// Writes the bytes from `begin` to `end` to the stream; false when it fails.
bool writeAll(std::FILE* stream, const char* begin, const char* end) {
    size_t size = static_cast<size_t>(end - begin);
    return std::fwrite(begin, 1, size, stream) == size;
}

}  // namespace

void writeLegendLines(std::FILE* stream, const std::vector<std::string> (&names)[3]) {
    const int32_t n1 = static_cast<int32_t>(names[0].size());
    const int32_t n2 = static_cast<int32_t>(names[1].size());
    const int32_t n3 = static_cast<int32_t>(names[2].size());
    if (n1 == 0 || n2 == 0 || n3 == 0) {
        return;
    }
    // What ends a line depends on k alone and is formed once; what follows the number stays
    // the same while k runs. Both are copied in whole blocks, of which the last may carry bytes
    // beyond the piece's end: the next piece, or the next line, writes over them.
    std::vector<Piece> endings(static_cast<size_t>(n3));
    size_t longestEnding = 0;
    for (int32_t k = 0; k < n3; ++k) {
        endings[k] = makePiece(names[2][k] + ".\n");
        longestEnding = std::max(longestEnding, endings[k].size);
    }
    // The middle is " : ", the first name, ", ", the second name and ", ".
    size_t longestMiddle = 7;
    for (int layer = 0; layer < 2; ++layer) {
        size_t longest = 0;
        for (const std::string& name : names[layer]) {
            longest = std::max(longest, name.size());
        }
        longestMiddle += longest;
    }
    // The room one line may take, blocks included.
    const size_t lineRoom = kMaxNumberDigits + longestMiddle + longestEnding + 2 * kBlockBytes;
    const size_t bufferBytes = std::max(kLegendBufferBytes, lineRoom);
    std::vector<char> buffer(bufferBytes);
    char* begin = buffer.data();
    char* limit = begin + bufferBytes - lineRoom;
    char* out = begin;
    Piece middle;
    middle.bytes.resize(longestMiddle + kBlockBytes);
    Decimal number;
    for (int32_t i = 0; i < n1; ++i) {
        for (int32_t j = 0; j < n2; ++j) {
            setMiddle(middle, names[0][i], names[1][j]);
            for (int32_t k = 0; k < n3; ++k) {
                if (out > limit) {
                    // Nothing written after a failure could be kept: stop at the first one.
                    if (!writeAll(stream, begin, out)) {
                        return;
                    }
                    out = begin;
                }
                out = copyNumber(out, number, tileNumber(i, j, k, n2, n3));
                out = copyPiece(out, middle);
                out = copyPiece(out, endings[k]);
            }
        }
    }
    writeAll(stream, begin, out);
}

std::string emptyLegendWarning(const std::string (&classListPaths)[3],
                               const int32_t (&classCounts)[3]) {
    for (int layer = 0; layer < 3; ++layer) {
        if (classCounts[layer] < 1) {
            return classListPaths[layer] + ": class count " + std::to_string(classCounts[layer]) +
                   ": the legend has no lines";
        }
    }
    return std::string();
}

int writeLegend() {
    InputFile listFile = openInput(kListConfigFile);
    ListConfig lists = readListConfig(listFile.get(), true, kListConfigFile);

    // Each list gets a stream of its own, even when one file is named for several lists, so
    // that each is read from its start.
    InputFile classFiles[3];
    int32_t classCounts[3];
    for (int layer = 0; layer < 3; ++layer) {
        const std::string& path = lists.classListPath[layer];
        classFiles[layer] = openInput(path);
        classCounts[layer] = readClassCount(classFiles[layer].get(), path);
    }
    // Checked before any name is read: counts this large would have the lists read in vain.
    int32_t count;
    if (!tileCount(classCounts[0], classCounts[1], classCounts[2], count)) {
        fail(kListConfigFile, tileCountOverflow(classCounts[0], classCounts[1], classCounts[2]));
    }
    std::vector<std::string> names[3];
    for (int layer = 0; layer < 3; ++layer) {
        names[layer] =
            readClassNames(classFiles[layer].get(), classCounts[layer], lists.classListPath[layer]);
    }

    // Only now is every name read: a legend named like one of the inputs replaces it only
    // after it has served.
    leftTemporaries({lists.legendPath}, StaleTemporaries::Removed);
    OutputFile legend = createOutput(lists.legendPath);
    writeLegendLines(legend.stream, names);
    listFile.reset();
    for (InputFile& classFile : classFiles) {
        classFile.reset();
    }
    commitOutput(legend);

    std::string warning = emptyLegendWarning(lists.classListPath, classCounts);
    if (!warning.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgramName,
                     escapeForTerminal(shownPath(warning)).c_str());
    }
    return 0;
}

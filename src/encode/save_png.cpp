#include "encode/save_png.h"

#include <SDL.h>
#include <libdeflate.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/error.h"
#include "common/output_file.h"
#include "encode/image_compression.h"
#include "image/pixel_rows.h"
#include "image/surface.h"

// The fastest setting whose files stay within 1.5 x the smallest on both kinds of tiles, as
// tilemap_png_settings (bench/png_settings.cpp) measured it; the figures are in the README.
const PngSettings kPngSettings = {1, PngFilter::Adaptive};

const PngSettings kPngSmallSettings = {10, PngFilter::Smallest};

const PngSettings& pngSettings() {
    return imageCompression() == ImageCompression::Small ? kPngSmallSettings : kPngSettings;
}

namespace {

// The compressed stream is cut into IDAT chunks of at most this size; PNG allows 2^31 - 1.
constexpr size_t kIdatBytes = size_t{1} << 20;

const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

void put32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// libdeflate's compressor for one image, released however the write ends.
struct Compressor {
    libdeflate_compressor* state;
    explicit Compressor(int level) : state(libdeflate_alloc_compressor(level)) {
        if (state == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~Compressor() { libdeflate_free_compressor(state); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

// The Paeth predictor, without branches so that the loops over a row run in vector
// registers: of left, up and up-left, the one nearest to left + up − up-left, ties in this
// order. The sums stay within 16 bits, which packs twice the lanes of int into a register.
inline uint8_t paeth(uint8_t left, uint8_t up, uint8_t upLeft) {
    int16_t a = left, b = up, c = upLeft;
    int16_t toLeft = static_cast<int16_t>(b > c ? b - c : c - b);
    int16_t toUp = static_cast<int16_t>(a > c ? a - c : c - a);
    int16_t sum = static_cast<int16_t>(a + b - 2 * c);
    int16_t toUpLeft = static_cast<int16_t>(sum < 0 ? -sum : sum);
    uint8_t upOrUpLeft = toUp <= toUpLeft ? up : upLeft;
    return toLeft <= toUp && toLeft <= toUpLeft ? left : upOrUpLeft;
}

// Writes the filter type byte and the row filtered by it: `bytes` bytes of `row` against the
// row above, `up` (zeros for the top row), for pixels of `pixelBytes` bytes.
// Built twice, for AVX2 and for any x86-64 processor, the first taken where it runs: the loops
// run in vector registers, twice as wide with AVX2. On the benchmark's PNG build: 0.83 x the
// user time of the build without the AVX2 copies.
#define TILEMAP_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

TILEMAP_VECTOR_CLONES
void filterRow(PngFilter filter, const uint8_t* row, const uint8_t* up, size_t bytes,
               size_t pixelBytes, uint8_t* out) {
    out[0] = static_cast<uint8_t>(filter);
    uint8_t* data = out + 1;
    switch (filter) {
        case PngFilter::None:
            std::memcpy(data, row, bytes);
            break;
        case PngFilter::Sub:
            // The first pixel has nothing on its left.
            std::memcpy(data, row, pixelBytes);
            for (size_t i = pixelBytes; i < bytes; ++i) {
                data[i] = static_cast<uint8_t>(row[i] - row[i - pixelBytes]);
            }
            break;
        case PngFilter::Up:
            for (size_t i = 0; i < bytes; ++i) {
                data[i] = static_cast<uint8_t>(row[i] - up[i]);
            }
            break;
        case PngFilter::Average:
            for (size_t i = 0; i < pixelBytes; ++i) {
                data[i] = static_cast<uint8_t>(row[i] - (up[i] >> 1));
            }
            for (size_t i = pixelBytes; i < bytes; ++i) {
                data[i] = static_cast<uint8_t>(row[i] - ((row[i - pixelBytes] + up[i]) >> 1));
            }
            break;
        case PngFilter::Paeth:
            // With nothing on the left, the predictor is the byte above.
            for (size_t i = 0; i < pixelBytes; ++i) {
                data[i] = static_cast<uint8_t>(row[i] - up[i]);
            }
            for (size_t i = pixelBytes; i < bytes; ++i) {
                data[i] = static_cast<uint8_t>(
                    row[i] - paeth(row[i - pixelBytes], up[i], up[i - pixelBytes]));
            }
            break;
        case PngFilter::Adaptive:
        case PngFilter::Smallest:
            break;
    }
}

// The filters the adaptive filter chooses among, in the order that breaks ties. Average is
// left out: on the benchmark's chunk images, of flat and of gradient tiles, no row had its
// smallest sum with it, and leaving it out takes a fifth of the choice's work.
constexpr PngFilter kAdaptiveCandidates[4] = {PngFilter::None, PngFilter::Sub, PngFilter::Up,
                                              PngFilter::Paeth};

// The magnitude of a filtered byte read as signed: the smaller of it and its negation.
inline uint64_t magnitude(uint8_t value) {
    uint8_t negated = static_cast<uint8_t>(-value);
    return value < negated ? value : negated;
}

// Adds to `sums` the magnitudes of bytes begin to end − 1 of the row filtered by each of
// kAdaptiveCandidates, with nothing (zeros) on the left of the first pixel.
void addFilteredSums(const uint8_t* row, const uint8_t* up, size_t begin, size_t end,
                     size_t pixelBytes, uint64_t sums[4]) {
    for (size_t i = begin; i < end; ++i) {
        uint8_t left = i >= pixelBytes ? row[i - pixelBytes] : 0;
        uint8_t upLeft = i >= pixelBytes ? up[i - pixelBytes] : 0;
        sums[0] += magnitude(row[i]);
        sums[1] += magnitude(static_cast<uint8_t>(row[i] - left));
        sums[2] += magnitude(static_cast<uint8_t>(row[i] - up[i]));
        sums[3] += magnitude(static_cast<uint8_t>(row[i] - paeth(left, up[i], upLeft)));
    }
}

#if defined(__x86_64__)
// With AVX2, 32 bytes at once: the Paeth predictor in bytes, and each candidate's magnitudes
// summed by the sum of absolute differences against zero.
#define TILEMAP_AVX2 __attribute__((target("avx2")))

TILEMAP_AVX2 inline __m256i load(const uint8_t* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Where p <= q, unsigned: all ones.
TILEMAP_AVX2 inline __m256i atMost(__m256i p, __m256i q) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(p, q), p);
}

TILEMAP_AVX2 inline __m256i distance(__m256i p, __m256i q) {
    return _mm256_or_si256(_mm256_subs_epu8(p, q), _mm256_subs_epu8(q, p));
}

// As paeth() does. The distance to up-left, |(up − upLeft) + (left − upLeft)|, is the sum of
// the two others where those differences have the same sign (saturated: it is only compared
// with them, each at most 255) and the distance between the two others where they have not.
TILEMAP_AVX2 inline __m256i paethPredictor(__m256i left, __m256i up, __m256i upLeft) {
    __m256i toLeft = distance(up, upLeft);
    __m256i toUp = distance(left, upLeft);
    __m256i sameSign = _mm256_cmpeq_epi8(atMost(upLeft, up), atMost(upLeft, left));
    __m256i toUpLeft =
        _mm256_blendv_epi8(distance(toLeft, toUp), _mm256_adds_epu8(toLeft, toUp), sameSign);
    __m256i upOrUpLeft = _mm256_blendv_epi8(upLeft, up, atMost(toUp, toUpLeft));
    __m256i leftWins = _mm256_and_si256(atMost(toLeft, toUp), atMost(toLeft, toUpLeft));
    return _mm256_blendv_epi8(upOrUpLeft, left, leftWins);
}

TILEMAP_AVX2 inline __m256i addMagnitudes(__m256i sums, __m256i filtered) {
    return _mm256_add_epi64(sums,
                            _mm256_sad_epu8(_mm256_abs_epi8(filtered), _mm256_setzero_si256()));
}

// Ones in the lanes from `first` on, zeros below.
TILEMAP_AVX2 inline __m256i lanesFrom(size_t first) {
    static const uint8_t kSteps[64] = {
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return load(kSteps + 32 - first);
}

TILEMAP_AVX2 void filteredSumsAvx2(const uint8_t* row, const uint8_t* up, size_t bytes,
                                   size_t pixelBytes, uint64_t sums[4]) {
    if (bytes < pixelBytes + 32) {
        addFilteredSums(row, up, 0, bytes, pixelBytes, sums);
        return;
    }
    addFilteredSums(row, up, 0, pixelBytes, pixelBytes, sums);
    __m256i none = _mm256_setzero_si256(), sub = none, upSum = none, paethSum = none;
    auto add = [&](size_t at, __m256i keep) TILEMAP_AVX2 {
        __m256i x = load(row + at), a = load(row + at - pixelBytes), b = load(up + at),
                c = load(up + at - pixelBytes);
        none = addMagnitudes(none, _mm256_and_si256(x, keep));
        sub = addMagnitudes(sub, _mm256_and_si256(_mm256_sub_epi8(x, a), keep));
        upSum = addMagnitudes(upSum, _mm256_and_si256(_mm256_sub_epi8(x, b), keep));
        paethSum = addMagnitudes(
            paethSum, _mm256_and_si256(_mm256_sub_epi8(x, paethPredictor(a, b, c)), keep));
    };
    const __m256i all = _mm256_set1_epi8(-1);
    size_t i = pixelBytes;
    for (; i + 32 <= bytes; i += 32) {
        add(i, all);
    }
    // The last 32 bytes of the row, only the lanes not yet summed counted.
    if (i < bytes) {
        add(bytes - 32, lanesFrom(i - (bytes - 32)));
    }
    const __m256i vectors[4] = {none, sub, upSum, paethSum};
    for (size_t f = 0; f < 4; ++f) {
        uint64_t parts[4];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(parts), vectors[f]);
        sums[f] += parts[0] + parts[1] + parts[2] + parts[3];
    }
}

// Writes the bytes of the row filtered by Paeth from byte `pixelBytes` on.
TILEMAP_AVX2 void paethRowAvx2(const uint8_t* row, const uint8_t* up, size_t bytes,
                               size_t pixelBytes, uint8_t* data) {
    size_t i = pixelBytes;
    for (; i + 32 <= bytes; i += 32) {
        __m256i predictor =
            paethPredictor(load(row + i - pixelBytes), load(up + i), load(up + i - pixelBytes));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + i),
                            _mm256_sub_epi8(load(row + i), predictor));
    }
    for (; i < bytes; ++i) {
        data[i] =
            static_cast<uint8_t>(row[i] - paeth(row[i - pixelBytes], up[i], up[i - pixelBytes]));
    }
}
#endif

bool hasAvx2() {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

// The sums of magnitudes of the row's bytes filtered by each of kAdaptiveCandidates, read as
// signed, found in one pass over the row without writing the filtered bytes.
void filteredSums(const uint8_t* row, const uint8_t* up, size_t bytes, size_t pixelBytes,
                  uint64_t sums[4]) {
    sums[0] = sums[1] = sums[2] = sums[3] = 0;
#if defined(__x86_64__)
    if (hasAvx2()) {
        filteredSumsAvx2(row, up, bytes, pixelBytes, sums);
    } else {
        addFilteredSums(row, up, 0, bytes, pixelBytes, sums);
    }
#else
    addFilteredSums(row, up, 0, bytes, pixelBytes, sums);
#endif
}

// The adaptive filter's choice for a row of `bytes` bytes: the candidate whose filtered bytes
// have the smallest sum of magnitudes (smaller sums compress better).
PngFilter adaptiveFilter(const uint8_t* row, const uint8_t* up, size_t bytes, size_t pixelBytes) {
    uint64_t sums[4];
    filteredSums(row, up, bytes, pixelBytes, sums);
    size_t best = 0;
    for (size_t f = 1; f < 4; ++f) {
        if (sums[f] < sums[best]) {
            best = f;
        }
    }
    return kAdaptiveCandidates[best];
}

// As filterRow, Paeth in bytes with AVX2: the portable loop works in 16-bit lanes, half as many
// bytes to a register.
void writeFilteredRow(PngFilter filter, const uint8_t* row, const uint8_t* up, size_t bytes,
                      size_t pixelBytes, uint8_t* out) {
#if defined(__x86_64__)
    if (filter == PngFilter::Paeth && hasAvx2()) {
        out[0] = static_cast<uint8_t>(filter);
        for (size_t i = 0; i < pixelBytes; ++i) {
            out[1 + i] = static_cast<uint8_t>(row[i] - up[i]);
        }
        paethRowAvx2(row, up, bytes, pixelBytes, out + 1);
        return;
    }
#endif
    filterRow(filter, row, up, bytes, pixelBytes, out);
}

// The Smallest filter's trials: a filtered row compressed alone by libdeflate at kTrialLevel,
// for the bytes it takes.
constexpr int kTrialLevel = 1;

struct Trials {
    libdeflate_compressor* compressor;
    uint8_t* spare;  // room for the rows filtered otherwise
    uint8_t* out;    // room for a compressed trial, of all the rows at most
    size_t outBytes;
};

// The bytes of the room for the trials of `rows` rows of `rowBytes` bytes.
size_t trialRoomBytes(const Compressor& compressor, size_t rowBytes, size_t rows) {
    const size_t filtered = (rowBytes + 1) * rows;
    return filtered + libdeflate_deflate_compress_bound(compressor.state, filtered);
}

// Points `trials` into its room at `at`, of trialRoomBytes for `rows` rows.
void placeTrials(Trials& trials, uint8_t* at, size_t rowBytes, size_t rows, size_t roomBytes) {
    trials.spare = at;
    trials.out = at + (rowBytes + 1) * rows;
    trials.outBytes = roomBytes - (rowBytes + 1) * rows;
}

// The Smallest filter's choice for the row whose filtered form goes to `out`: of the two
// candidates of the adaptive filter with the least sums, the one whose filtered row compresses
// into fewer bytes (a tie to the first in kAdaptiveCandidates' order). `last` gets the filter
// whose row the trials leave at `out`. On the benchmark's chunk images, trials of all five
// filters gave larger files (0.5 % on flat tiles) in 1.3 x the time, and trials after the rows
// above them (as the whole stream sees them) larger ones still.
PngFilter smallestFilter(const uint8_t* row, const uint8_t* up, size_t rowBytes, size_t pixelBytes,
                         uint8_t* out, const Trials& trials, PngFilter& last) {
    uint64_t sums[4];
    filteredSums(row, up, rowBytes, pixelBytes, sums);
    size_t first = 0;
    for (size_t f = 1; f < 4; ++f) {
        if (sums[f] < sums[first]) {
            first = f;
        }
    }
    size_t second = first == 0 ? 1 : 0;
    for (size_t f = 0; f < 4; ++f) {
        if (f != first && sums[f] < sums[second]) {
            second = f;
        }
    }
    // In kAdaptiveCandidates' order, for the tie.
    const PngFilter candidates[2] = {kAdaptiveCandidates[std::min(first, second)],
                                     kAdaptiveCandidates[std::max(first, second)]};
    PngFilter chosen = candidates[0];
    size_t least = 0;
    for (size_t k = 0; k < 2; ++k) {
        writeFilteredRow(candidates[k], row, up, rowBytes, pixelBytes, out);
        size_t bytes = libdeflate_deflate_compress(trials.compressor, out, rowBytes + 1, trials.out,
                                                   trials.outBytes);
        // The room holds the bound: 0 (did not fit) cannot happen.
        if (k == 0 || (bytes != 0 && bytes < least)) {
            chosen = candidates[k];
            least = bytes;
        }
    }
    last = candidates[1];
    return chosen;
}

// Writes one chunk: length, type, data and the CRC of type and data. Returns false when the
// stream failed; the output keeps the reason.
bool writeChunk(std::FILE* stream, const char* type, const uint8_t* data, size_t length) {
    uint8_t head[8];
    put32(head, static_cast<uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    // A null buffer would restart the CRC.
    if (length > 0) {
        crc = libdeflate_crc32(crc, data, length);
    }
    uint8_t tail[4];
    put32(tail, crc);
    return std::fwrite(head, 1, sizeof head, stream) == sizeof head &&
           (length == 0 || std::fwrite(data, 1, length, stream) == length) &&
           std::fwrite(tail, 1, sizeof tail, stream) == sizeof tail;
}

void checkImage(const std::string& path, int32_t width, int32_t height,
                const PngSettings& settings) {
    if (settings.level < 0 || settings.level > 12) {
        fail(path, "cannot write: no compression level " + std::to_string(settings.level) +
                       ", expected 0 to 12");
    }
    if (width < 1 || height < 1) {
        fail(path, "cannot write: a PNG image has at least one pixel each way, found " +
                       std::to_string(width) + " x " + std::to_string(height));
    }
}

// Room for filtering rows of `rowBytes` bytes: two converted rows and one above, in `buffer`
// from `offset` on.
struct FilterRoom {
    uint8_t* scratch[3];
};

size_t filterRoomBytes(size_t rowBytes) {
    return 3 * rowBytes;
}

FilterRoom filterRoom(uint8_t* at, size_t rowBytes) {
    return {{at, at + rowBytes, at + 2 * rowBytes}};
}

// How filterRows filters: rows of `rowBytes` bytes of pixels of `pixelBytes` bytes, with
// `filter`, converting them in `room`.
struct RowFiltering {
    size_t rowBytes = 0;
    size_t pixelBytes = 0;
    PngFilter filter = PngFilter::Adaptive;
    FilterRoom room = {};
    const Trials* trials = nullptr;  // for the Smallest filter only
};

// Filters rows first to end − 1 into `out`, each as its filter type byte and its bytes, against
// `above` for the first (zeros for the image's top row). Row y is `rowAt(y, scratch)`: pointing
// into its own pixels, or converted into `scratch`, one row that differs between even and odd
// rows.
template <typename Rows>
void filterRows(Rows rowAt, int32_t first, int32_t end, const uint8_t* above,
                const RowFiltering& how, uint8_t* out) {
    // Taken once: `out` may alias anything, and the loops below write through it.
    const size_t rowBytes = how.rowBytes;
    const size_t pixelBytes = how.pixelBytes;
    const PngFilter filter = how.filter;
    const FilterRoom room = how.room;
    const Trials* const trials = how.trials;
    const size_t filteredRow = rowBytes + 1;
    const uint8_t* up = above;
    uint8_t* const begin = out;
    PngFilter last = PngFilter::None;
    for (int32_t y = first; y < end; ++y, out += filteredRow) {
        const uint8_t* row = rowAt(y, room.scratch[y & 1]);
        PngFilter chosen = filter;
        if (filter == PngFilter::Adaptive) {
            chosen = adaptiveFilter(row, up, rowBytes, pixelBytes);
        } else if (filter == PngFilter::Smallest) {
            chosen = smallestFilter(row, up, rowBytes, pixelBytes, out, *trials, last);
        }
        // The trials leave the last filter's row in place.
        if (filter != PngFilter::Smallest || chosen != last) {
            writeFilteredRow(chosen, row, up, rowBytes, pixelBytes, out);
        }
        up = row;
    }
    if (filter == PngFilter::Smallest) {
        // A row's trial cannot see a row far above that it repeats (tiles repeat down a map),
        // which the adaptive filter's choices may keep for the stream to match: of the two
        // filterings of the rows, the one libdeflate compresses smaller at kTrialLevel is kept.
        // On the end-to-end tests' map, whose tile of noise repeats down the map, the trials'
        // filtering alone gave 1.03 x the bytes of the fast setting's files, this 0.96 x.
        const size_t bytes = filteredRow * static_cast<size_t>(end - first);
        RowFiltering adaptive = how;
        adaptive.filter = PngFilter::Adaptive;
        adaptive.trials = nullptr;
        filterRows(rowAt, first, end, above, adaptive, trials->spare);
        size_t own = libdeflate_deflate_compress(trials->compressor, begin, bytes, trials->out,
                                                 trials->outBytes);
        size_t adaptiveBytes = libdeflate_deflate_compress(trials->compressor, trials->spare, bytes,
                                                           trials->out, trials->outBytes);
        if (adaptiveBytes != 0 && adaptiveBytes < own) {
            std::memcpy(begin, trials->spare, bytes);
        }
    }
}

// The trials' compressor and its room, when `settings` filter for the fewest bytes.
struct TrialState {
    std::unique_ptr<Compressor> compressor;
    Trials trials = {nullptr, nullptr, nullptr, 0};
    const Trials* use() const { return compressor ? &trials : nullptr; }
};

TrialState trialState(const PngSettings& settings) {
    TrialState state;
    if (settings.filter == PngFilter::Smallest) {
        state.compressor.reset(new Compressor(kTrialLevel));
        state.trials.compressor = state.compressor->state;
    }
    return state;
}

struct Span {
    const uint8_t* data;
    size_t length;
};

// Writes the PNG file: signature, header, the zlib stream that `stream` holds piece after
// piece in IDAT chunks of at most kIdatBytes, and the end.
OutputResult writePngFile(const std::string& path, int32_t width, int32_t height, int32_t channels,
                          const std::vector<Span>& stream) {
    uint8_t header[13];
    put32(header, static_cast<uint32_t>(width));
    put32(header + 4, static_cast<uint32_t>(height));
    header[8] = 8;                             // bits per channel
    header[9] = channels == 4 ? 6 : 2;         // RGBA or RGB
    header[10] = header[11] = header[12] = 0;  // deflate, adaptive filtering, no interlace

    size_t total = 0;
    for (const Span& span : stream) {
        total += span.length;
    }
    OutputFile output = createOutput(path);
    std::FILE* file = output.stream;
    // commitOutput reports a failed write; nothing written after it could be kept.
    bool written = std::fwrite(kSignature, 1, sizeof kSignature, file) == sizeof kSignature &&
                   writeChunk(file, "IHDR", header, sizeof header);
    size_t piece = 0, offset = 0;  // where the next IDAT begins in `stream`
    while (written && total > 0) {
        size_t length = total < kIdatBytes ? total : kIdatBytes;
        total -= length;
        uint8_t head[8];
        put32(head, static_cast<uint32_t>(length));
        std::memcpy(head + 4, "IDAT", 4);
        uint32_t crc = libdeflate_crc32(0, head + 4, 4);
        written = std::fwrite(head, 1, sizeof head, file) == sizeof head;
        while (written && length > 0) {
            const Span& span = stream[piece];
            size_t part = span.length - offset < length ? span.length - offset : length;
            if (part > 0) {
                crc = libdeflate_crc32(crc, span.data + offset, part);
                written = std::fwrite(span.data + offset, 1, part, file) == part;
            }
            length -= part;
            offset += part;
            if (offset == span.length) {
                ++piece;
                offset = 0;
            }
        }
        uint8_t tail[4];
        put32(tail, crc);
        written = written && std::fwrite(tail, 1, sizeof tail, file) == sizeof tail;
    }
    if (written) {
        writeChunk(file, "IEND", nullptr, 0);
    }
    return commitOutput(output);
}

// Filters and compresses the image whose rows `rowAt` gives (as filterRows takes them), then
// writes it. `channels` is 3 or 4.
template <typename Rows>
OutputResult encodePng(const std::string& path, int32_t width, int32_t height, int32_t channels,
                       Rows rowAt, std::vector<uint8_t>& buffer, const PngSettings& settings) {
    checkImage(path, width, height, settings);
    const size_t pixelBytes = static_cast<size_t>(channels);
    const size_t rowBytes = static_cast<size_t>(width) * pixelBytes;
    const size_t filteredBytes = (rowBytes + 1) * static_cast<size_t>(height);
    Compressor compressor(settings.level);
    const size_t bound = libdeflate_zlib_compress_bound(compressor.state, filteredBytes);
    TrialState trials = trialState(settings);
    const size_t trialBytes =
        trials.compressor ? trialRoomBytes(*trials.compressor, rowBytes, size_t(height)) : 0;

    // One block: a row of zeros above the top row, the room for filtering, the filtered image,
    // the compressed stream and the room for the trials of the Smallest filter.
    const size_t roomBytes = filterRoomBytes(rowBytes);
    buffer.resize(rowBytes + roomBytes + filteredBytes + bound + trialBytes);
    uint8_t* zeros = buffer.data();
    std::memset(zeros, 0, rowBytes);
    FilterRoom room = filterRoom(zeros + rowBytes, rowBytes);
    uint8_t* filtered = zeros + rowBytes + roomBytes;
    uint8_t* compressed = filtered + filteredBytes;
    placeTrials(trials.trials, compressed + bound, rowBytes, size_t(height), trialBytes);
    filterRows(rowAt, 0, height, zeros, {rowBytes, pixelBytes, settings.filter, room, trials.use()},
               filtered);
    size_t compressedBytes =
        libdeflate_zlib_compress(compressor.state, filtered, filteredBytes, compressed, bound);
    if (compressedBytes == 0) {
        fail(path, "cannot write: the compressed image did not fit its bound");
    }
    return writePngFile(path, width, height, channels, {{compressed, compressedBytes}});
}

// Row y of a surface in the chunk layout, converted into `scratch`.
struct SurfaceRows {
    const uint8_t* pixels;
    ptrdiff_t pitch;
    int32_t width;
    const PixelRowRoutines* routines;
    const uint8_t* operator()(int32_t y, uint8_t* scratch) const {
        // Rows of a 32-bit surface start on 4-byte boundaries.
        routines->toRgbRow(reinterpret_cast<const uint32_t*>(pixels + pitch * y), width, scratch);
        return scratch;
    }
};

}  // namespace

OutputResult writePng(const PixelBuffer& image, const std::string& path,
                      std::vector<uint8_t>& buffer, const PngSettings& settings) {
    if (image.channels != 3 && image.channels != 4) {
        fail(path, "cannot write: PNG images are written from 3 or 4 channels, found " +
                       std::to_string(image.channels));
    }
    return encodePng(
        path, image.width, image.height, image.channels,
        [&image](int32_t y, uint8_t*) { return image.pixels + image.stride * y; }, buffer,
        settings);
}

OutputResult savePng(SDL_Surface* surface, const std::string& path, std::vector<uint8_t>& buffer,
                     const PngSettings& settings) {
    if (!isChunkLayout(surface->format)) {
        fail(path,
             "cannot write: PNG images are written from 32-bit surfaces in the chunk layout only");
    }
    SurfaceLock lock(surface);
    SurfaceRows rows = {static_cast<const uint8_t*>(surface->pixels), surface->pitch, surface->w,
                        &pixelRowRoutines()};
    return encodePng(path, surface->w, surface->h, 3, rows, buffer, settings);
}

PngBands pngBands(const std::string& path, int32_t width, int32_t height,
                  const std::vector<int32_t>& bandStarts, const PngSettings& settings) {
    PngBands bands;
    bands.path = path;
    bands.width = width;
    bands.height = height;
    bands.starts = bandStarts;
    bands.settings = settings;
    bands.pieces.resize(bandStarts.size());
    bands.adlers.resize(bandStarts.size(), 1);
    bands.filteredBytes.resize(bandStarts.size(), 0);
    if (settings.filter == PngFilter::Smallest) {
        bands.filtered.resize((3 * static_cast<size_t>(std::max(width, 0)) + 1) *
                              static_cast<size_t>(std::max(height, 0)));
    }
    return bands;
}

uint64_t pngEncoderBytes(const PngSettings& settings) {
    // libdeflate 1.14 allocates 205 kB at level 1, 672 kB at 2 to 9 and 9.01 MB at 10 to 12.
    auto compressorBytes = [](int level) -> uint64_t {
        return level >= 10 ? uint64_t{9} << 20 : level >= 2 ? uint64_t{1} << 20 : uint64_t{1} << 18;
    };
    uint64_t bytes = compressorBytes(settings.level);
    if (settings.filter == PngFilter::Smallest) {
        bytes += compressorBytes(kTrialLevel);
    }
    return bytes;
}

uint64_t pngBandsHeldBytes(int32_t width, int32_t height, const PngSettings& settings) {
    if (settings.filter != PngFilter::Smallest) {
        return 0;
    }
    // The filtered image, and the compressed stream of at most a little more.
    const uint64_t filtered =
        (3 * uint64_t(std::max(width, 0)) + 1) * uint64_t(std::max(height, 0));
    return 2 * filtered + pngEncoderBytes(settings) + (uint64_t{64} << 10);
}

void encodePngBand(PngBands& bands, size_t band, const uint8_t* pixels, ptrdiff_t pitch,
                   std::vector<uint8_t>& buffer) {
    const int32_t first = bands.starts[band];
    const int32_t end = band + 1 < bands.starts.size() ? bands.starts[band + 1] : bands.height;
    checkImage(bands.path, bands.width, bands.height, bands.settings);
    const size_t rowBytes = 3 * static_cast<size_t>(bands.width);
    const size_t filteredBytes = (rowBytes + 1) * static_cast<size_t>(end - first);
    const size_t roomBytes = filterRoomBytes(rowBytes);
    const bool whole = bands.settings.filter == PngFilter::Smallest;
    TrialState trials = trialState(bands.settings);
    const size_t trialBytes =
        trials.compressor ? trialRoomBytes(*trials.compressor, rowBytes, size_t(end - first)) : 0;
    // The Smallest filter's rows go straight to their place in the whole filtered image.
    buffer.resize(rowBytes + roomBytes + (whole ? 0 : filteredBytes) + trialBytes);
    uint8_t* above = buffer.data();
    FilterRoom room = filterRoom(above + rowBytes, rowBytes);
    uint8_t* filtered = whole ? bands.filtered.data() + (rowBytes + 1) * static_cast<size_t>(first)
                              : above + rowBytes + roomBytes;
    placeTrials(trials.trials, above + rowBytes + roomBytes + (whole ? 0 : filteredBytes), rowBytes,
                size_t(end - first), trialBytes);
    SurfaceRows rows = {pixels, pitch, bands.width, &pixelRowRoutines()};
    if (first == 0) {
        std::memset(above, 0, rowBytes);
    } else {
        rows(first - 1, above);
    }
    filterRows(rows, first, end, above, {rowBytes, 3, bands.settings.filter, room, trials.use()},
               filtered);
    if (whole) {
        return;
    }
    bands.adlers[band] = libdeflate_adler32(1, filtered, filteredBytes);
    bands.filteredBytes[band] = filteredBytes;

    // A piece of raw deflate data flushed to a byte boundary, the last band's ending the
    // stream: the pieces in order make one stream, each starting afresh.
    z_stream stream = {};
    int level = bands.settings.level > 9 ? 9 : bands.settings.level;
    int result = deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (result == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (result != Z_OK) {
        fail(bands.path,
             "cannot write: zlib cannot start deflate at level " + std::to_string(level));
    }
    std::vector<uint8_t>& piece = bands.pieces[band];
    piece.resize(deflateBound(&stream, static_cast<uLong>(filteredBytes)) + 16);
    stream.next_in = filtered;
    stream.avail_in = static_cast<uInt>(filteredBytes);
    stream.next_out = piece.data();
    stream.avail_out = static_cast<uInt>(piece.size());
    bool last = band + 1 == bands.starts.size();
    result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    // All of it in one call: the output has room for more than the bound.
    bool done =
        stream.avail_in == 0 && stream.avail_out > 0 && result == (last ? Z_STREAM_END : Z_OK);
    size_t used = piece.size() - stream.avail_out;
    deflateEnd(&stream);
    if (!done) {
        fail(bands.path, "cannot write: zlib did not compress a band whole");
    }
    piece.resize(used);
}

OutputResult writePngBands(const PngBands& bands) {
    checkImage(bands.path, bands.width, bands.height, bands.settings);
    if (bands.settings.filter == PngFilter::Smallest) {
        Compressor compressor(bands.settings.level);
        std::vector<uint8_t> compressed(
            libdeflate_zlib_compress_bound(compressor.state, bands.filtered.size()));
        size_t compressedBytes =
            libdeflate_zlib_compress(compressor.state, bands.filtered.data(), bands.filtered.size(),
                                     compressed.data(), compressed.size());
        if (compressedBytes == 0) {
            fail(bands.path, "cannot write: the compressed image did not fit its bound");
        }
        return writePngFile(bands.path, bands.width, bands.height, 3,
                            {{compressed.data(), compressedBytes}});
    }
    // The zlib header: deflate with a window of 32 KiB, no dictionary; and the Adler-32 of the
    // whole, from those of the bands.
    static const uint8_t kZlibHeader[2] = {0x78, 0x01};
    uLong adler = 1;
    std::vector<Span> stream = {{kZlibHeader, sizeof kZlibHeader}};
    for (size_t band = 0; band < bands.pieces.size(); ++band) {
        stream.push_back({bands.pieces[band].data(), bands.pieces[band].size()});
        adler = adler32_combine(adler, bands.adlers[band],
                                static_cast<z_off_t>(bands.filteredBytes[band]));
    }
    uint8_t trailer[4];
    put32(trailer, static_cast<uint32_t>(adler));
    stream.push_back({trailer, sizeof trailer});
    return writePngFile(bands.path, bands.width, bands.height, 3, stream);
}

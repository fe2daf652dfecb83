#include "image/pixel_rows.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#define TILEMAP_X86 1
#include <immintrin.h>
#endif

namespace {

// Which byte of a pixel value (0 the lowest: blue) goes first, second and third into a row.
struct ByteOrder {
    int byteOf[3];
};

constexpr ByteOrder kBgr = {{0, 1, 2}};
constexpr ByteOrder kRgb = {{2, 1, 0}};

void blendPixels(const uint32_t* __restrict source, uint32_t* __restrict target, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        uint32_t s = source[i];
        uint32_t d = target[i];
        uint32_t alpha = s >> 24;
        uint32_t dr = (d >> 16) & 0xFF, dg = (d >> 8) & 0xFF, db = d & 0xFF;
        // Unsigned, like SDL's: a negative difference wraps, and what carries
        // out of a component lands where SDL's lands.
        uint32_t r = (((((s >> 16) & 0xFF) - dr) * alpha + 255) >> 8) + dr;
        uint32_t g = (((((s >> 8) & 0xFF) - dg) * alpha + 255) >> 8) + dg;
        uint32_t b = ((((s & 0xFF) - db) * alpha + 255) >> 8) + db;
        uint32_t blended = (r << 16) | (g << 8) | b;
        // An opaque pixel is its own colour: the rounding above would lift it one level
        // towards a brighter pixel beneath. The unused top byte stays as it was.
        uint32_t opaque = (d & 0xFF000000) | (s & 0x00FFFFFF);
        target[i] = alpha == 0 ? d : alpha == 255 ? opaque : blended;
    }
}

// blendPixels over a target of 0: no difference wraps and nothing carries, and alpha 0 and
// 255 need no case of their own.
void blendPixelsOntoClear(const uint32_t* __restrict source, uint32_t* __restrict target,
                          int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        uint32_t s = source[i];
        uint32_t alpha = s >> 24;
        uint32_t r = (((s >> 16) & 0xFF) * alpha + 255) >> 8;
        uint32_t g = (((s >> 8) & 0xFF) * alpha + 255) >> 8;
        uint32_t b = ((s & 0xFF) * alpha + 255) >> 8;
        target[i] = (r << 16) | (g << 8) | b;
    }
}

// Row `row` of rows lying `pitch` bytes apart from `first`.
template <typename Pixel>
Pixel* rowAt(Pixel* first, ptrdiff_t pitch, int32_t row) {
    using Byte =
        typename std::conditional<std::is_const<Pixel>::value, const uint8_t, uint8_t>::type;
    return reinterpret_cast<Pixel*>(reinterpret_cast<Byte*>(first) + pitch * row);
}

// blendRows through a variant's blendRow.
template <void (*blendRow)(const uint32_t*, uint32_t*, int32_t)>
void blendRowsOneByOne(const uint32_t* source, ptrdiff_t sourcePitch, uint32_t* target,
                       ptrdiff_t targetPitch, int32_t count, int32_t rows) {
    for (int32_t row = 0; row < rows; ++row) {
        blendRow(rowAt(source, sourcePitch, row), rowAt(target, targetPitch, row), count);
    }
}

// blendRowsOntoClear through a variant's row routine.
template <void (*ontoClear)(const uint32_t*, uint32_t*, int32_t)>
void ontoClearOneByOne(const uint32_t* source, ptrdiff_t sourcePitch, uint32_t* target,
                       ptrdiff_t targetPitch, int32_t count, int32_t rows) {
    for (int32_t row = 0; row < rows; ++row) {
        ontoClear(rowAt(source, sourcePitch, row), rowAt(target, targetPitch, row), count);
    }
}

void toBytes(const uint32_t* pixels, int32_t count, uint8_t* out, const ByteOrder& order) {
    for (int32_t x = 0; x < count; ++x) {
        uint32_t value = pixels[x];
        uint8_t* bytes = out + 3 * static_cast<size_t>(x);
        bytes[0] = static_cast<uint8_t>(value >> (8 * order.byteOf[0]));
        bytes[1] = static_cast<uint8_t>(value >> (8 * order.byteOf[1]));
        bytes[2] = static_cast<uint8_t>(value >> (8 * order.byteOf[2]));
    }
}

// The zero bytes that end a BMP row of `count` pixels on a multiple of 4 bytes.
void padBmpRow(int32_t count, uint8_t* out) {
    if (count <= 0) {
        return;
    }
    size_t used = 3 * static_cast<size_t>(count);
    std::memset(out + used, 0, ((used + 3) & ~size_t{3}) - used);
}

void toRgbaPixels(const uint32_t* pixels, int32_t count, uint8_t* out) {
    for (int32_t x = 0; x < count; ++x) {
        uint32_t value = pixels[x];
        uint8_t* bytes = out + 4 * static_cast<size_t>(x);
        bytes[0] = static_cast<uint8_t>(value >> 16);
        bytes[1] = static_cast<uint8_t>(value >> 8);
        bytes[2] = static_cast<uint8_t>(value);
        bytes[3] = 255;
    }
}

void rgbaToRgbPixels(const uint8_t* rgba, int32_t count, uint8_t* out) {
    for (int32_t x = 0; x < count; ++x) {
        std::memcpy(out + 3 * static_cast<size_t>(x), rgba + 4 * static_cast<size_t>(x), 3);
    }
}

bool always() {
    return true;
}

void toBgrRowPortable(const uint32_t* pixels, int32_t count, uint8_t* out) {
    toBytes(pixels, count, out, kBgr);
    padBmpRow(count, out);
}

void toRgbRowPortable(const uint32_t* pixels, int32_t count, uint8_t* out) {
    toBytes(pixels, count, out, kRgb);
}

#ifdef TILEMAP_X86

// Byte shuffles that turn groups of four pixels (16 bytes) into their 12 bytes in a row.
struct RowShuffles {
    ByteOrder order;
    // Sixteen pixels, in four groups, make 48 bytes: bytes 16 j to 16 j + 15 come from groups
    // j (block[j][0]) and j + 1 (block[j][1]). 0x80 gives a zero byte, to be or-ed over.
    alignas(16) uint8_t block[3][2][16];
    // Each 16 bytes: the four pixels' 12 bytes, then four zero bytes.
    alignas(32) uint8_t packed[32];
};

constexpr RowShuffles makeShuffles(ByteOrder order) {
    RowShuffles shuffles{};
    shuffles.order = order;
    for (int j = 0; j < 3; ++j) {
        for (int from = 0; from < 2; ++from) {
            for (int i = 0; i < 16; ++i) {
                int byte = 16 * j + i;
                int pixel = byte / 3;
                shuffles.block[j][from][i] =
                    pixel / 4 == j + from
                        ? static_cast<uint8_t>(4 * (pixel % 4) + order.byteOf[byte % 3])
                        : uint8_t{0x80};
            }
        }
    }
    for (int i = 0; i < 32; ++i) {
        int byte = i % 16;
        shuffles.packed[i] = byte < 12
                                 ? static_cast<uint8_t>(4 * (byte / 3) + order.byteOf[byte % 3])
                                 : uint8_t{0x80};
    }
    return shuffles;
}

constexpr RowShuffles kBgrShuffles = makeShuffles(kBgr);
constexpr RowShuffles kRgbShuffles = makeShuffles(kRgb);

const __m128i* vectorsOf(const uint8_t* bytes) {
    return reinterpret_cast<const __m128i*>(bytes);
}

bool hasSse41() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
}

bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Four pixels blended as blendPixels blends them. In 16-bit lanes the wrapped products and
// sums keep the low byte of each component's result, with its carry in bit 8: blue and red
// share one lane pair, green has its own (the lane above it, alpha over the target's top
// byte, is dropped).
__attribute__((target("sse4.1"))) inline __m128i blendFour(__m128i s, __m128i d) {
    const __m128i lowBytes = _mm_set1_epi32(0x00FF00FF);
    const __m128i round = _mm_set1_epi16(255);
    const __m128i alphaSpread =
        _mm_setr_epi8(3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128, 15, -128, 15, -128);
    __m128i alpha = _mm_shuffle_epi8(s, alphaSpread);
    __m128i sRb = _mm_and_si128(s, lowBytes), dRb = _mm_and_si128(d, lowBytes);
    __m128i sG = _mm_srli_epi16(s, 8), dG = _mm_srli_epi16(d, 8);
    __m128i rb = _mm_add_epi16(
        _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(sRb, dRb), alpha), round), 8),
        dRb);
    __m128i g = _mm_add_epi16(
        _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(sG, dG), alpha), round), 8), dG);
    // Blue's carry goes to bit 24; red's and green's fall out of the pixel, as in SDL's shifts.
    __m128i blended = _mm_or_si128(_mm_and_si128(rb, lowBytes),
                                   _mm_and_si128(_mm_slli_epi32(g, 8), _mm_set1_epi32(0xFF00)));
    blended =
        _mm_or_si128(blended, _mm_and_si128(_mm_slli_epi32(rb, 16), _mm_set1_epi32(0x01000000)));
    // Alpha 0 keeps the target; alpha 255 takes the source's three colour bytes over the
    // target's top byte.
    __m128i alphaOnly = _mm_srli_epi32(s, 24);
    __m128i transparent = _mm_cmpeq_epi32(alphaOnly, _mm_setzero_si128());
    __m128i opaque = _mm_cmpeq_epi32(alphaOnly, _mm_set1_epi32(0xFF));
    __m128i kept = _mm_blendv_epi8(blended, d, _mm_or_si128(transparent, opaque));
    return _mm_blendv_epi8(kept, s, _mm_and_si128(opaque, _mm_set1_epi32(0x00FFFFFF)));
}

__attribute__((target("sse4.1"))) inline void blendFourAt(const uint32_t* source,
                                                          uint32_t* target) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(target));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target), blendFour(s, d));
}

// Four pixels' 12 bytes, stored as 8 and 4 so that nothing beyond them is written.
__attribute__((target("sse4.1"))) inline void packFourAt(const uint32_t* pixels, uint8_t* out,
                                                         __m128i packed) {
    __m128i bytes =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
    uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
    std::memcpy(out + 8, &last, sizeof last);
}

__attribute__((target("sse4.1"))) void blendRowSse41(const uint32_t* source, uint32_t* target,
                                                     int32_t count) {
    int32_t i = 0;
    for (; count - i >= 4; i += 4) {
        blendFourAt(source + i, target + i);
    }
    blendPixels(source + i, target + i, count - i);
}

// Four pixels as blendPixelsOntoClear makes them: red and blue share one pair of 16-bit lanes,
// green has one of its own, and no result reaches beyond its byte.
__attribute__((target("sse4.1"))) inline __m128i ontoClearFour(__m128i s) {
    const __m128i round = _mm_set1_epi16(255);
    const __m128i alphaSpread =
        _mm_setr_epi8(3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128, 15, -128, 15, -128);
    __m128i alpha = _mm_shuffle_epi8(s, alphaSpread);
    __m128i sRb = _mm_and_si128(s, _mm_set1_epi32(0x00FF00FF));
    __m128i sG = _mm_and_si128(_mm_srli_epi32(s, 8), _mm_set1_epi32(0xFF));
    __m128i rb = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(sRb, alpha), round), 8);
    __m128i g = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(sG, alpha), round), 8);
    return _mm_or_si128(rb, _mm_slli_epi32(g, 8));
}

__attribute__((target("sse4.1"))) inline void ontoClearFourAt(const uint32_t* source,
                                                              uint32_t* target) {
    __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target), ontoClearFour(s));
}

__attribute__((target("sse4.1"))) void ontoClearRowSse41(const uint32_t* source, uint32_t* target,
                                                         int32_t count) {
    int32_t i = 0;
    for (; count - i >= 4; i += 4) {
        ontoClearFourAt(source + i, target + i);
    }
    blendPixelsOntoClear(source + i, target + i, count - i);
}

__attribute__((target("sse4.1"))) void toBytesSse41(const uint32_t* pixels, int32_t count,
                                                    uint8_t* out, const RowShuffles& shuffles) {
    const __m128i* block = vectorsOf(&shuffles.block[0][0][0]);
    int32_t x = 0;
    for (; count - x >= 16; x += 16) {
        const __m128i* in = reinterpret_cast<const __m128i*>(pixels + x);
        __m128i group0 = _mm_loadu_si128(in), group1 = _mm_loadu_si128(in + 1);
        __m128i group2 = _mm_loadu_si128(in + 2), group3 = _mm_loadu_si128(in + 3);
        __m128i* to = reinterpret_cast<__m128i*>(out + 3 * static_cast<size_t>(x));
        _mm_storeu_si128(to, _mm_or_si128(_mm_shuffle_epi8(group0, _mm_load_si128(block)),
                                          _mm_shuffle_epi8(group1, _mm_load_si128(block + 1))));
        _mm_storeu_si128(to + 1, _mm_or_si128(_mm_shuffle_epi8(group1, _mm_load_si128(block + 2)),
                                              _mm_shuffle_epi8(group2, _mm_load_si128(block + 3))));
        _mm_storeu_si128(to + 2, _mm_or_si128(_mm_shuffle_epi8(group2, _mm_load_si128(block + 4)),
                                              _mm_shuffle_epi8(group3, _mm_load_si128(block + 5))));
    }
    const __m128i packed = _mm_load_si128(vectorsOf(shuffles.packed));
    for (; count - x >= 4; x += 4) {
        packFourAt(pixels + x, out + 3 * static_cast<size_t>(x), packed);
    }
    toBytes(pixels + x, count - x, out + 3 * static_cast<size_t>(x), shuffles.order);
}

void toBgrRowSse41(const uint32_t* pixels, int32_t count, uint8_t* out) {
    toBytesSse41(pixels, count, out, kBgrShuffles);
    padBmpRow(count, out);
}

void toRgbRowSse41(const uint32_t* pixels, int32_t count, uint8_t* out) {
    toBytesSse41(pixels, count, out, kRgbShuffles);
}

// Four pixels in the chunk layout as their RGBA bytes, alpha 255.
__attribute__((target("sse4.1"))) inline void rgbaFourAt(const uint32_t* pixels, uint8_t* out) {
    const __m128i order =
        _mm_setr_epi8(2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128);
    __m128i bytes =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels)), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_or_si128(bytes, _mm_set1_epi32(~0x00FFFFFF)));
}

__attribute__((target("sse4.1"))) void toRgbaRowSse41(const uint32_t* pixels, int32_t count,
                                                      uint8_t* out) {
    int32_t x = 0;
    for (; count - x >= 4; x += 4) {
        rgbaFourAt(pixels + x, out + 4 * static_cast<size_t>(x));
    }
    toRgbaPixels(pixels + x, count - x, out + 4 * static_cast<size_t>(x));
}

// RGBA bytes read as pixel values hold red in their lowest byte: the BMP order of the chunk
// layout's bytes is theirs with the alpha dropped. The vector loops of toBytes take whole
// groups of four, loading bytes as vectors only; the rest go byte by byte.
template <void (*toBytes)(const uint32_t*, int32_t, uint8_t*, const RowShuffles&)>
void rgbaToRgbRowWith(const uint8_t* rgba, int32_t count, uint8_t* out) {
    int32_t whole = count & ~3;
    toBytes(reinterpret_cast<const uint32_t*>(rgba), whole, out, kBgrShuffles);
    rgbaToRgbPixels(rgba + 4 * static_cast<size_t>(whole), count - whole,
                    out + 3 * static_cast<size_t>(whole));
}

// Eight pixels blended as blendFour blends four.
__attribute__((target("avx2"))) inline __m256i blendEight(__m256i s, __m256i d) {
    const __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF);
    const __m256i round = _mm256_set1_epi16(255);
    const __m256i alphaSpread = _mm256_setr_epi8(
        3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128, 15, -128, 15, -128,  //
        3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128, 15, -128, 15, -128);
    __m256i alpha = _mm256_shuffle_epi8(s, alphaSpread);
    __m256i sRb = _mm256_and_si256(s, lowBytes), dRb = _mm256_and_si256(d, lowBytes);
    __m256i sG = _mm256_srli_epi16(s, 8), dG = _mm256_srli_epi16(d, 8);
    __m256i rb = _mm256_add_epi16(
        _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(sRb, dRb), alpha), round), 8),
        dRb);
    __m256i g = _mm256_add_epi16(
        _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(sG, dG), alpha), round), 8),
        dG);
    __m256i blended =
        _mm256_or_si256(_mm256_and_si256(rb, lowBytes),
                        _mm256_and_si256(_mm256_slli_epi32(g, 8), _mm256_set1_epi32(0xFF00)));
    blended = _mm256_or_si256(
        blended, _mm256_and_si256(_mm256_slli_epi32(rb, 16), _mm256_set1_epi32(0x01000000)));
    __m256i alphaOnly = _mm256_srli_epi32(s, 24);
    __m256i transparent = _mm256_cmpeq_epi32(alphaOnly, _mm256_setzero_si256());
    __m256i opaque = _mm256_cmpeq_epi32(alphaOnly, _mm256_set1_epi32(0xFF));
    __m256i kept = _mm256_blendv_epi8(blended, d, _mm256_or_si256(transparent, opaque));
    return _mm256_blendv_epi8(kept, s, _mm256_and_si256(opaque, _mm256_set1_epi32(0x00FFFFFF)));
}

// Rows of `count` pixels, eight at a time with Op::eightAt, then four with Op::fourAt, then
// one by one with Op::pixels; rows of eight, those of the smallest tiles, without the loop over
// a row. The constants are made once for all the rows.
template <typename Op>
__attribute__((target("avx2"))) void rowsAvx2(const uint32_t* source, ptrdiff_t sourcePitch,
                                              uint32_t* target, ptrdiff_t targetPitch,
                                              int32_t count, int32_t rows) {
    if (count == 8) {
        for (int32_t row = 0; row < rows; ++row) {
            Op::eightAt(rowAt(source, sourcePitch, row), rowAt(target, targetPitch, row));
        }
        return;
    }
    for (int32_t row = 0; row < rows; ++row) {
        const uint32_t* from = rowAt(source, sourcePitch, row);
        uint32_t* to = rowAt(target, targetPitch, row);
        int32_t i = 0;
        for (; count - i >= 8; i += 8) {
            Op::eightAt(from + i, to + i);
        }
        if (count - i >= 4) {
            Op::fourAt(from + i, to + i);
            i += 4;
        }
        Op::pixels(from + i, to + i, count - i);
    }
}

// The blend of blendPixels.
struct BlendOnto {
    __attribute__((target("avx2"))) static void eightAt(const uint32_t* from, uint32_t* to) {
        __m256i* target = reinterpret_cast<__m256i*>(to);
        _mm256_storeu_si256(target,
                            blendEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)),
                                       _mm256_loadu_si256(target)));
    }
    __attribute__((target("avx2"))) static void fourAt(const uint32_t* from, uint32_t* to) {
        blendFourAt(from, to);
    }
    static void pixels(const uint32_t* from, uint32_t* to, int32_t count) {
        blendPixels(from, to, count);
    }
};

// Eight pixels as ontoClearFour makes four.
__attribute__((target("avx2"))) inline __m256i ontoClearEight(__m256i s) {
    const __m256i alphaSpread = _mm256_setr_epi8(
        3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128, 15, -128, 15, -128,  //
        3, -128, 3, -128, 7, -128, 7, -128, 11, -128, 11, -128, 15, -128, 15, -128);
    const __m256i round = _mm256_set1_epi16(255);
    __m256i alpha = _mm256_shuffle_epi8(s, alphaSpread);
    __m256i sRb = _mm256_and_si256(s, _mm256_set1_epi32(0x00FF00FF));
    __m256i sG = _mm256_and_si256(_mm256_srli_epi32(s, 8), _mm256_set1_epi32(0xFF));
    __m256i rb = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(sRb, alpha), round), 8);
    __m256i g = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(sG, alpha), round), 8);
    return _mm256_or_si256(rb, _mm256_slli_epi32(g, 8));
}

// The blend over a target of 0 of blendPixelsOntoClear, without reading the target.
struct BlendOntoClear {
    __attribute__((target("avx2"))) static void eightAt(const uint32_t* from, uint32_t* to) {
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(to),
            ontoClearEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from))));
    }
    __attribute__((target("avx2"))) static void fourAt(const uint32_t* from, uint32_t* to) {
        ontoClearFourAt(from, to);
    }
    static void pixels(const uint32_t* from, uint32_t* to, int32_t count) {
        blendPixelsOntoClear(from, to, count);
    }
};

__attribute__((target("avx2"))) void blendRowsAvx2(const uint32_t* source, ptrdiff_t sourcePitch,
                                                   uint32_t* target, ptrdiff_t targetPitch,
                                                   int32_t count, int32_t rows) {
    rowsAvx2<BlendOnto>(source, sourcePitch, target, targetPitch, count, rows);
}

__attribute__((target("avx2"))) void ontoClearRowsAvx2(const uint32_t* source,
                                                       ptrdiff_t sourcePitch, uint32_t* target,
                                                       ptrdiff_t targetPitch, int32_t count,
                                                       int32_t rows) {
    rowsAvx2<BlendOntoClear>(source, sourcePitch, target, targetPitch, count, rows);
}

__attribute__((target("avx2"))) void blendRowAvx2(const uint32_t* source, uint32_t* target,
                                                  int32_t count) {
    blendRowsAvx2(source, 0, target, 0, count, 1);
}

// Eight pixels at a time: each half's 12 bytes packed, then the two brought together and
// stored as 16 and 8 so that nothing beyond them is written.
__attribute__((target("avx2"))) void toBytesAvx2(const uint32_t* pixels, int32_t count,
                                                 uint8_t* out, const RowShuffles& shuffles) {
    const __m256i packed = _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffles.packed));
    const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    int32_t x = 0;
    for (; count - x >= 8; x += 8) {
        __m256i bytes = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + x)),
                                packed),
            together);
        uint8_t* to = out + 3 * static_cast<size_t>(x);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + 16), _mm256_extracti128_si256(bytes, 1));
    }
    if (count - x >= 4) {
        packFourAt(pixels + x, out + 3 * static_cast<size_t>(x), _mm256_castsi256_si128(packed));
        x += 4;
    }
    toBytes(pixels + x, count - x, out + 3 * static_cast<size_t>(x), shuffles.order);
}

void toBgrRowAvx2(const uint32_t* pixels, int32_t count, uint8_t* out) {
    toBytesAvx2(pixels, count, out, kBgrShuffles);
    padBmpRow(count, out);
}

void toRgbRowAvx2(const uint32_t* pixels, int32_t count, uint8_t* out) {
    toBytesAvx2(pixels, count, out, kRgbShuffles);
}

__attribute__((target("avx2"))) void toRgbaRowAvx2(const uint32_t* pixels, int32_t count,
                                                   uint8_t* out) {
    const __m256i order =
        _mm256_setr_epi8(2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128,  //
                         2, 1, 0, -128, 6, 5, 4, -128, 10, 9, 8, -128, 14, 13, 12, -128);
    const __m256i opaque = _mm256_set1_epi32(~0x00FFFFFF);
    int32_t x = 0;
    for (; count - x >= 8; x += 8) {
        __m256i bytes = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels + x)), order);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * static_cast<size_t>(x)),
                            _mm256_or_si256(bytes, opaque));
    }
    if (count - x >= 4) {
        rgbaFourAt(pixels + x, out + 4 * static_cast<size_t>(x));
        x += 4;
    }
    toRgbaPixels(pixels + x, count - x, out + 4 * static_cast<size_t>(x));
}

#endif

const PixelRowRoutines& chooseRoutines() {
    const std::vector<PixelRowRoutines>& all = allPixelRowRoutines();
    for (size_t n = all.size(); n-- > 1;) {
        if (all[n].supported()) {
            return all[n];
        }
    }
    return all[0];
}

}  // namespace

const std::vector<PixelRowRoutines>& allPixelRowRoutines() {
    static const std::vector<PixelRowRoutines> all = {
        {"portable", always, blendPixels, blendRowsOneByOne<blendPixels>,
         ontoClearOneByOne<blendPixelsOntoClear>, toBgrRowPortable, toRgbRowPortable, toRgbaPixels,
         rgbaToRgbPixels},
#ifdef TILEMAP_X86
        {"sse4.1", hasSse41, blendRowSse41, blendRowsOneByOne<blendRowSse41>,
         ontoClearOneByOne<ontoClearRowSse41>, toBgrRowSse41, toRgbRowSse41, toRgbaRowSse41,
         rgbaToRgbRowWith<toBytesSse41>},
        {"avx2", hasAvx2, blendRowAvx2, blendRowsAvx2, ontoClearRowsAvx2, toBgrRowAvx2,
         toRgbRowAvx2, toRgbaRowAvx2, rgbaToRgbRowWith<toBytesAvx2>},
#endif
    };
    return all;
}

const PixelRowRoutines& pixelRowRoutines() {
    // Chosen once: every later call, from any thread, only reads it.
    static const PixelRowRoutines& chosen = chooseRoutines();
    return chosen;
}

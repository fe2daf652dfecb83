/*
 * Shrinks or enlarges a chunk into a rectangle of an overview. Each target pixel gets a span of
 * source columns and one of source rows; the linear values in that area are summed by colour,
 * averaged and turned back into bytes.
 */
#include "draw/overview_average.h"

#include <SDL.h>
#include <algorithm>
#include <vector>

#include "draw/linear_light.h"

SourceSpan sourceSpan(int32_t j, int32_t source, int32_t target) {
    // The product is taken in 64 bits so it cannot overflow. For j = 2, 100 to 30 gives 6 to 10;
    // 25 to 64 gives 0 to 1.
    int32_t first = static_cast<int32_t>(int64_t{j} * source / target);
    int32_t end = static_cast<int32_t>(int64_t{j + 1} * source / target);
    return {first, std::max(end, first + 1)};
}

void copyAveraged(SDL_Surface* overview, const SDL_Surface* chunk, int32_t x0, int32_t y0,
                  int32_t width, int32_t height) {
    // A negative width would become a huge size_t in the vector below.
    if (width <= 0 || height <= 0) {
        return;
    }
    // Column spans are the same for every row, so they are worked out once.
    std::vector<SourceSpan> columns(static_cast<size_t>(width));
    for (int32_t j = 0; j < width; ++j) {
        columns[static_cast<size_t>(j)] = sourceSpan(j, chunk->w, width);
    }
    const uint8_t* source = static_cast<const uint8_t*>(chunk->pixels);
    uint8_t* target = static_cast<uint8_t*>(overview->pixels);
    for (int32_t i = 0; i < height; ++i) {
        SourceSpan rows = sourceSpan(i, chunk->h, height);
        // The pitch counts bytes, so the row is found before the cast; x0 then counts pixels.
        uint32_t* out =
            reinterpret_cast<uint32_t*>(target + (y0 + i) * ptrdiff_t{overview->pitch}) + x0;
        for (int32_t j = 0; j < width; ++j) {
            const SourceSpan& span = columns[static_cast<size_t>(j)];
            // Sums of up to 32,767² values of 16 bits: 64-bit.
            uint64_t red = 0, green = 0, blue = 0;
            for (int32_t sy = rows.first; sy < rows.end; ++sy) {
                const uint32_t* row =
                    reinterpret_cast<const uint32_t*>(source + sy * ptrdiff_t{chunk->pitch});
                for (int32_t sx = span.first; sx < span.end; ++sx) {
                    uint32_t pixel = row[sx];
                    red += kLinearOfByte[(pixel >> 16) & 0xFF];
                    green += kLinearOfByte[(pixel >> 8) & 0xFF];
                    blue += kLinearOfByte[pixel & 0xFF];
                }
            }
            // Every alpha is 255: the weights are 255 each, the divisor 255 per pixel.
            uint64_t alphas = uint64_t{255} * (rows.end - rows.first) * (span.end - span.first);
            // Two black and two white pixels: 131070 × 255 ÷ 1020 rounds to 32768, byte 188.
            uint32_t r = byteOfLinear(linearMean(red * 255, alphas));
            uint32_t g = byteOfLinear(linearMean(green * 255, alphas));
            uint32_t b = byteOfLinear(linearMean(blue * 255, alphas));
            out[j] = (r << 16) | (g << 8) | b;
        }
    }
}

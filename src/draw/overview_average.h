// The averaging overview filter: each overview pixel the mean, in linear light, of the chunk
// pixels it stands for.
#pragma once

#include <cstdint>

struct SDL_Surface;

// The chunk pixels an overview pixel stands for along one axis: target index j of `target`
// over a source of `source` pixels takes source pixels first to end − 1, with first =
// ⌊j × source ÷ target⌋ (the pixel nearest sampling takes) and end = max(⌊(j + 1) × source ÷
// target⌋, first + 1).
struct SourceSpan {
    int32_t first, end;
};
SourceSpan sourceSpan(int32_t j, int32_t source, int32_t target);

// Like copyScaled, on surfaces in the chunk layout that the caller holds locked: the target
// pixel (j, i) becomes the mean in linear light (kLinearOfByte, byteOfLinear, every alpha 255)
// of the chunk pixels of the spans of j and i, each colour apart; the unused top byte is 0.
// Several threads may fill disjoint rectangles of one overview at once. Never fails.
void copyAveraged(SDL_Surface* overview, const SDL_Surface* chunk, int32_t x0, int32_t y0,
                  int32_t width, int32_t height);

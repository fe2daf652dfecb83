// Averaging pixels in linear light: sRGB bytes to 16-bit linear values and back by two fixed
// tables, and the 2 × 2 box filter that halves an RGBA image. Integers only.
#pragma once

#include <cstdint>

// The linear value of each sRGB byte c: round(65535 × s2l(c ÷ 255)), where s2l(u) is u ÷ 12.92
// for u ≤ 0.04045 and ((u + 0.055) ÷ 1.055)^2.4 above.
extern const uint16_t kLinearOfByte[256];

// Where each byte k begins among linear values: 0 for k = 0, ⌈65535 × s2l((k − ½) ÷ 255)⌉ above.
extern const uint16_t kByteThreshold[256];

// The sRGB byte of a linear value m ≤ 65535: the largest k with kByteThreshold[k] ≤ m.
// Looked up in a table made on the first call (from any thread).
uint8_t byteOfLinear(uint32_t m);

// The sum of `count` linear values, each weighted by its alpha, divided by the sum of the
// alphas, rounded to nearest: ⌊(weighted + ⌊alphas ÷ 2⌋) ÷ alphas⌋ for alphas > 0.
inline uint32_t linearMean(uint64_t weighted, uint64_t alphas) {
    return static_cast<uint32_t>((weighted + alphas / 2) / alphas);
}

// Reduces 2 × 2 RGBA pixels (bytes red, green, blue, alpha) to one: with A the sum of the four
// alphas, (0, 0, 0, 0) when A is 0, otherwise each colour the byte of the alpha-weighted mean of
// the four linear values and alpha ⌊(A + 2) ÷ 4⌋. Four equal pixels give that pixel.
void averageFour(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                 uint8_t* out);

// Halves two adjacent RGBA rows: out pixel i averages pixels 2i and 2i + 1 of `top` and of
// `bottom`, for `count` out pixels (2 × count pixels read from each row). Never fails.
void halveRows(const uint8_t* top, const uint8_t* bottom, int32_t count, uint8_t* out);

/*
 * Packs three class indices into one number and counts the numbers a set of class counts yields.
 * tileNumber multiplies in 32 bits unchecked, so counts should pass tileCount first.
 */
#include "grid/tile_number.h"

#include <cstdint>

int32_t tileNumber(int32_t c1, int32_t c2, int32_t c3, int32_t n2, int32_t n3) {
    return (c1 * n2 + c2) * n3 + c3;
}

bool tileCount(int32_t n1, int32_t n2, int32_t n3, int32_t& count) {
    if (n1 <= 0 || n2 <= 0 || n3 <= 0) {
        count = 0;
        return true;
    }
    // Checking this product first keeps the next one within 64 bits. On refusal count is left
    // untouched.
    int64_t firstTwo = int64_t{n1} * n2;
    if (firstTwo > INT32_MAX) {
        return false;
    }
    int64_t all = firstTwo * n3;
    if (all > INT32_MAX) {
        return false;
    }
    count = static_cast<int32_t>(all);
    return true;
}

std::string tileCountOverflow(int32_t n1, int32_t n2, int32_t n3) {
    return "the class counts " + std::to_string(n1) + " x " + std::to_string(n2) + " x " +
           std::to_string(n3) + " give more tile numbers than the largest, 2147483647";
}

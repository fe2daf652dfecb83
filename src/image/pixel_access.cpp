/*
 * Reads and writes single raw pixels of an SDL surface, one to four bytes wide. Both functions
 * find the pixel through pixelAddress and then branch on the format's byte width, so the two
 * switches must agree on byte order for a value to survive a round trip.
 */
#include "image/pixel_access.h"

#include <SDL.h>
#include <cstring>

namespace {

// The address is formed in the pointer's width: a 32-bit y × pitch overflows on surfaces
// taller than 32,767 rows of the widest pitch SDL allows.
inline uint8_t* pixelAddress(const SDL_Surface* surface, int32_t x, int32_t y) {
    return static_cast<uint8_t*>(surface->pixels) + static_cast<ptrdiff_t>(y) * surface->pitch +
           static_cast<ptrdiff_t>(x) * surface->format->BytesPerPixel;
}

}  // namespace

uint32_t getPixel(const SDL_Surface* surface, int32_t x, int32_t y) {
    const uint8_t* p = pixelAddress(surface, x, y);
    switch (surface->format->BytesPerPixel) {
        case 1:
            return p[0];
        case 2: {
            uint16_t value;
            // Copied because a row's pitch may leave the pixel unaligned for a direct 16-bit read.
            // The value is in the machine's byte order.
            std::memcpy(&value, p, sizeof value);
            return value;
        }
        case 3:
            // Widened before shifting; bytes 1, 2, 3 give 1 + 512 + 196608 = 197121.
            return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
        case 4: {
            uint32_t value;
            std::memcpy(&value, p, sizeof value);
            return value;
        }
        default:
            return 0;
    }
}

void putPixel(SDL_Surface* surface, int32_t x, int32_t y, uint32_t value) {
    uint8_t* p = pixelAddress(surface, x, y);
    switch (surface->format->BytesPerPixel) {
        case 1:
            p[0] = static_cast<uint8_t>(value);
            break;
        case 2: {
            uint16_t narrow = static_cast<uint16_t>(value);
            std::memcpy(p, &narrow, sizeof narrow);
            break;
        }
        case 3:
            // The same order as getPixel reads; the top byte of the value is dropped.
            p[0] = static_cast<uint8_t>(value);
            p[1] = static_cast<uint8_t>(value >> 8);
            p[2] = static_cast<uint8_t>(value >> 16);
            break;
        case 4:
            std::memcpy(p, &value, sizeof value);
            break;
        default:
            break;
    }
}

/*
 * Paints a numbered tile image from plain rectangles: a fill colour computed from the number, a
 * black border, and the decimal digits from a small bitmap font. fillWithPlaceholders has
 * placeholderTile build an image for each null entry of a tile set, and placeholderTile takes its
 * fill from placeholderColour. Nothing is kept between calls.
 */
#include "draw/placeholder_tile.h"

#include <SDL.h>

#include <algorithm>
#include <string>

// Each row is one octal digit, whose three bits are the three pixels: 06 is 110, left and middle
// set.
const uint8_t kPlaceholderDigits[10][5] = {
    {07, 05, 05, 05, 07},  // 0
    {02, 06, 02, 02, 07},  // 1
    {07, 01, 07, 04, 07},  // 2
    {07, 01, 03, 01, 07},  // 3
    {05, 05, 07, 01, 01},  // 4
    {07, 04, 07, 01, 07},  // 5
    {07, 04, 07, 05, 07},  // 6
    {07, 01, 01, 01, 01},  // 7
    {07, 05, 07, 05, 07},  // 8
    {07, 05, 07, 01, 07},  // 9
};

namespace {

// The fill's value and saturation, of 255.
constexpr int64_t kValue = 224;
constexpr int64_t kSaturation = 144;

void fill(SDL_Surface* surface, int32_t x, int32_t y, int32_t w, int32_t h, Uint32 colour) {
    // Within 32,767 pixels, as every tile is.
    SDL_Rect rect = {static_cast<Sint16>(x), static_cast<Sint16>(y), static_cast<Uint16>(w),
                     static_cast<Uint16>(h)};
    SDL_FillRect(surface, &rect, colour);
}

}  // namespace

void placeholderColour(int32_t n, uint8_t& r, uint8_t& g, uint8_t& b) {
    // Hues a golden turn of 65536 apart: neighbouring numbers, and those a few apart, never
    // look alike.
    const int64_t hue = (int64_t{n} * 40503) % 65536;
    const int64_t sector = 6 * hue / 65536, within = 6 * hue % 65536;
    const int64_t whole = 255 * 65536;
    const auto p = static_cast<uint8_t>(kValue * (255 - kSaturation) / 255);
    const auto q = static_cast<uint8_t>(kValue * (whole - kSaturation * within) / whole);
    const auto t = static_cast<uint8_t>(kValue * (whole - kSaturation * (65536 - within)) / whole);
    const auto v = static_cast<uint8_t>(kValue);
    // One channel rises (t) in even sectors and one falls (q) in odd ones. For n = 1, 6 × 40503 =
    // 243018 gives sector 3, within 46410 and q = 134: (97, 134, 224).
    const uint8_t sectors[6][3] = {{v, t, p}, {q, v, p}, {p, v, t},
                                   {p, q, v}, {t, p, v}, {v, p, q}};
    r = sectors[sector][0];
    g = sectors[sector][1];
    b = sectors[sector][2];
}

SurfacePtr placeholderTile(int32_t n, int32_t width, int32_t height) {
    SurfacePtr tile = createRenderSurface(width, height, "placeholder tile");
    uint8_t r, g, b;
    placeholderColour(n, r, g, b);
    SDL_PixelFormat* format = tile->format;
    fill(tile.get(), 0, 0, width, height, SDL_MapRGB(format, 0, 0, 0));
    fill(tile.get(), 1, 1, width - 2, height - 2, SDL_MapRGB(format, r, g, b));
    const bool dark = r + g + b < 384;
    const Uint32 ink = dark ? SDL_MapRGB(format, 255, 255, 255) : SDL_MapRGB(format, 0, 0, 0);

    // Inside the frame with one pixel spare each side; d digits take 4d − 1 font pixels across.
    const int32_t roomWidth = width - 4, roomHeight = height - 4;
    std::string digits = std::to_string(n);
    // Leading digits go first: 123 on a tile 11 wide has 7 pixels of room, so 23 remains.
    while (!digits.empty() && 4 * static_cast<int32_t>(digits.size()) - 1 > roomWidth) {
        digits.erase(0, 1);
    }
    // Past this check both quotients that make up the scale are at least 1.
    if (digits.empty() || roomHeight < 5) {
        return tile;
    }
    const int32_t across = 4 * static_cast<int32_t>(digits.size()) - 1;
    // For 123 on a 32 x 32 tile, across is 11 and scale min(28 / 11, 28 / 5) = 2, so left is 5 and
    // top 11.
    const int32_t scale = std::min(roomWidth / across, roomHeight / 5);
    const int32_t left = (width - across * scale) / 2, top = (height - 5 * scale) / 2;
    for (size_t i = 0; i < digits.size(); ++i) {
        const uint8_t* rows = kPlaceholderDigits[digits[i] - '0'];
        for (int32_t row = 0; row < 5; ++row) {
            for (int32_t column = 0; column < 3; ++column) {
                if ((rows[row] >> (2 - column)) & 1) {
                    fill(tile.get(), left + (4 * static_cast<int32_t>(i) + column) * scale,
                         top + row * scale, scale, scale, ink);
                }
            }
        }
    }
    return tile;
}

void fillWithPlaceholders(TileSet& tileSet, int32_t cellWidth, int32_t cellHeight) {
    for (size_t i = 0; i < tileSet.tiles.size(); ++i) {
        if (tileSet.tiles[i] == nullptr) {
            // release() leaves the surface to the tile set's raw pointer; otherwise the temporary
            // would free it at the end of the statement.
            tileSet.tiles[i] = placeholderTile(tileSet.numbers[i], cellWidth, cellHeight).release();
        }
    }
}

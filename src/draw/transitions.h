// Terrain transitions: where two cells of different terrain (the first layer's class) meet, the
// tile of the higher class spills over the edge of the lower one, faded out by a mask.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grid/int_grid.h"
#include "image/pixel_rows.h"

struct SDL_Surface;

// The sides a cell's neighbour lies on, in the order its spills are drawn for one class.
enum SpillSide : int32_t {
    kSpillTop,
    kSpillRight,
    kSpillBottom,
    kSpillLeft,
    kSpillTopLeft,
    kSpillTopRight,
    kSpillBottomRight,
    kSpillBottomLeft,
    kSpillSides
};

// A mask over one cell: width × height values 0 to 255, row by row from the top.
struct SpillMask {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> values;
    uint8_t at(int32_t x, int32_t y) const {
        return values[static_cast<size_t>(y) * static_cast<size_t>(width) + x];
    }
};

// The masks of the eight sides of a cell, by SpillSide.
struct SpillMasks {
    SpillMask sides[kSpillSides];
};

// The built-in top mask of a cell: ⌊255 × (h − y) ÷ (h + 1)⌋ for y < h, 0 below, with
// h = ⌊height ÷ 4⌋; and the left mask, the same across with w = ⌊width ÷ 4⌋.
SpillMask builtInTopMask(int32_t width, int32_t height);
SpillMask builtInLeftMask(int32_t width, int32_t height);

// The eight masks from the top and left ones (both of one cell's size): bottom is top upside
// down, right is left flipped left to right, and each corner the smaller of its two sides' masks
// at each pixel.
SpillMasks spillMasksFrom(const SpillMask& top, const SpillMask& left);

// A mask from an image: its alpha, or its red where it has none.
SpillMask maskFromImage(SDL_Surface* image);

// The masks of a map whose tile images are "tuiles/<n>.<extension>": from
// "tuiles/masks/top.<extension>" and "tuiles/masks/left.<extension>" when both are there,
// the built-in ones when neither is. Throws Error "<mask path>: ..." for one mask without the
// other, a mask that does not load and one that is not of the cell's size.
SpillMasks loadSpillMasks(const std::string& extension, int32_t cellWidth, int32_t cellHeight);

// The file names of the two masks: "tuiles/masks/top.<extension>", "tuiles/masks/left.<...>".
std::string topMaskPath(const std::string& extension);
std::string leftMaskPath(const std::string& extension);

// ⌊(mask × alpha + 127) ÷ 255⌋: a pixel's alpha faded by the mask.
inline uint32_t maskedAlpha(uint32_t mask, uint32_t alpha) {
    return (mask * alpha + 127) / 255;
}

// What one tile image spills through one side's mask: the pixels of the image standing in the
// cell (on its bottom edge, from its left edge), in the blend layout (alpha 0xFF000000), each
// alpha faded by the mask, within the rectangle [x0, x1) × [y0, y1) of cell pixels where both
// the image and the mask are; empty where they never meet.
struct SpillPiece {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<uint32_t> pixels;  // (x1 − x0) × (y1 − y0), row by row
};

// Everything the drawers need to draw the spills, made once and from then on only read, so
// that any number of threads may draw from it at once.
struct Transitions {
    int32_t cellWidth = 0, cellHeight = 0;
    std::vector<int32_t> classes;  // by entry of the tile set: its first layer's class
    SpillMasks masks;
    int32_t maskBoxes[kSpillSides][4] = {};  // by side: x0, y0, x1, y1 of the mask above 0
    // With `masked`, by entry, then by side: what the entry's image spills, faded already;
    // without, by entry, one piece: its image in a cell unfaded, faded by the mask as it is
    // drawn. None for an entry that no other entry lies under.
    bool masked = true;
    std::vector<std::vector<SpillPiece>> pieces;
};

// The image pixels in the blend layout: alpha 0 where a colour key hides the pixel, its own
// alpha where it has one, else 255; its colours as SDL's blit reads them.
std::vector<uint32_t> spillPixels(SDL_Surface* image);

// The spill piece of an image of width × height `pixels` (spillPixels) through `mask`.
SpillPiece makeSpillPiece(const std::vector<uint32_t>& pixels, int32_t width, int32_t height,
                          const SpillMask& mask);

// Makes the spills of the tile images `tiles` (by entry; nullptr where one did not load) whose
// first layer's classes are `classes`: the pieces of every side faded ready where they take at
// most `pieceBudget` bytes, else one unfaded piece per image. Throws Error when memory runs
// out.
Transitions makeTransitions(const std::vector<SDL_Surface*>& tiles,
                            const std::vector<int32_t>& classes, const SpillMasks& masks,
                            uint64_t pieceBudget = UINT64_MAX);

// The spills of one cell: each neighbour that spills over it, as (class, side), sorted by the
// spilling class, lowest first, then by side. A neighbour of class b above, right of, below or
// left of a cell of class a spills when b > a; one at a corner when b > a and neither edge
// neighbour between them is of class b. `classAt(dc, dr)` gives the class of the neighbour at
// column offset dc and row offset dr, −1 where it lies outside the map.
struct Spill {
    int32_t spillClass;
    int32_t side;
};
template <typename ClassAt>
int32_t cellSpills(int32_t ownClass, ClassAt classAt, Spill (&out)[kSpillSides]);

// Where drawSpills draws: chunk layout pixels, `pitch` bytes a row, within the clip rectangle
// [clipX0, clipX1) × [clipY0, clipY1).
struct SpillTarget {
    uint32_t* pixels = nullptr;
    ptrdiff_t pitch = 0;
    int64_t clipX0 = 0, clipY0 = 0, clipX1 = 0, clipY1 = 0;
    const PixelRowRoutines* routines = nullptr;
};

// Draws the spills over the cell of grid column `column`, row `row`, whose top-left pixel is
// (x, y) of the target, clipped to the cell and the clip rectangle, each blended as blendTile
// blends a tile pixel of its faded alpha. The grid holds entries of the tile set; a neighbour
// outside the grid lies outside the map (a band's grid holds the rows around it).
void drawSpills(const Transitions& transitions, const IntGrid& grid, int32_t column, int32_t row,
                const SpillTarget& target, int64_t x, int64_t y);

// The column and row offsets of the neighbour on each side.
constexpr int32_t kSpillOffsets[kSpillSides][2] = {{0, -1},  {1, 0},  {0, 1}, {-1, 0},
                                                   {-1, -1}, {1, -1}, {1, 1}, {-1, 1}};

template <typename ClassAt>
int32_t cellSpills(int32_t ownClass, ClassAt classAt, Spill (&out)[kSpillSides]) {
    // The two edge sides between each corner and the cell.
    static const int32_t kEdges[4][2] = {{kSpillTop, kSpillLeft},
                                         {kSpillTop, kSpillRight},
                                         {kSpillBottom, kSpillRight},
                                         {kSpillBottom, kSpillLeft}};
    int32_t classes[kSpillSides];
    for (int32_t side = 0; side < kSpillSides; ++side) {
        classes[side] = classAt(kSpillOffsets[side][0], kSpillOffsets[side][1]);
    }
    int32_t count = 0;
    for (int32_t side = 0; side < kSpillSides; ++side) {
        const int32_t b = classes[side];
        if (b <= ownClass) {
            continue;
        }
        if (side >= kSpillTopLeft) {
            const int32_t* edges = kEdges[side - kSpillTopLeft];
            if (classes[edges[0]] == b || classes[edges[1]] == b) {
                continue;
            }
        }
        // Insertion by class, sides of one class keeping their order.
        int32_t at = count++;
        while (at > 0 && out[at - 1].spillClass > b) {
            out[at] = out[at - 1];
            --at;
        }
        out[at] = {b, side};
    }
    return count;
}

struct TileSet;

// Gives the tile set its transitions: the masks of loadSpillMasks for its extension and a
// cell of cellWidth × cellHeight, and each entry's class from its tile number n (entryNumbers,
// one for each of tileSet.tiles), n ÷ perFirstClass (the product of the second and third
// layers' class counts). Throws as loadSpillMasks and makeTransitions, and Error when
// entryNumbers does not match the tiles.
void addTransitions(TileSet& tileSet, const std::vector<int32_t>& entryNumbers,
                    int32_t perFirstClass, int32_t cellWidth, int32_t cellHeight);

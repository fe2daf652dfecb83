/*
 * Fades the edges of tile images and blends them over neighbouring cells of a lower class.
 * addTransitions does the preparation: it takes two masks from image files or built-in ramps,
 * derives the eight sides from them, and turns the tile images into 32-bit pieces, either faded
 * ready for each side or, where those would pass a memory budget, one unfaded piece per image. The
 * result hangs on the tile set and is not changed afterwards. drawSpills then works cell by cell:
 * cellSpills names the neighbours that spill, and their pieces are clipped and blended, with the
 * fading done on the way if it was not done before.
 */
#include "draw/transitions.h"

#include <SDL.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/error.h"
#include "common/memory.h"
#include "draw/render_map.h"
#include "image/pixel_access.h"
#include "image/surface.h"

namespace {

// A component as SDL's blit routines read it from a raw pixel value.
uint32_t component(uint32_t pixel, Uint32 mask, Uint8 shift, Uint8 loss) {
    // Bits lost by the format come back as zeros: a full 5-bit red, 31 with a loss of 3, gives 248
    // and not 255.
    return ((pixel & mask) >> shift) << loss;
}

SpillMask emptyMask(int32_t width, int32_t height) {
    SpillMask mask;
    mask.width = std::max(width, 0);
    mask.height = std::max(height, 0);
    mask.values.assign(static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height), 0);
    return mask;
}

uint8_t& valueAt(SpillMask& mask, int32_t x, int32_t y) {
    return mask.values[static_cast<size_t>(y) * static_cast<size_t>(mask.width) + x];
}

// The smallest rectangle [x0, x1) × [y0, y1) holding every value of the mask above 0; empty
// (x0 = x1) for a mask of zeros.
void maskBounds(const SpillMask& mask, int32_t& x0, int32_t& y0, int32_t& x1, int32_t& y1) {
    // Starts inside out, so the first value above 0 sets all four edges, and a mask of zeros
    // leaves x1 at 0 for the test at the end to catch.
    x0 = mask.width;
    y0 = mask.height;
    x1 = 0;
    y1 = 0;
    for (int32_t y = 0; y < mask.height; ++y) {
        for (int32_t x = 0; x < mask.width; ++x) {
            if (mask.at(x, y) != 0) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x + 1);
                y1 = std::max(y1, y + 1);
            }
        }
    }
    if (x1 <= x0 || y1 <= y0) {
        x0 = x1 = y0 = y1 = 0;
    }
}

bool fileThere(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

// The part of the cell that an image of width × height pixels standing in it covers, within
// the box [x0, x1) × [y0, y1) of a mask of the cell's `cellHeight` rows: the box cut to it;
// empty (all 0) where they do not meet.
void cutToImage(int32_t width, int32_t height, int32_t cellHeight, int32_t& x0, int32_t& y0,
                int32_t& x1, int32_t& y1) {
    // The image stands at the cell's bottom left: one 48 high in a cell of 64 starts at row 16.
    // For one 80 high the bound is -16 and y0 stays, the image's top 16 rows being outside the
    // cell.
    x1 = std::min(x1, width);
    y0 = std::max(y0, cellHeight - height);
    if (x1 <= x0 || y1 <= y0) {
        x0 = x1 = y0 = y1 = 0;
    }
}

// The bytes the spill pieces of these tiles take, for masks of these boxes.
uint64_t pieceBytes(const std::vector<SDL_Surface*>& tiles, const std::vector<int32_t>& classes,
                    int32_t lowest, const int32_t (&boxes)[kSpillSides][4], int32_t cellHeight) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < tiles.size(); ++i) {
        // Must skip what makeTransitions skips, so that the sum is of the pieces it would build.
        if (tiles[i] == nullptr || classes[i] == lowest) {
            continue;
        }
        for (const int32_t(&box)[4] : boxes) {
            int32_t x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
            cutToImage(tiles[i]->w, tiles[i]->h, cellHeight, x0, y0, x1, y1);
            // An empty box comes back as zeros, so neither difference is negative before the cast;
            // it still costs its SpillPiece.
            bytes += 4 * uint64_t(x1 - x0) * uint64_t(y1 - y0) + sizeof(SpillPiece);
        }
    }
    return bytes;
}

}  // namespace

SpillMask builtInTopMask(int32_t width, int32_t height) {
    SpillMask mask = emptyMask(width, height);
    const int32_t h = mask.height / 4;
    for (int32_t y = 0; y < h; ++y) {
        // For a height of 64, h is 16 and the values fall from 255 × 16 ÷ 17 = 240 in row 0 to 15
        // in row 15. A height under 4 gives h = 0 and a mask that spills nothing.
        const uint8_t value = static_cast<uint8_t>(255 * (h - y) / (h + 1));
        for (int32_t x = 0; x < mask.width; ++x) {
            valueAt(mask, x, y) = value;
        }
    }
    return mask;
}

SpillMask builtInLeftMask(int32_t width, int32_t height) {
    SpillMask mask = emptyMask(width, height);
    const int32_t w = mask.width / 4;
    for (int32_t y = 0; y < mask.height; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            // For a width of 32, w is 8: column 0 gets 226 and column 7 gets 28.
            valueAt(mask, x, y) = static_cast<uint8_t>(255 * (w - x) / (w + 1));
        }
    }
    return mask;
}

SpillMasks spillMasksFrom(const SpillMask& top, const SpillMask& left) {
    SpillMasks masks;
    const int32_t width = top.width, height = top.height;
    for (SpillMask& mask : masks.sides) {
        mask = emptyMask(width, height);
    }
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // left is read at top's size, so the two must match. For a height of 64, row 0 of the
            // bottom mask is row 63 of the top one.
            const uint8_t t = top.at(x, y), b = top.at(x, height - 1 - y);
            const uint8_t l = left.at(x, y), r = left.at(width - 1 - x, y);
            valueAt(masks.sides[kSpillTop], x, y) = t;
            valueAt(masks.sides[kSpillRight], x, y) = r;
            valueAt(masks.sides[kSpillBottom], x, y) = b;
            valueAt(masks.sides[kSpillLeft], x, y) = l;
            // The smaller value confines a corner to where both sides reach: with the built-in
            // masks of a 64 × 64 cell, a 16 × 16 square.
            valueAt(masks.sides[kSpillTopLeft], x, y) = std::min(t, l);
            valueAt(masks.sides[kSpillTopRight], x, y) = std::min(t, r);
            valueAt(masks.sides[kSpillBottomRight], x, y) = std::min(b, r);
            valueAt(masks.sides[kSpillBottomLeft], x, y) = std::min(b, l);
        }
    }
    return masks;
}

SpillMask maskFromImage(SDL_Surface* image) {
    SpillMask mask = emptyMask(image->w, image->h);
    const SDL_PixelFormat* f = image->format;
    SurfaceLock lock(image);
    for (int32_t y = 0; y < mask.height; ++y) {
        for (int32_t x = 0; x < mask.width; ++x) {
            Uint8 r = 0, g = 0, b = 0, a = 0;
            // For a palette image this yields the colour behind the index, so a grey image gives
            // its shade.
            SDL_GetRGBA(getPixel(image, x, y), image->format, &r, &g, &b, &a);
            valueAt(mask, x, y) = f->Amask != 0 ? a : r;
        }
    }
    return mask;
}

std::string topMaskPath(const std::string& extension) {
    return "tuiles/masks/top." + extension;
}

std::string leftMaskPath(const std::string& extension) {
    return "tuiles/masks/left." + extension;
}

SpillMasks loadSpillMasks(const std::string& extension, int32_t cellWidth, int32_t cellHeight) {
    const std::string paths[2] = {topMaskPath(extension), leftMaskPath(extension)};
    const bool there[2] = {fileThere(paths[0]), fileThere(paths[1])};
    if (!there[0] && !there[1]) {
        return spillMasksFrom(builtInTopMask(cellWidth, cellHeight),
                              builtInLeftMask(cellWidth, cellHeight));
    }
    for (int i = 0; i < 2; ++i) {
        if (!there[i]) {
            fail(paths[i],
                 "missing: the masks are both there or neither, and " + paths[1 - i] + " is there");
        }
    }
    SpillMask masks[2];
    for (int i = 0; i < 2; ++i) {
        SurfacePtr image = loadImage(paths[i]);
        // Checked before the masks are combined, since spillMasksFrom reads both at the first
        // one's size.
        if (image->w != cellWidth || image->h != cellHeight) {
            fail(paths[i], "is " + std::to_string(image->w) + " x " + std::to_string(image->h) +
                               " pixels: a mask is the tile cell's size, " +
                               std::to_string(cellWidth) + " x " + std::to_string(cellHeight));
        }
        masks[i] = maskFromImage(image.get());
    }
    return spillMasksFrom(masks[0], masks[1]);
}

std::vector<uint32_t> spillPixels(SDL_Surface* image) {
    std::vector<uint32_t> pixels(static_cast<size_t>(image->w) * static_cast<size_t>(image->h));
    const SDL_PixelFormat* f = image->format;
    const bool keyed = (image->flags & SDL_SRCCOLORKEY) != 0;
    SurfaceLock lock(image);
    for (int32_t y = 0; y < image->h; ++y) {
        for (int32_t x = 0; x < image->w; ++x) {
            const uint32_t pixel = getPixel(image, x, y);
            uint32_t r, g, b, a = 255;
            // An index past the palette's end reads its last colour: 9 in a palette of 4 reads
            // colour 3.
            if (f->palette != nullptr) {
                const SDL_Color& colour =
                    f->palette->colors[std::min<uint32_t>(pixel, f->palette->ncolors - 1)];
                r = colour.r;
                g = colour.g;
                b = colour.b;
            } else {
                r = component(pixel, f->Rmask, f->Rshift, f->Rloss);
                g = component(pixel, f->Gmask, f->Gshift, f->Gloss);
                b = component(pixel, f->Bmask, f->Bshift, f->Bloss);
                if (f->Amask != 0) {
                    a = component(pixel, f->Amask, f->Ashift, f->Aloss);
                }
            }
            // The key is compared with the raw pixel value, not the converted colour, and
            // overrides an alpha read above.
            if (keyed && pixel == f->colorkey) {
                a = 0;
            }
            pixels[static_cast<size_t>(y) * static_cast<size_t>(image->w) + x] =
                (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    return pixels;
}

SpillPiece makeSpillPiece(const std::vector<uint32_t>& pixels, int32_t width, int32_t height,
                          const SpillMask& mask) {
    SpillPiece piece;
    maskBounds(mask, piece.x0, piece.y0, piece.x1, piece.y1);
    // Cutting the box first keeps the reads of pixels below inside the image; an empty box leaves
    // the loops nothing to do.
    cutToImage(width, height, mask.height, piece.x0, piece.y0, piece.x1, piece.y1);
    const int32_t across = piece.x1 - piece.x0, down = piece.y1 - piece.y0;
    piece.pixels.resize(static_cast<size_t>(across) * static_cast<size_t>(down));
    // The image's row for cell row y: it stands on the cell's bottom edge.
    const int32_t shift = height - mask.height;
    for (int32_t y = piece.y0; y < piece.y1; ++y) {
        // For an image 48 high in a cell of 64, shift is -16 and y starts at 16 or later, so the
        // row is not negative. For one 80 high, cell row 0 reads image row 16.
        const uint32_t* source = &pixels[static_cast<size_t>(y + shift) * size_t(width)];
        uint32_t* out = &piece.pixels[static_cast<size_t>(y - piece.y0) * size_t(across)];
        for (int32_t x = piece.x0; x < piece.x1; ++x) {
            const uint32_t s = source[x];
            // Only the alpha changes: mask 128 over alpha 200 gives (25600 + 127) ÷ 255 = 100.
            out[x - piece.x0] = (maskedAlpha(mask.at(x, y), s >> 24) << 24) | (s & 0x00FFFFFF);
        }
    }
    return piece;
}

Transitions makeTransitions(const std::vector<SDL_Surface*>& tiles,
                            const std::vector<int32_t>& classes, const SpillMasks& masks,
                            uint64_t pieceBudget) {
    Transitions transitions;
    transitions.cellWidth = masks.sides[0].width;
    transitions.cellHeight = masks.sides[0].height;
    transitions.classes = classes;
    transitions.masks = masks;
    for (int32_t side = 0; side < kSpillSides; ++side) {
        int32_t(&box)[4] = transitions.maskBoxes[side];
        maskBounds(masks.sides[side], box[0], box[1], box[2], box[3]);
    }
    // Nothing lies under the lowest class there is: its images never spill.
    int32_t lowest = INT32_MAX;
    for (int32_t c : classes) {
        lowest = std::min(lowest, c);
    }
    // The size is counted before any piece is built. Both ways fade through maskedAlpha to the
    // same values; the unfaded one saves memory and pays for it at each draw.
    transitions.masked = pieceBytes(tiles, classes, lowest, transitions.maskBoxes,
                                    transitions.cellHeight) <= pieceBudget;
    // Where the pieces would take too much, each image's part in a cell alone, faded by the
    // mask as it is drawn.
    SpillMask whole = masks.sides[0];
    // A mask of 255 leaves an alpha as it is: for 200, (51000 + 127) ÷ 255 = 200.
    whole.values.assign(whole.values.size(), 255);
    try {
        // Entries skipped below keep an empty list, which drawSpills takes as nothing to draw.
        transitions.pieces.resize(tiles.size());
        for (size_t i = 0; i < tiles.size(); ++i) {
            if (tiles[i] == nullptr || classes[i] == lowest) {
                continue;
            }
            const std::vector<uint32_t> pixels = spillPixels(tiles[i]);
            std::vector<SpillPiece>& pieces = transitions.pieces[i];
            if (!transitions.masked) {
                pieces.push_back(makeSpillPiece(pixels, tiles[i]->w, tiles[i]->h, whole));
                continue;
            }
            pieces.resize(kSpillSides);
            for (int32_t side = 0; side < kSpillSides; ++side) {
                pieces[static_cast<size_t>(side)] =
                    makeSpillPiece(pixels, tiles[i]->w, tiles[i]->h, masks.sides[side]);
            }
        }
    } catch (const std::bad_alloc&) {
        failPlain("out of memory", "the images of the transitions do not fit");
    }
    return transitions;
}

namespace {

// Blends the rows [y0, y1) × [x0, x1) (cell coordinates) of the image part `image` faded by
// `mask` onto the target, the cell's top-left pixel at (x, y): a row of at most 256 pixels at
// a time through the blend of alpha tiles.
void blendMasked(const SpillTarget& target, const SpillPiece& image, const SpillMask& mask,
                 int64_t x, int64_t y, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // A fixed stack buffer needs no allocation per spill; a span of 600 pixels goes in runs of
    // 256, 256 and 88.
    const int32_t kRun = 256;
    uint32_t faded[kRun];
    const int32_t across = image.x1 - image.x0;
    for (int32_t cy = y0; cy < y1; ++cy) {
        const uint32_t* source =
            &image.pixels[static_cast<size_t>(cy - image.y0) * static_cast<size_t>(across)];
        const uint8_t* values = &mask.values[static_cast<size_t>(cy) * size_t(mask.width)];
        // The pitch is in bytes, so the row is found on a byte pointer and x is added after the
        // cast, in pixels.
        uint32_t* row = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(target.pixels) +
                                                    target.pitch * (y + cy)) +
                        x;
        for (int32_t from = x0; from < x1; from += kRun) {
            const int32_t count = std::min(kRun, x1 - from);
            for (int32_t k = 0; k < count; ++k) {
                // The image part starts at image.x0 while the mask covers the whole cell, so the
                // two need different indexes.
                const uint32_t s = source[from + k - image.x0];
                faded[k] = (maskedAlpha(values[from + k], s >> 24) << 24) | (s & 0x00FFFFFF);
            }
            target.routines->blendRow(faded, row + from, count);
        }
    }
}

}  // namespace

// The cell itself must lie in the grid; its corner (x, y) may lie outside the clip rectangle.
void drawSpills(const Transitions& transitions, const IntGrid& grid, int32_t column, int32_t row,
                const SpillTarget& target, int64_t x, int64_t y) {
    auto entryAt = [&](int32_t dc, int32_t dr) -> int32_t {
        const int32_t c = column + dc, r = row + dr;
        if (c < 0 || c >= grid.width || r < 0 || r >= grid.height) {
            return -1;
        }
        return grid[c][r];
    };
    auto classAt = [&](int32_t dc, int32_t dr) -> int32_t {
        const int32_t entry = entryAt(dc, dr);
        // Classes count from 0, so the -1 of a place outside the grid is above no cell's class and
        // does not spill.
        return entry < 0 ? -1 : transitions.classes[static_cast<size_t>(entry)];
    };
    Spill spills[kSpillSides];
    // In a cell of class 1 with class 3 above, 2 to the right, 3 at the top right and 1 elsewhere,
    // the corner is dropped because the top already brings class 3. The list is right (2), then
    // top (3), so the highest class is blended last and ends on top.
    const int32_t count = cellSpills(classAt(0, 0), classAt, spills);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t side = spills[i].side;
        // A listed side has a class above the cell's own, so its neighbour is inside the grid and
        // entry is not -1.
        const int32_t entry = entryAt(kSpillOffsets[side][0], kSpillOffsets[side][1]);
        const std::vector<SpillPiece>& pieces = transitions.pieces[static_cast<size_t>(entry)];
        if (pieces.empty()) {
            continue;  // a tile that did not load
        }
        if (!transitions.masked) {
            // The image's part in the cell, within the mask's box and the clip rectangle.
            const SpillPiece& image = pieces[0];
            const int32_t(&box)[4] = transitions.maskBoxes[side];
            // Worked in cell coordinates: with x = 100 and clipX0 = 110, the first column drawn is
            // 10 or later.
            const int64_t cx0 = std::max<int64_t>({box[0], image.x0, target.clipX0 - x});
            const int64_t cy0 = std::max<int64_t>({box[1], image.y0, target.clipY0 - y});
            const int64_t cx1 = std::min<int64_t>({box[2], image.x1, target.clipX1 - x});
            const int64_t cy1 = std::min<int64_t>({box[3], image.y1, target.clipY1 - y});
            if (cx0 < cx1 && cy0 < cy1) {
                blendMasked(target, image, transitions.masks.sides[side], x, y,
                            static_cast<int32_t>(cx0), static_cast<int32_t>(cy0),
                            static_cast<int32_t>(cx1), static_cast<int32_t>(cy1));
            }
            continue;
        }
        const SpillPiece& piece = pieces[static_cast<size_t>(side)];
        const int64_t x0 = std::max(x + piece.x0, target.clipX0);
        const int64_t y0 = std::max(y + piece.y0, target.clipY0);
        const int64_t x1 = std::min(x + piece.x1, target.clipX1);
        const int64_t y1 = std::min(y + piece.y1, target.clipY1);
        // An empty piece stops here too, before an element of its empty pixels is addressed.
        if (x0 >= x1 || y0 >= y1) {
            continue;
        }
        const int64_t across = piece.x1 - piece.x0;
        // The offset goes from target to cell to piece: x = 100, piece.x0 = 4 and clipX0 = 110
        // give x0 = 110 and source column 6.
        const uint32_t* source =
            &piece.pixels[static_cast<size_t>((y0 - y - piece.y0) * across + (x0 - x - piece.x0))];
        uint32_t* to = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(target.pixels) +
                                                   target.pitch * y0) +
                       x0;
        // The source stride is the full width of the piece in bytes, even where the clip narrows
        // the part drawn.
        target.routines->blendRows(source, static_cast<ptrdiff_t>(4 * across), to, target.pitch,
                                   static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0));
    }
}

void addTransitions(TileSet& tileSet, const std::vector<int32_t>& entryNumbers,
                    int32_t perFirstClass, int32_t cellWidth, int32_t cellHeight) {
    // Classes and tile images are indexed by the same entry, so differing lengths would read past
    // an end.
    if (entryNumbers.size() != tileSet.tiles.size()) {
        failPlain("transitions", "the tile numbers of " + std::to_string(entryNumbers.size()) +
                                     " entries for " + std::to_string(tileSet.tiles.size()) +
                                     " tile images");
    }
    // The pieces of every side ready faded where they take at most 64 MiB and an eighth of
    // the memory left: beside the drawers that are counted after them.
    const uint64_t budget = std::min<uint64_t>(uint64_t{64} << 20, availableMemory() / 8);
    // The budget above is 32 MiB with 256 MiB left, and stays at 64 MiB from 512 MiB up.
    const SpillMasks masks = loadSpillMasks(tileSet.extension, cellWidth, cellHeight);
    std::vector<int32_t> classes;
    classes.reserve(entryNumbers.size());
    for (int32_t n : entryNumbers) {
        // With perFirstClass 12, tile 25 is of class 2. The floor of 1 keeps a 0 from dividing.
        classes.push_back(n / std::max(perFirstClass, 1));
    }
    // Assigned once everything is built, so a throw on the way leaves the tile set's former
    // transitions in place.
    tileSet.transitions =
        std::make_shared<const Transitions>(makeTransitions(tileSet.tiles, classes, masks, budget));
}

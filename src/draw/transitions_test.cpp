#include "draw/transitions.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "draw/chunk_tiles.h"
#include "draw/compose_chunk.h"
#include "grid/map_geometry.h"
#include "image/pixel_access.h"
#include "image/surface.h"

namespace {

TEST(SpillMasks, TheBuiltInMasksFadeOverAQuarterOfTheCell) {
    // h = 8 ÷ 4 = 2: rows 0 and 1 at 255 × 2 ÷ 3 and 255 × 1 ÷ 3, then 0.
    const SpillMask top = builtInTopMask(12, 8);
    const int topRows[8] = {170, 85, 0, 0, 0, 0, 0, 0};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(top.at(x, y), topRows[y]) << x << ", " << y;
    // w = 12 ÷ 4 = 3: 191, 127, 63.
    const SpillMask left = builtInLeftMask(12, 8);
    const int leftColumns[12] = {191, 127, 63, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(left.at(x, y), leftColumns[x]) << x << ", " << y;
    // 32 pixels: h = 8, from ⌊255 × 8 ÷ 9⌋ = 226 down to ⌊255 ÷ 9⌋ = 28.
    const SpillMask big = builtInTopMask(32, 32);
    EXPECT_EQ(big.at(0, 0), 226);
    EXPECT_EQ(big.at(31, 7), 28);
    EXPECT_EQ(big.at(5, 8), 0);
    // A cell under 4 pixels high has no built-in transition that way.
    const SpillMask flat = builtInTopMask(12, 3);
    for (uint8_t value : flat.values)
        EXPECT_EQ(value, 0);
}

TEST(SpillMasks, SidesAreFlippedAndCornersTheSmallerOfTheirSides) {
    SpillMask top, left;
    top.width = left.width = 3;
    top.height = left.height = 2;
    top.values = {10, 20, 30, 40, 50, 60};
    left.values = {1, 200, 3, 4, 5, 250};
    const SpillMasks masks = spillMasksFrom(top, left);
    const std::vector<uint8_t> want[kSpillSides] = {
        {10, 20, 30, 40, 50, 60},  // top
        {3, 200, 1, 250, 5, 4},    // right: left flipped left to right
        {40, 50, 60, 10, 20, 30},  // bottom: top upside down
        {1, 200, 3, 4, 5, 250},    // left
        {1, 20, 3, 4, 5, 60},      // top-left
        {3, 20, 1, 40, 5, 4},      // top-right
        {3, 50, 1, 10, 5, 4},      // bottom-right
        {1, 50, 3, 4, 5, 30},      // bottom-left
    };
    for (int side = 0; side < kSpillSides; ++side)
        EXPECT_EQ(masks.sides[side].values, want[side]) << side;
}

TEST(SpillMasks, AlphaTimesMaskRoundsToTheNearest) {
    struct Case {
        uint32_t mask, alpha, want;
    };
    const Case cases[] = {{255, 255, 255}, {0, 255, 0},    {255, 0, 0},    {128, 255, 128},
                          {1, 128, 1},     {1, 127, 0},    {128, 128, 64}, {200, 100, 78},
                          {3, 85, 1},      {254, 254, 253}};
    for (const Case& c : cases)
        EXPECT_EQ(maskedAlpha(c.mask, c.alpha), c.want) << c.mask << " x " << c.alpha;
    // Against the exact quotient, for every pair.
    for (uint32_t m = 0; m < 256; ++m)
        for (uint32_t a = 0; a < 256; ++a)
            ASSERT_EQ(maskedAlpha(m, a), (2 * m * a + 255) / 510) << m << " x " << a;
}

// The spills of a cell of class `own` whose neighbours are given in side order.
std::vector<std::pair<int32_t, int32_t>> spillsOf(int32_t own, const int32_t (&around)[8]) {
    auto classAt = [&](int32_t dc, int32_t dr) {
        for (int side = 0; side < kSpillSides; ++side)
            if (kSpillOffsets[side][0] == dc && kSpillOffsets[side][1] == dr)
                return around[side];
        return own;
    };
    Spill spills[kSpillSides];
    const int32_t count = cellSpills(own, classAt, spills);
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t i = 0; i < count; ++i)
        out.push_back({spills[i].spillClass, spills[i].side});
    return out;
}

TEST(SpillOrder, ByClassThenSideWithCornersOnlyWhereNoEdgeIsOfTheirClass) {
    using Spills = std::vector<std::pair<int32_t, int32_t>>;
    struct Case {
        int32_t own;
        int32_t around[8];  // top, right, bottom, left, top-left, top-right, bottom-right,
                            // bottom-left; −1 off the map
        Spills want;
    };
    const Case cases[] = {
        // Nothing higher: nothing spills; off the map neither.
        {1, {1, 0, 1, 0, 0, 1, -1, -1}, {}},
        // Every edge higher, sorted by class then side.
        {0,
         {2, 1, 2, 1, 0, 0, 0, 0},
         {{1, kSpillRight}, {1, kSpillLeft}, {2, kSpillTop}, {2, kSpillBottom}}},
        // A corner whose edge neighbours are lower spills; one beside an edge of its class
        // does not; one beside an edge of another higher class does.
        {0, {1, 0, 0, 0, 2, 1, 3, 0}, {{1, kSpillTop}, {2, kSpillTopLeft}, {3, kSpillBottomRight}}},
        {0,
         {0, 0, 0, 0, 1, 1, 1, 1},
         {{1, kSpillTopLeft}, {1, kSpillTopRight}, {1, kSpillBottomRight}, {1, kSpillBottomLeft}}},
        // The bottom-left corner beside a left edge of its class.
        {0, {-1, -1, 0, 2, -1, -1, 0, 2}, {{2, kSpillLeft}}},
        // Corners of a lower class than an edge come first.
        {0, {3, 0, 0, 0, 0, 1, 0, 0}, {{1, kSpillTopRight}, {3, kSpillTop}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(spillsOf(c.own, c.around), c.want) << c.own;
}

// A 32-bit surface in the chunk layout of width × height pixels, all `fill`.
SurfacePtr chunkSurface(int32_t width, int32_t height, uint32_t fill) {
    SurfacePtr surface(SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0x00FF0000,
                                            0x0000FF00, 0x000000FF, 0));
    SDL_FillRect(surface.get(), nullptr, fill);
    return surface;
}

uint32_t pixelOf(SDL_Surface* surface, int32_t x, int32_t y) {
    return static_cast<const uint32_t*>(surface->pixels)[y * surface->pitch / 4 + x];
}

TEST(SpillPieces, AShortImageLeavesTheTopRowsAndAColourKeyHidesItsPixels) {
    // A cell of 4 × 8 with a mask of 255 everywhere; the image is 6 × 3, its pixel (1, 1)
    // keyed out.
    SpillMask mask;
    mask.width = 4;
    mask.height = 8;
    mask.values.assign(32, 255);
    std::vector<uint32_t> pixels(18, 0xFF112233);
    pixels[7] = 0x00112233;
    const SpillPiece piece = makeSpillPiece(pixels, 6, 3, mask);
    EXPECT_EQ(piece.x0, 0);
    EXPECT_EQ(piece.x1, 4);  // cut at the cell's right edge
    EXPECT_EQ(piece.y0, 5);  // the rows above the image are left alone
    EXPECT_EQ(piece.y1, 8);
    ASSERT_EQ(piece.pixels.size(), 12u);
    EXPECT_EQ(piece.pixels[0], 0xFF112233u);
    EXPECT_EQ(piece.pixels[5], 0x00112233u);
    // The mask fades each alpha.
    mask.values.assign(32, 128);
    EXPECT_EQ(makeSpillPiece(pixels, 6, 3, mask).pixels[0], 0x80112233u);

    SurfacePtr keyed(
        SDL_CreateRGBSurface(SDL_SWSURFACE, 2, 1, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0));
    static_cast<uint32_t*>(keyed->pixels)[0] = 0x00FF00FF;
    static_cast<uint32_t*>(keyed->pixels)[1] = 0x00123456;
    SDL_SetColorKey(keyed.get(), SDL_SRCCOLORKEY, 0x00FF00FF);
    EXPECT_EQ(spillPixels(keyed.get()), (std::vector<uint32_t>{0x00FF00FF, 0xFF123456}));
}

TEST(DrawSpills, EachSpillIsBlendedAsATilePixelOfItsFadedAlphaInsideItsCell) {
    // Two cells side by side, 4 × 4 each: class 0 on the left, class 1 on the right.
    SurfacePtr left(
        SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0));
    SurfacePtr right(
        SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0));
    SDL_FillRect(left.get(), nullptr, 0x00000000);
    SDL_FillRect(right.get(), nullptr, 0x00FF8040);
    SpillMask top = builtInTopMask(4, 4), side;
    side.width = side.height = 4;
    side.values = {200, 100, 0, 0, 200, 100, 0, 0, 200, 100, 0, 0, 200, 100, 0, 0};
    const Transitions transitions =
        makeTransitions({left.get(), right.get()}, {0, 1}, spillMasksFrom(top, side));
    IntGrid grid = allocGrid(2, 1);
    grid[0][0] = 0;
    grid[1][0] = 1;
    SurfacePtr target = chunkSurface(8, 4, 0x00102030);
    SpillTarget to;
    to.pixels = static_cast<uint32_t*>(target->pixels);
    to.pitch = target->pitch;
    to.clipX1 = 8;
    to.clipY1 = 4;
    to.routines = &pixelRowRoutines();
    drawSpills(transitions, grid, 0, 0, to, 0, 0);
    drawSpills(transitions, grid, 1, 0, to, 4, 0);
    // The right mask over the left cell: 200 at its last column, 100 before, none further.
    auto blend = [](uint32_t s, uint32_t d, uint32_t a) {
        return ((((s - d) * a + 255) >> 8) + d) & 0xFF;
    };
    for (int32_t y = 0; y < 4; ++y) {
        const uint32_t at3 =
            (blend(0xFF, 0x10, 200) << 16) | (blend(0x80, 0x20, 200) << 8) | blend(0x40, 0x30, 200);
        EXPECT_EQ(pixelOf(target.get(), 3, y), at3) << y;
        const uint32_t at2 =
            (blend(0xFF, 0x10, 100) << 16) | (blend(0x80, 0x20, 100) << 8) | blend(0x40, 0x30, 100);
        EXPECT_EQ(pixelOf(target.get(), 2, y), at2) << y;
        EXPECT_EQ(pixelOf(target.get(), 1, y), 0x00102030u) << y;
        // Nothing spills over the higher cell, nor outside the spilled cell.
        for (int32_t x = 4; x < 8; ++x)
            EXPECT_EQ(pixelOf(target.get(), x, y), 0x00102030u) << x << ", " << y;
    }
    // Clipped to the clip rectangle.
    SurfacePtr clipped = chunkSurface(8, 4, 0);
    to.pixels = static_cast<uint32_t*>(clipped->pixels);
    to.clipX1 = 3;
    drawSpills(transitions, grid, 0, 0, to, 0, 0);
    EXPECT_NE(pixelOf(clipped.get(), 2, 0), 0u);
    EXPECT_EQ(pixelOf(clipped.get(), 3, 0), 0u);
}

std::vector<uint32_t> pixelsOf(SDL_Surface* surface) {
    std::vector<uint32_t> pixels;
    for (int32_t y = 0; y < surface->h; ++y)
        for (int32_t x = 0; x < surface->w; ++x)
            pixels.push_back(pixelOf(surface, x, y));
    return pixels;
}

TEST(ComposeWithSpills, TheChunkTheClearedChunkAndTheWindowDrawTheSameSpills) {
    // Cells of 8 × 8: class 0 opaque, class 1 a tall translucent tile in another layout than
    // the chunk's, class 2 a wide opaque one, and a class 1 tile with a colour key.
    const int32_t cell = 8;
    std::vector<SurfacePtr> loaded;
    loaded.push_back(chunkSurface(cell, cell, 0x00204060));
    SurfacePtr tall(SDL_CreateRGBSurface(SDL_SWSURFACE, cell, cell + 5, 32, 0x000000FF, 0x0000FF00,
                                         0x00FF0000, 0xFF000000));
    for (int32_t y = 0; y < tall->h; ++y)
        for (int32_t x = 0; x < tall->w; ++x)
            putPixel(tall.get(), x, y,
                     (uint32_t((x * 37 + y * 11) % 256) << 24) | uint32_t(x * 30) | 0x8000);
    SDL_SetAlpha(tall.get(), SDL_SRCALPHA, 255);
    loaded.push_back(std::move(tall));
    loaded.push_back(chunkSurface(cell + 3, cell, 0x00E0C020));
    SurfacePtr keyed = chunkSurface(cell, cell, 0x00FF00FF);
    for (int32_t x = 0; x < cell; ++x)
        putPixel(keyed.get(), x, x, 0x00102030);
    SDL_SetColorKey(keyed.get(), SDL_SRCCOLORKEY, 0x00FF00FF);
    loaded.push_back(std::move(keyed));
    std::vector<SDL_Surface*> tiles;
    for (const SurfacePtr& t : loaded)
        tiles.push_back(t.get());
    const Transitions transitions =
        makeTransitions(tiles, {0, 1, 2, 1},
                        spillMasksFrom(builtInTopMask(cell, cell), builtInLeftMask(cell, cell)));
    const int32_t across = 5, down = 4;
    const int32_t cells[down][across] = {
        {0, 1, 0, 2, 0}, {2, 0, 3, 0, 1}, {0, 0, 2, 0, 0}, {1, 3, 0, 0, 2}};
    IntGrid grid = allocGrid(across, down);
    for (int32_t r = 0; r < down; ++r)
        for (int32_t c = 0; c < across; ++c)
            grid[c][r] = cells[r][c];
    MapGeometry geometry;
    geometry.tileWidth = cell;
    geometry.tileHeight = cell;
    ChunkPlace chunk;
    chunk.tilesAcross = across;
    chunk.tilesDown = down;
    const SharedTiles shared = makeSharedTiles(tiles);

    SurfacePtr blitted = chunkSurface(across * cell, down * cell, 0);
    ChunkTiles blittedTiles = makeChunkTiles(tiles, shared, blitted.get());
    composeChunk(grid, geometry, chunk, blitted.get(), blittedTiles.tiles.data(), &transitions);

    SurfacePtr cleared = chunkSurface(across * cell, down * cell, 0x00ABCDEF);
    ChunkTiles clearedTiles = makeChunkTiles(tiles, shared, cleared.get());
    composeChunkOntoClear(grid, geometry, chunk, cleared.get(), clearedTiles.tiles.data(),
                          ClipHolds::Anything, pixelRowRoutines(), &transitions);
    EXPECT_EQ(pixelsOf(cleared.get()), pixelsOf(blitted.get()));

    // The window of the whole map, and one of its part from pixel (5, 3), each cell drawn
    // where the clip rectangle meets it.
    SurfacePtr window = chunkSurface(across * cell, down * cell, 0x00ABCDEF);
    ChunkTiles windowTiles = makeChunkTiles(tiles, shared, window.get());
    MapWindow whole;
    whole.lastColumn = across - 1;
    whole.lastRow = down - 1;
    composeWindowOntoClear(grid, geometry, whole, window.get(), windowTiles.tiles.data(),
                           pixelRowRoutines(), &transitions);
    EXPECT_EQ(pixelsOf(window.get()), pixelsOf(blitted.get()));
    SurfacePtr part = chunkSurface(20, 17, 0x00ABCDEF);
    ChunkTiles partTiles = makeChunkTiles(tiles, shared, part.get());
    MapWindow inside = whole;
    inside.left = 5;
    inside.top = 3;
    composeWindowOntoClear(grid, geometry, inside, part.get(), partTiles.tiles.data(),
                           pixelRowRoutines(), &transitions);
    for (int32_t y = 0; y < 17; ++y)
        for (int32_t x = 0; x < 20; ++x)
            ASSERT_EQ(pixelOf(part.get(), x, y), pixelOf(blitted.get(), x + 5, y + 3))
                << x << ", " << y;
    // The spills are there at all.
    SurfacePtr plain = chunkSurface(across * cell, down * cell, 0);
    ChunkTiles plainTiles = makeChunkTiles(tiles, shared, plain.get());
    composeChunk(grid, geometry, chunk, plain.get(), plainTiles.tiles.data());
    EXPECT_NE(pixelsOf(plain.get()), pixelsOf(blitted.get()));
}

TEST(DrawSpills, FadedAsDrawnGivesThePixelsOfThePiecesFadedReady) {
    // Masks of any values, images taller, wider and shorter than the cell, with alpha; a cell
    // wider than the rows blended at once too.
    for (const int32_t width : {10, 300}) {
        const int32_t height = 7;
        SpillMask top, left;
        top.width = left.width = width;
        top.height = left.height = height;
        for (int32_t i = 0; i < width * height; ++i) {
            top.values.push_back(static_cast<uint8_t>((i * 53) % 256));
            left.values.push_back(static_cast<uint8_t>((i * 97 + 13) % 256));
        }
        const SpillMasks masks = spillMasksFrom(top, left);
        std::vector<SurfacePtr> loaded;
        const int32_t sizes[4][2] = {
            {width, height}, {width + 4, height + 3}, {width - 3, 4}, {6, 12}};
        for (const auto& size : sizes) {
            SurfacePtr image(SDL_CreateRGBSurface(SDL_SWSURFACE, size[0], size[1], 32, 0x00FF0000,
                                                  0x0000FF00, 0x000000FF, 0xFF000000));
            for (int32_t y = 0; y < size[1]; ++y)
                for (int32_t x = 0; x < size[0]; ++x)
                    putPixel(image.get(), x, y,
                             (uint32_t((x * 71 + y * 29) % 256) << 24) |
                                 uint32_t((x * 40 + y * 3 + size[0]) % 256) << 16 |
                                 uint32_t((y * 30) % 256) << 8 | uint32_t((x * 9) % 256));
            loaded.push_back(std::move(image));
        }
        std::vector<SDL_Surface*> tiles;
        for (const SurfacePtr& t : loaded)
            tiles.push_back(t.get());
        const std::vector<int32_t> classes = {0, 1, 2, 3};
        const Transitions ready = makeTransitions(tiles, classes, masks);
        const Transitions asDrawn = makeTransitions(tiles, classes, masks, 0);
        EXPECT_TRUE(ready.masked);
        EXPECT_FALSE(asDrawn.masked);
        const int32_t cells[4][4] = {{0, 3, 1, 0}, {2, 0, 0, 1}, {0, 1, 3, 0}, {3, 0, 2, 0}};
        IntGrid grid = allocGrid(4, 4);
        for (int32_t r = 0; r < 4; ++r)
            for (int32_t c = 0; c < 4; ++c)
                grid[c][r] = cells[r][c];
        for (int32_t clipRight : {4 * width, 2 * width + 3}) {
            SurfacePtr a = chunkSurface(4 * width, 4 * height, 0x00406080);
            SurfacePtr b = chunkSurface(4 * width, 4 * height, 0x00406080);
            for (const auto& pair :
                 {std::make_pair(&ready, a.get()), std::make_pair(&asDrawn, b.get())}) {
                SpillTarget to;
                to.pixels = static_cast<uint32_t*>(pair.second->pixels);
                to.pitch = pair.second->pitch;
                to.clipX0 = 1;
                to.clipY0 = 2;
                to.clipX1 = clipRight;
                to.clipY1 = 4 * height - 1;
                to.routines = &pixelRowRoutines();
                for (int32_t r = 0; r < 4; ++r)
                    for (int32_t c = 0; c < 4; ++c)
                        drawSpills(*pair.first, grid, c, r, to, c * width, r * height);
            }
            EXPECT_EQ(pixelsOf(a.get()), pixelsOf(b.get())) << width << ", " << clipRight;
            EXPECT_NE(pixelsOf(a.get()),
                      pixelsOf(chunkSurface(4 * width, 4 * height, 0x00406080).get()));
        }
    }
}

}  // namespace

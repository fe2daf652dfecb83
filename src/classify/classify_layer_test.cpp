/*
 * Checks the sampling and quantising of a layer's red component on small images made in memory,
 * with no file read. Each test paints pixels with known reds, runs classifyLayer on a fresh Grid
 * and compares the cells with expected classes, worked out by hand or by the same formula in 64
 * bits. The cases cover the class boundaries and very large class counts, the choice of pixel when
 * image and map differ in size, colours and palettes, and grids without cells.
 */
#include "classify/classify_layer.h"

#include <gtest/gtest.h>

#include <vector>

#include <SDL.h>

#include "image/pixel_access.h"
#include "image/surface.h"

namespace {

// Every cell starts at -99, which no class can equal since classes are never negative, so a cell
// that was not written shows up in a comparison.
struct Grid {
    IntGrid cells;
    Grid(int32_t w, int32_t h) : cells(allocGrid(w, h)) {
        for (int32_t c = 0; c < w; ++c)
            for (int32_t r = 0; r < h; ++r)
                cells[c][r] = -99;
    }
};

// A layer classified as mapbuild classifies it: its reds sampled into the grid, then
// quantised.
void classifyLayer(SDL_Surface* layer, const IntGrid& classGrid, int32_t maxClassIndex) {
    // Between the two calls the cells hold reds, which quantiseReds replaces in place; running it
    // again would treat classes as reds.
    sampleLayerReds(layer, classGrid);
    quantiseReds(classGrid, maxClassIndex);
}

SurfacePtr rgbSurface(int width, int height) {
    return SurfacePtr(SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 32, 0x00FF0000, 0x0000FF00,
                                           0x000000FF, 0xFF000000));
}

// One pixel per red value from 0 to 255, on a 256 × 1 image and a map of the same size.
std::vector<int32_t> classesOfEveryRed(int32_t classCount) {
    // Image and map are equally wide, so column `red` samples pixel (256 × red) / 256 = red and
    // none is skipped or repeated.
    SurfacePtr image = rgbSurface(256, 1);
    for (int red = 0; red < 256; ++red)
        putPixel(image.get(), red, 0, SDL_MapRGBA(image->format, red, 0, 0, 255));
    Grid grid(256, 1);
    classifyLayer(image.get(), grid.cells, classCount - 1);
    std::vector<int32_t> classes;
    for (int red = 0; red < 256; ++red)
        classes.push_back(grid.cells[red][0]);
    return classes;
}

TEST(ClassifyLayer, QuantisesRedByTruncation) {
    struct Case {
        int32_t classCount;
        std::vector<int> firstRedOfClass;  // class k starts at firstRedOfClass[k]
    };
    // The last class starts only at red 255, because of the truncation. With 3 classes, red 127
    // gives 127 × 2 / 255 = 0, red 128 gives 256 / 255 = 1, and only 255 gives 2.
    const Case cases[] = {
        {1, {0}},
        {2, {0, 255}},
        {3, {0, 128, 255}},
        {4, {0, 85, 170, 255}},
        {5, {0, 64, 128, 192, 255}},
    };
    for (const Case& c : cases) {
        std::vector<int32_t> classes = classesOfEveryRed(c.classCount);
        for (int red = 0; red < 256; ++red) {
            int32_t expected = 0;
            // Climbs while the next class's first red is reached; the count is tested first so
            // that the list is not read past its end. With 4 classes, red 170 passes 85 and 170
            // and stops at class 2.
            while (expected + 1 < c.classCount && red >= c.firstRedOfClass[expected + 1])
                ++expected;
            EXPECT_EQ(classes[red], expected) << c.classCount << " classes, red " << red;
        }
        for (int32_t k = 0; k < c.classCount; ++k)
            EXPECT_EQ(firstRedOfClass(k, c.classCount - 1), c.firstRedOfClass[k])
                << c.classCount << " classes, class " << k;
    }
    // A class count too large for 32-bit products still gives classes inside the range.
    std::vector<int32_t> huge = classesOfEveryRed(2000000000);
    EXPECT_EQ(huge[255], 1999999999);
    EXPECT_EQ(huge[128], static_cast<int32_t>(int64_t{128} * 1999999999 / 255));
    // There each red is a class of its own, painted exactly by that red.
    for (int red = 0; red < 256; ++red)
        EXPECT_EQ(firstRedOfClass(huge[red], 1999999999), red) << red;
}

TEST(ClassifyLayer, SamplesTheTopLeftPixelOfEachTile) {
    struct Case {
        int imageSize;
        int mapSize;
        std::vector<int> samples;
    };
    // On 100 pixels for 8 tiles, tile 3 samples 300 / 8 = 37. An image smaller than the map
    // repeats pixels: 3 on 4 gives tiles 0 and 1 the pixel 0.
    const Case cases[] = {
        {8, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
        {100, 8, {0, 12, 25, 37, 50, 62, 75, 87}},
        {3, 4, {0, 0, 1, 2}},
        {5, 10, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
        {1, 3, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Red = pixel position, 256 classes: the class is the position sampled.
        for (bool vertical : {false, true}) {
            // One dimension stays 1, so the column and row formulas are checked apart.
            SurfacePtr image = vertical ? rgbSurface(1, c.imageSize) : rgbSurface(c.imageSize, 1);
            for (int i = 0; i < c.imageSize; ++i)
                putPixel(image.get(), vertical ? 0 : i, vertical ? i : 0,
                         SDL_MapRGB(image->format, i, 0, 0));
            int32_t w = vertical ? 1 : c.mapSize, h = vertical ? c.mapSize : 1;
            Grid grid(w, h);
            classifyLayer(image.get(), grid.cells, 255);
            for (int t = 0; t < c.mapSize; ++t)
                EXPECT_EQ(vertical ? grid.cells[0][t] : grid.cells[t][0], c.samples[t])
                    << c.imageSize << " on " << c.mapSize << (vertical ? " vertical" : "");
        }
    }
}

TEST(ClassifyLayer, OnlyTheRedOfThePixelsColourCounts) {
    SurfacePtr image = rgbSurface(5, 1);
    const Uint8 colours[5][4] = {
        {255, 255, 255, 255}, {255, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 255, 255}, {255, 0, 0, 0}};
    for (int i = 0; i < 5; ++i)
        putPixel(
            image.get(), i, 0,
            SDL_MapRGBA(image->format, colours[i][0], colours[i][1], colours[i][2], colours[i][3]));
    Grid grid(5, 1);
    classifyLayer(image.get(), grid.cells, 2);
    // With a highest class of 2, red 255 gives 2 whatever the other components are, even at alpha
    // 0; blue counts as red 0.
    const int32_t expected[5] = {2, 2, 0, 0, 2};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(grid.cells[i][0], expected[i]) << i;
}

TEST(ClassifyLayer, PaletteImagesAreClassifiedByTheEntrysRedNotTheIndex) {
    SurfacePtr image(SDL_CreateRGBSurface(SDL_SWSURFACE, 2, 1, 8, 0, 0, 0, 0));
    // Pixel 0 uses entry 3 (red 255, class 3) and pixel 1 entry 1 (red 0, class 0). Quantising the
    // index would give pixel 0 class 0, and taking the index as the class would give pixel 1 class
    // 1.
    SDL_Color palette[4] = {{255, 0, 0, 0}, {0, 0, 0, 0}, {10, 10, 10, 0}, {255, 0, 0, 0}};
    SDL_SetColors(image.get(), palette, 0, 4);
    putPixel(image.get(), 0, 0, 3);
    putPixel(image.get(), 1, 0, 1);
    Grid grid(2, 1);
    classifyLayer(image.get(), grid.cells, 3);
    EXPECT_EQ(grid.cells[0][0], 3);
    EXPECT_EQ(grid.cells[1][0], 0);
}

TEST(ClassifyLayer, EmptyMapTouchesNoCell) {
    SurfacePtr image = rgbSurface(2, 2);
    Grid grid(2, 2);
    // Grids of no columns and of no rows, whose cells would lie in `grid`'s block.
    IntGrid noColumns = allocGrid(0, 2);
    IntGrid noRows = allocGrid(2, 0);
    for (IntGrid* empty : {&noColumns, &noRows}) {
        int32_t** columns = empty->columns;
        // The empty grid borrows the full grid's columns for the call, so a write that ignored its
        // zero width or height would replace a -99 there. Its own pointer is put back afterwards.
        empty->columns = grid.cells.columns;
        classifyLayer(image.get(), *empty, 1);
        empty->columns = columns;
    }
    EXPECT_EQ(grid.cells[0][0], -99);
    EXPECT_EQ(grid.cells[1][1], -99);
}

}  // namespace

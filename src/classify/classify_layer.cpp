/*
 * Turns a layer image into a grid of class indices in two steps: sampleLayerRows stores one red
 * value per tile, then quantiseReds replaces each red in place by its class.
 */
#include "classify/classify_layer.h"

#include <SDL.h>

#include "common/parallel.h"
#include "image/pixel_access.h"
#include "image/surface.h"

void sampleLayerReds(SDL_Surface* layer, const IntGrid& reds) {
    sampleLayerRows(layer, reds, 0, reds.height);
}

// `reds` holds a band of the map, from firstRow, at full map width. firstRow + reds.height must
// not exceed mapHeight, or y would leave the image. With 100 pixels for 64 rows, row 63 reads y =
// 6300 / 64 = 98.
void sampleLayerRows(SDL_Surface* layer, const IntGrid& reds, int32_t firstRow, int32_t mapHeight) {
    const int32_t mapWidth = reds.width;
    SurfaceLock lock(layer);
    for (int32_t row = 0; row < reds.height; ++row) {
        // 64-bit products: the same positions as 32-bit ones wherever those fit, and still
        // inside the image for maps and images too large for them.
        int32_t y = static_cast<int32_t>(int64_t{layer->h} * (firstRow + row) / mapHeight);
        for (int32_t column = 0; column < mapWidth; ++column) {
            int32_t x = static_cast<int32_t>(int64_t{layer->w} * column / mapWidth);
            Uint8 red, green, blue, alpha;
            SDL_GetRGBA(getPixel(layer, x, y), layer->format, &red, &green, &blue, &alpha);
            reds[column][row] = red;
        }
    }
}

int32_t firstRedOfClass(int32_t classIndex, int32_t maxClassIndex) {
    if (maxClassIndex <= 0) {
        return 0;
    }
    // Division rounded up: for a highest class of 4, class 1 starts at (255 + 3) / 4 = 64 and
    // class 4 at 255.
    return static_cast<int32_t>((int64_t{255} * classIndex + maxClassIndex - 1) / maxClassIndex);
}

ClassTable classTable(int32_t maxClassIndex) {
    ClassTable table;
    for (int32_t red = 0; red < 256; ++red) {
        table.classOf[red] = classOfRed(red, maxClassIndex);
    }
    return table;
}

void quantiseReds(const IntGrid& grid, int32_t maxClassIndex) {
    // Only 256 reds: each class is computed once.
    const ClassTable table = classTable(maxClassIndex);
    const int32_t* classOf = table.classOf;
    // Each part is a range of whole columns, so no two parts write the same cell.
    forParts(grid.width, columnsPerPart(grid.height), [&](int64_t begin, int64_t end) {
        for (int64_t column = begin; column < end; ++column) {
            int32_t* cells = grid[static_cast<int32_t>(column)];
            for (int32_t row = 0; row < grid.height; ++row) {
                // The mask keeps the index within the table's 256 entries, whatever the cell
                // holds.
                cells[row] = classOf[cells[row] & 0xFF];
            }
        }
    });
}

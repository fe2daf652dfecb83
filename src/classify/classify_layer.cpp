#include "classify/classify_layer.h"

#include "classify/pixel_access.h"
#include "classify/surface.h"

void classifyLayer(SDL_Surface* layer, IntGrid classGrid, int32_t mapWidth, int32_t mapHeight,
                   int32_t maxClassIndex) {
    SurfaceLock lock(layer);
    for (int32_t row = 0; row < mapHeight; ++row) {
        // 64-bit products: the same positions as 32-bit ones wherever those fit, and still
        // inside the image for maps and images too large for them.
        int32_t y = static_cast<int32_t>(int64_t{layer->h} * row / mapHeight);
        for (int32_t column = 0; column < mapWidth; ++column) {
            int32_t x = static_cast<int32_t>(int64_t{layer->w} * column / mapWidth);
            Uint8 red, green, blue, alpha;
            SDL_GetRGBA(getPixel(layer, x, y), layer->format, &red, &green, &blue, &alpha);
            // 64-bit as well, so that class counts above 8,421,505 cannot overflow.
            classGrid[column][row] = static_cast<int32_t>(int64_t{red} * maxClassIndex / 255);
        }
    }
}

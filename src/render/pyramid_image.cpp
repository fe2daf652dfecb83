#include "render/pyramid_image.h"

#include "render/save_png.h"

OutputResult writePyramidPng(const PixelBuffer& image, const std::string& path,
                             std::vector<uint8_t>& buffer) {
    return writePng(image, path, buffer);
}

/*
 * Picks the encoder for one pyramid image: WebP when asked, PNG for every other format, which
 * alone uses `buffer`.
 */
#include "render/pyramid_image.h"

#include "render/save_png.h"
#include "render/save_webp.h"

OutputResult writePyramidImage(const PixelBuffer& image, const std::string& path,
                               ImageFileFormat format, std::vector<uint8_t>& buffer) {
    if (format == ImageFileFormat::Webp) {
        return writeWebp(image, path);
    }
    return writePng(image, path, buffer);
}

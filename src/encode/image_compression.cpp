#include "encode/image_compression.h"

#include <cstring>

namespace {

// Set once before the writers run, then only read.
ImageCompression compressionSet = ImageCompression::Fast;

}  // namespace

ImageCompression imageCompression(const char* name) {
    return std::strcmp(name, "small") == 0 ? ImageCompression::Small : ImageCompression::Fast;
}

void setImageCompression(ImageCompression compression) noexcept {
    compressionSet = compression;
}

ImageCompression imageCompression() noexcept {
    return compressionSet;
}

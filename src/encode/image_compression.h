// How hard the PNG and WebP writers compress: the fast setting, for a map being painted, or
// the small one, for a map being published.
#pragma once

enum class ImageCompression { Fast, Small };

// The compression "fast" or "small" stands for: "small" for Small, anything else Fast.
ImageCompression imageCompression(const char* name);

// Sets the compression that the PNG and WebP writers use where no setting is given: Fast
// until set. Set it once, before any image is written and before any thread that writes one
// starts; it never fails.
void setImageCompression(ImageCompression compression) noexcept;

// The compression set, Fast until set.
ImageCompression imageCompression() noexcept;

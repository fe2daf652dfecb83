// Writing a chunk or overview surface as a PNG image, never leaving a half-written one under its
// name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/output_file.h"

struct SDL_Surface;

// How savePng compresses: the zlib level (0 to 9), the PNG row filters libpng may choose from
// (a mask of PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH)
// and the zlib strategy (Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED).
struct PngSettings {
    int zlibLevel;
    int filters;
    int strategy;
};

// The settings mapbuild writes with: the fastest of those measured on the benchmark's chunk
// images by tilemap_png_settings whose files stay within 1.5 x the smallest.
extern const PngSettings kPngSettings;

// Writes a surface in the chunk layout (32 bits, red 0xFF0000, green 0xFF00, blue 0xFF, no
// alpha; its own pitch, so it may be a view into a larger surface) as an 8-bit RGB PNG at `path`,
// first to a temporary file beside it that replaces `path` once complete. Rows are converted one
// at a time into `buffer`, which the caller keeps between images; any thread may write at once
// with its own buffer and surface. The same surface always gives the same bytes. Returns what
// the output did: an image whose bytes are those of the file in place leaves it as it is.
// Throws Error
// "<path>: cannot create: <reason>" or "<path>: cannot write: <reason>" (the system's reason
// for a failed write, libpng's otherwise), leaving an earlier file as it was.
OutputResult savePng(SDL_Surface* surface, const std::string& path, std::vector<uint8_t>& buffer,
                     const PngSettings& settings = kPngSettings);

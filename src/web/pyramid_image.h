// Writing one image of the zoom pyramid from pixels in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "image/pixel_buffer.h"
#include "names/output_names.h"

// Writes an 8-bit RGB (3 channels) or RGBA (4 channels) image as a PNG or lossless WebP file
// (`format`, Png or Webp) at `path`, with the chunk images' writers and settings: first to a
// temporary file beside it that replaces `path` once complete; an image whose bytes are those
// of the file in place leaves it as it is. `buffer` is the caller's, reused between images; any
// thread may write at once with its own. The same pixels always give the same bytes. Throws
// Error "<path>: cannot create: <reason>" or "<path>: cannot write: <reason>", leaving an
// earlier file as it was.
OutputResult writePyramidImage(const PixelBuffer& image, const std::string& path,
                               ImageFileFormat format, std::vector<uint8_t>& buffer);

// Reads the pyramid image at `path`, in `format` (Png or Webp), into `rgba`: 256 × 256 RGBA
// pixels, alpha 255 for an RGB image. False when it cannot be read or has another size; any
// thread may read at once.
bool readPyramidImage(const std::string& path, ImageFileFormat format, std::vector<uint8_t>& rgba);

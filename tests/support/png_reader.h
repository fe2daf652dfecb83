// A PNG reader of the tests' own, apart from libpng and from the writer's compressor: chunks
// and CRCs checked here, the stream inflated by zlib, the rows unfiltered here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/test_support.h"

// The big-endian 32-bit number at `offset`, as PNG stores lengths, sizes and CRCs; the caller
// keeps four bytes there.
uint32_t big32(const std::string& bytes, size_t offset);

// Decodes an 8-bit RGB or RGBA PNG without interlacing into 0xRRGGBBAA pixels (alpha 255
// for RGB). On anything else, a bad CRC, a cut file or a wrong stream, returns an image of
// width 0 and says why in `error`.
Image readPngByZlib(const std::string& bytes, std::string& error);

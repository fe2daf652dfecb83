// Writing a surface as a BMP image, never leaving a half-written one under its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/output_file.h"

struct SDL_Surface;

// Writes the surface as a BMP file at `path`, byte for byte what SDL's BMP
// writer gives (24 bits per pixel for a 32-bit RGB surface), first to a temporary file beside
// it, which replaces `path` only once complete and closed without error. Throws Error
// "<path>: cannot create: <reason>" or "<path>: cannot write: <reason>" (the system's reason,
// or SDL's), leaving an earlier file as it was. Returns what the output did: an image whose
// bytes are those of the file in place leaves it as it is.
OutputResult saveBmp(SDL_Surface* surface, const std::string& path);

// The same, with `buffer` kept by the caller between images so that its memory is reused.
// Surfaces in the chunk surface's layout (32 bits, red 0xFF0000, green 0xFF00, blue 0xFF, no
// alpha) are converted here, row by row, and their failures carry only the system's reason,
// so that any thread may write them; other surfaces go through SDL's writer,
// whose error string is the main thread's.
OutputResult saveBmp(SDL_Surface* surface, const std::string& path, std::vector<uint8_t>& buffer);

// The size in bytes of the BMP image saveBmp writes for a 32-bit surface of width × height.
int64_t bmpFileSize(int32_t width, int32_t height);

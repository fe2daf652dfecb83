// Writing a surface as a BMP image, never leaving a half-written one under its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/output_file.h"

struct SDL_Surface;

// Writes a surface in the chunk layout (32 bits, red 0xFF0000, green 0xFF00, blue 0xFF, no
// alpha; its own pitch, so it may be a view into a larger surface) as a BMP file at `path`,
// byte for byte what SDL's BMP writer gives (24 bits per pixel), first to a temporary file
// beside it, which replaces `path` only once complete and closed without error. Rows are
// converted one at a time into `buffer`, which the caller keeps between images; any thread may
// write at once with its own buffer and surface. Returns what the output did: an image whose
// bytes are those of the file in place leaves it as it is. Throws Error "<path>: cannot
// create: <reason>" or "<path>: cannot write: <reason>" (the system's reason; "not a surface
// in the chunk layout" for any other surface), leaving an earlier file as it was.
OutputResult saveBmp(SDL_Surface* surface, const std::string& path, std::vector<uint8_t>& buffer);

// A BMP image written a few rows at a time as saveBmp writes it whole: the header, then the
// rows from the bottom one up.
struct BmpStream {
    OutputFile output;
    int32_t width = 0;
    int32_t rowsLeft = 0;  // rows 0 to rowsLeft − 1 are still to be written
    std::vector<uint8_t> buffer;
};

// Creates the image's output at `path` and writes the header of an image of width × height.
// Throws Error as saveBmp does.
BmpStream startBmp(const std::string& path, int32_t width, int32_t height);

// Writes rows `first` to stream.rowsLeft − 1 of pixels in the chunk layout (row y at
// pixels + y × pitch, `stream.width` of them), the lowest first. A failed write is told by
// finishBmp.
void writeBmpRows(BmpStream& stream, const uint8_t* pixels, int32_t pitch, int32_t first);

// Commits the image once every row is written, as saveBmp does. Throws Error as saveBmp does.
OutputResult finishBmp(BmpStream& stream);

// The size in bytes of the BMP image saveBmp writes for a 32-bit surface of width × height.
int64_t bmpFileSize(int32_t width, int32_t height);

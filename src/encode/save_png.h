// Writing images as PNG files, never leaving a half-written one under its name: the rows
// filtered, the whole image compressed by libdeflate in one call, the chunks written here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "image/pixel_buffer.h"

struct SDL_Surface;

// The PNG row filter applied to every row: one of the five of the format; or per row the one
// of None, Sub, Up and Paeth whose filtered bytes, read as signed, have the smallest sum of
// magnitudes (Adaptive); or per row, of the two of those with the least sums, the one whose
// filtered row compresses into fewer bytes, unless the Adaptive filtering of the whole image
// (of the band, for PngBands) compresses smaller (Smallest).
enum class PngFilter { None, Sub, Up, Average, Paeth, Adaptive, Smallest };

// How a PNG image is compressed: libdeflate's level (0 to 12) and the row filter.
struct PngSettings {
    int level;
    PngFilter filter;
};

// The settings mapbuild writes with: the fastest of those measured on the benchmark's chunk
// images, of both kinds of tiles, by tilemap_png_settings whose files stay within 1.5 x the
// smallest.
extern const PngSettings kPngSettings;

// The settings of --compression=small: libdeflate's level 10, the first of its near-optimal
// levels, each row filtered for the fewest bytes. On the benchmark's chunk images, level 12
// took twice its time for 1 % fewer bytes.
extern const PngSettings kPngSmallSettings;

// The settings of the compression set (render/image_compression.h): kPngSettings for Fast,
// kPngSmallSettings for Small.
const PngSettings& pngSettings();

// The most memory libdeflate takes to compress an image with `settings`, whatever its size
// (some 9 MB at levels 10 to 12, 0.7 MB below), beside the buffer writePng is given.
uint64_t pngEncoderBytes(const PngSettings& settings = pngSettings());

// Frees the compressors and the room that PNG writing keeps on this thread from one image to
// the next (a thread's are freed when it ends, too), and the near-optimal levels' compressors
// that no thread has borrowed: for a thread that goes on with other work once its images are
// written. Never fails.
void releasePngEncoder() noexcept;

// Writes an 8-bit RGB (3 channels) or RGBA (4 channels) image as a PNG file at `path`, first
// to a temporary file beside it that replaces `path` once complete. `buffer` holds the
// filtered and compressed image between calls, so that its memory is reused; any thread may
// write at once with its own buffer; the compressor and the room for the compressed bytes are
// kept by the thread for its next image. The same pixels always give the same bytes. Returns what
// the output did: an image whose bytes are those of the file in place leaves it as it is.
// Throws Error "<path>: cannot create: <reason>" or "<path>: cannot write: <reason>" (the
// system's reason for a failed write), leaving an earlier file as it was; std::bad_alloc when
// memory runs out.
OutputResult writePng(const PixelBuffer& image, const std::string& path,
                      std::vector<uint8_t>& buffer, const PngSettings& settings = pngSettings());

// The same for a surface in the chunk layout (32 bits, red 0xFF0000, green 0xFF00, blue 0xFF,
// no alpha; its own pitch, so it may be a view into a larger surface), written as 8-bit RGB.
// Throws Error "<path>: cannot write: ..." for a surface of another layout.
OutputResult savePng(SDL_Surface* surface, const std::string& path, std::vector<uint8_t>& buffer,
                     const PngSettings& settings = pngSettings());

// An RGB PNG image encoded in bands of rows, each band filtered and compressed by itself as a
// piece of one zlib stream (zlib's deflate at the level, at most 9, flushed to a byte
// boundary), so that any threads may encode bands at once, each as soon as its rows and the
// row above them are final; the image is written once every band is in. With the Smallest
// filter the bands are only filtered, into one block of the whole image's filtered rows, which
// libdeflate compresses at the level when the image is written.
struct PngBands {
    std::string path;
    int32_t width = 0, height = 0;
    std::vector<int32_t> starts;  // the first row of each band, ascending from 0
    PngSettings settings = kPngSettings;
    std::vector<std::vector<uint8_t>> pieces;  // each band's compressed (or filtered) bytes
    std::vector<uint32_t> adlers;              // the Adler-32 of each band's filtered bytes
    std::vector<size_t> filteredBytes;
    // The Smallest filter's: the whole image's filtered rows, never cleared, so that only the
    // bands filtered so far take memory.
    std::unique_ptr<uint8_t[]> filtered;
    size_t filteredSize = 0;
};

// Bands of an image of width × height pixels for `path`, band b starting at row
// bandStarts[b] (the first at 0) and ending where the next starts or at the bottom.
PngBands pngBands(const std::string& path, int32_t width, int32_t height,
                  const std::vector<int32_t>& bandStarts,
                  const PngSettings& settings = pngSettings());

// Encodes band `band` from the rows of an image in the chunk layout at `pixels`, rows `pitch`
// bytes apart: its own rows and the one above it. Any thread, each band once, with a buffer of
// its own. Throws Error "<path>: cannot write: ..." when zlib fails, std::bad_alloc when memory
// runs out.
void encodePngBand(PngBands& bands, size_t band, const uint8_t* pixels, ptrdiff_t pitch,
                   std::vector<uint8_t>& buffer);

// The most memory the bands of an image of width × height pixels hold beside the image until
// it is written, and take to write it, with `settings`: nothing much unless the filter is
// Smallest, which keeps the filtered image and compresses it whole.
uint64_t pngBandsHeldBytes(int32_t width, int32_t height,
                           const PngSettings& settings = pngSettings());

// Writes the image of the encoded bands as writePng does. Throws Error as writePng does.
OutputResult writePngBands(const PngBands& bands);

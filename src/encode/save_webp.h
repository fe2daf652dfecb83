// Writing images as lossless WebP files with libwebp, never leaving a half-written one under
// its name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/output_file.h"
#include "image/pixel_buffer.h"

struct SDL_Surface;

// The largest width and height of a WebP image.
constexpr int32_t kMaxWebpSize = 16383;

// How a WebP image is compressed: libwebp's lossless method, 0 (fastest) to 6 (smallest),
// and its effort ("quality" to libwebp), 0 to 100; and, when secondMethod is at least 0, a
// second method and effort tried too, the smaller file kept (the first on a tie).
struct WebpSettings {
    int method;
    int effort;
    int secondMethod = -1;
    int secondEffort = 0;
};

// The setting mapbuild writes with, chosen by tilemap_png_settings like the PNG one.
extern const WebpSettings kWebpSettings;

// The setting of --compression=small: method 0 at effort 100, and method 4 at effort 75 (that
// of `cwebp -lossless -z 6`). On the benchmark's chunk images the first gave 0.74 x the bytes
// of the second in a tenth of its time; on its overviews, the second 0.91 x those of the
// first.
extern const WebpSettings kWebpSmallSettings;

// The setting of the compression set (render/image_compression.h): kWebpSettings for Fast,
// kWebpSmallSettings for Small.
const WebpSettings& webpSettings();

// The most memory libwebp's encoder takes for itself while it encodes an image of width ×
// height pixels with `settings`, beside the pixels it is given (saveWebp and encodeWebp give
// it the surface's own): with kWebpSettings a little over a mebibyte, and some 24 bytes a pixel
// on pixels of noise (a third of that on flat colours); with kWebpSmallSettings some 10 MB and
// 30 bytes a pixel.
uint64_t webpEncoderBytes(int32_t width, int32_t height,
                          const WebpSettings& settings = webpSettings());

// The most memory the bytes that encodeWebp returns for an image of width × height pixels
// take: a lossless file holds some 3 bytes a pixel on pixels of noise, in a buffer grown up to
// twice its size.
uint64_t webpEncodedBytes(int32_t width, int32_t height);

// Writes an 8-bit RGB (3 channels) or RGBA (4 channels) image as a lossless WebP file at
// `path`, every pixel exactly as given (colours under transparent pixels included), first to
// a temporary file beside it that replaces `path` once complete. Any thread may write at once.
// The same pixels always give the same bytes. Returns what the output did. Throws Error
// "<path>: cannot create: <reason>" or "<path>: cannot write: <reason>" (the system's reason
// for a failed write, libwebp's otherwise: an image beyond kMaxWebpSize pixels either way is
// refused), leaving an earlier file as it was.
OutputResult writeWebp(const PixelBuffer& image, const std::string& path,
                       const WebpSettings& settings = webpSettings());

// The same for a surface in the chunk layout (32 bits, red 0xFF0000, green 0xFF00, blue 0xFF,
// no alpha; its own pitch, so it may be a view into a larger surface), written without alpha.
// Encodes the surface's pixels in place: sets their unused byte to 0xFF, and changes nothing
// else of the surface. Throws Error "<path>: cannot write: ..." for a surface of another layout.
OutputResult saveWebp(SDL_Surface* surface, const std::string& path,
                      const WebpSettings& settings = webpSettings());

// The bytes of the WebP file that saveWebp would write, kept in memory, for writeEncodedWebp to
// write later. Throws Error "<path>: cannot write: <reason>" as saveWebp does (an image beyond
// kMaxWebpSize, a surface of another layout, libwebp's failure).
std::vector<uint8_t> encodeWebp(SDL_Surface* surface, const std::string& path,
                                const WebpSettings& settings = webpSettings());

// Writes bytes that encodeWebp made as the file at `path`, first to a temporary file beside it
// that replaces `path` once complete. Returns what the output did. Throws Error "<path>: cannot
// create: <reason>" or "<path>: cannot write: <reason>", leaving an earlier file as it was.
OutputResult writeEncodedWebp(const std::vector<uint8_t>& bytes, const std::string& path);

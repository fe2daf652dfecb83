// The pixel loops of rendering: the alpha blend of tile rows onto chunk rows and the
// conversion of chunk rows into the rows of BMP, PNG and zoom pyramid images. Each comes in
// variants for the processor's vector instructions, all giving the same bytes: on the
// benchmark's fresh build, SSE4.1 takes 0.58 x and AVX2 0.49 x the user time of the portable
// one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One variant of the row routines. Rows need no alignment beyond that of their elements; no
// routine reads or writes anything beyond the `count` pixels it is given and the bytes it is said
// to write, and none can fail.
struct PixelRowRoutines {
    const char* name;  // "portable", "sse4.1", "avx2"
    // Whether this processor runs the variant.
    bool (*supported)();
    // Blends source pixels in the blend layout (alpha 0xFF000000, red 0xFF0000, green 0xFF00,
    // blue 0xFF) onto target pixels in the chunk layout: a source of alpha 0 leaves its target
    // as it is; one of alpha 255 gives its three colour bytes exactly, over the target's top
    // byte; any other sets each component as SDL's generic per-pixel routine does, to
    // (((s − d) × alpha + 255) >> 8) + d in unsigned 32-bit arithmetic, the three shifted into
    // place and or-ed, so that a carry out of blue sets bit 24 and those of green and red are
    // lost. The two rows do not overlap.
    void (*blendRow)(const uint32_t* source, uint32_t* target, int32_t count);
    // Blends `rows` rows of `count` pixels as blendRow blends each: source rows lie
    // `sourcePitch` bytes apart, target rows `targetPitch` bytes apart. A tile's rows in one
    // call, where small tiles would spend as much on calls as on pixels.
    void (*blendRows)(const uint32_t* source, ptrdiff_t sourcePitch, uint32_t* target,
                      ptrdiff_t targetPitch, int32_t count, int32_t rows);
    // Writes the rows that blendRows would make over target pixels of 0, without reading the
    // target: each component (s × alpha + 255) >> 8, which is s itself at alpha 255 and 0 at
    // alpha 0, and the top byte 0.
    void (*blendRowsOntoClear)(const uint32_t* source, ptrdiff_t sourcePitch, uint32_t* target,
                               ptrdiff_t targetPitch, int32_t count, int32_t rows);
    // Writes pixels in the chunk layout as bytes blue, green, red, then zero bytes up to a
    // multiple of 4: a row of a 24-bit BMP image, (3 × count + 3) & ~3 bytes.
    void (*toBgrRow)(const uint32_t* pixels, int32_t count, uint8_t* out);
    // Writes pixels in the chunk layout as bytes red, green, blue: a row of an 8-bit RGB PNG
    // image, 3 × count bytes.
    void (*toRgbRow)(const uint32_t* pixels, int32_t count, uint8_t* out);
    // Writes pixels in the chunk layout as bytes red, green, blue, 255: a row of an opaque
    // 8-bit RGBA image, 4 × count bytes.
    void (*toRgbaRow)(const uint32_t* pixels, int32_t count, uint8_t* out);
    // Writes RGBA pixels (bytes red, green, blue, alpha) as bytes red, green, blue, dropping
    // the alpha: a row of an 8-bit RGB image, 3 × count bytes.
    void (*rgbaToRgbRow)(const uint8_t* rgba, int32_t count, uint8_t* out);
};

// Every variant of this build, the portable one first and the fastest last, including those
// that this processor does not run.
const std::vector<PixelRowRoutines>& allPixelRowRoutines();

// The fastest variant that this processor runs, chosen on the first call (best made before
// other threads start, though any thread may make it).
const PixelRowRoutines& pixelRowRoutines();

// The memory libwebp's encoder takes, measured through a counting allocator: this test program
// replaces malloc and its kin with counting ones that hand over to glibc's own.
#include <SDL.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "encode/save_webp.h"
#include "image/surface.h"
#include "support/test_support.h"

// AddressSanitizer replaces the allocator itself.
#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
#define COUNTS_ALLOCATIONS 1

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<int64_t> heldBytes{0};
std::atomic<int64_t> peakBytes{0};

void counted(void* block) {
    if (block == nullptr) {
        return;
    }
    int64_t held = heldBytes += static_cast<int64_t>(malloc_usable_size(block));
    int64_t peak = peakBytes.load();
    while (held > peak && !peakBytes.compare_exchange_weak(peak, held)) {
    }
}

void uncounted(void* block) {
    if (block != nullptr) {
        heldBytes -= static_cast<int64_t>(malloc_usable_size(block));
    }
}

}  // namespace

extern "C" {
void* malloc(size_t size) noexcept {
    void* block = __libc_malloc(size);
    counted(block);
    return block;
}
void* calloc(size_t count, size_t size) noexcept {
    void* block = __libc_calloc(count, size);
    counted(block);
    return block;
}
void* realloc(void* block, size_t size) noexcept {
    const int64_t before = block != nullptr ? static_cast<int64_t>(malloc_usable_size(block)) : 0;
    void* moved = __libc_realloc(block, size);
    if (moved != nullptr || size == 0) {
        heldBytes -= before;
        counted(moved);
    }
    return moved;
}
void free(void* block) noexcept {
    uncounted(block);
    __libc_free(block);
}
}
#endif

namespace {

#ifdef COUNTS_ALLOCATIONS
// A surface in the chunk layout of random pixels: libwebp's encoder takes the most on noise.
SurfacePtr noiseSurface(int32_t width, int32_t height, uint32_t seed) {
    SurfacePtr surface = createRenderSurface(width, height, "surface");
    Random random(seed);
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                                    y * surface->pitch);
        for (int32_t x = 0; x < width; ++x) {
            row[x] = random.next() & 0xFFFFFF;
        }
    }
    return surface;
}
#endif

TEST(WebpMemory, TheEncodersReckoningHoldsWhatItTakes) {
#ifndef COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the allocator is not counted under AddressSanitizer";
#else
    TempDir dir;
    struct Size {
        int32_t width, height;
    };
    // Chunk and overview sizes, small and large, wide and tall.
    const Size sizes[] = {{64, 64}, {512, 512}, {1000, 300}, {37, 2000}, {2048, 2048}};
    // The fast setting and the small one, each against its own reckoning.
    for (const WebpSettings* settings : {&kWebpSettings, &kWebpSmallSettings}) {
        for (const Size& size : sizes) {
            const std::string name = std::to_string(size.width) + " x " +
                                     std::to_string(size.height) +
                                     (settings == &kWebpSettings ? ", fast" : ", small");
            SurfacePtr surface = noiseSurface(size.width, size.height, 7);
            const uint64_t reckoned = webpEncoderBytes(size.width, size.height, *settings);

            // A chunk image, written as it is encoded.
            int64_t before = heldBytes.load();
            peakBytes.store(before);
            saveWebp(surface.get(), dir / "chunk.webp", *settings);
            const int64_t chunkPeak = peakBytes.load() - before;
            EXPECT_LE(chunkPeak, static_cast<int64_t>(reckoned)) << name;

            // The overview, encoded into memory and kept.
            before = heldBytes.load();
            peakBytes.store(before);
            std::vector<uint8_t> bytes =
                encodeWebp(surface.get(), dir / "overview.webp", *settings);
            const int64_t overviewPeak = peakBytes.load() - before;
            const int64_t kept = heldBytes.load() - before;
            EXPECT_LE(overviewPeak, static_cast<int64_t>(reckoned)) << name;
            EXPECT_LE(kept, static_cast<int64_t>(webpEncodedBytes(size.width, size.height)))
                << name;
            EXPECT_GE(kept, static_cast<int64_t>(bytes.size())) << name;

            if (size.width == 2048) {
                // Not far above either, where the pixels outweigh what the encoder takes
                // anyway; the small setting reckons with a file of the first setting held at
                // its largest.
                const uint64_t tenths = settings == &kWebpSettings ? 9 : 7;
                EXPECT_GT(chunkPeak, static_cast<int64_t>(reckoned / 10 * tenths)) << name;
            }
        }
    }
#endif
}

}  // namespace

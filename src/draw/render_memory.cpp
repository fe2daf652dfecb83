#include "draw/render_memory.h"

#include <algorithm>
#include <string>

#include "common/error.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "config/config_fields.h"
#include "draw/chunk_tiles.h"
#include "encode/image_compression.h"
#include "encode/save_png.h"
#include "encode/save_webp.h"

RenderMemory renderMemory(const MapGeometry& geometry, const TileSet& tileSet,
                          ImageFileFormat format) {
    const int32_t chunkWidth = geometry.chunkWidth * geometry.tileWidth;
    const int32_t chunkHeight = geometry.chunkHeight * geometry.tileHeight;
    const uint64_t chunkPixels = uint64_t(chunkWidth) * uint64_t(chunkHeight);
    RenderMemory memory;
    // The overview surface and the tiles every drawer draws from.
    memory.shared = uint64_t(geometry.overviewWidth) * uint64_t(geometry.overviewHeight) * 4 +
                    sharedTileBytes(tileSet.tiles);
    // The surface and the image buffer, of 4 bytes a pixel at most each, and the drawer's
    // descriptions of the tiles.
    memory.perDrawer = chunkPixels * 8 + drawerTileBytes(tileSet.tiles);
    if (format == ImageFileFormat::Webp) {
        // libwebp encodes the surface's own pixels, with no image buffer, but its encoder takes
        // several times their memory. One drawer encodes the overview while the others still
        // save chunks, and its bytes wait for the last of them.
        memory.perDrawer = chunkPixels * 4 + webpEncoderBytes(chunkWidth, chunkHeight) +
                           drawerTileBytes(tileSet.tiles);
        memory.shared += webpEncoderBytes(geometry.overviewWidth, geometry.overviewHeight) +
                         webpEncodedBytes(geometry.overviewWidth, geometry.overviewHeight);
    }
    if (format == ImageFileFormat::Png && imageCompression() == ImageCompression::Small) {
        // Each drawer's compressor at the highest levels, and the overview filtered whole.
        memory.perDrawer += pngEncoderBytes();
        memory.shared += pngBandsHeldBytes(geometry.overviewWidth, geometry.overviewHeight);
    }
    memory.perThread = threadAddressSpace();
    return memory;
}

int32_t drawersThatFit(const MapGeometry& geometry, const TileSet& tileSet, ImageFileFormat format,
                       int32_t jobs, uint64_t availableBytes) {
    int64_t wanted = jobs > 0 ? jobs : usableProcessors();
    wanted = std::max<int64_t>(1, std::min(wanted, chunkCount(geometry)));
    RenderMemory memory = renderMemory(geometry, tileSet, format);
    uint64_t first = memory.shared + memory.perDrawer;
    if (availableBytes < first) {
        auto inMiB = [](uint64_t bytes) {
            return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB";
        };
        fail(kMapConfigFile,
             "drawing chunks of " +
                 std::to_string(int64_t{geometry.chunkWidth} * geometry.tileWidth) + " x " +
                 std::to_string(int64_t{geometry.chunkHeight} * geometry.tileHeight) + " pixels" +
                 (format == ImageFileFormat::Webp ? " as WebP" : "") + " takes " + inMiB(first) +
                 " of memory with one drawer, more than the " + inMiB(availableBytes) +
                 " available");
    }
    uint64_t more = (availableBytes - first) / (memory.perDrawer + memory.perThread);
    return static_cast<int32_t>(std::min<uint64_t>(uint64_t(wanted), 1 + more));
}

// Reading the red of a PNG layer image at the sample position of every tile, straight with the
// PNG library, so that layers may be as large as PNG allows (up to 2147483647 pixels either way)
// rather than as large as an SDL 1.2 surface.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "grid/int_grid.h"

struct LayerSize {
    int32_t width;
    int32_t height;
};

// Reads the PNG file open at the start of `stream` row by row and stores in reds[column][row],
// for every tile of the map (the grid's size, both >= 1), the red (0 to 255) of the pixel at
// ((width x column) / reds.width, (height x row) / reds.height): the red that SDL_image's surface
// of the same file gives; with `valueOfRed` (256 values), valueOfRed[red] in its place. Returns
// the image's size. Throws Error "<path>: cannot load image: <why>" for anything but a complete,
// valid image; `path` is only used in that message. With `rowsDone`, adds to it the tile rows
// stored as they go, a few at a time.
LayerSize readPngLayerReds(std::FILE* stream, const std::string& path, const IntGrid& reds,
                           const int32_t* valueOfRed = nullptr,
                           std::atomic<int64_t>* rowsDone = nullptr);

struct PngLayerState;

// A PNG layer being read band by band of tile rows, top to bottom: only the image rows up to
// the last one a band samples are decoded. Owns the libpng reading, not the stream, which
// stays open for as long as the reader lives.
struct PngLayerReader {
    PngLayerState* state = nullptr;
    std::string path;
    LayerSize size = {0, 0};  // of the image

    PngLayerReader() = default;
    PngLayerReader(PngLayerReader&& other) noexcept;
    PngLayerReader& operator=(PngLayerReader&&) = delete;
    PngLayerReader(const PngLayerReader&) = delete;
    PngLayerReader& operator=(const PngLayerReader&) = delete;
    ~PngLayerReader();
};

// How far a layer is read: to the image's end, or only some of its rows (a shard's).
enum class LayerReading { ToTheEnd, Partly };

// Reads the header of the PNG file open at the start of `stream`, for a map of mapWidth x
// mapHeight tiles (both >= 1). A reading that is to stop before the image's end
// (LayerReading::Partly) skips the zlib checksum, which only the stream's end would check.
// Throws Error "<path>: cannot load image: <why>".
PngLayerReader openPngLayer(std::FILE* stream, const std::string& path, int32_t mapWidth,
                            int32_t mapHeight, LayerReading reading = LayerReading::ToTheEnd);

// Stores in reds[column][row - firstRow] the red of each tile row from firstRow to firstRow +
// reds.height - 1, as readPngLayerReds would store it; bands come top to bottom, each after
// the one before. An interlaced image is decoded whole at the first band, its samples kept
// (a byte a tile). Throws Error as readPngLayerReds for a damaged or truncated image. Counts
// into `rowsDone` as readPngLayerReds.
void readPngLayerRows(PngLayerReader& reader, const IntGrid& reds, int32_t firstRow,
                      const int32_t* valueOfRed = nullptr,
                      std::atomic<int64_t>* rowsDone = nullptr);

// Decodes the rest of the image, so that damage after the last sampled row fails as it
// fails in SDL_image. Throws as readPngLayerRows.
void finishPngLayer(PngLayerReader& reader);

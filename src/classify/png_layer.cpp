#include "classify/png_layer.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/memory.h"

namespace {

// Deflate turns one byte into at most 1032, so a complete image's rows cannot come out of
// fewer than 1/1032 of their size in compressed image data.
const uint64_t kInflateRatio = 1032;

// Tile rows of reds gathered before they go into the grid's columns together.
const int32_t kStripRows = 16;

// Bytes of compressed image data read from the file at once.
const size_t kReadPiece = size_t{256} << 10;

// Allocations from which on each page is touched at once, so that the memory they take is
// counted as taken by the time the next layer asks what is left.
const size_t kTouchedAllocation = size_t{1} << 20;

// Everything one reading needs, kept out of the functions that libpng may leave by longjmp.
struct PngReading {
    std::FILE* stream;
    int64_t streamStart;  // where the file starts in the stream
    int64_t streamBytes;  // from the start of the stream to its end; -1 when unknown
    int32_t mapWidth;
    int32_t mapHeight;
    int32_t** reds;             // the band grid's columns
    const int32_t* valueOfRed;  // what is stored for each red
    int32_t bandFirst;          // the tile rows the band holds
    int32_t bandEnd;
    std::atomic<int64_t>* rowsDone;  // counts the tile rows stored, strip by strip, when set

    png_structp png;
    png_infop info;
    uint32_t* columnX;  // the image column that each tile column samples
    uint32_t width;
    uint32_t height;
    int bitDepth;
    int colourType;
    int channels;
    int interlace;
    uint32_t decodedRows;  // of a plain image, from the top
    // The rows come from libpng's own row buffer, where the row callback takes each sampled
    // row's reds: wantRow says whether the row being decoded is sampled, and the pass's
    // first column and column step where its pixels are (0 and 1 for a plain image).
    bool wantRow;
    uint32_t passY;
    uint32_t passFirstColumn;
    uint32_t passColumnStep;
    uint8_t* strip;           // of a plain image: kStripRows lines of reds for the band's grid
    uint8_t* line;            // where the row being decoded leaves its reds, a byte a tile
    const uint8_t* lastLine;  // the reds of the last sampled row
    int32_t stripFirst;       // the band cell of the strip's first line
    int32_t stripLines;
    uint8_t* allReds;         // of an interlaced image: every tile's red, row by row
    uint8_t redOf[256];       // red of each 1 to 8-bit sample value: palette entries, scaled grey
    size_t failedAllocation;  // size of the allocation that failed, 0 if none did
    uint64_t imageData;       // bytes of compressed image data counted, up to what is enough
    bool tooShort;            // the image data cannot hold the image's rows
    uint64_t rowMemory;       // what libpng's two row buffers take
    uint64_t memoryLeft;      // what was available when they did not fit; else 0
    bool tooLittleMemory;
    char message[256];  // libpng's message on failure
    // Where the bytes read so far leave the file's chunks: the CRCs of the critical ones are
    // checked as libpng reads them, with libdeflate's CRC-32, which takes half the time of
    // libpng's (zlib's) on a layer's image data.
    int chunkPart;         // 0 the signature, 1 a chunk's length and type, 2 its data, 3 its CRC
    uint64_t partLeft;     // bytes of the part not yet read
    uint8_t chunkHead[8];  // the length and type of the chunk being read
    uint8_t chunkCrc[4];
    uint32_t crc;  // of the chunk's type and data so far, for a critical chunk
};

void onPngError(png_structp png, png_const_charp message) {
    PngReading* reading = static_cast<PngReading*>(png_get_error_ptr(png));
    std::snprintf(reading->message, sizeof reading->message, "%s", message);
    png_longjmp(png, 1);
}

// libpng's warnings (bad ancillary chunks, palette indices beyond the palette) are what
// SDL_image reads through as well: nothing to say.
void onPngWarning(png_structp, png_const_charp) {}

png_voidp allocate(png_structp png, png_alloc_size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) {
        static_cast<PngReading*>(png_get_mem_ptr(png))->failedAllocation = size;
    } else if (size >= kTouchedAllocation) {
        // The row buffers are filled soon anyway; taken now, the next layer's check sees them.
        volatile uint8_t* bytes = static_cast<uint8_t*>(memory);
        for (size_t at = 0; at < size; at += 4096) {
            bytes[at] = 0;
        }
    }
    return memory;
}

void release(png_structp, png_voidp memory) {
    std::free(memory);
}

// The red of pixel `index` of a row holding pixels in the file's own layout: samples of 1 to 8
// bits go through redOf, 16-bit ones are cut to their high byte, as SDL_image cuts them; of
// several channels the first is red (or grey, which SDL_image makes red as well).
inline uint8_t redAt(const PngReading* reading, const png_byte* row, uint64_t index) {
    int depth = reading->bitDepth;
    if (depth == 16) {
        return row[index * reading->channels * 2];
    }
    if (depth == 8) {
        return reading->redOf[row[index * reading->channels]];
    }
    uint64_t bit = index * depth;
    unsigned byte = row[bit / 8];
    unsigned value = (byte >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
    return reading->redOf[value];
}

void fillRedTable(PngReading* reading) {
    int depth = reading->bitDepth;
    std::memset(reading->redOf, 0, sizeof reading->redOf);
    if (reading->colourType == PNG_COLOR_TYPE_PALETTE) {
        // Indices beyond the palette read as red 0 in SDL_image's surfaces, with or without
        // transparency.
        png_colorp palette = nullptr;
        int entries = 0;
        if (png_get_PLTE(reading->png, reading->info, &palette, &entries) != 0) {
            for (int i = 0; i < entries && i < 256; ++i) {
                reading->redOf[i] = palette[i].red;
            }
        }
        return;
    }
    // Grey of fewer than 8 bits is stretched over 0 to 255; 8-bit samples are themselves.
    unsigned largest = depth >= 8 ? 255 : (1u << depth) - 1;
    for (unsigned value = 0; value <= largest; ++value) {
        reading->redOf[value] = static_cast<uint8_t>(value * 255 / largest);
    }
}

// Tile row range [first, end) whose samples fall on image row y.
void tileRowsOf(const PngReading* reading, uint32_t y, int32_t* first, int32_t* end) {
    int64_t mapHeight = reading->mapHeight;
    int64_t height = reading->height;
    // The tiles t with (height × t) / mapHeight == y are those from ceil(y × mapHeight / height).
    *first = static_cast<int32_t>((int64_t{y} * mapHeight + height - 1) / height);
    *end = static_cast<int32_t>(((int64_t{y} + 1) * mapHeight + height - 1) / height);
}

// Stores the reds of image row passY of an interlaced image, whose pixels from
// passFirstColumn on, every passColumnStep (a power of two), are in `row` one after another
// (an interlaced pass's part of the row), into allReds.
void storePassRow(PngReading* reading, const png_byte* row) {
    int32_t firstTile, endTile;
    tileRowsOf(reading, reading->passY, &firstTile, &endTile);
    const size_t mapWidth = static_cast<size_t>(reading->mapWidth);
    const uint32_t firstColumn = reading->passFirstColumn, columnStep = reading->passColumnStep;
    for (int32_t column = 0; column < reading->mapWidth; ++column) {
        uint32_t x = reading->columnX[column];
        if (x < firstColumn || ((x - firstColumn) & (columnStep - 1)) != 0) {
            continue;
        }
        uint8_t red = redAt(reading, row, (x - firstColumn) / columnStep);
        for (int32_t tile = firstTile; tile < endTile; ++tile) {
            reading->allReds[static_cast<size_t>(tile) * mapWidth + column] = red;
        }
    }
}

// Takes every `step`th byte of the row, from the first: a loop the compiler makes wide.
template <size_t step>
void takeEvery(uint8_t* out, const png_byte* row, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        out[i] = row[static_cast<size_t>(i) * step];
    }
}

// libpng's call for every decoded row, with the row in libpng's own buffer: the reds of a
// sampled row are taken from there, so that no third row of the image's size is needed.
void onDecodedRow(png_structp png, png_row_infop, png_bytep row) {
    PngReading* reading = static_cast<PngReading*>(png_get_error_ptr(png));
    if (!reading->wantRow) {
        return;
    }
    if (reading->interlace != PNG_INTERLACE_NONE) {
        storePassRow(reading, row);
        return;
    }
    uint8_t* reds = reading->line;
    const uint32_t* columnX = reading->columnX;
    const int32_t mapWidth = reading->mapWidth;
    // The common depths without redAt's choice at every pixel.
    const bool plainColour = reading->colourType != PNG_COLOR_TYPE_PALETTE;
    if (reading->bitDepth == 8 && plainColour && reading->width == uint32_t(mapWidth)) {
        // A pixel a tile: every pixel's first sample, itself the red.
        switch (reading->channels) {
            case 1:
                std::memcpy(reds, row, static_cast<size_t>(mapWidth));
                return;
            case 2:
                return takeEvery<2>(reds, row, mapWidth);
            case 3:
                return takeEvery<3>(reds, row, mapWidth);
            default:
                return takeEvery<4>(reds, row, mapWidth);
        }
    }
    if (reading->bitDepth == 8) {
        const size_t step = static_cast<size_t>(reading->channels);
        const uint8_t* redOf = reading->redOf;
        for (int32_t column = 0; column < mapWidth; ++column) {
            reds[column] = redOf[row[columnX[column] * step]];
        }
    } else if (reading->bitDepth == 16) {
        const size_t step = static_cast<size_t>(reading->channels) * 2;
        for (int32_t column = 0; column < mapWidth; ++column) {
            reds[column] = row[columnX[column] * step];
        }
    } else {
        for (int32_t column = 0; column < mapWidth; ++column) {
            reds[column] = redAt(reading, row, columnX[column]);
        }
    }
}

// Stores `count` lines of reds, line i at lines + i x stride with a red per tile column, into
// columns[column][firstCell + i] as valueOfRed[red], a strip of kStripRows lines at a time:
// each column then gets its cells of the strip side by side, where line by line every cell
// would land in another column's memory.
void storeRedLines(const uint8_t* lines, size_t stride, int32_t count, int32_t** columns,
                   int32_t width, int32_t firstCell, const int32_t* valueOfRed) {
    for (int32_t top = 0; top < count; top += kStripRows) {
        const int32_t rows = std::min(kStripRows, count - top);
        const uint8_t* strip = lines + static_cast<size_t>(top) * stride;
        for (int32_t column = 0; column < width; ++column) {
            int32_t* cells = columns[column] + firstCell + top;
            const uint8_t* reds = strip + column;
            for (int32_t i = 0; i < rows; ++i) {
                cells[i] = valueOfRed[reds[static_cast<size_t>(i) * stride]];
            }
        }
    }
}

// Moves the strip's lines into the band's grid.
void flushStrip(PngReading* reading) {
    storeRedLines(reading->strip, static_cast<size_t>(reading->mapWidth), reading->stripLines,
                  reading->reds, reading->mapWidth, reading->stripFirst, reading->valueOfRed);
    if (reading->rowsDone != nullptr) {
        reading->rowsDone->fetch_add(reading->stripLines, std::memory_order_relaxed);
    }
    reading->stripFirst += reading->stripLines;
    reading->stripLines = 0;
}

// Bytes of compressed image data (IDAT chunks) in the file, as far as their lengths go and the
// file reaches, counted until `enough`; the stream is left where it was. -1 when it cannot
// seek.
int64_t countImageData(PngReading* reading, uint64_t enough) {
    std::FILE* stream = reading->stream;
    const long at = std::ftell(stream);
    if (at < 0) {
        return -1;
    }
    const int64_t end = reading->streamStart + reading->streamBytes;
    uint64_t total = 0;
    // Past the signature, chunk by chunk: length, type, data, CRC.
    for (int64_t chunk = reading->streamStart + 8; total < enough && chunk + 8 <= end;) {
        unsigned char head[8];
        if (std::fseek(stream, static_cast<long>(chunk), SEEK_SET) != 0 ||
            std::fread(head, 1, sizeof head, stream) != sizeof head) {
            break;
        }
        const uint64_t length = uint64_t{head[0]} << 24 | uint64_t{head[1]} << 16 |
                                uint64_t{head[2]} << 8 | uint64_t{head[3]};
        const int64_t data = chunk + 8;
        if (std::memcmp(head + 4, "IDAT", 4) == 0) {
            total += std::min<uint64_t>(length, static_cast<uint64_t>(end - data));
        } else if (std::memcmp(head + 4, "IEND", 4) == 0) {
            break;
        }
        chunk = data + static_cast<int64_t>(length) + 4;
    }
    if (std::fseek(stream, at, SEEK_SET) != 0) {
        return -1;
    }
    return static_cast<int64_t>(total);
}

// Follows the chunks through bytes libpng has read, in the order of the file: a critical
// chunk whose CRC does not hold fails as libpng fails it, when libpng reads the CRC.
void followChunks(PngReading* reading, png_structp png, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const size_t taken = static_cast<size_t>(std::min<uint64_t>(reading->partLeft, length));
        const uint64_t done = (reading->chunkPart == 1 ? 8 : 4) - reading->partLeft;
        if (reading->chunkPart == 1) {
            std::memcpy(reading->chunkHead + done, bytes, taken);
        } else if (reading->chunkPart == 2) {
            reading->crc = libdeflate_crc32(reading->crc, bytes, taken);
        } else if (reading->chunkPart == 3) {
            std::memcpy(reading->chunkCrc + done, bytes, taken);
        }
        bytes += taken;
        length -= taken;
        reading->partLeft -= taken;
        if (reading->partLeft > 0) {
            return;
        }
        const uint8_t* head = reading->chunkHead;
        const bool critical = (head[4] & 0x20) == 0;
        if (reading->chunkPart == 0 || reading->chunkPart == 3) {
            if (reading->chunkPart == 3 && critical &&
                (uint32_t{reading->chunkCrc[0]} << 24 | uint32_t{reading->chunkCrc[1]} << 16 |
                 uint32_t{reading->chunkCrc[2]} << 8 | uint32_t{reading->chunkCrc[3]}) !=
                    reading->crc) {
                png_error(png,
                          (std::string(reinterpret_cast<const char*>(head + 4), 4) + ": CRC error")
                              .c_str());
            }
            reading->chunkPart = 1;
            reading->partLeft = 8;
            continue;
        }
        if (reading->chunkPart == 1) {
            // The other chunks' CRCs are libpng's to check.
            reading->crc = critical ? libdeflate_crc32(0, head + 4, 4) : 0;
            const uint64_t dataBytes = uint64_t{head[0]} << 24 | uint64_t{head[1]} << 16 |
                                       uint64_t{head[2]} << 8 | uint64_t{head[3]};
            reading->chunkPart = dataBytes > 0 ? 2 : 3;
            reading->partLeft = dataBytes > 0 ? dataBytes : 4;
            continue;
        }
        if (!critical) {
            reading->crc = 0;
        }
        reading->chunkPart = 3;
        reading->partLeft = 4;
    }
}

// libpng's reads from the layer's stream: a short read is the end of a truncated file, or a
// read error, which libpng's own reader calls "Read Error" alike.
void readData(png_structp png, png_bytep data, png_size_t length) {
    PngReading* reading = static_cast<PngReading*>(png_get_error_ptr(png));
    if (std::fread(data, 1, length, reading->stream) != length) {
        png_error(png, std::ferror(reading->stream) ? "the file cannot be read"
                                                    : "the file ends before its image does");
    }
    followChunks(reading, png, data, length);
}

// Reads the header and makes the buffers of reds; libpng's row buffers come after, from
// startRows. libpng leaves this and the functions below by longjmp on failure: nothing in them
// may need a destructor. False on failure, with the reason in reading->message or the fields
// above it.
bool startReading(PngReading* reading) {
    png_structp png = reading->png;
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_read_fn(png, reading->stream, readData);
    // The critical chunks' CRCs are checked in readData instead.
    reading->chunkPart = 0;
    reading->partLeft = 8;
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_NO_CHANGE);
    // Sizes up to what PNG itself allows, instead of libpng's default of a million.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    // Only the chunks that make the pixels are read: every other chunk is skipped unread, so
    // that metadata of any size (which libpng refuses above 8 MB by default) neither costs
    // memory nor stops a valid image; with nothing kept, no chunk size needs a limit.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_chunk_malloc_max(png, 0);
    png_read_info(png, reading->info);

    png_get_IHDR(png, reading->info, &reading->width, &reading->height, &reading->bitDepth,
                 &reading->colourType, &reading->interlace, nullptr, nullptr);
    reading->channels = png_get_channels(png, reading->info);
    if (reading->width == 0 || reading->height == 0) {
        return false;
    }
    uint64_t bitsPerPixel = static_cast<uint64_t>(reading->channels) * reading->bitDepth;
    // A small file that declares a huge image is refused before its rows are allocated: only
    // the compressed image data counts, not chunks that are skipped, whatever their size.
    if (reading->streamBytes >= 0) {
        uint64_t leastRowBytes = reading->width * bitsPerPixel / 8;
        if (leastRowBytes == 0) {
            leastRowBytes = 1;
        }
        const uint64_t height = reading->height;
        uint64_t enough = leastRowBytes <= UINT64_MAX / height
                              ? (height * leastRowBytes + kInflateRatio - 1) / kInflateRatio
                              : UINT64_MAX;
        int64_t data = countImageData(reading, enough);
        if (data >= 0) {
            reading->imageData = static_cast<uint64_t>(data);
            if (height > uint64_t(data) * kInflateRatio / leastRowBytes) {
                reading->tooShort = true;
                return false;
            }
        }
    }
    // libpng's two row buffers: the row being decoded and the one before, each of a width
    // rounded up to 8 pixels, with a filter byte and some slack.
    uint64_t roundedWidth = (uint64_t{reading->width} + 7) & ~uint64_t{7};
    reading->rowMemory = 2 * ((roundedWidth * bitsPerPixel + 7) / 8 + 48);
    fillRedTable(reading);
    // Each tile column's sample, worked out once rather than once per row.
    reading->columnX = static_cast<uint32_t*>(
        allocate(png, sizeof(uint32_t) * static_cast<size_t>(reading->mapWidth)));
    if (reading->columnX == nullptr) {
        return false;
    }
    for (int32_t column = 0; column < reading->mapWidth; ++column) {
        reading->columnX[column] =
            static_cast<uint32_t>(uint64_t{reading->width} * column / reading->mapWidth);
    }

    if (reading->interlace == PNG_INTERLACE_NONE) {
        const size_t mapWidth = static_cast<size_t>(reading->mapWidth);
        reading->strip = static_cast<uint8_t*>(allocate(png, mapWidth * kStripRows));
        if (reading->strip == nullptr) {
            return false;
        }
    }
    reading->passColumnStep = 1;
    png_set_read_user_transform_fn(png, onDecodedRow);
    return true;
}

// Makes libpng's row buffers. False on failure, as startReading.
bool startRows(PngReading* reading) {
    if (setjmp(png_jmpbuf(reading->png))) {
        return false;
    }
    png_start_read_image(reading->png);
    return true;
}

// Held while a layer checks that its row buffers fit and makes them, so that layers read at
// once each count what the others took.
std::mutex& rowMemoryLock() {
    static std::mutex lock;
    return lock;
}

// Decodes the rows of a plain image down to the last one the band samples, and stores the
// band's reds. Every row is decoded, as SDL_image decodes them, so that a damaged or
// truncated file fails here as it fails there; only the reds of the rows that tiles sample
// are kept.
bool readPlainBand(PngReading* reading) {
    png_structp png = reading->png;
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    reading->stripFirst = 0;
    reading->stripLines = 0;
    const size_t mapWidth = static_cast<size_t>(reading->mapWidth);
    for (int32_t tile = reading->bandFirst; tile < reading->bandEnd; ++tile) {
        uint32_t y = static_cast<uint32_t>(int64_t{reading->height} * tile / reading->mapHeight);
        uint8_t* line = reading->strip + static_cast<size_t>(reading->stripLines) * mapWidth;
        if (reading->decodedRows > y) {
            // A row that several tile rows sample is decoded once. The last line is never the
            // one written next but where it is this line itself, from a strip before.
            if (line != reading->lastLine) {
                std::memcpy(line, reading->lastLine, mapWidth);
            }
        } else {
            reading->line = line;
            while (reading->decodedRows <= y) {
                reading->wantRow = reading->decodedRows == y;
                png_read_row(png, nullptr, nullptr);
                reading->wantRow = false;
                ++reading->decodedRows;
            }
        }
        reading->lastLine = line;
        if (++reading->stripLines == kStripRows) {
            flushStrip(reading);
        }
    }
    flushStrip(reading);
    return true;
}

// Decodes the rest of a plain image.
bool readPlainRest(PngReading* reading) {
    png_structp png = reading->png;
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    for (; reading->decodedRows < reading->height; ++reading->decodedRows) {
        png_read_row(png, nullptr, nullptr);
    }
    return true;
}

// Interlaced rows come pass by pass, each pass a smaller image of every few pixels: each
// sampled pixel is taken from the one pass that holds it, into allReds.
bool readInterlaced(PngReading* reading) {
    png_structp png = reading->png;
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    reading->allReds = static_cast<uint8_t*>(allocate(
        png, static_cast<size_t>(reading->mapWidth) * static_cast<size_t>(reading->mapHeight)));
    if (reading->allReds == nullptr) {
        return false;
    }
    for (int pass = 0; pass < 7; ++pass) {
        uint32_t firstRow = PNG_PASS_START_ROW(pass);
        uint32_t rowStep = 1u << PNG_PASS_ROW_SHIFT(pass);
        uint32_t firstColumn = PNG_PASS_START_COL(pass);
        uint32_t columnStep = 1u << PNG_PASS_COL_SHIFT(pass);
        // libpng skips the passes that hold no pixel.
        if (reading->width <= firstColumn || reading->height <= firstRow) {
            continue;
        }
        reading->passFirstColumn = firstColumn;
        reading->passColumnStep = columnStep;
        for (uint64_t y = firstRow; y < reading->height; y += rowStep) {
            int32_t firstTile, endTile;
            tileRowsOf(reading, static_cast<uint32_t>(y), &firstTile, &endTile);
            reading->passY = static_cast<uint32_t>(y);
            reading->wantRow = firstTile < endTile;
            png_read_row(png, nullptr, nullptr);
            reading->wantRow = false;
        }
    }
    reading->decodedRows = reading->height;
    return true;
}

// Bytes from the stream's position to its end, or -1 when the stream cannot seek.
int64_t bytesToEnd(std::FILE* stream, const std::string& path) {
    long start = std::ftell(stream);
    if (start < 0 || std::fseek(stream, 0, SEEK_END) != 0) {
        return -1;
    }
    long end = std::ftell(stream);
    if (std::fseek(stream, start, SEEK_SET) != 0) {
        failSystem(path, "cannot load image: cannot seek", errno);
    }
    return end < start ? -1 : end - start;
}

std::string inMiB(uint64_t bytes) {
    return std::to_string((bytes >> 20) + ((bytes & ((1u << 20) - 1)) != 0)) + " MiB";
}

std::string failureReason(const PngReading& reading) {
    if (reading.failedAllocation != 0) {
        return "out of memory for rows of " + std::to_string(reading.width) + " pixels (" +
               std::to_string(reading.failedAllocation) + " bytes)";
    }
    if (reading.tooShort) {
        return "the file's " + std::to_string(reading.imageData) +
               " bytes of image data cannot hold an image of " + std::to_string(reading.width) +
               " x " + std::to_string(reading.height) + " pixels";
    }
    if (reading.tooLittleMemory) {
        return "an image of " + std::to_string(reading.width) + " x " +
               std::to_string(reading.height) + " pixels needs " + inMiB(reading.rowMemory) +
               " of memory for two of its rows, more than the " + inMiB(reading.memoryLeft) +
               " available";
    }
    if (reading.message[0] != '\0') {
        return reading.message;
    }
    return "it has no pixels (" + std::to_string(reading.width) + " x " +
           std::to_string(reading.height) + ")";
}

}  // namespace

struct PngLayerState {
    PngReading reading;
};

PngLayerReader::PngLayerReader(PngLayerReader&& other) noexcept
    : state(other.state), path(std::move(other.path)), size(other.size) {
    other.state = nullptr;
}

PngLayerReader::~PngLayerReader() {
    if (state != nullptr) {
        PngReading& reading = state->reading;
        png_free(reading.png, reading.strip);
        png_free(reading.png, reading.columnX);
        png_free(reading.png, reading.allReds);
        png_destroy_read_struct(&reading.png, &reading.info, nullptr);
        delete state;
    }
}

PngLayerReader openPngLayer(std::FILE* stream, const std::string& path, int32_t mapWidth,
                            int32_t mapHeight, LayerReading extent) {
    const bool toTheEnd = extent == LayerReading::ToTheEnd;
    PngLayerReader reader;
    reader.path = path;
    reader.state = new PngLayerState;
    PngReading& reading = reader.state->reading;
    std::memset(&reading, 0, sizeof reading);
    reading.stream = stream;
    reading.streamStart = std::ftell(stream);
    reading.streamBytes = reading.streamStart < 0 ? -1 : bytesToEnd(stream, path);
    reading.mapWidth = mapWidth;
    reading.mapHeight = mapHeight;
    reading.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &reading, onPngError,
                                           onPngWarning, &reading, allocate, release);
    if (reading.png == nullptr) {
        fail(path, "cannot load image: out of memory");
    }
    reading.info = png_create_info_struct(reading.png);
    if (reading.info == nullptr) {
        fail(path, "cannot load image: out of memory");
    }
    // A reading to the end takes the image data in large pieces rather than libpng's 8 KB:
    // fewer reads of the file. One that stops early reads no further than it did.
    if (toTheEnd) {
        png_set_compression_buffer_size(reading.png, kReadPiece);
    }
#ifdef PNG_IGNORE_ADLER32
    if (!toTheEnd) {
        png_set_option(reading.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    }
#endif
    if (!startReading(&reading)) {
        fail(path, "cannot load image: " + failureReason(reading));
    }
    // Rows of a few hundred kilobytes are taken without asking what is left.
    std::unique_lock<std::mutex> lock(rowMemoryLock(), std::defer_lock);
    if (reading.rowMemory >= kTouchedAllocation) {
        lock.lock();
        uint64_t available = availableMemory();
        if (reading.rowMemory > available) {
            reading.tooLittleMemory = true;
            reading.memoryLeft = available;
            fail(path, "cannot load image: " + failureReason(reading));
        }
    }
    if (!startRows(&reading)) {
        fail(path, "cannot load image: " + failureReason(reading));
    }
    lock = std::unique_lock<std::mutex>();
    reader.size =
        LayerSize{static_cast<int32_t>(reading.width), static_cast<int32_t>(reading.height)};
    return reader;
}

void readPngLayerRows(PngLayerReader& reader, const IntGrid& reds, int32_t firstRow,
                      const int32_t* valueOfRed, std::atomic<int64_t>* rowsDone) {
    PngReading& reading = reader.state->reading;
    reading.rowsDone = nullptr;
    int32_t reds256[256];
    if (valueOfRed == nullptr) {
        for (int32_t red = 0; red < 256; ++red) {
            reds256[red] = red;
        }
        valueOfRed = reds256;
    }
    reading.valueOfRed = valueOfRed;
    bool read = true;
    if (reading.interlace != PNG_INTERLACE_NONE) {
        if (reading.allReds == nullptr) {
            read = readInterlaced(&reading);
        }
        if (read) {
            const size_t mapWidth = static_cast<size_t>(reading.mapWidth);
            storeRedLines(reading.allReds + static_cast<size_t>(firstRow) * mapWidth, mapWidth,
                          reds.height, reds.columns, reds.width, 0, valueOfRed);
            if (rowsDone != nullptr) {
                rowsDone->fetch_add(reds.height, std::memory_order_relaxed);
            }
        }
    } else {
        reading.reds = reds.columns;
        reading.bandFirst = firstRow;
        reading.bandEnd = firstRow + reds.height;
        reading.rowsDone = rowsDone;
        read = readPlainBand(&reading);
        reading.rowsDone = nullptr;
    }
    if (!read) {
        fail(reader.path, "cannot load image: " + failureReason(reading));
    }
}

void finishPngLayer(PngLayerReader& reader) {
    PngReading& reading = reader.state->reading;
    if (reading.interlace == PNG_INTERLACE_NONE && !readPlainRest(&reading)) {
        fail(reader.path, "cannot load image: " + failureReason(reading));
    }
}

LayerSize readPngLayerReds(std::FILE* stream, const std::string& path, const IntGrid& reds,
                           const int32_t* valueOfRed, std::atomic<int64_t>* rowsDone) {
    PngLayerReader reader = openPngLayer(stream, path, reds.width, reds.height);
    readPngLayerRows(reader, reds, 0, valueOfRed, rowsDone);
    finishPngLayer(reader);
    return reader.size;
}

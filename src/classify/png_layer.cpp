#include "classify/png_layer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/error.h"

namespace {

// Deflate turns one byte into at most 1032, so a complete image's rows cannot come out of
// fewer than 1/1032 of their size in file bytes.
const uint64_t kInflateRatio = 1032;

// Everything one reading needs, kept out of the functions that libpng may leave by longjmp.
struct PngReading {
    std::FILE* stream;
    int64_t streamBytes;  // from the start of the stream to its end; -1 when unknown
    int32_t mapWidth;
    int32_t mapHeight;
    int32_t** reds;     // the band grid's columns
    int32_t bandFirst;  // the tile rows the band holds
    int32_t bandEnd;

    png_structp png;
    png_infop info;
    png_bytep row;
    uint32_t* columnX;  // the image column that each tile column samples
    uint32_t width;
    uint32_t height;
    int bitDepth;
    int colourType;
    int channels;
    int interlace;
    uint32_t decodedRows;     // of a plain image, from the top; the last one is in `row`
    uint8_t* allReds;         // of an interlaced image: every tile's red, row by row
    uint8_t redOf[256];       // red of each 1 to 8-bit sample value: palette entries, scaled grey
    size_t failedAllocation;  // size of the allocation that failed, 0 if none did
    bool tooShort;            // the stream cannot hold the image's rows
    char message[256];        // libpng's message on failure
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
    }
    return memory;
}

void release(png_structp, png_voidp memory) {
    std::free(memory);
}

// The red of pixel `index` of a row holding pixels in the file's own layout: samples of 1 to 8
// bits go through redOf, 16-bit ones are cut to their high byte, as SDL_image cuts them; of
// several channels the first is red (or grey, which SDL_image makes red as well).
uint8_t redAt(const PngReading* reading, uint64_t index) {
    int depth = reading->bitDepth;
    if (depth == 16) {
        return reading->row[index * reading->channels * 2];
    }
    if (depth == 8) {
        return reading->redOf[reading->row[index * reading->channels]];
    }
    uint64_t bit = index * depth;
    unsigned byte = reading->row[bit / 8];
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

// Stores the reds of image row y of an interlaced image, whose pixels from firstColumn on,
// every columnStep (a power of two), are in the row buffer one after another (an interlaced
// pass's part of the row), into allReds.
void storeRow(PngReading* reading, uint32_t y, uint32_t firstColumn, uint32_t columnStep) {
    int32_t firstTile, endTile;
    tileRowsOf(reading, y, &firstTile, &endTile);
    const size_t mapWidth = static_cast<size_t>(reading->mapWidth);
    for (int32_t column = 0; column < reading->mapWidth; ++column) {
        uint32_t x = reading->columnX[column];
        if (x < firstColumn || ((x - firstColumn) & (columnStep - 1)) != 0) {
            continue;
        }
        uint8_t red = redAt(reading, (x - firstColumn) / columnStep);
        for (int32_t tile = firstTile; tile < endTile; ++tile) {
            reading->allReds[static_cast<size_t>(tile) * mapWidth + column] = red;
        }
    }
}

// libpng's reads from the layer's stream: a short read is the end of a truncated file, or a
// read error, which libpng's own reader calls "Read Error" alike.
void readData(png_structp png, png_bytep data, png_size_t length) {
    std::FILE* stream = static_cast<std::FILE*>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, stream) != length) {
        png_error(png, std::ferror(stream) ? "the file cannot be read"
                                           : "the file ends before its image does");
    }
}

// Reads the header and makes the row buffers. libpng leaves this and the functions below by
// longjmp on failure: nothing in them may need a destructor. False on failure, with the reason
// in reading->message or the fields above it.
bool startReading(PngReading* reading) {
    png_structp png = reading->png;
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_read_fn(png, reading->stream, readData);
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
    uint64_t rowBytes = (reading->width * bitsPerPixel + 7) / 8;
    // A small file that declares a huge image is refused before its rows are allocated.
    if (reading->streamBytes >= 0) {
        uint64_t leastRowBytes = reading->width * bitsPerPixel / 8;
        if (leastRowBytes == 0) {
            leastRowBytes = 1;
        }
        uint64_t rowsThatFit = uint64_t(reading->streamBytes) * kInflateRatio / leastRowBytes;
        if (reading->height > rowsThatFit) {
            reading->tooShort = true;
            return false;
        }
    }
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

    png_start_read_image(png);
    reading->row = static_cast<png_bytep>(allocate(png, rowBytes));
    return reading->row != nullptr;
}

// Decodes the rows of a plain image down to the last one the band samples, and stores the
// band's reds. Every row is decoded, as SDL_image decodes them, so that a damaged or
// truncated file fails here as it fails there; only the rows that tiles sample are kept.
bool readPlainBand(PngReading* reading) {
    png_structp png = reading->png;
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    for (int32_t tile = reading->bandFirst; tile < reading->bandEnd; ++tile) {
        uint32_t y = static_cast<uint32_t>(int64_t{reading->height} * tile / reading->mapHeight);
        while (reading->decodedRows <= y) {
            png_read_row(png, reading->decodedRows == y ? reading->row : nullptr, nullptr);
            ++reading->decodedRows;
        }
        const int32_t cell = tile - reading->bandFirst;
        for (int32_t column = 0; column < reading->mapWidth; ++column) {
            reading->reds[column][cell] = redAt(reading, reading->columnX[column]);
        }
    }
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
        for (uint64_t y = firstRow; y < reading->height; y += rowStep) {
            int32_t firstTile, endTile;
            tileRowsOf(reading, static_cast<uint32_t>(y), &firstTile, &endTile);
            bool sampled = firstTile < endTile;
            png_read_row(png, sampled ? reading->row : nullptr, nullptr);
            if (sampled) {
                storeRow(reading, static_cast<uint32_t>(y), firstColumn, columnStep);
            }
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

std::string failureReason(const PngReading& reading) {
    if (reading.failedAllocation != 0) {
        return "out of memory for rows of " + std::to_string(reading.width) + " pixels (" +
               std::to_string(reading.failedAllocation) + " bytes)";
    }
    if (reading.tooShort) {
        return "the file's " + std::to_string(reading.streamBytes) +
               " bytes cannot hold an image of " + std::to_string(reading.width) + " x " +
               std::to_string(reading.height) + " pixels";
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
        png_free(reading.png, reading.row);
        png_free(reading.png, reading.columnX);
        png_free(reading.png, reading.allReds);
        png_destroy_read_struct(&reading.png, &reading.info, nullptr);
        delete state;
    }
}

PngLayerReader openPngLayer(std::FILE* stream, const std::string& path, int32_t mapWidth,
                            int32_t mapHeight, bool toTheEnd) {
    PngLayerReader reader;
    reader.path = path;
    reader.state = new PngLayerState;
    PngReading& reading = reader.state->reading;
    std::memset(&reading, 0, sizeof reading);
    reading.stream = stream;
    reading.streamBytes = bytesToEnd(stream, path);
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
#ifdef PNG_IGNORE_ADLER32
    if (!toTheEnd) {
        png_set_option(reading.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    }
#endif
    if (!startReading(&reading)) {
        fail(path, "cannot load image: " + failureReason(reading));
    }
    reader.size =
        LayerSize{static_cast<int32_t>(reading.width), static_cast<int32_t>(reading.height)};
    return reader;
}

void readPngLayerRows(PngLayerReader& reader, const IntGrid& reds, int32_t firstRow) {
    PngReading& reading = reader.state->reading;
    bool read = true;
    if (reading.interlace != PNG_INTERLACE_NONE) {
        if (reading.allReds == nullptr) {
            read = readInterlaced(&reading);
        }
        if (read) {
            const size_t mapWidth = static_cast<size_t>(reading.mapWidth);
            for (int32_t column = 0; column < reds.width; ++column) {
                for (int32_t row = 0; row < reds.height; ++row) {
                    reds[column][row] =
                        reading.allReds[static_cast<size_t>(firstRow + row) * mapWidth + column];
                }
            }
        }
    } else {
        reading.reds = reds.columns;
        reading.bandFirst = firstRow;
        reading.bandEnd = firstRow + reds.height;
        read = readPlainBand(&reading);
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

LayerSize readPngLayerReds(std::FILE* stream, const std::string& path, const IntGrid& reds) {
    PngLayerReader reader = openPngLayer(stream, path, reds.width, reds.height);
    readPngLayerRows(reader, reds, 0);
    finishPngLayer(reader);
    return reader.size;
}

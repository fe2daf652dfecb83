#include "classify/png_layer.h"

#include <SDL.h>
#include <SDL_image.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "classify/classify_layer.h"
#include "common/error.h"
#include "image/surface.h"
#include "support/png_pictures.h"
#include "support/test_support.h"

namespace {

// Reds row by row, tile after tile, -1 where nothing was stored.
using Reds = std::vector<int>;

Reds readReds(std::FILE* stream, int32_t mapWidth, int32_t mapHeight, LayerSize* size,
              const int32_t* valueOfRed = nullptr) {
    IntGrid grid = allocGrid(mapWidth, mapHeight);
    for (int32_t column = 0; column < mapWidth; ++column) {
        std::fill(grid[column], grid[column] + mapHeight, -1);
    }
    *size = readPngLayerReds(stream, "layer.png", grid, valueOfRed);
    Reds reds;
    for (int32_t row = 0; row < mapHeight; ++row) {
        for (int32_t column = 0; column < mapWidth; ++column) {
            reds.push_back(grid[column][row]);
        }
    }
    return reds;
}

Reds layerReds(const std::string& png, int32_t mapWidth, int32_t mapHeight,
               LayerSize* size = nullptr) {
    MemoryStream memory(png);
    LayerSize ignored;
    return readReds(memory.stream, mapWidth, mapHeight, size ? size : &ignored);
}

// What SDL_image's surface of the same bytes gives at every tile's sample.
Reds sdlReds(const std::string& png, int32_t mapWidth, int32_t mapHeight) {
    SurfacePtr surface(
        IMG_Load_RW(SDL_RWFromConstMem(png.data(), static_cast<int>(png.size())), 1));
    if (!surface) {
        ADD_FAILURE() << "SDL_image cannot load the image: " << IMG_GetError();
        return Reds();
    }
    // As mapbuild samples the surfaces of the layers that go through SDL_image.
    IntGrid grid = allocGrid(mapWidth, mapHeight);
    sampleLayerReds(surface.get(), grid);
    Reds reds;
    for (int32_t row = 0; row < mapHeight; ++row) {
        for (int32_t column = 0; column < mapWidth; ++column) {
            reds.push_back(grid[column][row]);
        }
    }
    return reds;
}

// The message of the Error that reading the bytes gives, or "" when they read.
std::string readFailure(std::FILE* stream) {
    try {
        LayerSize size;
        readReds(stream, 3, 2, &size);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

std::string readFailure(const std::string& png) {
    MemoryStream memory(png);
    return readFailure(memory.stream);
}

const char kSignature[] = "\x89PNG\r\n\x1a\n";

// The PNG file with an ancillary chunk of `bytes` zeros after its header, which readers skip.
std::string padded(const std::string& png, size_t bytes) {
    return png.substr(0, 33) + pngChunk("paDd", std::string(bytes, '\0')) + png.substr(33);
}

// A PNG file of the header given and `rows` (filter bytes included) as its only data.
std::string handMadePng(uint32_t width, uint32_t height, int bitDepth, int colourType,
                        const std::string& rows) {
    std::string header;
    putBig32(header, width);
    putBig32(header, height);
    header += static_cast<char>(bitDepth);
    header += static_cast<char>(colourType);
    header += std::string(3, '\0');
    std::vector<Bytef> compressed(compressBound(rows.size()));
    uLongf compressedSize = compressed.size();
    compress(compressed.data(), &compressedSize, reinterpret_cast<const Bytef*>(rows.data()),
             rows.size());
    return std::string(kSignature, 8) + pngChunk("IHDR", header) +
           pngChunk("IDAT",
                    std::string(reinterpret_cast<char*>(compressed.data()), compressedSize)) +
           pngChunk("IEND", "");
}

// SDL started as mapbuild starts it, headless.
class PngLayer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }
};

TEST_F(PngLayer, GivesTheRedsOfSdlImagesSurfaceForEveryKindOfPng) {
    struct Size {
        uint32_t width;
        uint32_t height;
    };
    // Interlaced images narrower or lower than 8 pixels leave passes empty.
    const Size imageSizes[] = {{1, 1}, {2, 7}, {5, 3}, {37, 19}};
    Random random(20240611);
    for (const PngKind& kind : kPngKinds) {
        for (bool interlaced : {false, true}) {
            for (const Size& image : imageSizes) {
                PngPicture picture =
                    randomPicture(kind, interlaced, image.width, image.height, random);
                std::string png = pngBytes(picture);
                // Fewer, as many and more tiles than pixels.
                const Size mapSizes[] = {{(image.width + 2) / 3, (image.height + 1) / 2},
                                         {image.width, image.height},
                                         {2 * image.width + 3, 3 * image.height + 1}};
                for (const Size& map : mapSizes) {
                    SCOPED_TRACE(std::string(kind.name) + (interlaced ? ", interlaced, " : ", ") +
                                 std::to_string(image.width) + " x " +
                                 std::to_string(image.height) + " on " + std::to_string(map.width) +
                                 " x " + std::to_string(map.height));
                    LayerSize size;
                    Reds found = layerReds(png, map.width, map.height, &size);
                    EXPECT_EQ(size.width, static_cast<int32_t>(image.width));
                    EXPECT_EQ(size.height, static_cast<int32_t>(image.height));
                    ASSERT_EQ(found, sdlReds(png, map.width, map.height));
                }
            }
        }
    }
}

TEST_F(PngLayer, StoresTheValueOfEachRedThatATableGives) {
    int32_t valueOfRed[256];
    for (int32_t red = 0; red < 256; ++red) {
        valueOfRed[red] = 1000 + 7 * (255 - red);
    }
    Random random(4099);
    for (const PngKind& kind : {kPngKinds[3], kPngKinds[10], kPngKinds[13], kPngKinds[21]}) {
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE(std::string(kind.name) + (interlaced ? ", interlaced" : ""));
            std::string png = pngBytes(randomPicture(kind, interlaced, 23, 21, random));
            // More tile rows than a strip of rows holds, some of them sampling the same row.
            MemoryStream memory(png);
            LayerSize size;
            Reds found = readReds(memory.stream, 9, 37, &size, valueOfRed);
            Reds expected = sdlReds(png, 9, 37);
            for (int& red : expected) {
                red = valueOfRed[red];
            }
            EXPECT_EQ(found, expected);
        }
    }
}

// GCC 12 at -O2 takes the empty palette alpha lists of this table for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(PngLayer, SamplesReduceAsSdlImageReducesThem) {
    struct Case {
        PngKind kind;
        std::vector<uint16_t> samples;  // one row
        std::vector<int> reds;
    };
    const Case cases[] = {
        {{"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, 0, {}, -1}, {0, 1}, {0, 255}},
        {{"grey 2-bit", PNG_COLOR_TYPE_GRAY, 2, 0, {}, -1}, {0, 1, 2, 3}, {0, 85, 170, 255}},
        {{"grey 4-bit", PNG_COLOR_TYPE_GRAY, 4, 0, {}, -1}, {0, 1, 7, 15}, {0, 17, 119, 255}},
        {{"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, 0, {}, -1},
         {0x12AB, 0xFF00, 0x00FF},
         {0x12, 0xFF, 0}},
        {{"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16, 0, {}, -1},
         {0x80FF, 0, 0, 0x7F00, 0xFFFF, 0xFFFF},
         {0x80, 0x7F}},
        // Palette reds 0x11, 0x22; indices 2 and 3 lie beyond the palette.
        {{"palette 2-bit", PNG_COLOR_TYPE_PALETTE, 2, 2, {}, -1}, {1, 0, 2, 3}, {0x22, 0x11, 0, 0}},
        {{"palette 2-bit, two transparent", PNG_COLOR_TYPE_PALETTE, 2, 2, {0, 0}, -1},
         {1, 0, 2, 3},
         {0x22, 0x11, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.name);
        PngPicture picture;
        picture.kind = c.kind;
        picture.width = static_cast<uint32_t>(c.reds.size());
        picture.height = 1;
        picture.samples = c.samples;
        picture.palette = {{0x11, 1, 2}, {0x22, 3, 4}};
        std::string png = pngBytes(picture);
        EXPECT_EQ(layerReds(png, picture.width, 1), c.reds);
        EXPECT_EQ(sdlReds(png, picture.width, 1), c.reds);
    }
}
#pragma GCC diagnostic pop

// Red at (x, y) of the large test images: a pattern that no wrong column or row reproduces.
int paintedRed(uint32_t x, uint32_t y) {
    return static_cast<int>((x * 7 + x / 256 + y * 101) & 0xFF);
}

TEST_F(PngLayer, ReadsImagesBeyondSdlsSizesAndLibpngsDefaultLimits) {
    struct Case {
        uint32_t width;
        uint32_t height;
        int bitDepth;  // grey, red = painted red cut to the depth
        bool interlaced;
        int32_t mapWidth;
        int32_t mapHeight;
    };
    const Case cases[] = {
        {40000, 3, 8, false, 40000, 3},
        {40000, 3, 8, false, 999, 2},
        {40000, 3, 8, true, 80001, 7},
        {1000001, 2, 1, false, 1000, 2},  // libpng refuses over a million unless told otherwise
        {2, 1000001, 8, false, 2, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " on " +
                     std::to_string(c.mapWidth) + " x " + std::to_string(c.mapHeight));
        PngPicture picture;
        picture.kind = {"grey", PNG_COLOR_TYPE_GRAY, c.bitDepth, 0, {}, -1};
        picture.interlaced = c.interlaced;
        picture.width = c.width;
        picture.height = c.height;
        int shift = 8 - c.bitDepth;
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                picture.samples.push_back(static_cast<uint16_t>(paintedRed(x, y) >> shift));
            }
        }
        // From a real file, as mapbuild opens one.
        TempDir dir;
        writeFile(dir / "layer.png", pngBytes(picture));
        std::FILE* file = std::fopen((dir / "layer.png").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        LayerSize size;
        Reds found = readReds(file, c.mapWidth, c.mapHeight, &size);
        std::fclose(file);
        EXPECT_EQ(size.width, static_cast<int32_t>(c.width));
        EXPECT_EQ(size.height, static_cast<int32_t>(c.height));
        Reds painted;
        for (int32_t row = 0; row < c.mapHeight; ++row) {
            uint32_t y = static_cast<uint32_t>(uint64_t{c.height} * row / c.mapHeight);
            for (int32_t column = 0; column < c.mapWidth; ++column) {
                uint32_t x = static_cast<uint32_t>(uint64_t{c.width} * column / c.mapWidth);
                int value = paintedRed(x, y) >> shift;
                painted.push_back(value * 255 / ((1 << c.bitDepth) - 1));
            }
        }
        ASSERT_EQ(found, painted);
    }
}

// A wide layer read whole and in bands of any size, with image rows that several tile rows
// sample across the edges of bands and of the strips the reds are gathered in, gives what the
// image holds; a file that ends in the middle fails as any other.
TEST_F(PngLayer, WideLayersReadWholeOrInBandsGiveTheReds) {
    const uint32_t width = 5000, height = 30;
    const int32_t mapWidth = 5000, mapHeight = 47;
    PngPicture picture;
    picture.kind = {"grey", PNG_COLOR_TYPE_GRAY, 8, 0, {}, -1};
    picture.width = width;
    picture.height = height;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            picture.samples.push_back(static_cast<uint16_t>(paintedRed(x, y)));
        }
    }
    const std::string png = pngBytes(picture);
    Reds painted;
    for (int32_t row = 0; row < mapHeight; ++row) {
        uint32_t y = static_cast<uint32_t>(uint64_t{height} * row / mapHeight);
        for (int32_t column = 0; column < mapWidth; ++column) {
            painted.push_back(paintedRed(static_cast<uint32_t>(column), y));
        }
    }
    LayerSize size;
    MemoryStream whole(png);
    ASSERT_EQ(readReds(whole.stream, mapWidth, mapHeight, &size), painted);
    for (int32_t bandRows : {1, 16, 17, 20, 33, 47}) {
        SCOPED_TRACE("bands of " + std::to_string(bandRows) + " rows");
        MemoryStream memory(png);
        PngLayerReader reader = openPngLayer(memory.stream, "layer.png", mapWidth, mapHeight);
        Reds found;
        for (int32_t first = 0; first < mapHeight; first += bandRows) {
            IntGrid band = allocGrid(mapWidth, std::min(bandRows, mapHeight - first));
            readPngLayerRows(reader, band, first, nullptr);
            for (int32_t row = 0; row < band.height; ++row) {
                for (int32_t column = 0; column < mapWidth; ++column) {
                    found.push_back(band[column][row]);
                }
            }
            freeGrid(band);
        }
        finishPngLayer(reader);
        ASSERT_EQ(found, painted);
    }
    MemoryStream truncated(png.substr(0, png.size() * 2 / 3));
    EXPECT_THROW(
        {
            try {
                readReds(truncated.stream, mapWidth, mapHeight, &size);
            } catch (const Error& error) {
                EXPECT_STREQ(error.what(),
                             "layer.png: cannot load image: the file ends before its image does");
                throw;
            }
        },
        Error);
}

TEST_F(PngLayer, MetadataOfAnySizeDoesNotStopAValidImage) {
    PngPicture picture;
    picture.kind = {"RGB", PNG_COLOR_TYPE_RGB, 8, 0, {}, -1};
    picture.width = 4;
    picture.height = 2;
    picture.samples = {10, 0, 0, 20, 0, 0, 30, 0, 0, 40, 0, 0,
                       50, 0, 0, 60, 0, 0, 70, 0, 0, 80, 0, 0};
    std::string png = pngBytes(picture);
    // 9 MB of text after the header: more than libpng takes of any chunk by default.
    std::string text = "Comment";
    text += '\0';
    text += std::string(9000000, 'x');
    png.insert(8 + 25, pngChunk("tEXt", text));
    EXPECT_EQ(layerReds(png, 4, 2), (Reds{10, 20, 30, 40, 50, 60, 70, 80}));
}

TEST_F(PngLayer, ReadsStreamsThatCannotSeek) {
    Random random(7);
    PngPicture picture = randomPicture(kPngKinds[3], true, 19, 11, random);
    std::string png = pngBytes(picture);
    std::FILE* stream = unseekableStream(&png);
    ASSERT_NE(stream, nullptr);
    LayerSize size;
    Reds found = readReds(stream, 7, 5, &size);
    std::fclose(stream);
    EXPECT_EQ(found, sdlReds(png, 7, 5));
}

TEST_F(PngLayer, BrokenFilesGiveOneErrorEach) {
    Random random(3);
    PngPicture picture = randomPicture(kPngKinds[20], false, 64, 64, random);
    std::string png = pngBytes(picture);
    size_t idat = png.find("IDAT");
    size_t idatLength =
        static_cast<uint8_t>(png[idat - 2]) << 8 | static_cast<uint8_t>(png[idat - 1]);
    std::string idatData = png.substr(idat + 4, idatLength);
    std::string badHeaderCrc = png;
    badHeaderCrc[29] ^= 0x01;
    std::string badDataCrc = png;
    badDataCrc[idat + 4 + 40] ^= 0x5A;
    // The same damage with a CRC that fits it, for zlib to find.
    std::string badData = png;
    std::string damaged = idatData;
    damaged[40] ^= 0x5A;
    badData.replace(idat - 4, idatLength + 12, pngChunk("IDAT", damaged));
    const std::string header = png.substr(0, 33);
    // The data in two chunks, the second damaged; and one chunk of noise larger than a read of
    // the file, damaged far in, so that its CRC is followed over several reads.
    std::string secondDamaged = idatData.substr(50);
    std::string secondChunk = pngChunk("IDAT", secondDamaged);
    secondChunk[8 + 20] ^= 0x5A;
    const std::string twoChunks =
        header + pngChunk("IDAT", idatData.substr(0, 50)) + secondChunk + pngChunk("IEND", "");
    std::string noiseRows;
    for (int row = 0; row < 300; ++row) {
        noiseRows += '\0';
        for (int byte = 0; byte < 1200; ++byte) {
            noiseRows += static_cast<char>(random.byte());
        }
    }
    const std::string noisePng = handMadePng(400, 300, 8, 2, noiseRows);
    const size_t noiseAt = noisePng.find("IDAT") + 4;
    const std::string noiseData = noisePng.substr(noiseAt, noisePng.size() - noiseAt - 16);
    std::string firstNoise = pngChunk("IDAT", noiseData.substr(0, 300000));
    firstNoise[8 + 200000] ^= 0x5A;
    const std::string bigDamaged = header.substr(0, 8) + noisePng.substr(8, 25) + firstNoise +
                                   pngChunk("IDAT", noiseData.substr(300000)) +
                                   pngChunk("IEND", "");
    // An ancillary chunk's CRC is the PNG library's to judge: it skips the chunk.
    std::string ancillary = padded(png, 100);
    ancillary[33 + 8 + 100] ^= 0x01;
    EXPECT_EQ(readFailure(ancillary), "");
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"empty", "", "the file ends before its image does"},
        {"only the signature", std::string(kSignature, 8), "the file ends before its image does"},
        {"not a PNG", "GIF89a\x01\x01\x01\x01;;;;", "Not a PNG file"},
        {"truncated after the header", header, "the file ends before its image does"},
        {"truncated in the data", png.substr(0, idat + 100), "the file ends before its image does"},
        {"bad header CRC", badHeaderCrc, "IHDR: CRC error"},
        {"bad data CRC", badDataCrc, "IDAT: CRC error"},
        {"bad CRC of the second data chunk", twoChunks, "IDAT: CRC error"},
        {"bad CRC of a data chunk read in pieces", bigDamaged, "IDAT: CRC error"},
        {"damaged data", badData, "IDAT: incorrect data check"},
        {"no data", header + pngChunk("IEND", ""), "IEND: out of place"},
        {"100000 x 100000 with no data", handMadePng(100000, 100000, 8, 2, std::string(1, '\0')),
         "the file's 9 bytes of image data cannot hold an image of 100000 x 100000 pixels"},
        // A skipped chunk of 1.2 MB before the data, which would hold the row if it counted.
        {"400000000 x 1 padded with a skipped chunk",
         padded(handMadePng(400000000, 1, 8, 2, std::string(1, '\0')), 1200000),
         "the file's 9 bytes of image data cannot hold an image of 400000000 x 1 pixels"},
        {"zero width", handMadePng(0, 1, 8, 0, std::string(2, '\0')), "Invalid IHDR data"},
        {"16-bit palette", handMadePng(1, 1, 16, 3, std::string(3, '\0')), "Invalid IHDR data"},
        {"palette without PLTE", handMadePng(1, 1, 8, 3, std::string(2, '\0')),
         "IDAT: Missing PLTE before IDAT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readFailure(c.bytes), "layer.png: cannot load image: " + c.message) << c.name;
    }
}

// What running `body` prints on standard error, caught at the descriptor, where a library's
// own fprintf lands too.
template <typename Body>
std::string standardErrorOf(Body body) {
    TempDir dir;
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int capture = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(capture, STDERR_FILENO);
    close(capture);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    return readFile(dir / "stderr");
}

TEST_F(PngLayer, PrintsNothingOnBrokenOrOddFiles) {
    Random random(11);
    // Indices beyond the palette, which libpng warns about.
    std::string beyondPalette = pngBytes(randomPicture(kPngKinds[3], false, 16, 16, random));
    // An ancillary chunk with a bad CRC, which libpng warns about and skips.
    std::string badText = pngBytes(randomPicture(kPngKinds[13], false, 16, 16, random));
    std::string text = pngChunk("tEXt", std::string("Comment\0hello", 13));
    text[text.size() - 1] ^= 0x01;
    badText.insert(8 + 25, text);
    std::string badHeader = badText;
    badHeader[29] ^= 0x01;

    // SDL_image lets libpng print: its reds are had before.
    Reds expectedBeyondPalette = sdlReds(beyondPalette, 16, 16);
    Reds expectedBadText = sdlReds(badText, 5, 5);
    std::string printed = standardErrorOf([&] {
        EXPECT_EQ(layerReds(beyondPalette, 16, 16), expectedBeyondPalette);
        EXPECT_EQ(layerReds(badText, 5, 5), expectedBadText);
        EXPECT_EQ(readFailure(badHeader), "layer.png: cannot load image: IHDR: CRC error");
        EXPECT_NE(readFailure(badText.substr(0, 100)), "");
    });
    EXPECT_EQ(printed, "");
}

TEST_F(PngLayer, AStreamThatCannotSeekFailsWhereItsDataEnds) {
    std::string png = handMadePng(100000, 100000, 8, 2, std::string(1, '\0'));
    std::FILE* stream = unseekableStream(&png);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(readFailure(stream), "layer.png: cannot load image: Not enough image data");
    std::fclose(stream);
}

#ifndef __SANITIZE_ADDRESS__
// In a death test's child: reads the bytes, from a stream that cannot seek, with 2 GiB of
// address space, and exits 0 if that gives the Error that the rows do not fit, after printing
// its message, having taken less than 100 MB.
[[noreturn]] void readUnderMemoryLimit(const std::string& png) {
    rlimit limit = {rlim_t{2} << 30, rlim_t{2} << 30};
    setrlimit(RLIMIT_AS, &limit);
    std::FILE* stream = unseekableStream(&png);
    std::string message = readFailure(stream);
    std::fprintf(stderr, "%s\n", message.c_str());
    const std::string expected =
        "layer.png: cannot load image: an image of 2147483647 x 1 pixels needs 32769 MiB of "
        "memory for two of its rows, more than the ";
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::exit(message.compare(0, expected.size(), expected) == 0 &&
                      message.compare(message.size() - 10, 10, " available") == 0 &&
                      usage.ru_maxrss < 100 * 1000
                  ? 0
                  : 1);
}
#endif

TEST_F(PngLayer, RowsThatDoNotFitTheMemoryLeftAreRefusedBeforeTheyAreAllocated) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    // A row of 2147483647 RGBA pixels of 16 bits takes 16 GiB; from a stream that cannot seek,
    // nothing tells before the allocation that the data is missing.
    std::string png =
        handMadePng(0x7fffffff, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, std::string(1, '\0'));
    EXPECT_EXIT(readUnderMemoryLimit(png), ::testing::ExitedWithCode(0), "rows");
#endif
}

}  // namespace

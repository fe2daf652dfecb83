/*
 * Builds small image files byte by byte in memory and checks what readImageHeader reports for
 * them. The integer and byte helpers make the pieces, one builder per format or container puts
 * them together, and cases() pairs each content with the expected format and size. headerOf runs
 * one content through a memory stream. The same table is used twice, once with whole contents and
 * once with every shorter prefix of them, so a new row is covered by both tests. The remaining
 * tests check the stream's position afterwards, and the names and lossy flags.
 */
#include "image/image_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The casts keep only the low byte, so bits above the sixteenth are dropped; little32 relies on
// this when it passes its whole value for the low half. 20000 is 0x4E20 and gives the bytes 20 4E.
std::string little16(uint32_t value) {
    return {static_cast<char>(value), static_cast<char>(value >> 8)};
}
std::string little32(uint32_t value) {
    return little16(value) + little16(value >> 16);
}
std::string big16(uint32_t value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value)};
}
std::string big32(uint32_t value) {
    return big16(value >> 16) + big16(value);
}
// Takes ints so that values above 127, such as 0xFF, can stand in the braces without a cast. Zero
// bytes are kept, which a plain string literal converted to std::string would end at.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        out += static_cast<char>(value);
    }
    return out;
}

// The length field counts its own two bytes but not the marker's two: four bytes of data give a
// length of 6.
std::string jpegSegment(int marker, const std::string& data) {
    return bytes({0xFF, marker}) + big16(static_cast<uint32_t>(data.size() + 2)) + data;
}
// SOFn with 8-bit precision and one component.
std::string jpegFrame(int marker, uint32_t width, uint32_t height) {
    // The frame stores height before width, the reverse of the parameters. Swapping them here
    // would still build a valid file, but with its sides exchanged.
    return jpegSegment(marker, bytes({8}) + big16(height) + big16(width) + bytes({1, 1, 0x11, 0}));
}
// The marker that opens a JPEG file. It has no length field, so jpegSegment cannot make it. The
// stream test also compares the first two bytes it reads back with this.
const std::string kJpegStart = bytes({0xFF, 0xD8});

// infoSize is only declared, and `info` need hold no more than the size fields after it. Its value
// decides how they are laid out: 12 is the core header with 16-bit width and height, while 40 and
// 124 have 32-bit ones.
std::string bmp(uint32_t infoSize, const std::string& info) {
    return "BM" + little32(0) + little32(0) + little32(54) + little32(infoSize) + info;
}

// Both corners belong to the picture, so a side is max - min + 1: 0 to 19999 is 20000 wide. The
// zeros fill the header up to its full 128 bytes: 4 + 8 + 116.
std::string pcx(uint32_t xmin, uint32_t ymin, uint32_t xmax, uint32_t ymax) {
    return bytes({0x0A, 5, 1, 8}) + little16(xmin) + little16(ymin) + little16(xmax) +
           little16(ymax) + std::string(116, '\0');
}

std::string tga(uint32_t width, uint32_t height) {
    // Width lies at byte 12 and height at byte 14 of an 18-byte header. The first four bytes, 0 0
    // 2 0, also begin the CUR case; the two after them are 0 here and 1 there, so a reader going
    // by those four alone would mistake one for the other.
    return bytes({0, 0, 2}) + std::string(9, '\0') + little16(width) + little16(height) +
           bytes({24, 0});
}

// A TIFF whose first directory, at byte 8, holds the entries given as (tag, type, value).
std::string tiff(bool bigEndian, const std::vector<std::vector<uint32_t>>& entries) {
    auto put16 = bigEndian ? big16 : little16;
    auto put32 = bigEndian ? big32 : little32;
    // The length is given because the literal holds a zero byte; without it the big-endian mark
    // would end after "MM".
    std::string out = bigEndian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    out += put32(8) + put16(static_cast<uint32_t>(entries.size()));
    for (const std::vector<uint32_t>& entry : entries) {
        out += put16(entry[0]) + put16(entry[1]) + put32(1);
        // A value of type 3 takes the first two of the four value bytes, in either byte order.
        // Big-endian 70 is therefore 00 46 00 00, which would read as 4587520 if taken as a 32-bit
        // number.
        out += entry[1] == 3 ? put16(entry[2]) + put16(0) : put32(entry[2]);
    }
    // A next-directory offset of 0 ends the chain.
    return out + put32(0);
}

// The outer size counts all that follows it: "WEBP", the chunk type and the chunk size, 12 bytes
// together, and then the data.
std::string riff(const std::string& type, const std::string& data) {
    return "RIFF" + little32(static_cast<uint32_t>(data.size() + 12)) + "WEBP" + type +
           little32(static_cast<uint32_t>(data.size())) + data;
}

// The default path has no extension, so only the content can decide the format.
ImageHeader headerOf(const std::string& content, const std::string& path = "layer") {
    MemoryStream memory(content);
    return readImageHeader(memory.stream, path);
}

// One content and what must be read from it. Width and height are 0 where sizeKnown is false, and
// the tests compare them even then. `path` comes last so that only the rows where the extension
// matters need to give it.
struct Case {
    const char* name;
    std::string content;
    DetectedFormat format;
    bool sizeKnown;
    int64_t width;
    int64_t height;
    std::string path = "layer";
};

std::vector<Case> cases() {
    // The chunk length is at byte 8, the type at 12 and the width at 16. The rows below cut the
    // string at these places: replacing bytes 12 to 15 changes only the type of the first chunk.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + big32(13) + "IHDR" +
                            big32(20000) + big32(3) + bytes({8, 2, 0, 0, 0}) + big32(0);
    // The sides are 14-bit numbers with two scaling bits above them. Those bits are set here, so a
    // reader that fails to mask them would see 0xC3E8, or 50152, instead of 1000.
    const std::string vp8 =
        riff("VP8 ", bytes({0x50, 0x01, 0x00, 0x9D, 0x01, 0x2A}) + little16(0xC000 | 1000) +
                         little16(0x4000 | 300) + std::string(8, '\0'));
    // After the signature byte come two 14-bit fields, each holding a side less one: 999 and 299
    // stand for 1000 x 300.
    const std::string vp8l =
        riff("VP8L", bytes({0x2F}) + little32(999 | (299u << 14)) + std::string(2, '\0'));
    // Four bytes of flags and reserved space, then each side less one in 24 bits; substr drops the
    // fourth byte of the little-endian number.
    const std::string vp8x = riff(
        "VP8X", std::string(4, '\0') + little32(19999).substr(0, 3) + little32(299).substr(0, 3));
    // The TIFF field types for 16-bit and 32-bit values. Tag 256 is the width and 257 the height;
    // the rows mix the two types and the order of the tags, so neither may be taken for granted.
    const uint32_t kShort = 3, kLong = 4;
    // The names serve only as failure messages. Some expected sizes need working out. The inverted
    // PCX window gives 5 - 100 + 1 = -94 and 0 - 50 + 1 = -49, reported as they are. The lowest
    // BMP height, 0x80000000, is -2147483648, whose magnitude fits only a wider type than int32_t.
    // In the JPEG row with fill bytes, the restart marker FF D0 has no length field, so the next
    // segment follows it directly.
    return {
        {"PNG", png, DetectedFormat::Png, true, 20000, 3},
        {"PNG, signature only", png.substr(0, 8), DetectedFormat::Png, false, 0, 0},
        {"PNG with a critical chunk before IHDR", png.substr(0, 12) + "IDAT" + png.substr(16),
         DetectedFormat::Png, false, 0, 0},
        {"PNG with ancillary chunks before IHDR, as the PNG library reads it",
         png.substr(0, 8) + big32(5) + "mmen" + "hello" + big32(0) + big32(0) + "tEXt" + big32(0) +
             png.substr(8),
         DetectedFormat::Png, true, 20000, 3},
        {"PNG with an ancillary chunk beyond the end",
         png.substr(0, 8) + big32(0xfffffff0) + "teXt", DetectedFormat::Png, false, 0, 0},
        {"JPEG", kJpegStart + jpegSegment(0xE0, "JFIF\0") + jpegFrame(0xC0, 20000, 300),
         DetectedFormat::Jpeg, true, 20000, 300},
        {"JPEG, progressive after tables, fill bytes and a restart marker",
         kJpegStart + jpegSegment(0xDB, std::string(65, '\1')) + bytes({0xFF, 0xFF, 0xFF}) +
             jpegSegment(0xC4, std::string(30, '\2')) + bytes({0xFF, 0xD0}) +
             jpegSegment(0xFE, "comment") + jpegFrame(0xC2, 640, 17000),
         DetectedFormat::Jpeg, true, 640, 17000},
        {"JPEG, height left to DNL", kJpegStart + jpegFrame(0xC0, 640, 0), DetectedFormat::Jpeg,
         false, 0, 0},
        {"JPEG, scan before any frame", kJpegStart + jpegSegment(0xDA, "\1\1\0\0\0"),
         DetectedFormat::Jpeg, false, 0, 0},
        {"JPEG, segment beyond the end", kJpegStart + bytes({0xFF, 0xE1, 0xFF, 0xFF, 1, 2}),
         DetectedFormat::Jpeg, false, 0, 0},
        {"JPEG, garbage between segments",
         kJpegStart + jpegSegment(0xE0, "JFIF") + "x" + jpegFrame(0xC0, 1, 1), DetectedFormat::Jpeg,
         false, 0, 0},
        {"BMP, bottom-up", bmp(40, little32(20000) + little32(300)), DetectedFormat::Bmp, true,
         20000, 300},
        {"BMP, top-down", bmp(124, little32(20000) + little32(static_cast<uint32_t>(-300))),
         DetectedFormat::Bmp, true, 20000, 300},
        {"BMP, the lowest height", bmp(40, little32(5) + little32(0x80000000)), DetectedFormat::Bmp,
         true, 5, 2147483648},
        {"BMP, OS/2 core header", bmp(12, little16(640) + little16(480)), DetectedFormat::Bmp, true,
         640, 480},
        {"BMP, truncated", "BM" + little32(0), DetectedFormat::Bmp, false, 0, 0},
        {"GIF87a", "GIF87a" + little16(20000) + little16(5) + bytes({0, 0, 0}), DetectedFormat::Gif,
         true, 20000, 5},
        {"GIF89a", "GIF89a" + little16(1) + little16(65535), DetectedFormat::Gif, true, 1, 65535},
        {"PCX", pcx(0, 0, 19999, 299), DetectedFormat::Pcx, true, 20000, 300},
        {"PCX, offset window", pcx(10, 65535, 19, 65535), DetectedFormat::Pcx, true, 10, 1},
        {"PCX, empty and inverted window", pcx(100, 0, 99, 5), DetectedFormat::Pcx, true, 0, 6},
        {"PCX, inverted window", pcx(100, 50, 5, 0), DetectedFormat::Pcx, true, -94, -49},
        {"PNM, P6 with comments", "P6\n# made by hand\n# twice\n 20000\t300 # here too\n255\n",
         DetectedFormat::Pnm, true, 20000, 300},
        {"PNM, P1 on one line", "P1 3 2 1 0 1 0 1 0", DetectedFormat::Pnm, true, 3, 2},
        {"PNM, comment right after the magic", "P5#x\n7 8\n255\n", DetectedFormat::Pnm, true, 7, 8},
        {"PNM, no height", "P3\n20000\n# the end", DetectedFormat::Pnm, false, 0, 0},
        {"PNM, endless digits", "P2 " + std::string(40, '9') + " 3", DetectedFormat::Pnm, false, 0,
         0},
        {"TGA by its extension", tga(20000, 7), DetectedFormat::Tga, true, 20000, 7,
         "maps/layer.TGA"},
        {"TGA, truncated", tga(20000, 7).substr(0, 17), DetectedFormat::Tga, false, 0, 0, "l.tga"},
        {"TGA bytes under another name", tga(20000, 7), DetectedFormat::Unknown, false, 0, 0,
         "layer.tga.png"},
        {"TIFF, little-endian",
         tiff(false, {{254, kLong, 0}, {256, kShort, 20000}, {257, kLong, 300}}),
         DetectedFormat::Tiff, true, 20000, 300},
        {"TIFF, big-endian", tiff(true, {{257, kShort, 70}, {256, kLong, 100000}}),
         DetectedFormat::Tiff, true, 100000, 70},
        {"TIFF without a height", tiff(false, {{256, kShort, 20000}}), DetectedFormat::Tiff, false,
         0, 0},
        {"TIFF, directory beyond the end", std::string("II*\0", 4) + little32(1000000),
         DetectedFormat::Tiff, false, 0, 0},
        {"WebP, lossy", vp8, DetectedFormat::Webp, true, 1000, 300},
        {"WebP, lossless", vp8l, DetectedFormat::Webp, true, 1000, 300},
        {"WebP, extended", vp8x, DetectedFormat::Webp, true, 20000, 300},
        {"XPM", "/* XPM */\nstatic char *layer[] = {\n\"20000 300 2 1\",\n\". c #000000\",\n",
         DetectedFormat::Xpm, true, 20000, 300},
        {"XPM without values", "/* XPM */\nstatic char *layer[] = {", DetectedFormat::Xpm, false, 0,
         0},
        {"LBM", "FORM" + big32(40) + "ILBM" + "BMHD" + big32(20) + big16(320) + big16(200),
         DetectedFormat::Lbm, true, 320, 200},
        {"XCF", std::string("gimp xcf file\0", 14) + big32(20000) + big32(300) + big32(0),
         DetectedFormat::Xcf, true, 20000, 300},
        {"ICO", bytes({0, 0, 1, 0, 1, 0, 32, 32}), DetectedFormat::Ico, false, 0, 0},
        {"CUR", bytes({0, 0, 2, 0, 1, 0, 32, 32}), DetectedFormat::Cur, false, 0, 0},
        {"text", "20000 x 300 pixels", DetectedFormat::Unknown, false, 0, 0},
        {"empty", "", DetectedFormat::Unknown, false, 0, 0},
    };
}

TEST(ImageHeader, TellsTheFormatAndTheDeclaredSize) {
    for (const Case& c : cases()) {
        ImageHeader header = headerOf(c.content, c.path);
        EXPECT_EQ(header.format, c.format) << c.name;
        EXPECT_EQ(header.sizeKnown, c.sizeKnown) << c.name;
        EXPECT_EQ(header.width, c.width) << c.name;
        EXPECT_EQ(header.height, c.height) << c.name;
    }
}

TEST(ImageHeader, EveryTruncationKeepsTheFormatAndNeverInventsASize) {
    for (const Case& c : cases()) {
        ImageHeader whole = headerOf(c.content, c.path);
        for (size_t length = 0; length < c.content.size(); ++length) {
            ImageHeader cut = headerOf(c.content.substr(0, length), c.path);
            // A prefix may be too short to tell, but it must not pass for another format.
            if (cut.format != DetectedFormat::Unknown) {
                EXPECT_EQ(cut.format, whole.format) << c.name << ", " << length << " bytes";
            }
            // This catches a number cut in the middle: "20000 30" from "20000 300" must not be
            // reported as a height of 30, so a number that runs into the end of the data cannot
            // count as complete.
            if (cut.sizeKnown && whole.sizeKnown) {
                EXPECT_EQ(cut.width, whole.width) << c.name << ", " << length << " bytes";
                EXPECT_EQ(cut.height, whole.height) << c.name << ", " << length << " bytes";
            }
        }
    }
}

TEST(ImageHeader, LeavesTheStreamAtItsStart) {
    const std::string jpeg = kJpegStart + jpegSegment(0xE0, "JFIF") + jpegFrame(0xC0, 64, 48);
    // A stream handed over past its first bytes starts where it was.
    MemoryStream memory("junk" + jpeg);
    std::fseek(memory.stream, 4, SEEK_SET);
    ImageHeader header = readImageHeader(memory.stream, "layer.jpg");
    EXPECT_EQ(header.format, DetectedFormat::Jpeg);
    EXPECT_EQ(header.width, 64);
    // "Start" means the position at the call, here 4, and not the beginning of the file.
    EXPECT_EQ(std::ftell(memory.stream), 4);
    char first[2];
    ASSERT_EQ(std::fread(first, 1, 2, memory.stream), 2u);
    EXPECT_EQ(std::string(first, 2), kJpegStart);

    // One that cannot seek is left unread.
    std::FILE* pipe = unseekableStream(&jpeg);
    EXPECT_EQ(readImageHeader(pipe, "layer.jpg").format, DetectedFormat::Unknown);
    // Bytes taken from a pipe cannot be put back by seeking, so finding the first two still there
    // shows that none were consumed.
    ASSERT_EQ(std::fread(first, 1, 2, pipe), 2u);
    EXPECT_EQ(std::string(first, 2), kJpegStart);
    std::fclose(pipe);
}

TEST(ImageHeader, NamesAndLossyFormats) {
    struct Named {
        DetectedFormat format;
        const char* name;
        bool lossy;
    };
    // Lists each value of DetectedFormat. The loop sees only these rows, so a new format goes
    // untested until it is added here.
    const Named formats[] = {
        {DetectedFormat::Unknown, "unknown", false}, {DetectedFormat::Png, "PNG", false},
        {DetectedFormat::Jpeg, "JPEG", true},        {DetectedFormat::Bmp, "BMP", false},
        {DetectedFormat::Gif, "GIF", false},         {DetectedFormat::Pcx, "PCX", false},
        {DetectedFormat::Pnm, "PNM", false},         {DetectedFormat::Tga, "TGA", false},
        {DetectedFormat::Tiff, "TIFF", false},       {DetectedFormat::Webp, "WebP", true},
        {DetectedFormat::Xpm, "XPM", false},         {DetectedFormat::Ico, "ICO", false},
        {DetectedFormat::Cur, "CUR", false},         {DetectedFormat::Lbm, "LBM", false},
        {DetectedFormat::Xcf, "XCF", false},
    };
    for (const Named& named : formats) {
        EXPECT_STREQ(imageFormatName(named.format), named.name);
        EXPECT_EQ(isLossy(named.format), named.lossy) << named.name;
    }
}

}  // namespace

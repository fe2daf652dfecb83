#include "image/image_header.h"

#include <sys/types.h>

#include <cstring>
#include <exception>
#include <vector>

namespace {

// How many JPEG segments are walked before the search for a size gives up: real files have a
// few dozen before their frame header.
const int kJpegSegments = 65536;
// How much of a text header (PNM, XPM) is searched for the size.
const size_t kTextHeaderBytes = 65536;
// How many TIFF directory entries are looked through.
const uint32_t kTiffEntries = 4096;

// Reads bytes at offsets from where the stream stood when it was handed over.
struct Source {
    std::FILE* stream;
    off_t start;

    // Reads up to `count` bytes at `offset`; returns how many it got.
    size_t read(uint64_t offset, void* into, size_t count) const {
        if (offset > uint64_t{0x7fffffffffff} ||
            fseeko(stream, start + static_cast<off_t>(offset), SEEK_SET) != 0) {
            return 0;
        }
        return std::fread(into, 1, count, stream);
    }
};

uint32_t little16(const uint8_t* p) {
    return p[0] | (uint32_t{p[1]} << 8);
}
uint32_t little24(const uint8_t* p) {
    return little16(p) | (uint32_t{p[2]} << 16);
}
uint32_t little32(const uint8_t* p) {
    return little24(p) | (uint32_t{p[3]} << 24);
}
uint32_t big16(const uint8_t* p) {
    return (uint32_t{p[0]} << 8) | p[1];
}
uint32_t big32(const uint8_t* p) {
    return (big16(p) << 16) | big16(p + 2);
}

bool startsWith(const uint8_t* head, size_t length, const char* signature) {
    size_t size = std::strlen(signature);
    return length >= size && std::memcmp(head, signature, size) == 0;
}

void setSize(ImageHeader* header, int64_t width, int64_t height) {
    header->sizeKnown = true;
    header->width = width;
    header->height = height;
}

bool hasExtension(const std::string& path, const char* extension) {
    size_t size = std::strlen(extension);
    if (path.size() < size) {
        return false;
    }
    for (size_t i = 0; i < size; ++i) {
        char c = path[path.size() - size + i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != extension[i]) {
            return false;
        }
    }
    return true;
}

// The frame header (SOF0 to SOF15, less DHT, JPG and DAC) that follows the segments before it.
void readJpegSize(const Source& source, ImageHeader* header) {
    uint64_t at = 2;
    for (int segment = 0; segment < kJpegSegments; ++segment) {
        uint8_t byte = 0;
        if (source.read(at, &byte, 1) != 1 || byte != 0xFF) {
            return;
        }
        // Any number of 0xFF fill bytes may stand before a marker.
        while (byte == 0xFF) {
            if (source.read(++at, &byte, 1) != 1) {
                return;
            }
        }
        uint8_t marker = byte;
        ++at;
        if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;  // markers without a segment
        }
        if (marker == 0xD9 || marker == 0xDA || marker == 0x00) {
            return;  // end of image, start of scan or no marker at all: no frame header before
        }
        uint8_t segmentHead[7];
        size_t got = source.read(at, segmentHead, sizeof segmentHead);
        if (got < 2 || big16(segmentHead) < 2) {
            return;
        }
        bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            uint32_t height = got == sizeof segmentHead ? big16(segmentHead + 3) : 0;
            // Height 0 leaves it to a DNL marker after the first scan.
            if (height != 0) {
                setSize(header, big16(segmentHead + 5), height);
            }
            return;
        }
        at += big16(segmentHead);
    }
}

// Width and height of the first image file directory.
void readTiffSize(const Source& source, bool bigEndian, uint32_t directory, ImageHeader* header) {
    auto get16 = [bigEndian](const uint8_t* p) { return bigEndian ? big16(p) : little16(p); };
    auto get32 = [bigEndian](const uint8_t* p) { return bigEndian ? big32(p) : little32(p); };
    uint8_t countBytes[2];
    if (source.read(directory, countBytes, 2) != 2) {
        return;
    }
    uint32_t count = get16(countBytes);
    if (count > kTiffEntries) {
        count = kTiffEntries;
    }
    std::vector<uint8_t> entries(size_t{count} * 12);
    size_t got = source.read(uint64_t{directory} + 2, entries.data(), entries.size()) / 12;
    int64_t width = -1, height = -1;
    for (size_t i = 0; i < got; ++i) {
        const uint8_t* entry = entries.data() + i * 12;
        uint32_t tag = get16(entry);
        uint32_t type = get16(entry + 2);
        if ((tag != 256 && tag != 257) || get32(entry + 4) != 1) {
            continue;
        }
        // SHORT (3) or LONG (4) values, held in the entry itself.
        int64_t value = type == 3 ? get16(entry + 8) : type == 4 ? get32(entry + 8) : -1;
        if (value < 0) {
            continue;
        }
        (tag == 256 ? width : height) = value;
    }
    if (width >= 0 && height >= 0) {
        setSize(header, width, height);
    }
}

// Text headers: the first bytes, for PNM and XPM.
std::vector<uint8_t> readText(const Source& source) {
    std::vector<uint8_t> text(kTextHeaderBytes);
    text.resize(source.read(0, text.data(), text.size()));
    return text;
}

// A decimal number at text[*at], at most 15 digits and followed by something else, so that
// the end of the text cannot cut it short; -1 when there is none.
int64_t readNumber(const std::vector<uint8_t>& text, size_t* at) {
    int64_t value = 0;
    size_t digits = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        if (++digits > 15) {
            return -1;
        }
        value = value * 10 + (text[*at] - '0');
        ++*at;
    }
    return digits == 0 || *at == text.size() ? -1 : value;
}

bool isBlank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// P1 to P6: "Pn", then width and height, with whitespace and "#" comments to the line's end
// between them.
void readPnmSize(const Source& source, ImageHeader* header) {
    std::vector<uint8_t> text = readText(source);
    size_t at = 2;
    int64_t values[2];
    for (int64_t& value : values) {
        bool separated = false;
        while (at < text.size() && (isBlank(text[at]) || text[at] == '#')) {
            if (text[at] == '#') {
                while (at < text.size() && text[at] != '\n' && text[at] != '\r') {
                    ++at;
                }
            } else {
                ++at;
            }
            separated = true;
        }
        value = separated ? readNumber(text, &at) : -1;
        if (value < 0) {
            return;
        }
    }
    setSize(header, values[0], values[1]);
}

// The first string of the XPM array: "<width> <height> <colours> <characters per pixel>".
void readXpmSize(const Source& source, ImageHeader* header) {
    std::vector<uint8_t> text = readText(source);
    size_t at = 9;
    while (at < text.size() && text[at] != '"') {
        ++at;
    }
    ++at;
    int64_t values[2];
    for (int64_t& value : values) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
            ++at;
        }
        value = readNumber(text, &at);
        if (value < 0) {
            return;
        }
    }
    setSize(header, values[0], values[1]);
}

// The size in the IHDR chunk. The PNG library reads ancillary chunks placed before it (a
// critical one there ends its reading), so the size is looked for behind those too.
void readPngSize(const Source& source, ImageHeader* header) {
    uint64_t at = 8;
    for (;;) {
        // A chunk's length and type, then for IHDR the width and the height.
        uint8_t chunk[16];
        if (source.read(at, chunk, sizeof chunk) < sizeof chunk) {
            return;
        }
        if (std::memcmp(chunk + 4, "IHDR", 4) == 0) {
            setSize(header, big32(chunk + 8), big32(chunk + 12));
            return;
        }
        if ((chunk[4] & 0x20) == 0) {
            return;
        }
        at += uint64_t{12} + big32(chunk);
    }
}

void identify(const Source& source, const std::string& path, ImageHeader* header) {
    uint8_t head[32] = {};
    size_t length = source.read(0, head, sizeof head);

    if (startsWith(head, length, "\x89PNG\r\n\x1a\n")) {
        header->format = DetectedFormat::Png;
        readPngSize(source, header);
    } else if (length >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        header->format = DetectedFormat::Jpeg;
        readJpegSize(source, header);
    } else if (startsWith(head, length, "GIF87a") || startsWith(head, length, "GIF89a")) {
        header->format = DetectedFormat::Gif;
        if (length >= 10) {
            setSize(header, little16(head + 6), little16(head + 8));
        }
    } else if (startsWith(head, length, "BM")) {
        header->format = DetectedFormat::Bmp;
        uint32_t infoSize = length >= 18 ? little32(head + 14) : 0;
        if (infoSize == 12 && length >= 22) {
            setSize(header, little16(head + 18), little16(head + 20));
        } else if (infoSize >= 16 && length >= 26) {
            int64_t height = static_cast<int32_t>(little32(head + 22));
            // A negative height stands for rows stored top row first.
            setSize(header, static_cast<int32_t>(little32(head + 18)),
                    height < 0 ? -height : height);
        }
    } else if (startsWith(head, length, "II*\0") || startsWith(head, length, "MM\0*")) {
        header->format = DetectedFormat::Tiff;
        bool bigEndian = head[0] == 'M';
        if (length >= 8) {
            readTiffSize(source, bigEndian, bigEndian ? big32(head + 4) : little32(head + 4),
                         header);
        }
    } else if (startsWith(head, length, "II+\0") || startsWith(head, length, "MM\0+")) {
        header->format = DetectedFormat::Tiff;  // BigTIFF: its size is not looked for
    } else if (length >= 12 && startsWith(head, length, "RIFF") &&
               std::memcmp(head + 8, "WEBP", 4) == 0) {
        header->format = DetectedFormat::Webp;
        if (length >= 30 && std::memcmp(head + 12, "VP8 ", 4) == 0 && head[23] == 0x9D &&
            head[24] == 0x01 && head[25] == 0x2A) {
            // 14 bits each, under 2 bits of scaling.
            setSize(header, little16(head + 26) & 0x3FFF, little16(head + 28) & 0x3FFF);
        } else if (length >= 25 && std::memcmp(head + 12, "VP8L", 4) == 0 && head[20] == 0x2F) {
            uint32_t bits = little32(head + 21);
            setSize(header, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
        } else if (length >= 30 && std::memcmp(head + 12, "VP8X", 4) == 0) {
            setSize(header, int64_t{little24(head + 24)} + 1, int64_t{little24(head + 27)} + 1);
        }
    } else if (startsWith(head, length, "gimp xcf")) {
        header->format = DetectedFormat::Xcf;
        if (length >= 22) {
            setSize(header, big32(head + 14), big32(head + 18));
        }
    } else if (startsWith(head, length, "/* XPM */")) {
        header->format = DetectedFormat::Xpm;
        readXpmSize(source, header);
    } else if (length >= 12 && startsWith(head, length, "FORM") &&
               (std::memcmp(head + 8, "ILBM", 4) == 0 || std::memcmp(head + 8, "PBM ", 4) == 0)) {
        header->format = DetectedFormat::Lbm;
        if (length >= 24 && std::memcmp(head + 12, "BMHD", 4) == 0) {
            setSize(header, big16(head + 20), big16(head + 22));
        }
    } else if (length >= 6 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) &&
               head[3] == 0 && little16(head + 4) != 0) {
        header->format = head[2] == 1 ? DetectedFormat::Ico : DetectedFormat::Cur;
    } else if (length >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' &&
               (isBlank(head[2]) || head[2] == '#')) {
        header->format = DetectedFormat::Pnm;
        readPnmSize(source, header);
    } else if (length >= 4 && head[0] == 0x0A && (head[1] <= 5 && head[1] != 1) && head[2] <= 1 &&
               (head[3] == 1 || head[3] == 2 || head[3] == 4 || head[3] == 8)) {
        header->format = DetectedFormat::Pcx;
        if (length >= 12) {
            // Inclusive bounds: a window whose end lies before its start has no pixels.
            setSize(header, int64_t{little16(head + 8)} - little16(head + 4) + 1,
                    int64_t{little16(head + 10)} - little16(head + 6) + 1);
        }
    } else if (hasExtension(path, ".tga")) {
        header->format = DetectedFormat::Tga;
        if (length >= 18) {
            setSize(header, little16(head + 12), little16(head + 14));
        }
    }
}

}  // namespace

ImageHeader readImageHeader(std::FILE* stream, const std::string& path) {
    ImageHeader header;
    off_t start = ftello(stream);
    if (start < 0) {
        return header;
    }
    try {
        identify(Source{stream, start}, path, &header);
    } catch (const std::exception&) {
        // Out of memory for a text header: what was found by then stands.
    }
    fseeko(stream, start, SEEK_SET);
    std::clearerr(stream);
    return header;
}

const char* imageFormatName(DetectedFormat format) {
    switch (format) {
        case DetectedFormat::Png:
            return "PNG";
        case DetectedFormat::Jpeg:
            return "JPEG";
        case DetectedFormat::Bmp:
            return "BMP";
        case DetectedFormat::Gif:
            return "GIF";
        case DetectedFormat::Pcx:
            return "PCX";
        case DetectedFormat::Pnm:
            return "PNM";
        case DetectedFormat::Tga:
            return "TGA";
        case DetectedFormat::Tiff:
            return "TIFF";
        case DetectedFormat::Webp:
            return "WebP";
        case DetectedFormat::Xpm:
            return "XPM";
        case DetectedFormat::Ico:
            return "ICO";
        case DetectedFormat::Cur:
            return "CUR";
        case DetectedFormat::Lbm:
            return "LBM";
        case DetectedFormat::Xcf:
            return "XCF";
        case DetectedFormat::Unknown:
            break;
    }
    return "unknown";
}

bool isLossy(DetectedFormat format) {
    return format == DetectedFormat::Jpeg || format == DetectedFormat::Webp;
}

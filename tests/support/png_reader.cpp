/*
 * Decodes a PNG held in memory, strictly and in one pass. readPngByZlib walks the chunks and
 * checks each CRC, joins the IDAT data, inflates it and then undoes the row filters from top to
 * bottom, since a row may depend on the one above. The first problem found ends the work through
 * failed, which sets the reason and gives back a default Image.
 */
#include "support/png_reader.h"

#include <zlib.h>

#include <cstdlib>
#include <vector>

// The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the others. The
// bytes 00 00 01 02 give 258.
uint32_t big32(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = offset; i < offset + 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
}

namespace {

// Picks the neighbour nearest to left + up - upLeft. Ties must go to left, then up, as PNG fixes,
// or rows decode wrongly. With left 10, up 20 and upLeft 12 the estimate is 18, the distances are
// 8, 2 and 6, and the result is 20.
int paeth(int left, int up, int upLeft) {
    int estimate = left + up - upLeft;
    int toLeft = std::abs(estimate - left), toUp = std::abs(estimate - up),
        toUpLeft = std::abs(estimate - upLeft);
    if (toLeft <= toUp && toLeft <= toUpLeft)
        return left;
    return toUp <= toUpLeft ? up : upLeft;
}

Image failed(std::string& error, const std::string& why) {
    error = why;
    return Image();
}

}  // namespace

Image readPngByZlib(const std::string& bytes, std::string& error) {
    error.clear();
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return failed(error, "no PNG signature");
    std::string header, stream;
    bool ended = false;
    for (size_t offset = 8; offset < bytes.size() && !ended;) {
        // A chunk takes 12 bytes besides its data: length, type and CRC. Testing for those first
        // means big32 has its four bytes and the second subtraction cannot wrap below zero.
        if (bytes.size() - offset < 12 || bytes.size() - offset - 12 < big32(bytes, offset))
            return failed(error, "a cut chunk");
        uint32_t length = big32(bytes, offset);
        std::string typed = bytes.substr(offset + 4, 4 + length);
        // The CRC covers the type and the data but not the length, hence the substring that starts
        // at the type.
        if (crc32(typed) != big32(bytes, offset + 8 + length))
            return failed(error, "a bad CRC");
        std::string type = typed.substr(0, 4);
        if (type == "IHDR")
            header = typed.substr(4);
        else if (type == "IDAT")
            stream += typed.substr(4);
        else if (type == "IEND")
            ended = true;
        offset += 12 + length;
    }
    if (!ended || header.size() != 13)
        return failed(error, "no IHDR or no IEND");
    int width = static_cast<int>(big32(header, 0));
    int height = static_cast<int>(big32(header, 4));
    int depth = static_cast<uint8_t>(header[8]), colour = static_cast<uint8_t>(header[9]);
    // A size of 2^31 or more has turned negative in the cast and is refused here too.
    if (width < 1 || height < 1 || depth != 8 || (colour != 2 && colour != 6) || header[10] != 0 ||
        header[11] != 0 || header[12] != 0)
        return failed(error, "not an 8-bit RGB or RGBA image without interlacing");
    size_t channels = colour == 6 ? 4 : 3;
    size_t rowBytes = channels * static_cast<size_t>(width);
    // Each row has a filter byte before its pixels. The one spare byte at the end exposes a stream
    // that is too long: it either fills that byte or makes uncompress fail, where an exact buffer
    // could not tell.
    std::vector<uint8_t> raw((rowBytes + 1) * static_cast<size_t>(height) + 1);
    uLongf rawSize = static_cast<uLongf>(raw.size());
    int result = uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(stream.data()),
                            static_cast<uLong>(stream.size()));
    if (result != Z_OK || rawSize != raw.size() - 1)
        return failed(error, "the stream does not inflate to the image's size");
    // The row above the first one counts as all zeros.
    std::vector<uint8_t> previous(rowBytes, 0), row(rowBytes);
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
        const uint8_t* in = raw.data() + (rowBytes + 1) * static_cast<size_t>(y);
        int filter = in[0];
        if (filter > 4)
            return failed(error, "row filter " + std::to_string(filter));
        for (size_t i = 0; i < rowBytes; ++i) {
            int left = i >= channels ? row[i - channels] : 0;
            int up = previous[i];
            int upLeft = i >= channels ? previous[i - channels] : 0;
            int predicted = filter == 1   ? left
                            : filter == 2 ? up
                            : filter == 3 ? (left + up) / 2
                            : filter == 4 ? paeth(left, up, upLeft)
                                          : 0;
            // The sum wraps modulo 256, as PNG filters require: 250 + 10 gives 4.
            row[i] = static_cast<uint8_t>(in[1 + i] + predicted);
        }
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row.data() + channels * static_cast<size_t>(x);
            image.at(x, y) = rgba(p[0], p[1], p[2], channels == 4 ? p[3] : 255);
        }
        // The finished row becomes the one above. The old bytes left in row do no harm, as each is
        // overwritten before it is read as left.
        previous.swap(row);
    }
    return image;
}

// Telling an image file's format and declared size from its first bytes, without decoding it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The format of an image file the build reads (a layer, a tile image), as its first bytes
// show it: any format SDL_image may load. Not ImageFileFormat (names/output_names.h), the
// format of the images the build writes.
enum class DetectedFormat {
    Unknown,
    Png,
    Jpeg,
    Bmp,
    Gif,
    Pcx,
    Pnm,
    Tga,
    Tiff,
    Webp,
    Xpm,
    Ico,
    Cur,
    Lbm,
    Xcf
};

struct ImageHeader {
    DetectedFormat format = DetectedFormat::Unknown;
    bool sizeKnown = false;
    // As declared, which for a broken file may be zero, negative (PCX) or beyond what any
    // loader takes; BMP heights are given without their top-down sign.
    int64_t width = 0;
    int64_t height = 0;
};

// Reads the first bytes of an open image file: its format from its signature (TGA, which
// has none, from `path`'s extension, when no signature matches) and the size its header
// declares, where it declares one: PNG, JPEG (its first SOFn marker, unless that leaves the
// height to a later DNL marker), BMP, GIF (logical screen), PCX, PNM (P1 to P6), TGA, TIFF
// (first directory), WebP, XPM, LBM and XCF; ICO and CUR hold several sizes and give none.
// Leaves the stream at its start. Never throws; a stream that cannot seek gives Unknown, unread.
ImageHeader readImageHeader(std::FILE* stream, const std::string& path);

// "PNG", "JPEG", "BMP", ...; "unknown" for Unknown.
const char* imageFormatName(DetectedFormat format);

// True for the formats whose pixels may differ from what was painted: JPEG, and WebP, which
// may be lossless but is lossy as often as not and looks the same by its format alone.
bool isLossy(DetectedFormat format);

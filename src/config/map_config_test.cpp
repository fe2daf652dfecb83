/*
 * Checks the map configuration reader through two helpers: readFrom returns the parsed values and
 * errorFrom returns the message of a failed parse. The inputs vary the layout, the word lengths
 * and the point at which the text ends or goes wrong. The last test ties the field table, the read
 * order and integerValue together, so a field put at the wrong position in one of them shows up.
 */
#include "config/map_config.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace {

// The stream reads straight from the caller's text, which outlives it here because the stream is
// closed before returning. The catch-all closes it when parsing throws, then passes the same
// exception on.
MapConfig readFrom(const std::string& text) {
    std::FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    MapConfig config;
    try {
        config = readMapConfig(stream, "configMap.txt");
    } catch (...) {
        std::fclose(stream);
        throw;
    }
    std::fclose(stream);
    return config;
}

// An empty result means that nothing was thrown, so a comparison with an expected message fails in
// that case.
std::string errorFrom(const std::string& text) {
    try {
        readFrom(text);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

TEST(ReadMapConfig, ReadsAllFourteenValuesWhateverTheLayout) {
    // The four layouts carry the same values: single spaces, LF lines, CRLF lines, and mixed
    // whitespace with signs, leading zeros and surplus words. Leading zeros do not switch to
    // octal: 048 must give 48.
    const std::string layouts[] = {
        "a.png b.png c.bmp grid.txt 64 48 png 32 31 north 16 8 256 192",
        "a.png\nb.png\nc.bmp\ngrid.txt\n64\n48\npng\n32\n31\nnorth\n16\n8\n256\n192\n",
        "a.png\r\nb.png\r\nc.bmp\r\ngrid.txt\r\n64\r\n48\r\npng\r\n32\r\n31\r\nnorth\r\n16\r\n8\r\n"
        "256\r\n192\r\n",
        "\n\n  a.png\t\tb.png\n\n\tc.bmp   grid.txt\n  +64 048\npng 0032 +31\nnorth 16 008\n"
        "\t256 +0192 trailing words are ignored\n",
    };
    for (const std::string& text : layouts) {
        MapConfig config = readFrom(text);
        EXPECT_EQ(config.layerImagePath[0], "a.png");
        EXPECT_EQ(config.layerImagePath[1], "b.png");
        EXPECT_EQ(config.layerImagePath[2], "c.bmp");
        EXPECT_EQ(config.tileIndexGridPath, "grid.txt");
        EXPECT_EQ(config.mapWidth, 64);
        EXPECT_EQ(config.mapHeight, 48);
        EXPECT_EQ(config.tileExtension, "png");
        EXPECT_EQ(config.tileWidth, 32);
        EXPECT_EQ(config.tileHeight, 31);
        EXPECT_EQ(config.mapName, "north");
        EXPECT_EQ(config.chunkWidth, 16);
        EXPECT_EQ(config.chunkHeight, 8);
        EXPECT_EQ(config.overviewWidth, 256);
        EXPECT_EQ(config.overviewHeight, 192);
    }
}

TEST(ReadMapConfig, WordsOfAnyLengthAreReadWhole) {
    // Lengths of 400, 300 and 200 would expose a fixed-size word buffer or a cut word.
    std::string path(400, 'p');
    std::string name(300, 'n');
    MapConfig config =
        readFrom(path + " b c d 1 1 " + std::string(200, 'e') + " 1 1 " + name + " 1 1 1 1");
    EXPECT_EQ(config.layerImagePath[0], path);
    EXPECT_EQ(config.tileExtension, std::string(200, 'e'));
    EXPECT_EQ(config.mapName, name);
}

TEST(ReadMapConfig, EachMissingOrMalformedValueIsNamed) {
    EXPECT_EQ(errorFrom("a b c d 12abc"),
              "configMap.txt: value 5 (mapWidth): expected an integer, found \"12abc\"");
    EXPECT_EQ(errorFrom("a b c d 1 1 png 1 1 m 1 1 1"),
              "configMap.txt: value 14 (overviewHeight): expected an integer, found the end of "
              "the file");
    // 99999999999 is all digits but exceeds the int32_t maximum of 2147483647, so it is refused
    // like a malformed word and not wrapped.
    EXPECT_EQ(errorFrom("a b c d 1 1 png 1 1 m 99999999999 1 1 1"),
              "configMap.txt: value 11 (chunkWidth): expected an integer, found \"99999999999\"");
    EXPECT_EQ(errorFrom("a b c d 1 1"),
              "configMap.txt: value 7 (tileExtension): expected a file name extension, found the "
              "end of the file");
    EXPECT_EQ(errorFrom(""),
              "configMap.txt: value 1 (layerImagePath[0]): expected a path, found the end of the "
              "file");
}

TEST(ReadMapConfig, TheFieldTableNamesEachValueByItsPositionAndTheIntegersByTheirValue) {
    // Each integer equals its own 1-based position, so two swapped fields would give a wrong
    // number in the loop below.
    MapConfig config = readFrom("a b c d 5 6 png 8 9 m 11 12 13 14");
    for (int i = 0; i < kMapFieldCount; ++i) {
        MapField field = static_cast<MapField>(i);
        EXPECT_EQ(mapField(field).position, i + 1);
        // A field without an expected kind is an integer; for the word fields integerValue must
        // give 0.
        bool integer = mapField(field).expected == nullptr;
        EXPECT_EQ(integerValue(config, field), integer ? i + 1 : 0) << mapField(field).name;
    }
    EXPECT_EQ(fieldLabel("configMap.txt", mapField(MapField::TileExtension)),
              "configMap.txt: value 7 (tileExtension)");
}

}  // namespace

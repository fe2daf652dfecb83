/*
 * Writes a map as two XML files for Tiled: a tile set with one image and three class properties
 * per tile, and a map with one CSV layer of cells. writeTiledMapRows drives it: it checks texts,
 * class lists, tile order and id limits before creating any file, writes the tile set whole, then
 * opens the map file, lets a callback append the rows and closes the markup. Both files take their
 * ids from tiledTileIds, which keeps cells and tiles in step. Text is gathered in a string and
 * flushed to the output, and write errors surface when the output is committed.
 */
#include "tiled/tiled_map.h"

#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/output_file.h"
#include "common/text_escape.h"
#include "config/config_fields.h"
#include "config/map_config.h"

namespace {

// Text gathers in a buffer of about this size before it is written.
constexpr size_t kBufferBytes = size_t{1} << 20;

// The offset counts from 0 and is reported from 1: a bad byte at offset 1 of "a\xff" reads "at
// byte 2 (0xff)".
std::string invalidAt(size_t offset, unsigned char lead) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", lead);
    return "not valid UTF-8 at byte " + std::to_string(offset + 1) + " (" + byte + ")";
}

// What keeps a text out of an XML file, or "" when nothing does.
std::string xmlTextProblem(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        uint32_t code = 0;
        size_t length = decodeUtf8(text, i, code);
        // A length of 0 marks a sequence that does not decode. It has to return here, since adding
        // 0 to i would loop for ever.
        if (length == 0) {
            return invalidAt(i, static_cast<unsigned char>(text[i]));
        }
        // XML 1.0 takes every other character, U+007F to U+009F included.
        if ((code < 0x20 && code != 0x09 && code != 0x0A && code != 0x0D) || code == 0xFFFE ||
            code == 0xFFFF) {
            char name[16];
            // Just control characters, U+FFFE and U+FFFF get here, so the name is six characters
            // long and fits the buffer.
            std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
            return std::string("holds ") + name + ", which XML cannot carry";
        }
        i += length;
    }
    return "";
}

// Throws Error "<what> <quoted text>: <problem>" for a text that XML cannot carry.
void requireXmlText(const std::string& what, const std::string& text) {
    std::string problem = xmlTextProblem(text);
    if (!problem.empty()) {
        fail(what + " " + quoteWord(text), problem);
    }
}

// The number of folders from the working folder down to the TMX file: "map" and the folder
// part of the map name, resolved lexically. False when a ".." leads out of the working folder.
bool tmxFolderDepth(const std::string& mapName, int& depth) {
    int lowest = 0;
    // The 1 is the "map" folder itself. A lowest level of -1 is the working folder, which is still
    // allowed: "../isle" gives depth 0, while "../../isle" reaches -2 and is refused.
    depth = 1 + mapNameFolderDepth(mapName, lowest);
    return lowest >= -1;
}

// The property name of each layer: its class list's file name without folder and extension.
// A name an earlier layer took gets "-<layer number>" appended until it is free.
void layerPropertyNames(const std::string (&paths)[3], std::string (&names)[3]) {
    for (int layer = 0; layer < 3; ++layer) {
        size_t slash = paths[layer].rfind('/');
        std::string name =
            slash == std::string::npos ? paths[layer] : paths[layer].substr(slash + 1);
        size_t dot = name.rfind('.');
        // A dot in first place belongs to the name, so ".hidden" stays whole, while "a.b.txt"
        // loses just its last part and gives "a.b".
        if (dot != std::string::npos && dot > 0) {
            name.resize(dot);
        }
        bool taken = true;
        // Each new suffix is compared with all earlier names again. For "b", "b-3", "b" the third
        // name first becomes "b-3", which is taken, and then "b-3-3".
        while (taken) {
            taken = false;
            for (int earlier = 0; earlier < layer; ++earlier) {
                taken = taken || names[earlier] == name;
            }
            if (taken) {
                name += "-" + std::to_string(layer + 1);
            }
        }
        names[layer] = name;
    }
}

void appendAttribute(std::string& out, const char* name, const std::string& value) {
    out += ' ';
    out += name;
    out += "=\"";
    appendMarkupEscaped(out, value, MarkupQuotes::Double);
    out += '"';
}

// Digits and a minus sign need no escaping, so numbers can share the path of the text values.
void appendAttribute(std::string& out, const char* name, int64_t value) {
    appendAttribute(out, name, std::to_string(value));
}

// Writes what the buffer holds and empties it. A write error stays in the output's sink for
// commitOutput to report.
void flushText(OutputFile& output, std::string& text) {
    std::fwrite(text.data(), 1, text.size(), output.stream);
    text.clear();
}

void writeTileSet(const TiledMap& map, const std::string& imagePrefix) {
    std::string names[3];
    layerPropertyNames(map.classListPaths, names);
    int32_t widest = 0;
    int32_t tallest = 0;
    // Width and height are maximized separately, so the result may fit no single tile: 8 x 16 and
    // 16 x 8 give 16 x 16.
    for (const TiledTile& tile : map.tiles) {
        widest = tile.width > widest ? tile.width : widest;
        tallest = tile.height > tallest ? tile.height : tallest;
    }
    int64_t n2 = static_cast<int64_t>(map.classNames[1].size());
    int64_t n3 = static_cast<int64_t>(map.classNames[2].size());

    // The tile count is the product of the three class counts, the same one startTiledLayer
    // computes; a different one would give the variants other ids in the two files.
    const std::vector<int64_t> ids =
        tiledTileIds(map.tiles, int64_t{n2} * n3 * static_cast<int64_t>(map.classNames[0].size()));
    OutputFile output = createOutput(tiledSetPath(map.mapName));
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tileset version=\"1.10\"";
    appendAttribute(text, "name", map.mapName);
    appendAttribute(text, "tilewidth", widest);
    appendAttribute(text, "tileheight", tallest);
    appendAttribute(text, "tilecount", static_cast<int64_t>(map.tiles.size()));
    text += " columns=\"0\">\n <grid orientation=\"orthogonal\" width=\"1\" height=\"1\"/>\n";
    // The tiles by id: the tile numbers' own images, then the variants.
    std::vector<size_t> order;
    // The first pass takes the tiles with variant 0 and the second the rest. As variant ids start
    // after the last tile number, the ids come out ascending even though variants stand between
    // the numbers in map.tiles.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < map.tiles.size(); ++i) {
            if ((map.tiles[i].variant == 0) == (pass == 0)) {
                order.push_back(i);
            }
        }
    }
    for (size_t i : order) {
        const TiledTile& tile = map.tiles[i];
        // Undoes number = (c1 * n2 + c2) * n3 + c3. With n2 = 3 and n3 = 2, number 7 gives 7 / 6 =
        // 1, 7 / 2 % 3 = 0 and 7 % 2 = 1. The caller has refused empty class lists, which would
        // make this divide by zero, and numbers beyond the lists.
        int64_t classes[3] = {tile.number / (n2 * n3), tile.number / n3 % n2, tile.number % n3};
        text += " <tile";
        // ids runs parallel to map.tiles, so it is indexed by position there and not by place in
        // the output.
        appendAttribute(text, "id", ids[i]);
        text += ">\n  <properties>\n";
        for (int layer = 0; layer < 3; ++layer) {
            text += "   <property";
            appendAttribute(text, "name", names[layer]);
            appendAttribute(text, "value", map.classNames[layer][classes[layer]]);
            text += "/>\n";
        }
        text += "  </properties>\n  <image";
        appendAttribute(text, "width", tile.width);
        appendAttribute(text, "height", tile.height);
        appendAttribute(text, "source",
                        imagePrefix + variantPath(tile.number, tile.variant, map.tileExtension));
        text += "/>\n </tile>\n";
        // Checked after a whole tile, so the buffer can pass the limit by the text of one tile.
        if (text.size() >= kBufferBytes) {
            flushText(output, text);
        }
    }
    text += "</tileset>\n";
    flushText(output, text);
    commitOutput(output);
}

// Appends the decimal digits of a non-negative number.
inline char* appendNumber(char* out, uint32_t number) {
    // A uint32_t has at most 10 digits. They are produced from the last to the first and then
    // copied in reverse; the do loop makes 0 come out as "0". The caller provides the room at
    // `out` and goes on from the returned end.
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

TiledLayerFile startTiledLayer(const TiledMap& map) {
    const MapGeometry& geometry = map.geometry;
    // Both files lie in the same folder, so the map refers to the tile set by its bare file name.
    size_t slash = map.mapName.rfind('/');
    std::string tileSetName =
        (slash == std::string::npos ? map.mapName : map.mapName.substr(slash + 1)) + ".tsx";

    TiledLayerFile layer;
    layer.output = createOutput(tiledMapPath(map.mapName));
    layer.mapHeight = geometry.mapHeight;
    // ids stays empty when the cells are tile numbers already, and appendTiledRows takes an empty
    // list as the sign to use the cells unchanged.
    if (map.cellsAreEntries) {
        int64_t tileCount = 1;
        for (const std::vector<std::string>& names : map.classNames) {
            tileCount *= static_cast<int64_t>(names.size());
        }
        layer.ids = tiledTileIds(map.tiles, tileCount);
    }
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<map version=\"1.10\" "
        "orientation=\"orthogonal\" renderorder=\"left-down\"";
    appendAttribute(text, "width", geometry.mapWidth);
    appendAttribute(text, "height", geometry.mapHeight);
    appendAttribute(text, "tilewidth", geometry.tileWidth);
    appendAttribute(text, "tileheight", geometry.tileHeight);
    text += " infinite=\"0\" nextlayerid=\"2\" nextobjectid=\"1\">\n <tileset firstgid=\"1\"";
    appendAttribute(text, "source", tileSetName);
    text += "/>\n <layer id=\"1\" name=\"tiles\"";
    appendAttribute(text, "width", geometry.mapWidth);
    appendAttribute(text, "height", geometry.mapHeight);
    text += ">\n  <data encoding=\"csv\">\n";
    // The rows are written straight to the stream, so the header must leave the buffer before the
    // first of them.
    flushText(layer.output, text);
    return layer;
}

}  // namespace

void checkTiledNames(const TiledMap& map) {
    const std::string mapNameLabel = fieldLabel(kMapConfigFile, mapField(MapField::MapName));
    requireXmlText(mapNameLabel, map.mapName);
    requireXmlText(fieldLabel(kMapConfigFile, mapField(MapField::TileExtension)),
                   map.tileExtension);
    for (int layer = 0; layer < 3; ++layer) {
        requireXmlText(fieldLabel(kListConfigFile, listField(layer)), map.classListPaths[layer]);
        const std::vector<std::string>& names = map.classNames[layer];
        for (size_t k = 0; k < names.size(); ++k) {
            requireXmlText(map.classListPaths[layer] + ": class name " + std::to_string(k + 1),
                           names[k]);
        }
    }
    // The depth is not needed here, just whether the path stays inside the working folder.
    int depth = 0;
    if (!tmxFolderDepth(map.mapName, depth)) {
        fail(mapNameLabel + " " + quoteWord(map.mapName),
             "puts the Tiled map outside the working folder, where no relative path leads to "
             "the tile images");
    }
}

void checkTiledTileNumbers(int32_t largestTileNumber) {
    // A cell holds the number + 1, so the largest number allowed gives 268435455, the highest
    // value that fits in 28 bits.
    if (largestTileNumber > kLargestTiledTileNumber) {
        failPlain("--tmx", "tile number " + std::to_string(largestTileNumber) +
                               " is beyond the largest a Tiled map holds, " +
                               std::to_string(kLargestTiledTileNumber) +
                               " (Tiled reads the top four bits of a cell as flip flags)");
    }
}

std::vector<TiledTile> tiledTiles(const TileSet& tileSet) {
    std::vector<TiledTile> tiles;
    tiles.reserve(tileSet.numbers.size());
    for (size_t i = 0; i < tileSet.numbers.size(); ++i) {
        // Without variants the list is empty and each tile counts as variant 0. Otherwise variants
        // must run parallel to numbers and tiles.
        tiles.push_back({tileSet.numbers[i], tileSet.tiles[i]->w, tileSet.tiles[i]->h,
                         tileSet.variants.empty() ? 0 : tileSet.variants[i]});
    }
    return tiles;
}

std::vector<int64_t> tiledTileIds(const std::vector<TiledTile>& tiles, int64_t tileCount) {
    std::vector<int64_t> ids;
    ids.reserve(tiles.size());
    int64_t variants = 0;
    for (const TiledTile& tile : tiles) {
        // For 12 tile numbers and the tiles 3, 3_1, 3_2, 7, 7_1 the ids are 3, 12, 13, 7, 14: the
        // counter runs on across tile numbers.
        ids.push_back(tile.variant == 0 ? tile.number : tileCount + variants++);
    }
    return ids;
}

void checkTiledVariantIds(int32_t tileCount, const std::vector<TiledTile>& tiles) {
    int64_t variants = 0;
    for (const TiledTile& tile : tiles) {
        variants += tile.variant > 0 ? 1 : 0;
    }
    // Computed in 64 bits, as the sum can exceed an int32_t. 268435453 numbers with 2 variants end
    // at 268435454, the last id allowed.
    const int64_t largest = int64_t{tileCount} + variants - 1;
    if (variants > 0 && largest > kLargestTiledTileNumber) {
        failPlain("--tmx",
                  "the " + std::to_string(variants) + " variant tiles take the ids after the " +
                      std::to_string(tileCount) + " tile numbers, up to " +
                      std::to_string(largest) + ", beyond the largest a Tiled map holds, " +
                      std::to_string(kLargestTiledTileNumber) +
                      " (Tiled reads the top four bits of a cell as flip flags)");
    }
}

void appendTiledRows(TiledLayerFile& layer, const IntGrid& rows) {
    // One row of text at a time: at most 9 digits and a comma per cell, then the newline.
    int32_t width = rows.width > 0 ? rows.width : 0;
    std::vector<char> line(static_cast<size_t>(width) * 10 + 1);
    // rowsWritten counts over all bands, not just this one; the last row of the map is recognized
    // by it.
    for (int32_t row = 0; row < rows.height; ++row, ++layer.rowsWritten) {
        char* out = line.data();
        for (int32_t column = 0; column < width; ++column) {
            // The global tile id: the tile set's first id, 1, plus the tile's id.
            const int32_t cell = rows[column][row];
            // With entries, each cell must be a valid position in the map's tiles, as it indexes
            // ids directly.
            const int64_t id = layer.ids.empty() ? cell : layer.ids[static_cast<size_t>(cell)];
            out = appendNumber(out, static_cast<uint32_t>(id) + 1);
            *out++ = ',';
        }
        // Tiled's own files end every row but the last with a comma.
        if (layer.rowsWritten == layer.mapHeight - 1 && out != line.data()) {
            // Takes back the last comma. A row without cells has none, which the second condition
            // guards.
            --out;
        }
        *out++ = '\n';
        std::fwrite(line.data(), 1, static_cast<size_t>(out - line.data()), layer.output.stream);
        // More rows would be lost as well; the stream keeps its error for the commit to find.
        if (std::ferror(layer.output.stream)) {
            break;
        }
    }
}

void writeTiledMapRows(const TiledMap& map, const std::function<void(TiledLayerFile&)>& addRows) {
    checkTiledNames(map);
    int64_t count = 1;
    for (int layer = 0; layer < 3; ++layer) {
        // Must come before the tile set is written, which divides by the class counts.
        if (map.classNames[layer].empty()) {
            fail(map.classListPaths[layer], "no class names for the Tiled map's properties");
        }
        count *= static_cast<int64_t>(map.classNames[layer].size());
    }
    // Starting below 0 lets tile 0 pass as the first tile.
    int32_t previous = -1, previousVariant = 0;
    for (const TiledTile& tile : map.tiles) {
        // Ids must be unique within the tile set; ascending keeps the file in tile order, and
        // a tile number's variants follow it, in order.
        const bool next = tile.variant == 0
                              ? tile.number > previous
                              : tile.number == previous && tile.variant == previousVariant + 1;
        if (!next || tile.number >= count) {
            fail(variantPath(tile.number, tile.variant, map.tileExtension),
                 "not a tile number in ascending order below " + std::to_string(count));
        }
        previous = tile.number;
        previousVariant = tile.variant;
    }
    // The tiles are ascending, so the last number seen is the largest. Without tiles it is still
    // -1 and passes.
    checkTiledTileNumbers(previous);
    // Clamping loses nothing: INT32_MAX is itself beyond the limit, so with a count that large one
    // variant is enough to be refused.
    checkTiledVariantIds(static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)), map.tiles);
    int depth = 0;
    // The result can be ignored, since checkTiledNames has already refused names that lead
    // outside.
    tmxFolderDepth(map.mapName, depth);
    std::string imagePrefix;
    // One step up per folder: "west/isle" has depth 2 and gives "../../".
    for (int folder = 0; folder < depth; ++folder) {
        imagePrefix += "../";
    }
    writeTileSet(map, imagePrefix);
    TiledLayerFile layer = startTiledLayer(map);
    // If this throws, the commit below is not reached, though the tile set is already in place.
    addRows(layer);
    std::string text = "</data>\n </layer>\n</map>\n";
    flushText(layer.output, text);
    commitOutput(layer.output);
}

void writeTiledMap(const TiledMap& map, const IntGrid& grid) {
    // The whole grid goes in as a single band.
    writeTiledMapRows(map, [&](TiledLayerFile& layer) { appendTiledRows(layer, grid); });
}

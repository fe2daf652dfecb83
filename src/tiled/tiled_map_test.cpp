/*
 * Runs the Tiled writer in a scratch working folder and reads both files back, in part as exact
 * text and in part through tinyxml2, as another reader of the format would. sampleMap supplies a
 * small valid map, and the tests change one thing in it: a text, a class list path, the map name,
 * the tile list or the sizes. errorOf and writeError turn a thrown Error into its message, so
 * refusals are compared word for word, and several tests then list the "map" folder to show that
 * nothing was left there. The last test covers variants, whose cells are positions and not tile
 * numbers.
 */
#include "tiled/tiled_map.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <climits>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/test_support.h"

namespace {

// A scratch folder as the working folder for the length of a test, with the "map" folder the
// writer expects (it never creates folders).
struct ScratchWorkingFolder {
    // dir is declared first because inside is built from its path. The constructor body runs after
    // both, so the relative "map" is made inside the scratch folder.
    TempDir dir;
    WorkingFolder inside{dir.path};
    ScratchWorkingFolder() { makeDir("map"); }
};

// A grid filled from numbers given row by row from the top.
struct Grid {
    IntGrid owned;
    Grid(int32_t width, int32_t height, const std::vector<int32_t>& rows)
        : owned(allocGrid(width, height)) {
        // IntGrid is indexed by column and then row, while the numbers are listed row by row, so
        // `rows` must hold width * height of them.
        for (int32_t row = 0; row < height; ++row)
            for (int32_t column = 0; column < width; ++column)
                owned[column][row] = rows[row * width + column];
    }
};

// Three layers of 2, 3 and 2 classes (12 tile numbers) on a 3 x 2 map of 8 x 8 cells; the
// grid below uses tiles 0, 3, 7 and 11, two of them larger than the cell.
TiledMap sampleMap() {
    TiledMap map;
    map.mapName = "isle";
    map.tileExtension = "png";
    map.geometry.mapWidth = 3;
    map.geometry.mapHeight = 2;
    map.geometry.tileWidth = 8;
    map.geometry.tileHeight = 8;
    // The three paths give the property names "terrain", "relief" and "climate": one loses its
    // extension, one also its folder, and the last has neither.
    map.classListPaths[0] = "terrain.txt";
    map.classListPaths[1] = "../lists/relief.txt";
    map.classListPaths[2] = "climate";
    map.classNames[0] = {"water", "land"};
    map.classNames[1] = {"flat", "hill", "peak"};
    map.classNames[2] = {"dry", "snow"};
    // The largest width and the largest height belong to different tiles, so the tile set's 16 x
    // 16 can come from neither alone.
    map.tiles = {{0, 8, 8}, {3, 8, 16}, {7, 16, 8}, {11, 8, 8}};
    return map;
}
// Two rows of three cells. 0 and 7 appear twice, so cells outnumber the tiles they use.
const std::vector<int32_t> kSampleRows = {0, 7, 11, 7, 3, 0};

std::string errorOf(void (*check)(const TiledMap&), const TiledMap& map) {
    // Just Error is caught; another exception would escape and fail the test that called this. An
    // empty result means the check passed.
    try {
        check(map);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

std::string writeError(const TiledMap& map, const IntGrid& grid) {
    // Returns the message of a refused or failed write, or "" when both files were written.
    try {
        writeTiledMap(map, grid);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

// Parses an XML file; a parse failure fails the test.
void load(tinyxml2::XMLDocument& document, const std::string& path) {
    // ASSERT needs a function that returns void, so the document is filled through a reference.
    ASSERT_EQ(document.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS)
        << path << ": " << document.ErrorStr();
}

std::string attribute(const tinyxml2::XMLElement* element, const char* name) {
    // Also takes a null element, so a test can pass on a lookup that found nothing and get a
    // readable mismatch instead of a crash.
    const char* value = element != nullptr ? element->Attribute(name) : nullptr;
    return value != nullptr ? value : "<missing " + std::string(name) + ">";
}

// The name and value of each property of a tile element, in file order.
std::vector<std::pair<std::string, std::string>> propertiesOf(const tinyxml2::XMLElement* tile) {
    std::vector<std::pair<std::string, std::string>> found;
    const tinyxml2::XMLElement* properties = tile->FirstChildElement("properties");
    // A tile without properties gives an empty list, which then fails the comparison in the test.
    if (properties == nullptr)
        return found;
    for (const tinyxml2::XMLElement* property = properties->FirstChildElement("property");
         property != nullptr; property = property->NextSiblingElement("property"))
        found.push_back({attribute(property, "name"), attribute(property, "value")});
    return found;
}

TEST(TiledMap, MapFileHoldsOneCsvLayerOfTileNumbersPlusOne) {
    ScratchWorkingFolder folder;
    Grid grid(3, 2, kSampleRows);
    writeTiledMap(sampleMap(), grid.owned);
    // Compared byte by byte, which also fixes the order of the attributes and the line breaks.
    // Cells 0, 7, 11 become 1, 8, 12, and just the last row ends without a comma.
    EXPECT_EQ(readFile("map/isle.tmx"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<map version=\"1.10\" orientation=\"orthogonal\" renderorder=\"left-down\" "
              "width=\"3\" height=\"2\" tilewidth=\"8\" tileheight=\"8\" infinite=\"0\" "
              "nextlayerid=\"2\" nextobjectid=\"1\">\n"
              " <tileset firstgid=\"1\" source=\"isle.tsx\"/>\n"
              " <layer id=\"1\" name=\"tiles\" width=\"3\" height=\"2\">\n"
              "  <data encoding=\"csv\">\n"
              "1,8,12,\n"
              "8,4,1\n"
              "</data>\n"
              " </layer>\n"
              "</map>\n");

    // What a reader of the format sees in it.
    tinyxml2::XMLDocument document;
    // Parsing the same file again separates a change of layout, which breaks the text above, from
    // a change of meaning, which breaks the checks below.
    load(document, "map/isle.tmx");
    const tinyxml2::XMLElement* map = document.RootElement();
    ASSERT_NE(map, nullptr);
    EXPECT_STREQ(map->Name(), "map");
    EXPECT_EQ(attribute(map, "orientation"), "orthogonal");
    EXPECT_EQ(attribute(map, "renderorder"), "left-down");
    EXPECT_EQ(map->IntAttribute("width"), 3);
    EXPECT_EQ(map->IntAttribute("height"), 2);
    EXPECT_EQ(map->IntAttribute("tilewidth"), 8);
    EXPECT_EQ(map->IntAttribute("tileheight"), 8);
    EXPECT_EQ(attribute(map, "infinite"), "0");
    const tinyxml2::XMLElement* tileset = map->FirstChildElement("tileset");
    EXPECT_EQ(attribute(tileset, "firstgid"), "1");
    EXPECT_EQ(attribute(tileset, "source"), "isle.tsx");
    const tinyxml2::XMLElement* layer = map->FirstChildElement("layer");
    ASSERT_NE(layer, nullptr);
    // There is exactly one layer.
    EXPECT_EQ(layer->NextSiblingElement("layer"), nullptr);
    EXPECT_EQ(attribute(layer, "name"), "tiles");
    EXPECT_EQ(layer->IntAttribute("width"), 3);
    EXPECT_EQ(layer->IntAttribute("height"), 2);
    const tinyxml2::XMLElement* data = layer->FirstChildElement("data");
    EXPECT_EQ(attribute(data, "encoding"), "csv");
    // Without this, a layer with no text would pass a null pointer on to the comparison.
    ASSERT_NE(data->GetText(), nullptr);
    // The text begins with the newline that follows the data tag, as the parser keeps white space
    // around text.
    EXPECT_STREQ(data->GetText(), "\n1,8,12,\n8,4,1\n");
}

TEST(TiledMap, TileSetListsEveryUsedTileWithItsClassesAndImage) {
    ScratchWorkingFolder folder;
    Grid grid(3, 2, kSampleRows);
    writeTiledMap(sampleMap(), grid.owned);
    tinyxml2::XMLDocument document;
    load(document, "map/isle.tsx");
    const tinyxml2::XMLElement* tileset = document.RootElement();
    ASSERT_NE(tileset, nullptr);
    EXPECT_STREQ(tileset->Name(), "tileset");
    EXPECT_EQ(attribute(tileset, "name"), "isle");
    // The largest width and the largest height, of different tiles.
    EXPECT_EQ(tileset->IntAttribute("tilewidth"), 16);
    EXPECT_EQ(tileset->IntAttribute("tileheight"), 16);
    // Just the tiles of the list are counted, not the 12 numbers the class lists allow.
    EXPECT_EQ(tileset->IntAttribute("tilecount"), 4);
    EXPECT_EQ(attribute(tileset, "columns"), "0");

    struct Expected {
        int id;
        const char* classes[3];
        int width, height;
    };
    // n = (c1 × 3 + c2) × 2 + c3.
    const Expected expected[] = {{0, {"water", "flat", "dry"}, 8, 8},
                                 {3, {"water", "hill", "snow"}, 8, 16},
                                 {7, {"land", "flat", "snow"}, 16, 8},
                                 {11, {"land", "peak", "snow"}, 8, 8}};
    const tinyxml2::XMLElement* tile = tileset->FirstChildElement("tile");
    // Walks the table and the file's tiles side by side, so a tile missing, added or out of order
    // shows at the first id that differs.
    for (const Expected& want : expected) {
        SCOPED_TRACE("tile " + std::to_string(want.id));
        ASSERT_NE(tile, nullptr);
        // The default of -1 keeps a missing id from passing as tile 0.
        EXPECT_EQ(tile->IntAttribute("id", -1), want.id);
        std::vector<std::pair<std::string, std::string>> properties = {
            {"terrain", want.classes[0]},
            {"relief", want.classes[1]},
            {"climate", want.classes[2]}};
        EXPECT_EQ(propertiesOf(tile), properties);
        // The first child must be the properties and the next one the image, so the order of the
        // two is checked as well as their presence.
        const tinyxml2::XMLElement* first = tile->FirstChildElement();
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first->Name(), "properties");
        const tinyxml2::XMLElement* image = first->NextSiblingElement();
        ASSERT_NE(image, nullptr);
        EXPECT_STREQ(image->Name(), "image");
        EXPECT_EQ(image->IntAttribute("width"), want.width);
        EXPECT_EQ(image->IntAttribute("height"), want.height);
        EXPECT_EQ(attribute(image, "source"), "../tuiles/" + std::to_string(want.id) + ".png");
        tile = tile->NextSiblingElement("tile");
    }
    // After the four expected tiles there is no fifth.
    EXPECT_EQ(tile, nullptr);
}

TEST(TiledMap, AwkwardTextsReadBackAsWritten) {
    ScratchWorkingFolder folder;
    const std::string awkward = "a&b<c>\"d'";
    TiledMap map = sampleMap();
    // The name serves both as an attribute value, where it is escaped, and as a file name, where
    // it is used as it is.
    map.mapName = awkward;
    map.tileExtension = "p&g";
    map.classListPaths[0] = "l&<\">'.txt";
    map.classListPaths[2] = "cl\xc3\xadma";  // "clíma": UTF-8 passes as it is
    // A class name that already looks like a reference must come back as those five characters. If
    // the ampersand were left alone, the parser would return a single "&".
    map.classNames[0] = {awkward, "&amp;"};
    map.classNames[1] = {"\xe2\x82\xac", "]]>", "\xf0\x9f\x8f\x94\xef\xbf\xbd\x7f"};
    map.geometry.mapWidth = 2;
    map.geometry.mapHeight = 1;
    // Tile 11 has classes 1, 2 and 1, so it shows the last name of each list, while tile 0 shows
    // the first.
    map.tiles = {{0, 8, 8}, {11, 8, 8}};
    Grid grid(2, 1, {0, 11});
    writeTiledMap(map, grid.owned);

    tinyxml2::XMLDocument tmx;
    load(tmx, "map/" + awkward + ".tmx");
    // The tile set's name is escaped in the map file too, and the parser gives it back unchanged.
    EXPECT_EQ(attribute(tmx.RootElement()->FirstChildElement("tileset"), "source"),
              awkward + ".tsx");
    tinyxml2::XMLDocument tsx;
    load(tsx, "map/" + awkward + ".tsx");
    const tinyxml2::XMLElement* tileset = tsx.RootElement();
    EXPECT_EQ(attribute(tileset, "name"), awkward);
    const tinyxml2::XMLElement* first = tileset->FirstChildElement("tile");
    ASSERT_NE(first, nullptr);
    // The property names come from the class list paths, so they carry the same awkward
    // characters, with ".txt" cut from the first.
    std::vector<std::pair<std::string, std::string>> properties = {
        {"l&<\">'", awkward}, {"relief", "\xe2\x82\xac"}, {"cl\xc3\xadma", "dry"}};
    EXPECT_EQ(propertiesOf(first), properties);
    // The extension goes into the image path, so it needs escaping as well.
    EXPECT_EQ(attribute(first->FirstChildElement("image"), "source"), "../tuiles/0.p&g");
    const tinyxml2::XMLElement* last = first->NextSiblingElement("tile");
    ASSERT_NE(last, nullptr);
    properties = {{"l&<\">'", "&amp;"},
                  {"relief", "\xf0\x9f\x8f\x94\xef\xbf\xbd\x7f"},
                  {"cl\xc3\xadma", "snow"}};
    EXPECT_EQ(propertiesOf(last), properties);
}

TEST(TiledMap, MarkupCharactersAreReferencesButTheApostropheStays) {
    // The values stand in double quotes: an apostrophe needs no reference, and the files have
    // always carried it as it is.
    ScratchWorkingFolder folder;
    TiledMap map = sampleMap();
    map.mapName = "it's";
    map.classNames[1][1] = "a&b<c>\"d'";
    Grid grid(3, 2, kSampleRows);
    writeTiledMap(map, grid.owned);
    // The raw text is searched here, since a parser would hide whether a character was written as
    // a reference or as itself.
    const std::string tileSet = readFile("map/it's.tsx");
    EXPECT_NE(tileSet.find("name=\"it's\""), std::string::npos) << tileSet;
    // Shows the four escaped characters in one value, with the apostrophe after them unchanged.
    EXPECT_NE(tileSet.find("value=\"a&amp;b&lt;c&gt;&quot;d'\""), std::string::npos) << tileSet;
    EXPECT_EQ(tileSet.find("&#39;"), std::string::npos) << tileSet;
    EXPECT_NE(readFile("map/it's.tmx").find("source=\"it's.tsx\""), std::string::npos);
}

// Where a text sits in the map: a class name of the second list, the map name, the tile
// extension or the third class list's path.
enum class Place { kClassName, kMapName, kTileExtension, kClassListPath };

TiledMap withText(Place place, const std::string& text) {
    // Starts from a valid map, so the text put in is the one thing a check can object to.
    TiledMap map = sampleMap();
    switch (place) {
        case Place::kClassName:
            // The second name of the second list, which the messages count as "class name 2".
            map.classNames[1][1] = text;
            break;
        case Place::kMapName:
            map.mapName = text;
            break;
        case Place::kTileExtension:
            map.tileExtension = text;
            break;
        case Place::kClassListPath:
            // Index 2 is the third list, reported as value 3.
            map.classListPaths[2] = text;
            break;
    }
    return map;
}

TEST(TiledMap, TextsXmlCannotCarryAreRefusedBeforeAnythingIsWritten) {
    // text goes into the map, quoted is how the message shows it, with unprintable bytes as \x
    // escapes, and problem is the reason given.
    struct Case {
        const char* text;
        const char* quoted;
        const char* problem;
    };
    const Case cases[] = {
        {"a\xff", "\"a\\xff\"", "not valid UTF-8 at byte 2 (0xff)"},
        {"\x80", "\"\\x80\"", "not valid UTF-8 at byte 1 (0x80)"},
        {"\xc0\xaf", "\"\\xc0\\xaf\"", "not valid UTF-8 at byte 1 (0xc0)"},  // overlong /
        {"x\xe0\x80\xaf", "\"x\\xe0\\x80\\xaf\"", "not valid UTF-8 at byte 2 (0xe0)"},  // overlong
        {"\xf0\x8f\xbf\xbf", "\"\\xf0\\x8f\\xbf\\xbf\"", "not valid UTF-8 at byte 1 (0xf0)"},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", "not valid UTF-8 at byte 1 (0xed)"},  // surrogate
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\"",
         "not valid UTF-8 at byte 1 (0xf4)"},  // > U+10FFFF
        {"\xf8\x88\x80\x80\x80", "\"\\xf8\\x88\\x80\\x80\\x80\"",
         "not valid UTF-8 at byte 1 (0xf8)"},
        {"ab\xe2\x82", "\"ab\\xe2\\x82\"", "not valid UTF-8 at byte 3 (0xe2)"},  // cut short
        {"\xe2(\xa1", "\"\\xe2(\\xa1\"", "not valid UTF-8 at byte 1 (0xe2)"},
        {"x\x01", "\"x\\x01\"", "holds U+0001, which XML cannot carry"},
        {"\x1f", "\"\\x1f\"", "holds U+001F, which XML cannot carry"},
        {"\x0b\x0c", "\"\\x0b\\x0c\"", "holds U+000B, which XML cannot carry"},
        {"\x1b[0m", "\"\\x1b[0m\"", "holds U+001B, which XML cannot carry"},
        {"\xef\xbf\xbe", "\"\\xef\\xbf\\xbe\"", "holds U+FFFE, which XML cannot carry"},
        {"z\xef\xbf\xbf", "\"z\\xef\\xbf\\xbf\"", "holds U+FFFF, which XML cannot carry"},
    };
    struct Where {
        Place place;
        std::string prefix;
    };
    // The same problem is reported under the label of the place that holds the text: a class name
    // under its list file, the other three under their configuration file.
    const Where places[] = {
        {Place::kClassName, "../lists/relief.txt: class name 2 "},
        {Place::kMapName, "configMap.txt: value 10 (mapName) "},
        {Place::kTileExtension, "configMap.txt: value 7 (tileExtension) "},
        {Place::kClassListPath, "configListe.txt: value 3 (classListPath[2]) "},
    };
    ScratchWorkingFolder folder;
    Grid grid(3, 2, kSampleRows);
    // Each text is tried in each place, so a place the check forgot would show up here.
    for (const Where& where : places) {
        for (const Case& c : cases) {
            SCOPED_TRACE(where.prefix + c.quoted);
            TiledMap map = withText(where.place, c.text);
            std::string message = where.prefix + c.quoted + ": " + c.problem;
            // The check on its own and the full writer must give the same message, which shows
            // that the writer makes this check before those on tiles and files.
            EXPECT_EQ(errorOf(checkTiledNames, map), message);
            EXPECT_EQ(writeError(map, grid.owned), message);
        }
    }
    // After all the refusals the folder is still empty: the checks come before the first output is
    // created.
    EXPECT_EQ(listDir("map"), std::vector<std::string>{});
}

TEST(TiledMap, EveryOtherUnicodeCharacterPasses) {
    // Tab, DEL, the ends of each UTF-8 length, the private use area, U+FFFD and U+10FFFF.
    const char* const texts[] = {
        "a\tb",         "\x7f",         "\xc2\x80",     "\xdf\xbf",         "\xe0\xa0\x80",
        "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbd", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf",
        "caf\xc3\xa9"};
    // Just the check runs here, so no scratch folder is needed, and texts unfit for a file name
    // can stand in as the map name.
    for (const char* text : texts) {
        for (Place place :
             {Place::kClassName, Place::kMapName, Place::kTileExtension, Place::kClassListPath}) {
            // An empty message means that the text was accepted.
            EXPECT_EQ(errorOf(checkTiledNames, withText(place, text)), "") << quoteWord(text);
        }
    }
}

TEST(TiledMap, LayersGivingTheSameNameGetTheirLayerNumber) {
    struct Case {
        const char* paths[3];
        const char* names[3];
    };
    // The paths in the order of the layers, and the property names they should give. In the second
    // case all three reduce to "terrain", so the later two take their layer numbers 2 and 3.
    const Case cases[] = {
        {{"terrain.txt", "relief.txt", "climate.txt"}, {"terrain", "relief", "climate"}},
        {{"a/terrain.txt", "b/terrain.txt", "terrain"}, {"terrain", "terrain-2", "terrain-3"}},
        {{"terrain.txt", "relief.txt", "../x/terrain.png"}, {"terrain", "relief", "terrain-3"}},
        {{"x.txt", "x.txt", "y"}, {"x", "x-2", "y"}},
        {{"b", "b-3", "b"}, {"b", "b-3", "b-3-3"}},  // the numbered name is taken too
        {{".hidden", "lists/.hidden", "e."}, {".hidden", ".hidden-2", "e"}},
        {{"a.b.txt", "dir.d/c", "../up/z"}, {"a.b", "c", "z"}},
    };
    ScratchWorkingFolder folder;
    Grid grid(1, 1, {0});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.paths[0]) + " " + c.paths[1] + " " + c.paths[2]);
        TiledMap map = sampleMap();
        // One cell and one tile are enough, as just the property names are of interest.
        map.geometry.mapWidth = map.geometry.mapHeight = 1;
        map.tiles = {{0, 8, 8}};
        for (int layer = 0; layer < 3; ++layer)
            map.classListPaths[layer] = c.paths[layer];
        // Each case writes over the files of the case before.
        writeTiledMap(map, grid.owned);
        tinyxml2::XMLDocument document;
        load(document, "map/isle.tsx");
        std::vector<std::pair<std::string, std::string>> properties = {
            {c.names[0], "water"}, {c.names[1], "flat"}, {c.names[2], "dry"}};
        // Tile 0 has the first class of each list, so the values stay the same and the names alone
        // vary.
        EXPECT_EQ(propertiesOf(document.RootElement()->FirstChildElement("tile")), properties);
    }
}

TEST(TiledMap, ImagePathsLeadFromTheMapFileToTheTileImages) {
    struct Case {
        const char* mapName;
        const char* tmxPath;  // from the working folder
        const char* tileSetSource;
        const char* imageSource;
    };
    // Empty parts and "." add no folder and ".." takes one away, so "west//./isle" needs two steps
    // up and "west/../isle" one. In "west/.." the last part is the file's name and not a step up,
    // which gives "...tmx" inside map/west.
    const Case cases[] = {
        {"isle", "map/isle.tmx", "isle.tsx", "../tuiles/0.png"},
        {"west/isle", "map/west/isle.tmx", "isle.tsx", "../../tuiles/0.png"},
        {"west/north/isle", "map/west/north/isle.tmx", "isle.tsx", "../../../tuiles/0.png"},
        {"./isle", "map/isle.tmx", "isle.tsx", "../tuiles/0.png"},
        {"west//./isle", "map/west/isle.tmx", "isle.tsx", "../../tuiles/0.png"},
        {"west/../isle", "map/isle.tmx", "isle.tsx", "../tuiles/0.png"},
        {"/west/isle", "map/west/isle.tmx", "isle.tsx", "../../tuiles/0.png"},
        {"../isle", "isle.tmx", "isle.tsx", "tuiles/0.png"},
        {"west/../../south/isle", "south/isle.tmx", "isle.tsx", "../tuiles/0.png"},
        {"west/..", "map/west/...tmx", "...tsx", "../../tuiles/0.png"},
    };
    ScratchWorkingFolder folder;
    // The writer makes no folders, so they must exist first. "west/../isle" needs map/west too, as
    // the system follows the path step by step.
    makeDir("map/west");
    makeDir("map/west/north");
    // Stands beside "map", for the name that leaves "map" and enters another folder of the working
    // folder.
    makeDir("south");
    Grid grid(1, 1, {0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapName);
        TiledMap map = sampleMap();
        map.mapName = c.mapName;
        map.geometry.mapWidth = map.geometry.mapHeight = 1;
        map.tiles = {{0, 8, 8}};
        writeTiledMap(map, grid.owned);
        tinyxml2::XMLDocument tmx;
        load(tmx, c.tmxPath);
        // The source is the bare file name whatever the folder, since the two files are
        // neighbours.
        EXPECT_EQ(attribute(tmx.RootElement()->FirstChildElement("tileset"), "source"),
                  c.tileSetSource);
        std::string tmxPath = c.tmxPath;
        // Puts the tile set's name in the folder of the map file. For "isle.tmx" rfind finds no
        // slash, and npos + 1 wraps to 0, which leaves an empty folder part.
        std::string tsxPath = tmxPath.substr(0, tmxPath.rfind('/') + 1) + c.tileSetSource;
        tinyxml2::XMLDocument tsx;
        load(tsx, tsxPath);
        const tinyxml2::XMLElement* tile = tsx.RootElement()->FirstChildElement("tile");
        EXPECT_EQ(attribute(tile->FirstChildElement("image"), "source"), c.imageSource);
        // The name attribute keeps the map name as it was given, without resolving its "." and
        // ".." parts.
        EXPECT_EQ(attribute(tsx.RootElement(), "name"), c.mapName);
    }
}

TEST(TiledMap, MapNamesLeadingOutOfTheWorkingFolderAreRefused) {
    ScratchWorkingFolder folder;
    // The folder exists, so the refusal cannot come from a missing directory.
    makeDir("map/west");
    Grid grid(3, 2, kSampleRows);
    // All three reach two levels above "map". "west/../../../isle" goes to 1, 0, -1 and then -2,
    // although its first step leads inward.
    for (const char* name : {"../../isle", "west/../../../isle", "../west/../../isle"}) {
        TiledMap map = sampleMap();
        map.mapName = name;
        std::string message = "configMap.txt: value 10 (mapName) " + quoteWord(name) +
                              ": puts the Tiled map outside the working folder, where no "
                              "relative path leads to the tile images";
        EXPECT_EQ(errorOf(checkTiledNames, map), message);
        EXPECT_EQ(writeError(map, grid.owned), message);
    }
    // Just the folder made above is there.
    EXPECT_EQ(listDir("map"), std::vector<std::string>{"west"});
}

// Class lists of 16384 x 16384 x 1 classes: tile numbers up to 268435455, one more than
// a Tiled map holds.
TiledMap mapOfLargeNumbers(int32_t width, int32_t number) {
    TiledMap map = sampleMap();
    map.geometry.mapWidth = width;
    map.geometry.mapHeight = 2;
    // 16384 * 16384 * 1 gives 268435456 tile numbers, so 268435455 passes the check against the
    // class lists and is stopped by Tiled's limit alone.
    for (int layer = 0; layer < 2; ++layer) {
        map.classNames[layer].clear();
        for (int k = 0; k < 16384; ++k)
            map.classNames[layer].push_back("c" + std::to_string(k));
    }
    map.classNames[2] = {"only"};
    // A single tile keeps the files small although the class lists are long.
    map.tiles = {{number, 8, 8}};
    return map;
}

TEST(TiledMap, TileNumbersStopWhereTiledReadsFlipFlags) {
    auto limitError = [](int32_t number) {
        // Takes a bare number, so the limit can be tried without building a map.
        try {
            checkTiledTileNumbers(number);
        } catch (const Error& error) {
            return std::string(error.what());
        }
        return std::string();
    };
    EXPECT_EQ(limitError(0), "");
    // The last number that is accepted; in a cell it is written as 268435455.
    EXPECT_EQ(limitError(268435454), "");
    const std::string beyond =
        " is beyond the largest a Tiled map holds, 268435454 (Tiled reads the top four bits of "
        "a cell as flip flags)";
    EXPECT_EQ(limitError(268435455), "--tmx: tile number 268435455" + beyond);
    // The largest int32_t is reported in full, without overflowing.
    EXPECT_EQ(limitError(INT32_MAX), "--tmx: tile number 2147483647" + beyond);

    ScratchWorkingFolder folder;
    Grid refused(1, 2, {268435455, 268435455});
    // The writer refuses it too, and the empty folder below shows that it does so before creating
    // the tile set.
    EXPECT_EQ(writeError(mapOfLargeNumbers(1, 268435455), refused.owned),
              "--tmx: tile number 268435455" + beyond);
    EXPECT_EQ(listDir("map"), std::vector<std::string>{});

    // The widest numbers fill a row's text to the last byte: 9 digits and a comma per cell.
    const int32_t width = 40000;
    // Each cell becomes 268435455, nine digits, so a row takes 40000 * 10 characters and its
    // newline, the full length of the line buffer.
    Grid widest(width, 2, std::vector<int32_t>(2 * width, 268435454));
    writeTiledMap(mapOfLargeNumbers(width, 268435454), widest.owned);
    std::string row;
    for (int32_t column = 0; column < width; ++column)
        row += "268435455,";
    tinyxml2::XMLDocument document;
    load(document, "map/isle.tmx");
    const tinyxml2::XMLElement* data =
        document.RootElement()->FirstChildElement("layer")->FirstChildElement("data");
    // The first row keeps its last comma and the second, which is the last, loses it.
    EXPECT_EQ(data->GetText(), "\n" + row + "\n" + row.substr(0, row.size() - 1) + "\n");
    // Loading again discards the earlier tree, so `data` must not be used after this.
    load(document, "map/isle.tsx");
    const tinyxml2::XMLElement* tile = document.RootElement()->FirstChildElement("tile");
    EXPECT_EQ(tile->IntAttribute("id"), 268435454);
    // 268435454 is 16383 * 16384 + 16382, and the single class of the third list adds nothing.
    std::vector<std::pair<std::string, std::string>> properties = {
        {"terrain", "c16383"}, {"relief", "c16382"}, {"climate", "only"}};
    EXPECT_EQ(propertiesOf(tile), properties);
}

TEST(TiledMap, TilesMustBeAscendingTileNumbersOfTheClassLists) {
    ScratchWorkingFolder folder;
    Grid grid(3, 2, kSampleRows);
    struct Case {
        std::vector<TiledTile> tiles;
        const char* message;
    };
    // In turn: a repeated number, a descending one, the first number past the 2 * 3 * 2 = 12 that
    // exist, and a negative one.
    const Case cases[] = {
        {{{0, 8, 8}, {3, 8, 8}, {3, 8, 8}},
         "tuiles/3.png: not a tile number in ascending order below 12"},
        {{{7, 8, 8}, {3, 8, 8}}, "tuiles/3.png: not a tile number in ascending order below 12"},
        {{{0, 8, 8}, {12, 8, 8}}, "tuiles/12.png: not a tile number in ascending order below 12"},
        {{{-1, 8, 8}}, "tuiles/-1.png: not a tile number in ascending order below 12"},
    };
    for (const Case& c : cases) {
        TiledMap map = sampleMap();
        map.tiles = c.tiles;
        // The message names the image of the first tile that breaks the order.
        EXPECT_EQ(writeError(map, grid.owned), c.message);
    }
    TiledMap map = sampleMap();
    // The tiles are valid here; the empty list is found before they are looked at.
    map.classNames[1].clear();
    EXPECT_EQ(writeError(map, grid.owned),
              "../lists/relief.txt: no class names for the Tiled map's properties");
    EXPECT_EQ(listDir("map"), std::vector<std::string>{});
}

TEST(TiledMap, EachFileIsReplacedWholeTileSetFirst) {
    ScratchWorkingFolder folder;
    Grid grid(3, 2, kSampleRows);
    // No map folder: nothing is written.
    TiledMap elsewhere = sampleMap();
    elsewhere.mapName = "none/isle";
    // The tile set is created first, so the message names the .tsx file.
    EXPECT_EQ(writeError(elsewhere, grid.owned),
              "map/none/isle.tsx: cannot create: No such file or directory");

    writeTiledMap(sampleMap(), grid.owned);
    // Kept to show that the second write changes the tile set as well as the map.
    std::string tileSet = readFile("map/isle.tsx");
    // A later map replaces both files.
    Grid other(3, 2, {11, 11, 11, 11, 11, 11});
    TiledMap later = sampleMap();
    later.tiles = {{11, 8, 8}};
    writeTiledMap(later, other.owned);
    EXPECT_NE(readFile("map/isle.tsx"), tileSet);
    // Tile 11 is written as 12 in all six cells, with nothing left of the earlier rows.
    EXPECT_NE(readFile("map/isle.tmx").find("12,12,12,\n12,12,12\n"), std::string::npos);

    // A folder where the map file goes: the tile set is written first, the map file fails.
    makeDir("map/west");
    // A folder of that name lets the text be written but not put in place, since a file cannot be
    // renamed over a directory.
    makeDir("map/west/isle.tmx");
    TiledMap west = sampleMap();
    west.mapName = "west/isle";
    EXPECT_EQ(writeError(west, grid.owned), "map/west/isle.tmx: cannot replace: Is a directory");
    // isle.tmx is the folder made above and isle.tsx the finished tile set. No half-written file
    // remains beside them.
    EXPECT_EQ(listDir("map/west"), (std::vector<std::string>{"isle.tmx", "isle.tsx"}));
    // The map written earlier under another name is untouched.
    EXPECT_EQ(listDir("map"), (std::vector<std::string>{"isle.tmx", "isle.tsx", "west"}));
}

TEST(TiledMap, TilesComeAscendingWithTheSizesOfTheirImages) {
    TileSet tileSet;
    tileSet.extension = "png";
    // Number 2 is left out, so positions and numbers differ from the third tile on.
    tileSet.numbers = {0, 1, 3};
    const int sizes[3][2] = {{8, 8}, {3, 9}, {12, 5}};
    // One surface per number, in the same order, as tiledTiles pairs them by position. No variants
    // are set, so each tile counts as the plain image.
    for (const auto& size : sizes)
        tileSet.tiles.push_back(
            SDL_CreateRGBSurface(SDL_SWSURFACE, size[0], size[1], 32, 0, 0, 0, 0));
    std::vector<TiledTile> tiles = tiledTiles(tileSet);
    // Ends the test if the count is wrong, as the loop below indexes three tiles.
    ASSERT_EQ(tiles.size(), 3u);
    const int expected[3][3] = {{0, 8, 8}, {1, 3, 9}, {3, 12, 5}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tiles[i].number, expected[i][0]);
        EXPECT_EQ(tiles[i].width, expected[i][1]);
        EXPECT_EQ(tiles[i].height, expected[i][2]);
    }
}

}  // namespace

TEST(TiledMap, VariantsAreTilesOfTheirOwnAfterTheTileNumbersAndTheCellsNameThem) {
    ScratchWorkingFolder folder;
    // Tile numbers 3 (two variants) and 7 (one) of 12: the variants take ids 12, 13 and 14.
    TiledMap map = sampleMap();
    // The variants follow their own tile number, while their ids come after all the numbers, so
    // position and id order differ.
    map.tiles = {{3, 8, 16}, {3, 8, 8, 1}, {3, 8, 24, 2}, {7, 16, 8}, {7, 8, 8, 1}};
    map.cellsAreEntries = true;
    // The ids are listed by position: the variants at positions 1, 2 and 4 take 12, 13 and 14.
    EXPECT_EQ(tiledTileIds(map.tiles, 12), (std::vector<int64_t>{3, 12, 13, 7, 14}));
    // The cells are entries of the tiles: the third is tile 3's variant 2.
    Grid grid(3, 2, {0, 2, 4, 1, 3, 0});
    // The first row's cells 0, 2, 4 have ids 3, 13, 14 and are written as 4, 14, 15. The second
    // row's 1, 3, 0 have ids 12, 7, 3 and are written as 13, 8, 4.
    writeTiledMap(map, grid.owned);
    tinyxml2::XMLDocument document;
    load(document, "map/isle.tmx");
    const tinyxml2::XMLElement* data =
        document.RootElement()->FirstChildElement("layer")->FirstChildElement("data");
    EXPECT_STREQ(data->GetText(), "\n4,14,15,\n13,8,4\n");
    load(document, "map/isle.tsx");
    // Variants count as tiles: two plain images and three variants.
    EXPECT_EQ(document.RootElement()->IntAttribute("tilecount"), 5);
    // The tallest image is a variant, so variants count towards the tile set's size.
    EXPECT_EQ(document.RootElement()->IntAttribute("tileheight"), 24);
    std::vector<std::pair<int, std::string>> tiles;
    for (const tinyxml2::XMLElement* tile = document.RootElement()->FirstChildElement("tile");
         tile != nullptr; tile = tile->NextSiblingElement("tile")) {
        tiles.emplace_back(tile->IntAttribute("id"),
                           attribute(tile->FirstChildElement("image"), "source"));
        // Each variant has its tile number's classes: 3 is water, hill, snow; 7 land, flat, snow.
        const bool three =
            attribute(tile->FirstChildElement("image"), "source").find("/3") != std::string::npos;
        // The classes depend on the tile number alone, so the images of 3 and its variants share
        // one set of properties.
        std::vector<std::pair<std::string, std::string>> properties = {
            {"terrain", three ? "water" : "land"},
            {"relief", three ? "hill" : "flat"},
            {"climate", "snow"}};
        EXPECT_EQ(propertiesOf(tile), properties) << tile->IntAttribute("id");
    }
    // The file lists the tiles by id, so the plain images come first and 3_1 follows 7.
    const std::vector<std::pair<int, std::string>> expected = {{3, "../tuiles/3.png"},
                                                               {7, "../tuiles/7.png"},
                                                               {12, "../tuiles/3_1.png"},
                                                               {13, "../tuiles/3_2.png"},
                                                               {14, "../tuiles/7_1.png"}};
    EXPECT_EQ(tiles, expected);

    // A variant out of its order, or its tile number's, is refused.
    TiledMap unordered = map;
    // Variant 2 comes directly after the plain image, with variant 1 left out.
    unordered.tiles = {{3, 8, 8}, {3, 8, 8, 2}};
    EXPECT_THROW(writeTiledMap(unordered, grid.owned), Error);
    // Variant 1 of tile 4 comes after tile 3, without tile 4's own image before it.
    unordered.tiles = {{3, 8, 8}, {4, 8, 8, 1}};
    EXPECT_THROW(writeTiledMap(unordered, grid.owned), Error);

    // The ids stay below Tiled's flip flags.
    std::vector<TiledTile> many = {{0, 8, 8}, {0, 8, 8, 1}, {0, 8, 8, 2}};
    // The two variants take ids 268435453 and 268435454, and the second is the largest allowed.
    EXPECT_NO_THROW(checkTiledVariantIds(268435453, many));
    try {
        // One more tile number moves the last variant to 268435455, one past the limit.
        checkTiledVariantIds(268435454, many);
        // Reached just when nothing was thrown; without it a missing refusal would pass unnoticed.
        ADD_FAILURE() << "not refused";
    } catch (const Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "--tmx: the 2 variant tiles take the ids after the 268435454 tile numbers, up "
                  "to 268435455, beyond the largest a Tiled map holds, 268435454 (Tiled reads the "
                  "top four bits of a cell as flip flags)");
    }
}

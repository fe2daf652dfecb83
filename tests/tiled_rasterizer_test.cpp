// End to end: Tiled's own renderer draws the Tiled map files of a map of real PNG tiles, and
// its picture is the one the chunk rules give, and the one the chunk renderer draws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "render/render_map.h"
#include "render/tiled_map.h"
#include "support/test_support.h"
#include "support/tiled_render.h"

namespace {

// A map of numbered tiles to draw: the tile images and the grid, row by row from the top.
struct TileMap {
    int32_t width;
    int32_t height;
    int32_t cellWidth;
    int32_t cellHeight;
    std::vector<Image> tiles;  // by tile number
    std::vector<int32_t> rows;
};

// The picture the chunk rules give for the whole map: over black, rows from the top, each
// row from the right, every tile standing on its cell's bottom edge from its left edge, cut
// at the map's edges; alpha blends what lies beneath.
Image expectedPicture(const TileMap& map) {
    Image picture(map.width * map.cellWidth, map.height * map.cellHeight, rgb(0, 0, 0));
    for (int32_t row = 0; row < map.height; ++row) {
        for (int32_t column = map.width - 1; column >= 0; --column) {
            const Image& tile = map.tiles[map.rows[row * map.width + column]];
            int left = column * map.cellWidth;
            int top = (row + 1) * map.cellHeight - tile.height;
            for (int y = 0; y < tile.height; ++y) {
                for (int x = 0; x < tile.width; ++x) {
                    int px = left + x;
                    int py = top + y;
                    if (px < 0 || py < 0 || px >= picture.width || py >= picture.height)
                        continue;
                    uint32_t source = tile.at(x, y);
                    uint32_t alpha = source & 0xFF;
                    uint32_t beneath = picture.at(px, py);
                    uint32_t channels[3];
                    for (int c = 0; c < 3; ++c) {
                        int shift = 24 - 8 * c;
                        uint32_t s = source >> shift & 0xFF;
                        uint32_t d = beneath >> shift & 0xFF;
                        channels[c] = (s * alpha + d * (255 - alpha) + 127) / 255;
                    }
                    picture.at(px, py) = rgb(channels[0], channels[1], channels[2]);
                }
            }
        }
    }
    return picture;
}

// Expects pictures of one size whose channels differ by at most `tolerance`, reporting the
// first few pixels that differ more.
void expectPicture(const Image& actual, const Image& expected, int tolerance,
                   const std::string& label) {
    ASSERT_EQ(actual.width, expected.width) << label;
    ASSERT_EQ(actual.height, expected.height) << label;
    int wrong = 0;
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            uint32_t a = actual.at(x, y);
            uint32_t e = expected.at(x, y);
            bool close = true;
            for (int shift = 8; shift <= 24; shift += 8) {
                int difference = static_cast<int>(a >> shift & 0xFF) - (e >> shift & 0xFF);
                close = close && std::abs(difference) <= tolerance;
            }
            if (!close && wrong++ < 3) {
                ADD_FAILURE() << label << ": pixel (" << x << ", " << y << ") is " << std::hex << a
                              << ", expected " << e;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << label << ": pixels that differ";
}

// Writes the tile images as PNG files (true colour when every pixel is opaque), the TMX and
// TSX files of the map under `mapName`, and one chunk image of the whole map, in the working
// folder and the folders it needs; returns the path of the TMX file.
std::string writeMap(const TileMap& map, const std::string& mapName) {
    makeDir("map");
    if (mapName.find('/') != std::string::npos) {
        makeDir("map/" + mapName.substr(0, mapName.rfind('/')));
    }
    makeDir("tuiles");
    TiledMap tiled;
    tiled.mapName = mapName;
    tiled.tileExtension = "png";
    tiled.mapWidth = map.width;
    tiled.mapHeight = map.height;
    tiled.tileWidth = map.cellWidth;
    tiled.tileHeight = map.cellHeight;
    tiled.classListPaths[0] = "terrain.txt";
    tiled.classListPaths[1] = "relief.txt";
    tiled.classListPaths[2] = "climate.txt";
    tiled.classNames[0] = {"land"};
    tiled.classNames[1] = {"flat", "hill"};
    tiled.classNames[2] = {"dry", "snow"};
    int32_t tileCount = static_cast<int32_t>(map.tiles.size());
    for (int32_t n = 0; n < tileCount; ++n) {
        bool opaque = true;
        for (uint32_t pixel : map.tiles[n].pixels)
            opaque = opaque && (pixel & 0xFF) == 0xFF;
        std::string path = tilePath(n, "png");
        opaque ? writePngRgb(path, map.tiles[n]) : writePngRgba(path, map.tiles[n]);
    }
    OwnedGrid grid(allocGrid(map.width, map.height), map.width);
    for (int32_t row = 0; row < map.height; ++row)
        for (int32_t column = 0; column < map.width; ++column)
            grid.cells[column][row] = map.rows[row * map.width + column];

    // The sizes come from the images as the renderer loads them.
    std::vector<int32_t> used = usedTileNumbers(grid.cells, map.width, map.height, tileCount);
    TileSet tileSet = loadTileSet(used, "png");
    tiled.tiles = tiledTiles(tileSet);
    writeTiledMap(tiled, grid.cells);
    renumberTiles(grid.cells, map.width, map.height, used);
    renderMap(grid.cells, map.width, map.height, map.cellWidth, map.cellHeight, mapName, tileSet,
              map.width, map.height, 4, 4, RenderSettings());
    return "map/" + mapName + ".tmx";
}

Image randomTile(Random& random, int width, int height, bool halfTransparent) {
    Image tile(width, height);
    for (uint32_t& pixel : tile.pixels) {
        uint32_t alpha = 255;
        if (halfTransparent) {
            // Fully transparent, fully opaque, and everything between.
            uint32_t pick = random.byte();
            alpha = pick < 40 ? 0 : pick < 80 ? 255 : random.byte();
        }
        pixel = rgba(random.byte(), random.byte(), random.byte(), alpha);
    }
    return tile;
}

// Map names with and without a folder, with characters XML must escape.
const char* const kMapNames[] = {"isle", "west/a&b'<c>\"d"};

TEST(TiledRasterizer, OpaqueTilesThatFitTheirCellsComeOutIdentical) {
    for (const char* mapName : kMapNames) {
        SCOPED_TRACE(mapName);
        TempDir dir;
        WorkingFolder inside(dir.path);
        Random random(7);
        TileMap map{5, 4, 6, 5, {}, {}};
        // Tile 2 has fully transparent pixels, where black shows.
        for (int n = 0; n < 4; ++n) {
            Image tile = randomTile(random, 6, 5, false);
            if (n == 2) {
                for (uint32_t& pixel : tile.pixels)
                    pixel = random.byte() < 100 ? pixel & 0xFFFFFF00 : pixel;
            }
            map.tiles.push_back(tile);
        }
        for (int cell = 0; cell < map.width * map.height; ++cell)
            map.rows.push_back(static_cast<int32_t>(random.next() % 4));
        std::string tmxPath = writeMap(map, mapName);
        Image picture = renderTiledMap(tmxPath);
        expectPicture(picture, expectedPicture(map), 0, "by the rules");
        expectPicture(picture, readBmp24("map/" + std::string(mapName) + "_0_0.bmp"), 0,
                      "the chunk image");
    }
}

TEST(TiledRasterizer, LargerTilesStandOnTheirCellsLowerRowsAndLeftTilesOnTop) {
    for (const char* mapName : kMapNames) {
        SCOPED_TRACE(mapName);
        TempDir dir;
        WorkingFolder inside(dir.path);
        Random random(11);
        // Cells of 4 x 3: a tile that fits, a tall one reaching two rows up, a wide one
        // reaching over two right neighbours, and one both taller and wider.
        TileMap map{5, 4, 4, 3, {}, {}};
        map.tiles.push_back(randomTile(random, 4, 3, false));
        map.tiles.push_back(randomTile(random, 4, 8, true));
        map.tiles.push_back(randomTile(random, 11, 3, true));
        map.tiles.push_back(randomTile(random, 7, 5, true));
        map.rows = {1, 2, 0, 3, 1,  //
                    3, 1, 2, 2, 0,  //
                    2, 0, 1, 3, 2,  //
                    0, 3, 1, 1, 3};
        std::string tmxPath = writeMap(map, mapName);
        Image picture = renderTiledMap(tmxPath);
        // Half-transparent pixels blend with a rounding of Tiled's own.
        expectPicture(picture, expectedPicture(map), 2, "by the rules");
        expectPicture(picture, readBmp24("map/" + std::string(mapName) + "_0_0.bmp"), 2,
                      "the chunk image");
    }
}

}  // namespace

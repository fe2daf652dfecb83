// End to end: Tiled's own renderer draws the Tiled map files of a map of real PNG tiles, and
// its picture is the one the chunk rules give, and the one the chunk renderer draws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/build_fixture.h"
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

// Third-layer reds that give the classes 0 to 3 of four, and so the tile numbers 0 to 3.
const int kRedOfTile[4] = {0, 85, 170, 255};

// Writes a build folder for the map under `mapName`, cut into chunks of `chunk` x `chunk`
// tiles, with its tile images as PNG files (true colour when every pixel is opaque; with `webp`
// set, lossy WebP files of opaque tiles, which the map's tiles become as decoded), and runs
// mapbuild --tmx (and `more`, which may name the images' format) there. Returns the map's chunk
// images stitched together.
Image buildMap(const TempDir& dir, TileMap& map, const std::string& mapName, int chunk,
               const std::vector<std::string>& more = {}, bool webp = false) {
    BuildSetup setup;
    setup.mapWidth = map.width;
    setup.mapHeight = map.height;
    setup.tileWidth = map.cellWidth;
    setup.tileHeight = map.cellHeight;
    setup.chunkWidth = setup.chunkHeight = chunk;
    setup.overviewWidth = map.width * map.cellWidth;
    setup.overviewHeight = map.height * map.cellHeight;
    setup.mapName = mapName;
    setup.classCounts[2] = 4;
    setup.classListPaths[0] = "terrain.txt";
    setup.classListPaths[1] = "relief.txt";
    setup.classListPaths[2] = "climate.txt";
    setup.tileExtension = webp ? "webp" : "png";
    writeBuildFolder(dir, setup);
    if (mapName.find('/') != std::string::npos)
        makeDir(dir / ("map/" + mapName.substr(0, mapName.rfind('/'))));
    for (size_t n = 0; n < map.tiles.size(); ++n) {
        bool opaque = true;
        for (uint32_t pixel : map.tiles[n].pixels)
            opaque = opaque && (pixel & 0xFF) == 0xFF;
        std::string path = dir / ("tuiles/" + std::to_string(n) + "." + setup.tileExtension);
        if (webp) {
            writeWebpLossy(path, map.tiles[n]);
            map.tiles[n] = decodeWebp(path);
        } else {
            opaque ? writePngRgb(path, map.tiles[n]) : writePngRgba(path, map.tiles[n]);
        }
    }
    std::vector<int> reds;
    for (int32_t n : map.rows)
        reds.push_back(kRedOfTile[n]);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeRedImage(dir / "layer3.png", map.width, map.height, reds);
    RunOptions options;
    options.args = {"--tmx"};
    options.args.insert(options.args.end(), more.begin(), more.end());
    RunResult result = runIn(dir.path, MAPBUILD_PATH, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    std::string format = "bmp";
    for (const std::string& arg : more)
        if (arg.rfind("--format=", 0) == 0)
            format = arg.substr(9);
    Image whole(map.width * map.cellWidth, map.height * map.cellHeight);
    for (int cx = 0; cx < map.width; cx += chunk) {
        for (int cy = 0; cy < map.height; cy += chunk) {
            std::string path = dir / ("map/" + mapName + "_" + std::to_string(cx) + "_" +
                                      std::to_string(cy) + "." + format);
            Image image = format == "webp" ? decodeWebp(path) : decodeImage(path);
            for (int y = 0; y < image.height; ++y)
                for (int x = 0; x < image.width; ++x)
                    whole.at(cx * map.cellWidth + x, cy * map.cellHeight + y) = image.at(x, y);
        }
    }
    return whole;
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
        // Chunks of 2 x 2 tiles: the last column and row are edge chunks.
        Image chunks = buildMap(dir, map, mapName, 2);
        Image picture = renderTiledMap(dir / ("map/" + std::string(mapName) + ".tmx"));
        expectPicture(picture, expectedPicture(map), 0, "by the rules");
        expectPicture(picture, chunks, 0, "the chunk images");
    }
}

TEST(TiledRasterizer, WebpTilesDrawAsTheChunkImagesInEveryFormat) {
    // Tiled reads WebP through Qt's image format plugins (qt5-image-formats-plugins).
    for (const char* format : {"bmp", "png", "webp"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        Random random(13);
        TileMap map{5, 4, 6, 5, {}, {}};
        for (int n = 0; n < 4; ++n)
            map.tiles.push_back(randomTile(random, 6, 5, false));
        for (int cell = 0; cell < map.width * map.height; ++cell)
            map.rows.push_back(static_cast<int32_t>(random.next() % 4));
        Image chunks = buildMap(dir, map, "isle", 2, {std::string("--format=") + format}, true);
        Image picture = renderTiledMap(dir / "map/isle.tmx");
        expectPicture(picture, expectedPicture(map), 0, "by the rules");
        expectPicture(picture, chunks, 0, "the chunk images");
    }
}

TEST(TiledRasterizer, LargerTilesStandOnTheirCellsLowerRowsAndLeftTilesOnTop) {
    for (const char* mapName : kMapNames) {
        SCOPED_TRACE(mapName);
        TempDir dir;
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
        Image chunks = buildMap(dir, map, mapName, 2);
        Image picture = renderTiledMap(dir / ("map/" + std::string(mapName) + ".tmx"));
        // Half-transparent pixels blend with a rounding of Tiled's own.
        expectPicture(picture, expectedPicture(map), 2, "by the rules");
        // Where the chunks cut the map, Tiled lets the tiles below reach up over the 8 - 3 rows
        // above each horizontal cut, and the tiles on the left over the 11 - 4 columns right of
        // each vertical cut: there the chunk images differ by design.
        Image cut = chunks;
        const int chunkWidth = 2 * 4, chunkHeight = 2 * 3;
        for (int y = 0; y < picture.height; ++y) {
            for (int x = 0; x < picture.width; ++x) {
                bool aboveCut = false, rightOfCut = false;
                for (int c = chunkHeight; c < picture.height; c += chunkHeight)
                    aboveCut = aboveCut || (y >= c - (8 - 3) && y < c);
                for (int c = chunkWidth; c < picture.width; c += chunkWidth)
                    rightOfCut = rightOfCut || (x >= c && x < c + (11 - 4));
                if (aboveCut || rightOfCut)
                    cut.at(x, y) = picture.at(x, y);
            }
        }
        expectPicture(picture, cut, 2, "the chunk images away from the cuts");
    }
}

}  // namespace

// End to end: --variants. Each cell of a tile number with variant images draws the one the
// hash of its map column, row and number picks, computed here from the formula the README
// states; every way of running gives the same bytes; Tiled's renderer draws the same map; a
// variant that does not load fails or is drawn as a placeholder; and a variant added or removed
// rewrites only the images whose cells draw another image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/shard_fixture.h"
#include "support/test_support.h"
#include "support/tiled_render.h"
#include "support/tree_state.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

// The map: 64 x 64 tiles of 8 x 8 pixels in chunks of 16 x 16, tile numbers 0 to 3 (the third
// layer's four classes), drawn from the reds of a layer that look random.
constexpr int kMapSize = 64;
constexpr int kCell = 8;
constexpr int kChunk = 16;
// Variants of each tile number at first: 0 has none.
const int kVariants[4] = {0, 1, 2, 5};
const int kRedOfTile[4] = {0, 85, 170, 255};

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// The variant the README's formula gives the cell of tile number n with `count` variants.
int variantOf(int column, int row, int n, int count) {
    const uint64_t h = mix(((uint64_t(column) << 32) | uint64_t(row)) ^ mix(uint64_t(n)));
    return static_cast<int>(h % uint64_t(count + 1));
}

// A colour of its own for each variant k of tile number n.
uint32_t variantColour(int n, int k) {
    return rgb(50 + 60 * n, 20 + 30 * k, 99);
}

std::string variantName(int n, int k) {
    return "tuiles/" + std::to_string(n) + (k > 0 ? "_" + std::to_string(k) : "") + ".png";
}

void writeVariant(const TempDir& dir, int n, int k) {
    writePngRgb(dir / variantName(n, k), Image(kCell, kCell, variantColour(n, k)));
}

// The tile numbers of the map, row by row: tile 1 only in the first column of chunks.
std::vector<int> mapTiles() {
    Random random(35);
    std::vector<int> tiles;
    for (int i = 0; i < kMapSize * kMapSize; ++i) {
        const int n = static_cast<int>(random.next() % 4);
        tiles.push_back(n == 1 && i % kMapSize >= kChunk ? 0 : n);
    }
    return tiles;
}

// Writes the map's folder with its tiles and their variants.
void writeVariantMap(const TempDir& dir) {
    BuildSetup setup;
    setup.mapName = "v";
    setup.mapWidth = setup.mapHeight = kMapSize;
    setup.tileWidth = setup.tileHeight = kCell;
    setup.chunkWidth = setup.chunkHeight = kChunk;
    setup.overviewWidth = setup.overviewHeight = 128;
    setup.classCounts[2] = 4;
    setup.classListPaths[0] = "terrain.txt";
    setup.classListPaths[1] = "relief.txt";
    setup.classListPaths[2] = "climate.txt";
    writeBuildFolder(dir, setup);
    for (int n = 0; n < 4; ++n) {
        for (int k = 0; k <= kVariants[n]; ++k) {
            writeVariant(dir, n, k);
        }
    }
    std::vector<int> reds;
    for (int n : mapTiles()) {
        reds.push_back(kRedOfTile[n]);
    }
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeRedImage(dir / "layer3.png", kMapSize, kMapSize, reds);
}

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

RunResult build(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

void expectBuilt(const TempDir& dir, const std::vector<std::string>& args,
                 const std::string& label) {
    RunResult result = build(dir, args);
    EXPECT_EQ(result.status, 0) << label << ": " << result.err;
    EXPECT_EQ(result.err, "") << label;
}

std::string chunkPath(int cx, int cy, const std::string& extension = "bmp") {
    return "map/v_" + std::to_string(cx) + "_" + std::to_string(cy) + "." + extension;
}

// The chunk images stitched into the whole map.
Image stitchedChunks(const TempDir& dir) {
    Image whole(kMapSize * kCell, kMapSize * kCell);
    for (int cx = 0; cx < kMapSize; cx += kChunk) {
        for (int cy = 0; cy < kMapSize; cy += kChunk) {
            Image image = decodeImage(dir / chunkPath(cx, cy));
            for (int y = 0; y < image.height; ++y) {
                for (int x = 0; x < image.width; ++x) {
                    whole.at(cx * kCell + x, cy * kCell + y) = image.at(x, y);
                }
            }
        }
    }
    return whole;
}

// The colour the formula gives each cell with the variant counts `counts`, row by row.
std::vector<uint32_t> expectedCells(const int (&counts)[4]) {
    const std::vector<int> tiles = mapTiles();
    std::vector<uint32_t> cells;
    for (int row = 0; row < kMapSize; ++row) {
        for (int column = 0; column < kMapSize; ++column) {
            const int n = tiles[static_cast<size_t>(row * kMapSize + column)];
            cells.push_back(variantColour(n, variantOf(column, row, n, counts[n])));
        }
    }
    return cells;
}

TEST(Variants, EachCellDrawsTheVariantTheFormulaPicksAndTheGridKeepsTileNumbers) {
    TempDir dir;
    writeVariantMap(dir);
    expectBuilt(dir, {"--variants"}, "--variants");
    const Image whole = stitchedChunks(dir);
    const std::vector<uint32_t> expected = expectedCells(kVariants);
    int wrong = 0, variantsDrawn = 0;
    for (int row = 0; row < kMapSize; ++row) {
        for (int column = 0; column < kMapSize; ++column) {
            const uint32_t want = expected[static_cast<size_t>(row * kMapSize + column)];
            // Every pixel of the cell: solid tiles of the cell's size.
            for (int y = 0; y < kCell; ++y) {
                for (int x = 0; x < kCell; ++x) {
                    const uint32_t got = whole.at(column * kCell + x, row * kCell + y);
                    if (got != want && wrong++ < 5) {
                        ADD_FAILURE()
                            << "cell (" << column << ", " << row << ") pixel (" << x << ", " << y
                            << "): " << std::hex << got << ", expected " << want;
                    }
                }
            }
            variantsDrawn += (want >> 16 & 0xFF) != 20 ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0);
    // Most cells of numbers with variants draw one.
    EXPECT_GT(variantsDrawn, kMapSize * kMapSize / 3);

    // The grid file holds the tile numbers, as without the option.
    const std::string grid = readFile(dir / "grid.txt");
    TempDir plain;
    writeVariantMap(plain);
    expectBuilt(plain, {}, "without --variants");
    EXPECT_EQ(readFile(plain / "grid.txt"), grid);
    // And without the option the variants are not looked at: every cell of n draws n's image.
    const Image drawnPlain = stitchedChunks(plain);
    const std::vector<int> tiles = mapTiles();
    for (int row = 0; row < kMapSize; ++row) {
        const int column = (row * 7) % kMapSize;
        EXPECT_EQ(drawnPlain.at(column * kCell, row * kCell),
                  variantColour(tiles[static_cast<size_t>(row * kMapSize + column)], 0));
    }
}

TEST(Variants, WithoutTheOptionEveryOutputIsTheBuildOfAFolderWithoutVariants) {
    TempDir with, without;
    writeVariantMap(with);
    writeVariantMap(without);
    for (int n = 0; n < 4; ++n) {
        for (int k = 1; k <= kVariants[n]; ++k) {
            ASSERT_EQ(unlink((without / variantName(n, k)).c_str()), 0);
        }
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--tmx", "--web"}, {"--band-rows=1", "--tmx"}}) {
        TempDir a, b;
        run("cp -pr '" + with.path + "/.' '" + a.path + "'");
        run("cp -pr '" + without.path + "/.' '" + b.path + "'");
        expectBuilt(a, args, args[0]);
        expectBuilt(b, args, args[0]);
        std::map<std::string, std::string> files = mapFiles(a), expected = mapFiles(b);
        for (auto* set : {&files, &expected}) {
            for (auto it = set->begin(); it != set->end();) {
                it = it->first.compare(0, 4, "map/") == 0 || it->first == "grid.txt"
                         ? std::next(it)
                         : set->erase(it);
            }
        }
        EXPECT_EQ(fileDifferences(files, expected), "") << args[0];
        // The build record too: the option and the variants change none of its bytes.
        EXPECT_EQ(readFile(a / "map/.v.build").size() > 0, args[0] == "--tmx");
    }
}

// The outputs of the map built whole, with a tall variant (two cells high, reaching the row
// above across chunk and band cuts) and `args`.
std::map<std::string, std::string> builtWith(const std::vector<std::string>& runs,
                                             const std::vector<std::string>& args,
                                             const std::string& label) {
    TempDir dir;
    writeVariantMap(dir);
    Image tall(kCell, 2 * kCell + 3, rgba(200, 10, 10, 200));
    writePngRgba(dir / "tuiles/3_6.png", tall);
    for (const std::string& extra : runs) {
        std::vector<std::string> all = args;
        if (!extra.empty()) {
            all.push_back(extra);
        }
        expectBuilt(dir, all, label + " " + extra);
    }
    return mapFiles(dir);
}

TEST(Variants, EveryWayOfRunningGivesTheSameBytes) {
    struct Way {
        std::string label;
        std::vector<std::string> runs;  // each a run with the options and this one ("": none)
    };
    std::vector<Way> ways = {
        {"-j 1", {"-j1"}},
        {"-j 3", {"-j3"}},
        {"bands of 1", {"--band-rows=1"}},
        {"bands of 3", {"--band-rows=3"}},
        {"3 shards", {"--shard=0/3", "--shard=2/3", "--shard=1/3", "--merge=3"}},
        {"4 shards", {"--shard=3/4", "--shard=1/4", "--shard=0/4", "--shard=2/4", "--merge=4"}}};
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--variants", "--tmx", "--web"},
             {"--variants", "--format=png", "--overview=average", "--web"},
             {"--variants", "--format=webp", "--tmx"}}) {
        const std::string name = options[1] + " " + options[2];
        const std::map<std::string, std::string> whole = builtWith({""}, options, name);
        ASSERT_GT(whole.size(), 17u) << name;
        for (const Way& way : ways) {
            std::map<std::string, std::string> files = builtWith(way.runs, options, name);
            EXPECT_EQ(fileDifferences(files, whole), "") << name << ", " << way.label;
        }
    }
    // --placeholders with every image loading draws the same.
    const std::vector<std::string> options = {"--variants", "--web"};
    EXPECT_EQ(fileDifferences(builtWith({"--placeholders"}, options, "--placeholders"),
                              builtWith({""}, options, "whole")),
              "");
}

TEST(Variants, TiledDrawsEachVariantAsATileOfItsOwnAsTheChunksDo) {
    TempDir dir;
    writeVariantMap(dir);
    expectBuilt(dir, {"--variants", "--tmx"}, "--tmx");
    const std::string tileSet = readFile(dir / "map/v.tsx");
    // The four tile numbers, then the eight variants from id 4 on, in the order of n then k.
    EXPECT_NE(tileSet.find("tilecount=\"12\""), std::string::npos) << tileSet;
    int id = 4;
    for (int n = 0; n < 4; ++n) {
        for (int k = 1; k <= kVariants[n]; ++k, ++id) {
            const std::string tile = " <tile id=\"" + std::to_string(id) + "\">";
            const size_t at = tileSet.find(tile);
            ASSERT_NE(at, std::string::npos) << tile;
            const size_t end = tileSet.find("</tile>", at);
            const std::string text = tileSet.substr(at, end - at);
            EXPECT_NE(text.find("source=\"../" + variantName(n, k) + "\""), std::string::npos)
                << text;
            // The base tile's class properties.
            const size_t base = tileSet.find(" <tile id=\"" + std::to_string(n) + "\">");
            ASSERT_NE(base, std::string::npos);
            const std::string baseText = tileSet.substr(base, tileSet.find("</tile>", base) - base);
            EXPECT_EQ(
                text.substr(text.find("<properties>"),
                            text.find("</properties>") - text.find("<properties>")),
                baseText.substr(baseText.find("<properties>"),
                                baseText.find("</properties>") - baseText.find("<properties>")));
        }
    }
    // The cells name the tile each draws: gid = id + 1.
    const std::string map = readFile(dir / "map/v.tmx");
    const size_t data = map.find("<data encoding=\"csv\">\n") + 22;
    std::vector<int> gids;
    for (size_t at = data; map[at] != '<';) {
        size_t end = map.find_first_of(",\n", at);
        gids.push_back(std::stoi(map.substr(at, end - at)));
        at = end + 1;
        while (map[at] == '\n' || map[at] == ',') {
            ++at;
        }
    }
    ASSERT_EQ(gids.size(), static_cast<size_t>(kMapSize * kMapSize));
    const std::vector<int> tiles = mapTiles();
    int firstVariant[4] = {};
    for (int n = 1; n < 4; ++n) {
        firstVariant[n] = firstVariant[n - 1] + kVariants[n - 1];
    }
    for (int row = 0; row < kMapSize; ++row) {
        for (int column = 0; column < kMapSize; ++column) {
            const int n = tiles[static_cast<size_t>(row * kMapSize + column)];
            const int k = variantOf(column, row, n, kVariants[n]);
            const int want = k == 0 ? n : 4 + firstVariant[n] + k - 1;
            ASSERT_EQ(gids[static_cast<size_t>(row * kMapSize + column)], want + 1)
                << column << ", " << row;
        }
    }
    // Tiled's own renderer draws the chunks' picture.
    const Image tiled = renderTiledMap(dir / "map/v.tmx");
    const Image chunks = stitchedChunks(dir);
    ASSERT_EQ(tiled.width, chunks.width);
    ASSERT_EQ(tiled.height, chunks.height);
    int wrong = 0;
    for (int y = 0; y < chunks.height; ++y) {
        for (int x = 0; x < chunks.width; ++x) {
            if (tiled.at(x, y) != chunks.at(x, y) && wrong++ < 3) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << std::hex << tiled.at(x, y)
                              << ", the chunks " << chunks.at(x, y);
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(Variants, CheckCountsTheVariantsOfEachTileNumber) {
    TempDir dir;
    writeVariantMap(dir);
    // 1_3 after a gap: not a variant.
    writeVariant(dir, 1, 3);
    RunResult check = build(dir, {"--check", "--variants"});
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_NE(
        check.out.find(
            "tile variants: 3 of the 4 tile numbers used have variants, 8 variant "
            "images:\n"
            "  1 (class1_0, class2_0, class3_1): 1 variant, tuiles/1_1.png\n"
            "  2 (class1_0, class2_0, class3_2): 2 variants, tuiles/2_1.png to tuiles/2_2.png\n"
            "  3 (class1_0, class2_0, class3_3): 5 variants, tuiles/3_1.png to tuiles/3_5.png\n"),
        std::string::npos)
        << check.out;
    RunResult plain = build(dir, {"--check"});
    EXPECT_EQ(plain.out.find("tile variants"), std::string::npos) << plain.out;
}

TEST(Variants, AVariantThatDoesNotLoadFailsNamingItOrIsDrawnAsAPlaceholder) {
    TempDir dir;
    writeVariantMap(dir);
    writeFile(dir / "tuiles/2_2.png", "not an image");
    const std::map<std::string, FileState> before = treeState(dir.path);
    RunResult failed = build(dir, {"--variants"});
    EXPECT_EQ(failed.status, 1);
    const std::vector<int> tiles = mapTiles();
    int twos = 0;
    for (int n : tiles) {
        twos += n == 2 ? 1 : 0;
    }
    EXPECT_EQ(failed.err.rfind("mapbuild: tuiles/2_2.png: cannot load image: ", 0), 0u)
        << failed.err;
    EXPECT_NE(failed.err.find("; tile 2 (class1_0, class2_0, class3_2) is used by " +
                              std::to_string(twos) +
                              " tiles; mapbuild --check lists every missing tile; --placeholders "
                              "draws them\n"),
              std::string::npos)
        << failed.err;
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
    // --check lists it and fails the same way.
    RunResult check = build(dir, {"--variants", "--check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find("1 of their images is missing or does not load, most used first:\n  "
                             "2 (class1_0, class2_0, class3_2): " +
                             std::to_string(twos) + " tiles; tuiles/2_2.png: cannot load image"),
              std::string::npos)
        << check.out;
    // Without the option the variant is not read.
    expectBuilt(dir, {}, "without --variants");

    RunResult drawn = build(dir, {"--variants", "--placeholders"});
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_EQ(drawn.err, "mapbuild: 1 tile image missing, drawn as placeholders: tuiles/2_2.png\n");
    // The cells that pick it show tile 2's placeholder, framed in black on its fill; the others
    // their images.
    const Image whole = stitchedChunks(dir);
    const std::vector<uint32_t> expected = expectedCells(kVariants);
    int placeholders = 0;
    for (int row = 0; row < kMapSize; ++row) {
        for (int column = 0; column < kMapSize; ++column) {
            const int n = tiles[static_cast<size_t>(row * kMapSize + column)];
            const int x = column * kCell, y = row * kCell;
            if (n == 2 && variantOf(column, row, n, kVariants[n]) == 2) {
                ++placeholders;
                EXPECT_EQ(whole.at(x, y), rgb(0, 0, 0)) << column << ", " << row;
                EXPECT_EQ(whole.at(x + 1, y + 1), rgb(171, 224, 97)) << column << ", " << row;
            } else {
                EXPECT_EQ(whole.at(x + 1, y + 1),
                          expected[static_cast<size_t>(row * kMapSize + column)])
                    << column << ", " << row;
            }
        }
    }
    EXPECT_GT(placeholders, 0);
}

// The chunks (by their image's path) that hold a cell whose colour differs between the two.
std::set<std::string> chunksChanged(const std::vector<uint32_t>& a,
                                    const std::vector<uint32_t>& b) {
    std::set<std::string> chunks;
    for (int row = 0; row < kMapSize; ++row) {
        for (int column = 0; column < kMapSize; ++column) {
            const size_t i = static_cast<size_t>(row * kMapSize + column);
            if (a[i] != b[i]) {
                chunks.insert(chunkPath(column / kChunk * kChunk, row / kChunk * kChunk));
            }
        }
    }
    return chunks;
}

TEST(Variants, AVariantAddedOrRemovedRewritesOnlyTheImagesWhoseCellsItChanges) {
    TempDir dir;
    writeVariantMap(dir);
    expectBuilt(dir, {"--variants", "--web"}, "first build");
    int counts[4] = {kVariants[0], kVariants[1], kVariants[2], kVariants[3]};
    struct Step {
        std::string label;
        int n, k;
        bool add;
    };
    // Tile 1 lies in the first column of chunks alone: its variants change those chunks only.
    const Step steps[] = {{"1_2 added", 1, 2, true},
                          {"1_1 removed, 1_2 left after the gap", 1, 1, false},
                          {"1_1 added again", 1, 2, true}};
    for (const Step& step : steps) {
        const std::vector<uint32_t> was = expectedCells(counts);
        if (step.add) {
            writeVariant(dir, step.n, step.k == 2 && counts[step.n] == 0 ? 1 : step.k);
            counts[step.n] = step.k;
        } else {
            ASSERT_EQ(unlink((dir / variantName(step.n, step.k)).c_str()), 0);
            counts[step.n] = step.k - 1;
        }
        const std::vector<uint32_t> now = expectedCells(counts);
        const std::set<std::string> changed = chunksChanged(was, now);
        ASSERT_FALSE(changed.empty()) << step.label;
        for (const std::string& path : changed) {
            ASSERT_EQ(path.rfind("map/v_0_", 0), 0u) << step.label << ": " << path;
        }
        const std::map<std::string, FileState> before = treeState(dir.path);
        expectBuilt(dir, {"--variants", "--web"}, step.label);
        const std::map<std::string, FileState> after = treeState(dir.path);
        for (int cx = 0; cx < kMapSize; cx += kChunk) {
            for (int cy = 0; cy < kMapSize; cy += kChunk) {
                const std::string path = chunkPath(cx, cy);
                if (changed.count(path) > 0) {
                    EXPECT_NE(before.at(path).content, after.at(path).content)
                        << step.label << ": " << path;
                } else {
                    EXPECT_TRUE(before.at(path) == after.at(path))
                        << step.label << ": " << path << " was written";
                }
            }
        }
        EXPECT_TRUE(before.at("grid.txt") == after.at("grid.txt")) << step.label;
        EXPECT_NE(before.at("map/v_apercu.bmp").content, after.at("map/v_apercu.bmp").content);
        // The cells are as the formula gives them now, and the files as a fresh build's.
        const Image whole = stitchedChunks(dir);
        for (int row = 0; row < kMapSize; ++row) {
            for (int column = 0; column < kMapSize; ++column) {
                ASSERT_EQ(whole.at(column * kCell, row * kCell),
                          now[static_cast<size_t>(row * kMapSize + column)])
                    << step.label << ": " << column << ", " << row;
            }
        }
        TempDir fresh;
        run("cd '" + dir.path + "' && cp -pr *.txt *.png tuiles '" + fresh.path + "' && mkdir '" +
            fresh.path + "/map'");
        expectBuilt(fresh, {"--variants", "--web"}, step.label + ", fresh");
        EXPECT_EQ(fileDifferences(mapFiles(dir), mapFiles(fresh)), "") << step.label;
    }
}

TEST(Variants, AMergeRefusesPartsDrawnWithOtherVariantsOrWithoutTheOption) {
    TempDir dir;
    writeVariantMap(dir);
    expectBuilt(dir, {"--variants", "--shard=0/2"}, "shard 0");
    expectBuilt(dir, {"--variants", "--shard=1/2"}, "shard 1");
    // A variant added since the shards drew theirs.
    writeVariant(dir, 1, 2);
    RunResult added = build(dir, {"--variants", "--merge=2"});
    EXPECT_EQ(added.status, 1);
    EXPECT_NE(added.err.find("tile 1 changed since parts 0 and 1"), std::string::npos) << added.err;
    ASSERT_EQ(unlink((dir / "tuiles/1_2.png").c_str()), 0);
    RunResult without = build(dir, {"--merge=2"});
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.err.find("with --variants"), std::string::npos) << without.err;
    // As they were drawn, they merge.
    expectBuilt(dir, {"--variants", "--merge=2"}, "merge");
}

}  // namespace

// End to end: a map whose tiles are still being drawn, seen through placeholders, and the
// files an earlier build left cleaned away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

RunResult run(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

// The README's digit table: for each digit its five rows from the top, '#' drawn.
std::vector<std::vector<std::string>> readmeDigits() {
    std::ifstream readme(README_PATH);
    std::vector<std::vector<std::string>> digits(10);
    const std::regex row(
        R"(^\| ([0-9]) \| `([#.]{3})` `([#.]{3})` `([#.]{3})` `([#.]{3})` `([#.]{3})` \|$)");
    std::string line;
    while (std::getline(readme, line)) {
        std::smatch match;
        if (std::regex_match(line, match, row))
            for (int r = 0; r < 5; ++r)
                digits[std::stoi(match[1])].push_back(match[2 + r]);
    }
    return digits;
}

// The fill of tile n's placeholder as the README gives it: a hue of the golden turn, value 224,
// saturation 144.
void placeholderFill(int64_t n, uint32_t& r, uint32_t& g, uint32_t& b) {
    const int64_t h = n * 40503 % 65536, i = 6 * h / 65536, f = 6 * h % 65536;
    const int64_t v = 224, s = 144, whole = 255 * 65536;
    const int64_t p = v * (255 - s) / 255, q = v * (whole - s * f) / whole,
                  t = v * (whole - s * (65536 - f)) / whole;
    const int64_t rgbs[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    r = static_cast<uint32_t>(rgbs[i][0]);
    g = static_cast<uint32_t>(rgbs[i][1]);
    b = static_cast<uint32_t>(rgbs[i][2]);
}

// The placeholder of tile n as the README describes it, drawn from its digit table.
Image placeholder(int n, int width, int height, const std::vector<std::vector<std::string>>& font) {
    uint32_t r, g, b;
    placeholderFill(n, r, g, b);
    Image image(width, height, rgb(0, 0, 0));
    for (int y = 1; y < height - 1; ++y)
        for (int x = 1; x < width - 1; ++x)
            image.at(x, y) = rgb(r, g, b);
    uint32_t ink = r + g + b < 384 ? rgb(255, 255, 255) : rgb(0, 0, 0);
    std::string digits = std::to_string(n);
    // Inside the frame, one pixel spare each side: a digit is 3 wide, then 1 apart.
    auto across = [&] { return 4 * static_cast<int>(digits.size()) - 1; };
    while (!digits.empty() && across() > width - 4)
        digits.erase(0, 1);
    if (digits.empty() || height - 4 < 5)
        return image;
    int scale = std::min((width - 4) / across(), (height - 4) / 5);
    int left = (width - across() * scale) / 2, top = (height - 5 * scale) / 2;
    for (size_t i = 0; i < digits.size(); ++i)
        for (int row = 0; row < 5; ++row)
            for (int column = 0; column < 3; ++column)
                if (font[digits[i] - '0'][row][column] == '#')
                    for (int y = 0; y < scale; ++y)
                        for (int x = 0; x < scale; ++x)
                            image.at(left + (4 * static_cast<int>(i) + column) * scale + x,
                                     top + row * scale + y) = ink;
    return image;
}

// The red that reads as class k of 200.
int redOf(int k) {
    return (255 * k + 198) / 199;
}

// A map of one row with 200 tile numbers, the first layer's class giving the tile number.
BuildSetup writeRowMap(const TempDir& dir, const std::vector<int>& numbers, int cellWidth,
                       int cellHeight) {
    BuildSetup setup;
    setup.mapWidth = static_cast<int>(numbers.size());
    setup.mapHeight = 1;
    setup.tileWidth = cellWidth;
    setup.tileHeight = cellHeight;
    setup.classCounts[0] = 200;
    writeBuildFolder(dir, setup);
    std::vector<int> reds;
    for (int n : numbers)
        reds.push_back(redOf(n));
    writeRedRow(dir / "layer1.png", reds);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    return setup;
}

TEST(Placeholders, MissingAndUnloadableTilesAreDrawnAsTheReadmeSays) {
    std::vector<std::vector<std::string>> font = readmeDigits();
    for (const auto& digit : font)
        ASSERT_EQ(digit.size(), 5u) << "the README's digit table";
    // Cells where the digits take several scales, where only the last digit fits, and where
    // none does; every fill is light (black digits).
    const int cells[][2] = {{40, 24}, {9, 9}, {13, 30}, {21, 8}, {3, 3}, {1, 1}};
    for (const auto& cell : cells) {
        const int w = cell[0], h = cell[1];
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        TempDir dir;
        writeRowMap(dir, {7, 123, 5, 7}, w, h);
        std::remove((dir / "tuiles/7.png").c_str());
        writeFile(dir / "tuiles/123.png", "not an image");
        RunResult without = run(dir, {});
        EXPECT_EQ(without.status, 1);
        EXPECT_EQ(without.err,
                  "mapbuild: tuiles/7.png: cannot open: No such file or directory; tile 7 "
                  "(class1_7, class2_0, class3_0) is used by 2 tiles; mapbuild --check lists "
                  "every missing tile; --placeholders draws them\n");
        EXPECT_FALSE(fileExists(dir / "map/test_0_0.bmp"));

        RunResult result = run(dir, {"--placeholders"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err,
                  "mapbuild: 2 tile images missing, drawn as placeholders: tuiles/7.png, "
                  "tuiles/123.png\n");
        Image chunk = decodeImage(dir / "map/test_0_0.bmp");
        ASSERT_EQ(chunk.width, 4 * w);
        ASSERT_EQ(chunk.height, h);
        Image expected[4] = {placeholder(7, w, h, font), placeholder(123, w, h, font),
                             Image(w, h, tileColour(5)), placeholder(7, w, h, font)};
        int wrong = 0;
        for (int t = 0; t < 4; ++t)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (chunk.at(t * w + x, y) != expected[t].at(x, y) && wrong++ < 3)
                        ADD_FAILURE() << "cell " << t << " (" << x << ", " << y << ")";
    }
}

TEST(Placeholders, TheWarningNamesTheFirstTenAndCountsTheRest) {
    TempDir dir;
    std::vector<int> numbers;
    for (int n = 21; n >= 10; --n)
        numbers.push_back(n);
    writeRowMap(dir, numbers, 2, 2);
    for (int n : numbers)
        std::remove((dir / ("tuiles/" + std::to_string(n) + ".png")).c_str());
    RunResult result = run(dir, {"--placeholders", "--format=png"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err,
              "mapbuild: 12 tile images missing, drawn as placeholders: tuiles/10.png, "
              "tuiles/11.png, tuiles/12.png, tuiles/13.png, tuiles/14.png, tuiles/15.png, "
              "tuiles/16.png, tuiles/17.png, tuiles/18.png, tuiles/19.png and 2 more\n");
    // Tiles of 2 x 2 are all frame.
    Image chunk = decodeImage(dir / "map/test_0_0.png");
    ASSERT_EQ(chunk.width, 24);
    EXPECT_EQ(chunk.pixels, std::vector<uint32_t>(24 * 2, rgb(0, 0, 0)));
}

// Makes the folders of `path` below `dir` and writes it.
void writeBelow(const TempDir& dir, const std::string& path, const std::string& content) {
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (!fileExists(dir / path.substr(0, slash)))
            makeDir(dir / path.substr(0, slash));
    writeFile(dir / path, content);
}

TEST(Clean, RemovesOnlyThisMapsFilesTheBuildDidNotWriteAndOnlyAfterItSucceeds) {
    TempDir dir;
    BuildSetup setup;
    setup.mapName = "isle";
    setup.gridPath = "map/isle.txt";
    writeBuildFolder(dir, setup);
    // Of the map's shape, so that --check warns of nothing else.
    for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"})
        writeRedImage(dir / layer, 4, 2, std::vector<int>(8, 0));
    ASSERT_EQ(run(dir, {}).status, 0);
    // Left by earlier builds of isle: other chunk sizes and formats, a pyramid, a viewer page,
    // Tiled files.
    const std::vector<std::string> stale = {"map/isle_0_8.bmp",
                                            "map/isle_16_0.bmp",
                                            "map/isle_0_0.png",
                                            "map/isle_8_8.webp",
                                            "map/isle_apercu.png",
                                            "map/isle_apercu.webp",
                                            "map/isle_tiles/0/0/0.png",
                                            "map/isle_tiles/1/1/0.webp",
                                            "map/isle_tiles/1/0/1.png",
                                            "map/isle.html",
                                            "map/isle.tmx",
                                            "map/isle.tsx"};
    // Not this map's, or not of its patterns: each stays as it is.
    const std::vector<std::string> kept = {"map/other_0_0.bmp",        "map/notes.txt",
                                           "map/isle_0_0_0.bmp",       "map/isle_01_0.bmp",
                                           "map/isle_-1_0.bmp",        "map/isle_0_0.jpg",
                                           "map/isle_tiles/notes.txt", "map/isle_tiles/1/x/0.png",
                                           "map/isle_tiles/1/0/0.jpg", "map/isle.png",
                                           "map/isle_apercu.txt",      "notes.txt"};
    for (const std::string& path : stale)
        writeBelow(dir, path, "old");
    for (const std::string& path : kept)
        writeBelow(dir, path, "mine");
    makeDir(dir / "map/isle_4_0.bmp");  // a folder of a chunk image's name
    ASSERT_EQ(symlink("../notes.txt", (dir / "map/isle_0_4.bmp").c_str()), 0);

    // A build that fails removes nothing.
    std::rename((dir / "tuiles/0.png").c_str(), (dir / "tile0.png").c_str());
    std::map<std::string, FileState> before = treeState(dir.path);
    RunResult failed = run(dir, {"--clean"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err,
              "mapbuild: tuiles/0.png: cannot open: No such file or directory; tile 0 (class1_0, "
              "class2_0, class3_0) is used by 8 tiles; mapbuild --check lists every missing "
              "tile; --placeholders draws them\n");
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");
    std::rename((dir / "tile0.png").c_str(), (dir / "tuiles/0.png").c_str());

    before = treeState(dir.path);
    RunResult cleaned = run(dir, {"--clean"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(cleaned.out + cleaned.err,
              "mapbuild: removed 4 chunk images, 2 overview images, 3 pyramid images, 1 viewer "
              "page and 2 Tiled files\n");
    std::map<std::string, FileState> after = treeState(dir.path);
    for (const std::string& path : stale) {
        EXPECT_FALSE(fileExists(dir / path)) << path;
        EXPECT_EQ(before.erase(path), 1u) << path;
    }
    // The folders that lost files; everything else, the outputs and the grid file included
    // (their bytes unchanged), is as it was.
    for (const char* folder :
         {"map", "map/isle_tiles/0/0", "map/isle_tiles/1/1", "map/isle_tiles/1/0"}) {
        before.erase(folder);
        after.erase(folder);
    }
    EXPECT_EQ(treeDifferences(before, after), "");
    for (const char* name : {"map/isle_0_0.bmp", "map/isle_apercu.bmp", "map/isle.txt",
                             "map/other_0_0.bmp", "map/notes.txt", "map/isle_0_0_0.bmp"})
        EXPECT_TRUE(fileExists(dir / name)) << name;
    EXPECT_EQ(readFile(dir / "map/isle_0_4.bmp"), "mine");  // through the link

    // With --tmx the Tiled files are this build's own.
    writeFile(dir / "map/isle_8_0.bmp", "old");
    RunResult tmx = run(dir, {"--clean", "--tmx"});
    EXPECT_EQ(tmx.status, 0) << tmx.err;
    EXPECT_EQ(tmx.err, "mapbuild: removed 1 chunk image\n");
    EXPECT_TRUE(fileExists(dir / "map/isle.tmx"));
    EXPECT_TRUE(fileExists(dir / "map/isle.tsx"));
    EXPECT_FALSE(fileExists(dir / "map/isle_8_0.bmp"));

    // With --web the pyramid's images are its own: a map of 8 x 4 pixels has one level, one
    // image; those beyond it go.
    writeBelow(dir, "map/isle_tiles/0/0/1.png", "old");
    writeBelow(dir, "map/isle_tiles/3/0/0.png", "old");
    writeBelow(dir, "map/isle_tiles/0/0/0.webp", "old");
    writeBelow(dir, "map/isle.html", "the viewer page, which --web writes");
    RunResult checked = run(dir, {"--check", "--web", "--tmx"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.err,
              "mapbuild: 2 web pyramid images of another map size, e.g. map/isle_tiles/0/0/1.png: "
              "this build would not write them (--clean removes them)\n"
              "mapbuild: map/isle_tiles/0/0/0.webp: a web pyramid image of another format: this "
              "build would not write it (--clean removes it)\n");
    RunResult web = run(dir, {"--clean", "--web", "--tmx"});
    EXPECT_EQ(web.status, 0) << web.err;
    EXPECT_EQ(web.err, "mapbuild: removed 3 pyramid images\n");
    EXPECT_TRUE(fileExists(dir / "map/isle_tiles/0/0/0.png"));
    EXPECT_TRUE(fileExists(dir / "map/isle.html"));
    for (const char* name :
         {"map/isle_tiles/0/0/1.png", "map/isle_tiles/3/0/0.png", "map/isle_tiles/0/0/0.webp"})
        EXPECT_FALSE(fileExists(dir / name)) << name;
    EXPECT_EQ(run(dir, {"--check", "--web", "--tmx"}).err, "");
    // Nothing left to remove: nothing said.
    RunResult again = run(dir, {"--clean", "--web", "--tmx"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
}

}  // namespace

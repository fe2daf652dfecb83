// End to end: the viewer's data files, map/<name>_tiles/data/<column>_<row>.js, one per chunk,
// that hand the viewer page each chunk's tile numbers; and the legend the page holds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/shard_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

// Runs the real mapbuild program in scratch folders and checks the data files and page it leaves
// there. The tests fill a TempDir with inputs, run the program through build or expectBuilt, then
// compare decoded data files with the grid file of the same build, so the grid serves as the
// reference for tile numbers. The later tests turn to stray, linked or clashing files in the data
// folder, where the exact messages and the files left untouched matter. No state passes from one
// test to another, since each makes its own folders.
const std::string kMapbuild = MAPBUILD_PATH;

// Hands back the status and both output streams unjudged, for tests that expect a refusal or a
// message; expectBuilt is the stricter form.
RunResult build(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

// Demands a silent success: a mere warning on standard error fails the test too. The checks are
// EXPECTs, so the caller goes on after a failure, and the label tells which run it was.
void expectBuilt(const TempDir& dir, const std::vector<std::string>& args,
                 const std::string& label) {
    RunResult result = build(dir, args);
    EXPECT_EQ(result.status, 0) << label << ": " << result.err;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_EQ(result.err, "") << label;
}

// The grid file's numbers, grid[row][column].
std::vector<std::vector<int64_t>> readGrid(const std::string& path) {
    std::vector<std::vector<int64_t>> grid;
    std::istringstream lines(readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        // A stream for each line keeps the rows apart, as reading numbers straight from the file
        // would skip over the line ends. A blank line gives an empty row, so the row count is the
        // file's line count.
        std::istringstream numbers(line);
        std::vector<int64_t> row;
        for (int64_t n; numbers >> n;)
            row.push_back(n);
        grid.push_back(row);
    }
    return grid;
}

// A data file read as the page reads it: `tileData("<key>", [w, h, bytes, "<base 64>"]);`,
// the numbers little-endian, row by row. Fails the test on any other text.
struct Chunk {
    std::string key;
    // `bytes` is the size of one number, not of the whole data: 1, 2 or 4 in these tests.
    int64_t width = 0, height = 0, bytes = 0;
    // Row by row from the chunk's top left: the tile at column x and row y of the chunk is at y *
    // width + x.
    std::vector<int64_t> numbers;
};

Chunk decodeData(const std::string& text) {
    Chunk chunk;
    // The scan widths below, 63 and 4095, are one less than these sizes to leave room for the
    // closing null. A chunk whose base 64 text is longer than 4095 letters fails to match, so
    // larger test chunks need a larger buffer here and a larger width there.
    char key[64] = {}, data[4096] = {};
    long long w = 0, h = 0, b = 0;
    // Stays 0 unless the scan reaches %n, the very end of the format. That is how a wrong ending
    // is noticed: the five values may all be read before the closing `"]);` fails to match.
    int end = 0;
    int read = std::sscanf(text.c_str(),
                           "tileData(\"%63[0-9_]\", [%lld, %lld, %lld, \"%4095[^\"]\"]);\n%n", key,
                           &w, &h, &b, data, &end);
    // %n does not count as a value read, hence 5. These are EXPECTs because gtest's ASSERTs return
    // without a value, which a function returning a Chunk cannot do.
    EXPECT_EQ(read, 5) << text;
    // Also catches text after the statement, which sscanf would leave unread without complaint.
    EXPECT_EQ(static_cast<size_t>(end), text.size()) << text;
    chunk.key = key;
    chunk.width = w;
    chunk.height = h;
    chunk.bytes = b;
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int held = 0;
    // Each letter adds six bits, and a byte is taken as soon as eight are held. For "AQI=" the
    // values are 0, 16 and 8: after Q 12 bits are held and 16 >> 4 gives byte 1; after I 10 are
    // held and 1032 >> 2 is 258, whose low eight bits give byte 2. Bits already used stay in
    // `bits`, but the cast to a byte drops them.
    for (const char* c = data; *c != '\0' && *c != '='; ++c) {
        size_t value = letters.find(*c);
        EXPECT_NE(value, std::string::npos) << text;
        bits = bits << 6 | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    // Ties the three header numbers to the data: a wrong width, height or number size shows here
    // even if the letters decode well.
    EXPECT_EQ(bytes.size(), static_cast<size_t>(w * h * b)) << text;
    // Without the test of b a size of 0 would never advance i. A last number with bytes missing is
    // left out.
    for (size_t i = 0; b > 0 && i + static_cast<size_t>(b) <= bytes.size();
         i += static_cast<size_t>(b)) {
        int64_t value = 0;
        // Goes from the last byte to the first, since the first is the least: bytes 1, 2 give 2 *
        // 256 + 1 = 513.
        for (int64_t k = b - 1; k >= 0; --k)
            value = value * 256 + bytes[i + static_cast<size_t>(k)];
        chunk.numbers.push_back(value);
    }
    return chunk;
}

// The files of the data folder and their bytes.
std::map<std::string, std::string> dataFiles(const TempDir& dir, const std::string& name = "test") {
    // Sorted by file name, which the shard test relies on when it compares the names with a fixed
    // list.
    std::map<std::string, std::string> files;
    const std::string folder = dir / ("map/" + name + "_tiles/data");
    for (const std::string& file : listDir(folder))
        files[file] = readFile(folder + "/" + file);
    return files;
}

// The legend the page holds: "[number, tiles, ...]" lines of its `legend`, as (number, tiles).
std::vector<std::pair<int64_t, int64_t>> pageLegend(const std::string& page) {
    std::vector<std::pair<int64_t, int64_t>> legend;
    size_t at = page.find("  legend: [\n");
    EXPECT_NE(at, std::string::npos);
    // 12 is the length of the text searched for, line end included, so reading starts at the first
    // entry.
    std::istringstream lines(page.substr(at + 12));
    std::string line;
    // The legend ends at the first line that does not open an entry.
    while (std::getline(lines, line) && line.compare(0, 5, "    [") == 0) {
        long long number = 0, tiles = 0;
        // Only the first two numbers of an entry are read; what follows them on the line is left
        // to the test of the class names.
        std::sscanf(line.c_str(), "    [%lld, %lld,", &number, &tiles);
        legend.emplace_back(number, tiles);
    }
    return legend;
}

TEST(ViewerData, EachChunksFileHoldsTheGridsNumbersAndThePageTheirCounts) {
    // 6 x 9 tiles in chunks of 4 x 2: the last column of chunks 2 wide, the last row 1 high.
    TempDir dir;
    writeFiveChunkRows(dir);
    expectBuilt(dir, {"--web"}, "--web");
    const auto grid = readGrid(dir / "grid.txt");
    ASSERT_EQ(grid.size(), 9u);
    std::map<std::string, std::string> files = dataFiles(dir);
    // First columns 0 and 4 with first rows 0, 2, 4, 6 and 8 make 10 chunks. With the look-up of
    // every key below, this count also rules out extra files.
    EXPECT_EQ(files.size(), 10u);
    for (int firstRow = 0; firstRow < 9; firstRow += 2) {
        for (int firstColumn = 0; firstColumn < 6; firstColumn += 4) {
            const std::string key = std::to_string(firstColumn) + "_" + std::to_string(firstRow);
            // Must come before files[...], which would add an empty entry for a missing name.
            ASSERT_EQ(files.count(key + ".js"), 1u) << key;
            Chunk chunk = decodeData(files[key + ".js"]);
            EXPECT_EQ(chunk.key, key);
            // Chunks at the edges are cut to the map, not padded: 4_8 is min(4, 6 - 4) = 2 wide
            // and min(2, 9 - 8) = 1 high, so it holds 2 numbers.
            EXPECT_EQ(chunk.width, std::min(4, 6 - firstColumn)) << key;
            EXPECT_EQ(chunk.height, std::min(2, 9 - firstRow)) << key;
            EXPECT_EQ(chunk.bytes, 1) << key;  // 24 tile numbers
            std::vector<int64_t> expected;
            for (int y = firstRow; y < firstRow + chunk.height; ++y)
                for (int x = firstColumn; x < firstColumn + chunk.width; ++x)
                    expected.push_back(grid[static_cast<size_t>(y)][static_cast<size_t>(x)]);
            EXPECT_EQ(chunk.numbers, expected) << key;
        }
    }
    // The page's legend: every number used, most used first, ties by number.
    std::map<int64_t, int64_t> counts;
    for (const auto& row : grid)
        for (int64_t n : row)
            ++counts[n];
    // The map hands over its entries by rising number, and the stable sort keeps that order among
    // equal counts: counts of 5, 9 and 5 for numbers 0, 1 and 2 give 1, 0, 2.
    std::vector<std::pair<int64_t, int64_t>> expected(counts.begin(), counts.end());
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    EXPECT_EQ(pageLegend(readFile(dir / "map/test.html")), expected);
}

TEST(ViewerData, ThePageNamesEachTilesClassesAsTheLegendDoes) {
    // The second list names one class of its three: the others are #1 and #2.
    TempDir dir;
    writeFiveChunkRows(dir);
    writeFile(dir / "classes2.txt", "3\nflat\n");
    // Only the status is checked here, so a message about the short class list would not fail the
    // test as it would with expectBuilt.
    RunResult result = build(dir, {"--web"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string page = readFile(dir / "map/test.html");
    const auto legend = pageLegend(page);
    ASSERT_FALSE(legend.empty());
    for (const auto& entry : legend) {
        // Undoes n = (c1 * 3 + c2) * 4 + c3, for 3 classes in the second list and 4 in the third.
        // Number 23 gives c1 = 5 / 3 = 1, c2 = 5 % 3 = 2 and c3 = 3, so its row reads "class1_1,
        // #2, class3_3".
        const int64_t n = entry.first, c1 = n / 4 / 3, c2 = n / 4 % 3, c3 = n % 4;
        const std::string classes = "class1_" + std::to_string(c1) + ", " +
                                    (c2 == 0 ? "flat" : "#" + std::to_string(c2)) + ", class3_" +
                                    std::to_string(c3);
        EXPECT_NE(
            page.find("<tr><td>" + std::to_string(n) + "</td><td>" + classes +
                      "</td><td class=\"count\">" + std::to_string(entry.second) + "</td></tr>\n"),
            std::string::npos)
            << classes;
    }
    EXPECT_NE(page.find(", \"\\u00231\", "), std::string::npos);
}

TEST(ViewerData, LargeTileNumbersTakeTwoOrFourBytes) {
    // Class counts of 300 x 1 x 1 and 70000 x 1 x 1 give numbers beyond 255 and 65535; the
    // layer's reds 0 and 255 take the first and the last class.
    for (int count : {300, 70000}) {
        TempDir dir;
        BuildSetup setup = fiveChunkRows();
        // With one class in the second and third lists, a tile's number is simply its class in the
        // first.
        setup.classCounts[0] = setup.classCounts[1] = setup.classCounts[2] = 1;
        writeBuildFolder(dir, setup);
        // The first class list counts `count` classes, and only the two tile images the map
        // uses are there: tens of thousands of files would take minutes on a busy disk.
        std::string names = std::to_string(count) + "\n";
        for (int c = 0; c < count; ++c)
            names += "class1_" + std::to_string(c) + "\n";
        writeFile(dir / setup.classListPaths[0], names);
        // The highest number, 299 or 69999, needs an image of its own; the copy of tile 0 serves,
        // as no pixels are compared here.
        writeFile(dir / ("tuiles/" + std::to_string(count - 1) + ".png"),
                  readFile(dir / "tuiles/0.png"));
        std::vector<int> reds;
        for (int i = 0; i < 6 * 9; ++i)
            reds.push_back(i % 3 == 0 ? 255 : 0);
        writeRedImage(dir / "layer1.png", 6, 9, reds);
        writeRedImage(dir / "layer2.bmp", 6, 9, std::vector<int>(54, 0));
        writeRedImage(dir / "layer3.png", 6, 9, std::vector<int>(54, 0));
        RunResult result = build(dir, {"--web"});
        ASSERT_EQ(result.status, 0) << result.err;
        const auto grid = readGrid(dir / "grid.txt");
        Chunk chunk = decodeData(readFile(dir / "map/test_tiles/data/0_0.js"));
        // The highest numbers are 299, too large for one byte, and 69999, too large for two. No
        // size of 3 is expected: the step after 2 is 4.
        EXPECT_EQ(chunk.bytes, count > 65535 ? 4 : 2) << count;
        // A full chunk of 4 x 2. The checks below read the first element and the maximum, which an
        // empty list does not have.
        ASSERT_EQ(chunk.numbers.size(), 8u);
        EXPECT_EQ(chunk.numbers[0], grid[0][0]) << count;
        // A number cut short would show here: 299 in one byte would read as 43, and 69999 in two
        // as 4463.
        EXPECT_EQ(*std::max_element(chunk.numbers.begin(), chunk.numbers.end()), count - 1)
            << count;
    }
}

TEST(ViewerData, BandsShardsAndJobsGiveTheBytesOfOneWholeBuild) {
    TempDir whole;
    writeTallTiles(whole);
    expectBuilt(whole, {"--web", "-j1"}, "whole");
    const auto reference = mapFiles(whole);
    struct Case {
        const char* label;
        // The argument lists of the runs, made one after the other in the same folder; a merge
        // comes last, after all the shards it joins.
        std::vector<std::vector<std::string>> runs;
    };
    const Case cases[] = {
        {"-j4", {{"--web", "-j4"}}},
        {"bands of 1 chunk row", {{"--web", "--band-rows=1"}}},
        {"bands of 2 chunk rows", {{"--web", "--band-rows=2", "-j3"}}},
        {"3 shards and a merge",
         {{"--web", "--shard=2/3"},
          {"--web", "--shard=0/3"},
          {"--web", "--shard=1/3"},
          {"--web", "--merge=3"}}},
        {"7 shards (one without rows) and a merge",
         {{"--web", "--shard=0/7"},
          {"--web", "--shard=1/7"},
          {"--web", "--shard=2/7"},
          {"--web", "--shard=3/7"},
          {"--web", "--shard=4/7"},
          {"--web", "--shard=5/7"},
          {"--web", "--shard=6/7"},
          {"--web", "--merge=7"}}},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, so that files of an earlier case cannot stand in for ones
        // this case fails to write.
        TempDir dir;
        writeTallTiles(dir);
        for (const auto& run : c.runs)
            expectBuilt(dir, run, c.label);
        EXPECT_EQ(fileDifferences(mapFiles(dir), reference), "") << c.label;
    }
    // A shard writes the data files of its own chunk rows only, and its part no page.
    TempDir shard;
    writeTallTiles(shard);
    expectBuilt(shard, {"--web", "--shard=1/3"}, "shard 1 of 3");
    std::vector<std::string> names;
    for (const auto& file : dataFiles(shard))
        names.push_back(file.first);
    // 5 chunk rows in 3 shards: shard 1 has row 1 and 2 (⌊5/3⌋ = 1 to ⌊10/3⌋ = 3).
    EXPECT_EQ(names, (std::vector<std::string>{"0_2.js", "0_4.js", "4_2.js", "4_4.js"}));
    EXPECT_FALSE(fileExists(shard / "map/test.html"));
}

TEST(ViewerData, ARebuildLeavesThemAsTheyAre) {
    TempDir dir;
    writeFiveChunkRows(dir);
    expectBuilt(dir, {"--web"}, "first build");
    const auto before = treeState(dir / "map/test_tiles/data");
    // Taken of the whole map folder, though only the page's entry is compared at the end.
    const auto page = treeState(dir / "map");
    expectBuilt(dir, {"--web"}, "rebuild");
    const auto after = treeState(dir / "map/test_tiles/data");
    // Two empty states would be equal as well; the count makes sure there was something to
    // compare.
    EXPECT_EQ(before.size(), 10u);
    EXPECT_TRUE(after == before) << treeDifferences(before, after);
    EXPECT_TRUE(treeState(dir / "map").at("test.html") == page.at("test.html"));
}

TEST(ViewerData, CheckListsThemAndWarnsOfThoseOfOtherChunks) {
    TempDir dir;
    writeFiveChunkRows(dir);
    makeDir(dir / "map/test_tiles");
    makeDir(dir / "map/test_tiles/data");
    // Of chunks the map does not have (beyond its width; not a chunk's first column), and
    // names no build writes (a leading zero, another extension, a folder).
    for (const char* name : {"8_0.js", "2_0.js", "0_00.js", "0_0.txt", "notes.js"})
        writeFile(dir / ("map/test_tiles/data/" + std::string(name)), "old");
    makeDir(dir / "map/test_tiles/data/4_4.js");
    RunResult result = build(dir, {"--check", "--web"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Searched for rather than compared whole, since the check's report holds other lines too. The
    // range names the first and last chunk, and the 10 counts the map's chunks, not the files now
    // in the folder.
    EXPECT_NE(result.out.find("  map/test.html: the viewer page\n  map/test_tiles/data/0_0.js to "
                              "map/test_tiles/data/4_8.js: 10 viewer data files, the tile "
                              "numbers of each chunk\n"),
              std::string::npos)
        << result.out;
    // The two counted are 8_0.js, as the map is only 6 tiles wide, and 2_0.js, as chunks start at
    // columns 0 and 4. The other names, and the folder 4_4.js, are not counted.
    EXPECT_NE(result.err.find("mapbuild: 2 viewer data files of chunks the map does not have, "
                              "e.g. map/test_tiles/data/2_0.js: this build would not write them "
                              "(--clean removes them)\n"),
              std::string::npos)
        << result.err;
}

TEST(ViewerData, CleanRemovesThoseOfOtherChunksAndKeepsNamesNoBuildWrites) {
    TempDir dir;
    writeFiveChunkRows(dir);
    makeDir(dir / "map/test_tiles");
    makeDir(dir / "map/test_tiles/data");
    for (const char* name : {"8_0.js", "2_0.js", "0_00.js", "0_0.txt", "notes.js"})
        writeFile(dir / ("map/test_tiles/data/" + std::string(name)), "old");
    RunResult result = build(dir, {"--web", "--clean"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Compared whole: the names left alone must not be mentioned either.
    EXPECT_EQ(result.err, "mapbuild: removed 2 viewer data files\n");
    std::vector<std::string> left = listDir(dir / "map/test_tiles/data");
    EXPECT_EQ(std::count(left.begin(), left.end(), "0_00.js"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "0_0.txt"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "notes.js"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "8_0.js"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), "2_0.js"), 0);
    EXPECT_EQ(left.size(), 13u);  // the 10 of this map and the 3 of other names

    // Built again without --web, every data file of the earlier --web build goes with
    // --clean, with the pyramid and the page; the other names stay.
    result = build(dir, {"--clean"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The 10 are the files of this map's own chunks, which become leftovers once a build no longer
    // makes the viewer. The message also names other removed files, hence the search.
    EXPECT_NE(result.err.find("1 viewer page and 10 viewer data files"), std::string::npos)
        << result.err;
    EXPECT_EQ(listDir(dir / "map/test_tiles/data"),
              (std::vector<std::string>{"0_0.txt", "0_00.js", "notes.js"}));
}

TEST(ViewerData, ALinkOrAFileAtTheDataFolderIsRefusedBeforeAnyWrite) {
    struct Case {
        bool link;
        const char* message;
    };
    const Case cases[] = {
        {true,
         "mapbuild: map/test_tiles/data: a link, not a folder (below map/test_tiles every folder "
         "must be one of its own; to keep the pyramid elsewhere, make map/test_tiles itself the "
         "link)\n"},
        {false, "mapbuild: map/test_tiles/data: not a folder\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFiveChunkRows(dir);
        // A real folder for the link to lead to, so the refusal is due to the link itself and not
        // to a missing target.
        makeDir(dir / "elsewhere");
        makeDir(dir / "map/test_tiles");
        if (c.link)
            ASSERT_EQ(symlink("../../elsewhere", (dir / "map/test_tiles/data").c_str()), 0);
        else
            writeFile(dir / "map/test_tiles/data", "in the way");
        RunResult result = build(dir, {"--web"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.message);
        // No grid file and an empty `elsewhere` show that the refusal came before any output, and
        // that nothing was written through the link.
        EXPECT_FALSE(fileExists(dir / "grid.txt"));
        EXPECT_EQ(listDir(dir / "elsewhere").size(), 0u);
        // The one entry is the link or file put there above.
        EXPECT_EQ(listDir(dir / "map/test_tiles").size(), 1u);
    }
}

TEST(ViewerData, ADataFileThatIsAnInputIsRefused) {
    TempDir dir;
    writeFiveChunkRows(dir);
    makeDir(dir / "map/test_tiles");
    makeDir(dir / "map/test_tiles/data");
    // A hard link: two names for one file, with nothing in the paths to show it. 4_2.js is the
    // name of one of this map's chunks, so writing that data file could overwrite the class list.
    ASSERT_EQ(link((dir / "classes1.txt").c_str(), (dir / "map/test_tiles/data/4_2.js").c_str()),
              0);
    const std::string list = readFile(dir / "classes1.txt");
    RunResult result = build(dir, {"--web"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              "mapbuild: map/test_tiles/data/4_2.js and classes1.txt name the same file\n");
    // The input must keep its content, not just be named in the message.
    EXPECT_EQ(readFile(dir / "classes1.txt"), list);
    EXPECT_FALSE(fileExists(dir / "grid.txt"));
}

}  // namespace

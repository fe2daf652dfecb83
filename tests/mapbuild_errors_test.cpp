// End to end: every bad input makes the real mapbuild say one line, exit 1 and leave the
// outputs as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

// Runs the real mapbuild program in temporary map folders that are faulty in some way and checks
// that it refuses them with one error line and status 1, leaving the earlier outputs alone. The
// table cases go through expectRefused, which builds a valid folder, lets the case's spoil
// function damage it, notes what is there, runs the program and compares. setMapValue serves the
// cases that change a single configuration value. The memory and write failure tests run the
// program themselves, because they need partial messages, larger maps or a file size limit. One
// test is the counterpart: a map name with folders in it that must be accepted.
const std::string kMapbuild = MAPBUILD_PATH;
// Put in grid.txt before the run and compared byte for byte afterwards, so a grid file that was
// rewritten, cut short or removed shows up.
const std::string kOldGrid = "an earlier grid\n";

// One way to damage a valid folder and the line mapbuild must then print. The name only labels a
// failed expectation.
struct BadInput {
    const char* name;
    // Called once the valid folder is on disk. Changing the setup alone has no effect by then: a
    // case that does so must also write configMap.txt again from it.
    std::function<void(const TempDir&, BuildSetup&)> spoil;
    std::string message;  // the whole line, without "mapbuild: " and the newline
};

// A valid folder with an earlier grid file, spoiled by the case.
void expectRefused(const BadInput& c, const std::vector<std::string>& args = {}) {
    TempDir dir;
    BuildSetup setup;
    setup.classCounts[0] = 2;
    writeBuildFolder(dir, setup);
    writeRedRow(dir / "layer1.png", {0, 255, 0, 255});
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    // Written before the case's own damage, because one case relies on grid.txt being an ordinary
    // file in order to use it as a folder.
    writeFile(dir / "grid.txt", kOldGrid);
    // The damage comes before the listings below, so that files the case itself removes or adds
    // are not taken for changes made by mapbuild.
    c.spoil(dir, setup);
    // Names are compared as well as the grid's bytes: a temporary file left beside the outputs, or
    // a chunk image written before the refusal, makes the lists differ.
    std::vector<std::string> before = listDir(dir.path);
    std::vector<std::string> mapBefore = listDir(dir / "map");

    RunOptions options;
    options.args = args;
    RunResult result = runIn(dir.path, kMapbuild, options);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    // The whole of the error output is compared, so a second line or an extra warning fails the
    // case too.
    EXPECT_EQ(result.err, "mapbuild: " + c.message + "\n") << c.name;
    EXPECT_EQ(readFile(dir / "grid.txt"), kOldGrid) << c.name;
    EXPECT_EQ(listDir(dir.path), before) << c.name;
    EXPECT_EQ(listDir(dir / "map"), mapBefore) << c.name;
}

// Writes configMap.txt with one line replaced. Positions count from 1 and match the value numbers
// in mapbuild's messages: position 5 with "0" gives "value 5 (mapWidth) ... found 0". The text is
// made afresh from the setup, not read from disk, so a second call undoes the first. A position
// past the last line changes nothing.
void setMapValue(const TempDir& dir, const BuildSetup& setup, int position,
                 const std::string& value) {
    std::string text = mapConfigText(setup);
    std::string result;
    int line = 1;
    size_t start = 0;
    // Relies on the text ending in a newline. Without one, find would return npos, end + 1 would
    // wrap round to 0 and the loop would start again from the top.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        result += (line == position ? value : text.substr(start, end - start)) + "\n";
        start = end + 1;
        ++line;
    }
    writeFile(dir / "configMap.txt", result);
}

TEST(MapbuildErrors, ConfigurationFiles) {
    const BadInput cases[] = {
        {"no configMap.txt",
         [](const TempDir& d, BuildSetup&) { std::remove((d / "configMap.txt").c_str()); },
         "configMap.txt: cannot open: No such file or directory (run mapbuild in the map's "
         "folder, or name it with -C DIR)"},
        {"configMap.txt is a folder",
         [](const TempDir& d, BuildSetup&) {
             // The file has to go first, since a folder cannot be made under a name that is taken.
             std::remove((d / "configMap.txt").c_str());
             makeDir(d / "configMap.txt");
         },
         "configMap.txt: not a regular file (a folder)"},
        {"no configListe.txt",
         [](const TempDir& d, BuildSetup&) { std::remove((d / "configListe.txt").c_str()); },
         "configListe.txt: cannot open: No such file or directory"},
        {"no class list",
         [](const TempDir& d, BuildSetup&) { std::remove((d / "classes2.txt").c_str()); },
         "classes2.txt: cannot open: No such file or directory"},
        {"malformed integer",
         [](const TempDir& d, BuildSetup& s) { setMapValue(d, s, 5, "12abc"); },
         "configMap.txt: value 5 (mapWidth): expected an integer, found \"12abc\""},
        {"integer beyond 32 bits",
         [](const TempDir& d, BuildSetup& s) { setMapValue(d, s, 8, "99999999999"); },
         "configMap.txt: value 8 (tileWidth): expected an integer, found \"99999999999\""},
        {"missing value",
         [](const TempDir& d, BuildSetup& s) {
             // Cuts off the last line. The search starts at size - 2 to step over the final
             // newline, and the + 1 keeps the newline it finds: for "a\nb\n" it starts at 2, finds
             // 1 and keeps "a\n".
             std::string text = mapConfigText(s);
             writeFile(d / "configMap.txt", text.substr(0, text.rfind('\n', text.size() - 2) + 1));
         },
         "configMap.txt: value 14 (overviewHeight): expected an integer, found the end of the "
         "file"},
        {"short configListe.txt",
         [](const TempDir& d, BuildSetup&) { writeFile(d / "configListe.txt", "a.txt b.txt\n"); },
         "configListe.txt: value 3 (classListPath[2]): expected a path, found the end of the file"},
        {"malformed class count",
         [](const TempDir& d, BuildSetup&) { writeFile(d / "classes3.txt", "two a b\n"); },
         "classes3.txt: value 1 (classCount): expected an integer, found \"two\""},
        {"empty class list",
         [](const TempDir& d, BuildSetup&) { writeFile(d / "classes3.txt", ""); },
         "classes3.txt: value 1 (classCount): expected an integer, found the end of the file"},
    };
    // Every case gets a temporary folder of its own, so the damage of one does not reach the next.
    for (const BadInput& c : cases)
        expectRefused(c);
}

// Here the values parse as integers but are refused for their size, alone or combined with others.
// The combined cases keep the single values acceptable, so that only the relation between them is
// at fault.
TEST(MapbuildErrors, ValuesOutOfRange) {
    const BadInput cases[] = {
        {"zero width", [](const TempDir& d, BuildSetup& s) { setMapValue(d, s, 5, "0"); },
         "configMap.txt: value 5 (mapWidth): expected at least 1, found 0"},
        {"negative tile height",
         [](const TempDir& d, BuildSetup& s) { setMapValue(d, s, 9, "-2"); },
         "configMap.txt: value 9 (tileHeight): expected at least 1, found -2"},
        {"zero overview", [](const TempDir& d, BuildSetup& s) { setMapValue(d, s, 13, "0"); },
         "configMap.txt: value 13 (overviewWidth): expected at least 1, found 0"},
        {"zero class count",
         [](const TempDir& d, BuildSetup&) { writeFile(d / "classes1.txt", "0\n"); },
         "classes1.txt: value 1 (classCount): expected at least 1, found 0"},
        {"negative class count",
         [](const TempDir& d, BuildSetup&) { writeFile(d / "classes2.txt", "-3\n"); },
         "classes2.txt: value 1 (classCount): expected at least 1, found -3"},
        {"last chunk column without overview pixels",
         [](const TempDir& d, BuildSetup& s) {
             // The map's 4 columns split into chunks of 3 tiles and 1 tile. Two overview pixels
             // are enough for two chunk columns by count, so this passes the rule tested in the
             // last case and reaches the one about a cell 0 pixels wide.
             s.chunkWidth = 3;
             s.overviewWidth = 2;
             writeFile(d / "configMap.txt", mapConfigText(s));
         },
         "configMap.txt: overviewWidth 2 leaves the last chunk column, of 1 tile, an overview "
         "cell 0 pixels wide: each chunk needs at least one overview pixel"},
        {"too many tile numbers",
         [](const TempDir& d, BuildSetup&) {
             // The product is 8,000,000,000, beyond 2147483647, while any two of the counts give
             // only 4,000,000: it takes all three lists to go over.
             writeFile(d / "classes1.txt", "2000\n");
             writeFile(d / "classes2.txt", "2000\n");
             writeFile(d / "classes3.txt", "2000\n");
         },
         "configListe.txt: the class counts 2000 x 2000 x 2000 give more tile numbers than the "
         "largest, 2147483647"},
        {"chunk too wide", [](const TempDir& d, BuildSetup& s) { setMapValue(d, s, 8, "5000"); },
         "configMap.txt: chunk images of chunkWidth 4 x tileWidth 5000 = 20000 pixels are too "
         "wide: at most 16383 allowed"},
        {"chunk too high", [](const TempDir& d, BuildSetup& s) { setMapValue(d, s, 9, "20000"); },
         "configMap.txt: chunk images of chunkHeight 2 x tileHeight 20000 = 40000 pixels are too "
         "high: at most 32767 allowed"},
        {"overview narrower than the chunk columns",
         [](const TempDir& d, BuildSetup& s) {
             // Chunks one tile wide make 4 chunk columns, one more than the 3 overview pixels.
             s.chunkWidth = 1;
             s.overviewWidth = 3;
             writeFile(d / "configMap.txt", mapConfigText(s));
         },
         "configMap.txt: overviewWidth 3 is less than the 4 chunk columns of the map: each chunk "
         "needs at least one overview pixel"},
    };
    for (const BadInput& c : cases)
        expectRefused(c);
}

TEST(MapbuildErrors, GridsThatCannotFitInMemoryAreRefusedBeforeAllocating) {
    // A check and a build hold the grids of a band of chunk rows, at least one; a build with
    // --placeholders those of the whole map, a shard with --web those of its rows.
    struct Case {
        // The options decide how many rows are held at once, and with that which message and
        // figure are expected.
        std::vector<std::string> args;
        int mapWidth, chunkWidth, chunkHeight;
        // Unlike BadInput's, this has the "mapbuild: " prefix and stops before the amount of
        // memory available, which differs between machines. It is therefore searched for, not
        // compared whole.
        std::string message;
    };
    // The figures match 16 bytes a tile for the rows held plus two more, rounded up to whole MiB.
    // For the whole map, 200000 x 200002 x 16 bytes is 610357.7 MiB, so 610358; for a chunk row,
    // 2000000 x 16002 x 16 bytes gives 488343. A change to the grids' layout in memory changes
    // these numbers.
    const Case cases[] = {
        {{"--placeholders"},
         200000,
         1000,
         1000,
         "mapbuild: configMap.txt: a map of 200000 x 200000 tiles needs 610358 MiB of memory for "
         "its grids, more than the "},
        {{"--web", "--shard=1/2"},
         200000,
         1000,
         1000,
         "mapbuild: configMap.txt: shard 1 of 2 holds its 100000 rows of 200000 tiles whole for "
         "the pyramid: 305182 MiB of memory for their grids, more than the "},
        {{"--web"},
         2000000,
         8000,
         16000,
         "mapbuild: configMap.txt: a map of 2000000 x 200000 tiles needs 488343 MiB of memory "
         "for the grids of one chunk row of 16000 tiles, more than the "},
        {{"--check"},
         2000000,
         8000,
         16000,
         "mapbuild: configMap.txt: a map of 2000000 x 200000 tiles needs 488343 MiB of memory "
         "for the grids of one chunk row of 16000 tiles, more than the "},
        {{},
         2000000,
         8000,
         16000,
         "mapbuild: configMap.txt: a map of 2000000 x 200000 tiles needs 488343 MiB of memory "
         "for the grids of one chunk row of 16000 tiles, more than the "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        BuildSetup setup;
        setup.mapWidth = c.mapWidth;
        setup.mapHeight = 200000;
        setup.chunkWidth = c.chunkWidth;
        setup.chunkHeight = c.chunkHeight;
        // Large enough for the overview rules not to refuse first: the widest map has 2000000 /
        // 8000 = 250 chunk columns, and the others have 200.
        setup.overviewWidth = setup.overviewHeight = 400;
        writeBuildFolder(dir, setup);
        RunOptions options;
        options.args = c.args;
        RunResult result = runIn(dir.path, kMapbuild, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Since the message is only searched for, the number of lines has to be checked
        // separately.
        EXPECT_EQ(lineCount(result.err), 1);
        EXPECT_FALSE(fileExists(dir / "grid.txt"));
    }
}

TEST(MapbuildErrors, LayerImagesThatDoNotLoad) {
    const BadInput cases[] = {
        {"missing layer",
         [](const TempDir& d, BuildSetup&) { std::remove((d / "layer2.png").c_str()); },
         "layer2.png: cannot open: No such file or directory"},
        {"not an image",
         [](const TempDir& d, BuildSetup&) { writeFile(d / "layer3.png", "just some text\n"); },
         "layer3.png: cannot load image: Unsupported image format"},
        {"empty file", [](const TempDir& d, BuildSetup&) { writeFile(d / "layer1.png", ""); },
         "layer1.png: cannot load image: Unsupported image format"},
        {"truncated",
         [](const TempDir& d, BuildSetup&) {
             // An image of 40 x 40 leaves enough data that the first half still begins as a PNG.
             // The failure is then the early end of the file and not an unknown format.
             writeRedImage(d / "layer1.png", 40, 40, std::vector<int>(1600, 7));
             std::string png = readFile(d / "layer1.png");
             writeFile(d / "layer1.png", png.substr(0, png.size() / 2));
         },
         "layer1.png: cannot load image: the file ends before its image does"},
        // PNG layers are read at once: of several failures, the first layer's is told.
        {"a truncated first layer and a missing second",
         [](const TempDir& d, BuildSetup&) {
             // Both layers fail, and for different reasons, so the message shows which failure was
             // chosen.
             writeRedImage(d / "layer1.png", 40, 40, std::vector<int>(1600, 7));
             std::string png = readFile(d / "layer1.png");
             writeFile(d / "layer1.png", png.substr(0, png.size() / 2));
             std::remove((d / "layer2.png").c_str());
         },
         "layer1.png: cannot load image: the file ends before its image does"},
        {"a first layer that is no image and a truncated PNG third",
         [](const TempDir& d, BuildSetup&) {
             // The reverse mix: the first layer fails on its format and the third on its length.
             // The first must be reported whichever failure is noticed earlier.
             writeFile(d / "layer1.png", "just some text\n");
             writeRedImage(d / "layer3.png", 40, 40, std::vector<int>(1600, 7));
             std::string png = readFile(d / "layer3.png");
             writeFile(d / "layer3.png", png.substr(0, png.size() / 2));
         },
         "layer1.png: cannot load image: Unsupported image format"},
        // A name's bytes that a terminal would obey are shown as values are; UTF-8 stays.
        {"terminal escape in a layer's name",
         [](const TempDir& d, BuildSetup& s) {
             // No such file exists, so the name ends up in the error line, where the ESC and BEL
             // bytes must appear as the visible text \x1b and \x07.
             s.layerPaths[1] = "\x1b]0;pwn\x07";
             writeFile(d / "configMap.txt", mapConfigText(s));
         },
         "\\x1b]0;pwn\\x07: cannot open: No such file or directory"},
        {"C1 control, DEL and a byte that is no UTF-8 in a layer's name",
         [](const TempDir& d, BuildSetup& s) {
             // The bytes c3 a9 are a printable letter and pass unchanged. The pair c2 9b is
             // well-formed UTF-8 too, but encodes a control character, so both its bytes are
             // escaped, as are 7f and ff, a byte that never occurs in UTF-8.
             s.layerPaths[2] = "\xc3\xa9t\xc3\xa9\xc2\x9b\x7f\xff.png";
             writeFile(d / "configMap.txt", mapConfigText(s));
         },
         "\xc3\xa9t\xc3\xa9\\xc2\\x9b\\x7f\\xff.png: cannot open: No such file or directory"},
    };
    for (const BadInput& c : cases)
        expectRefused(c);
}

TEST(MapbuildErrors, OutputsThatCannotBeWrittenAreFoundBeforeAnyWrite) {
    const BadInput cases[] = {
        {"grid file's folder missing",
         [](const TempDir& d, BuildSetup& s) {
             s.gridPath = "absent/grid.txt";
             writeFile(d / "configMap.txt", mapConfigText(s));
         },
         "absent: no such folder (create it; mapbuild never creates folders)"},
        {"grid file's folder is a file",
         [](const TempDir& d, BuildSetup& s) {
             // Uses the earlier grid file, which expectRefused has already written, as the folder
             // part of the path.
             s.gridPath = "grid.txt/grid.txt";
             writeFile(d / "configMap.txt", mapConfigText(s));
         },
         "grid.txt: not a folder"},
        {"no map folder", [](const TempDir& d, BuildSetup&) { rmdir((d / "map").c_str()); },
         "map: no such folder (create it; mapbuild never creates folders)"},
        {"map folder of a map name with a folder part",
         [](const TempDir& d, BuildSetup& s) {
             // The map folder itself exists here; only west inside it is absent, and the message
             // must name that part.
             s.mapName = "west/isle";
             writeFile(d / "configMap.txt", mapConfigText(s));
         },
         "map/west: no such folder (create it; mapbuild never creates folders)"},
        {"map is a file",
         [](const TempDir& d, BuildSetup&) {
             // rmdir removes only an empty folder, so this needs the map folder to have nothing in
             // it yet.
             rmdir((d / "map").c_str());
             writeFile(d / "map", "");
         },
         "map: not a folder"},
        {"chunk name longer than the file system allows",
         [](const TempDir& d, BuildSetup& s) {
             // 250 letters and the 8 of "_0_0.bmp" make 258 bytes. The expected 255 is the file
             // system's limit for one name, so the test needs temporary folders on a file system
             // with that limit.
             s.mapName = std::string(250, 'n');
             writeFile(d / "configMap.txt", mapConfigText(s));
         },
         "map/" + std::string(250, 'n') +
             "_0_0.bmp: file name too long: 258 bytes, more than the 255 that map allows"},
        {"path is a folder",
         [](const TempDir& d, BuildSetup& s) {
             // Names an existing folder as the grid file. Its parent is fine, so the checks on
             // missing folders do not catch it.
             s.gridPath = "map";
             writeFile(d / "configMap.txt", mapConfigText(s));
         },
         "map: cannot replace: Is a directory"},
    };
    for (const BadInput& c : cases)
        expectRefused(c);
}

TEST(MapbuildErrors, MapNamesLeadingOutOfTheMapFolderAreRefusedWithOrWithoutTmx) {
    // Two names climb out at once. "west/../../x" first goes down, then up twice, and "./../x"
    // hides the climb behind a dot, so looking only at the start of the name would not be enough.
    for (const char* name : {"../../escaped", "../x", "west/../../x", "./../x"}) {
        BadInput c = {name,
                      [name](const TempDir& d, BuildSetup& s) {
                          // With west present, "west/../../x" is a path the file system could
                          // follow. The refusal must then come from the name itself and not from a
                          // missing folder.
                          makeDir(d / "map/west");
                          s.mapName = name;
                          writeFile(d / "configMap.txt", mapConfigText(s));
                      },
                      "configMap.txt: value 10 (mapName) \"" + std::string(name) +
                          "\": leads out of the map folder; a map name may name folders inside "
                          "map/ only"};
        expectRefused(c);
        // Runs in a new folder, so the same spoil function can make map/west again.
        expectRefused(c, {"--tmx"});
    }
}

TEST(MapbuildErrors, MapNamesWithFoldersInsideTheMapFolderWriteThere) {
    TempDir dir;
    BuildSetup setup;
    // Comes down to west/isle: the dot stays in place, and deep is entered and left again.
    setup.mapName = "west/./deep/../isle";
    writeBuildFolder(dir, setup);
    makeDir(dir / "map/west");
    // Has to exist even though nothing is written in it, because a path through "deep/.." resolves
    // only if deep is there.
    makeDir(dir / "map/west/deep");
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    RunOptions options;
    options.args = {"--tmx"};
    RunResult result = runIn(dir.path, kMapbuild, options);
    ASSERT_EQ(result.status, 0) << result.err;
    // The complete listing shows that the files landed in west, that deep is still there and that
    // no temporary file remains.
    EXPECT_EQ(listDir(dir / "map/west"),
              (std::vector<std::string>{"deep", "isle.tmx", "isle.tsx", "isle_0_0.bmp",
                                        "isle_apercu.bmp"}));
    // The Tiled files name their tile set and images from where they are.
    EXPECT_NE(readFile(dir / "map/west/isle.tmx").find("source=\"isle.tsx\""), std::string::npos);
    // Two steps up, as map/west is two folders deep. Counting the parts of the name as written
    // would give more.
    EXPECT_NE(readFile(dir / "map/west/isle.tsx").find("source=\"../../tuiles/0.png\""),
              std::string::npos);
}

TEST(MapbuildErrors, WriteFailureKeepsTheEarlierGridAndLeavesNoTemporaryFile) {
    TempDir dir;
    BuildSetup setup;
    // One chunk covers the whole map, and tiles of one pixel keep its image small, while 400 x 40
    // = 16000 tiles make a long grid text.
    setup.mapWidth = 400;
    setup.mapHeight = 40;
    setup.chunkWidth = 400;
    setup.chunkHeight = 40;
    setup.tileWidth = setup.tileHeight = 1;
    setup.classCounts[0] = 256;
    writeBuildFolder(dir, setup);
    std::vector<int> reds;
    for (int i = 0; i < 400; ++i)
        reds.push_back(i % 256);
    // A single row of reds serves all 40 rows of the map.
    writeRedRow(dir / "layer1.png", reds);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    writeFile(dir / "grid.txt", kOldGrid);
    std::vector<std::string> before = listDir(dir.path);
    RunOptions options;
    // Low enough to stop the grid partway: 16000 numbers of at least one digit, with something
    // between them, already take about 32000 bytes.
    options.fileSizeLimit = 20000;  // the grid text is about 60 kB
    RunResult result = runIn(dir.path, kMapbuild, options);
    EXPECT_EQ(result.status, 1);
    // "File too large" is the system's text for EFBIG, the error for a write beyond the file size
    // limit. The program must report it and exit with 1 instead of being ended by a signal.
    EXPECT_EQ(result.err, "mapbuild: grid.txt: cannot write: File too large\n");
    // Holds only if the new text goes somewhere other than grid.txt until it is complete; writing
    // in place would have lost the earlier grid by the time the limit was reached.
    EXPECT_EQ(readFile(dir / "grid.txt"), kOldGrid);
    EXPECT_EQ(listDir(dir.path), before);
}

}  // namespace

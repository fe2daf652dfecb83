// End to end: the real maplegend on class lists written by the tests, checked through the
// legend file byte for byte, its one warning or error line and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// MAPLEGEND_PATH is a macro that the build must define as a string, the path of the program to
// run; without it these tests do not compile.
const std::string kMaplegend = MAPLEGEND_PATH;
// No test expects this text from the program itself, so finding it after a run proves the earlier
// file was left alone, and finding anything else proves it was replaced.
const std::string kOldLegend = "an earlier legend\n";

using Words = std::vector<std::string>;

// The twelve lines of three lists (2) sea land, (2) flat hill, (3) dry wet frozen.
const std::string kWorkedExample =
    "0 : sea, flat, dry.\n"
    "1 : sea, flat, wet.\n"
    "2 : sea, flat, frozen.\n"
    "3 : sea, hill, dry.\n"
    "4 : sea, hill, wet.\n"
    "5 : sea, hill, frozen.\n"
    "6 : land, flat, dry.\n"
    "7 : land, flat, wet.\n"
    "8 : land, flat, frozen.\n"
    "9 : land, hill, dry.\n"
    "10 : land, hill, wet.\n"
    "11 : land, hill, frozen.\n";

// Words laid out as a file: `before` the first, `between` each two, `after` the last.
std::string layout(const Words& words, const std::string& between = "\n",
                   const std::string& before = "", const std::string& after = "\n") {
    std::string text = before;
    // The separator goes in front of each word but the first, so n words get n - 1 separators:
    // "2", "sea", "land" with the defaults become "2\nsea\nland\n". An empty list gives just
    // `before` and `after`.
    for (size_t i = 0; i < words.size(); ++i)
        text += (i ? between : "") + words[i];
    return text + after;
}

// A class list file: the count, then the names.
std::string classList(const std::string& count, Words names) {
    // The list is taken by value, so putting the count in front leaves the caller's names as they
    // were. The count is text, which lets tests write spellings such as "-0" and counts that do
    // not match the names.
    names.insert(names.begin(), count);
    return layout(names);
}

// Writes configListe.txt naming the three lists and the legend, and the lists themselves.
void writeLists(const TempDir& dir, const std::string (&texts)[3],
                const std::string& legendPath = "legend.txt") {
    // The order matters: these are lists one, two and three of the legend, the first changing
    // slowest and the third fastest, and the expected messages name the files by it.
    const std::string paths[3] = {"soils.txt", "relief.txt", "climate.txt"};
    // The legend's path is only named here, not created, so a caller that wants an earlier legend
    // writes it separately.
    writeFile(dir / "configListe.txt", layout({paths[0], paths[1], paths[2], legendPath}));
    for (int list = 0; list < 3; ++list)
        writeFile(dir / paths[list], texts[list]);
}

void writeWorkedExample(const TempDir& dir) {
    writeLists(dir, {classList("2", {"sea", "land"}), classList("2", {"flat", "hill"}),
                     classList("3", {"dry", "wet", "frozen"})});
}

// Runs maplegend, expects a silent success that added no file but "legend.txt", and
// returns the legend.
std::string runLegend(const TempDir& dir, const RunOptions& options = {}) {
    // The folder is listed before the run, so a leftover temporary file shows as a difference
    // afterwards. A replaced legend adds no name; a new one is added and sorted into place,
    // because the two lists are compared in order.
    std::vector<std::string> expected = listDir(dir.path);
    if (!fileExists(dir / "legend.txt")) {
        expected.push_back("legend.txt");
        std::sort(expected.begin(), expected.end());
    }
    RunResult result = runIn(dir.path, kMaplegend, options);
    // EXPECT is needed because the ASSERT macros return without a value, which a function
    // returning a string does not allow. After a failure the remaining checks still run and the
    // legend is still read.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(listDir(dir.path), expected);
    return readFile(dir / "legend.txt");
}

// The lines a legend of the given names must hold, built the long way round.
std::string expectedLegend(const Words& first, const Words& second, const Words& third) {
    std::string text;
    // The number runs on through all three loops, so it equals i * (second size) * (third size) +
    // j * (third size) + k. In the worked example land, flat, wet has i = 1, j = 0, k = 1, which
    // gives 6 + 0 + 1 = 7.
    int n = 0;
    for (const std::string& a : first)
        for (const std::string& b : second)
            for (const std::string& c : third)
                text += std::to_string(n++) + " : " + a + ", " + b + ", " + c + ".\n";
    return text;
}

// Each name carries its own index, numbered("a", 3) being a0, a1, a2, so a wrong line shows which
// entry was picked. A count of zero or less gives no names.
Words numbered(const std::string& prefix, int count) {
    Words names;
    for (int i = 0; i < count; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

TEST(MaplegendLines, TheWorkedExampleWhateverTheLayoutOfTheFiles) {
    struct Layout {
        const char* name;
        std::string before, between, after;
    };
    const Layout layouts[] = {
        {"one word per line, LF", "", "\n", "\n"},
        {"one word per line, CR LF", "", "\r\n", "\r\n"},
        {"all on one line with spaces", "", " ", "\n"},
        {"tabs, no final line end", "", "\t", ""},
        {"indented, blank lines, CR LF", "\r\n  ", "\r\n\r\n\t ", " \r\n\r\n"},
        {"vertical tabs and form feeds", "\f", "\v \f", "\v"},
    };
    for (const Layout& l : layouts) {
        // A fresh folder for each layout keeps the legend of one from passing as the result of the
        // next.
        TempDir dir;
        // The configuration and the class lists share the layout under test, so both are read with
        // the same separators and line ends.
        auto file = [&](const Words& words) { return layout(words, l.between, l.before, l.after); };
        writeFile(dir / "configListe.txt",
                  file({"soils.txt", "relief.txt", "climate.txt", "legend.txt"}));
        writeFile(dir / "soils.txt", file({"2", "sea", "land"}));
        // The sign here and the leading zeros in the next list must read as plain 2 and 3.
        writeFile(dir / "relief.txt", file({"+2", "flat", "hill"}));
        writeFile(dir / "climate.txt", file({"003", "dry", "wet", "frozen"}));
        EXPECT_EQ(runLegend(dir), kWorkedExample) << l.name;
    }
}

TEST(MaplegendLines, ReplacesAnEarlierLegend) {
    TempDir dir;
    writeWorkedExample(dir);
    writeFile(dir / "legend.txt", kOldLegend);
    EXPECT_EQ(runLegend(dir), kWorkedExample);
}

TEST(MaplegendLines, LegendInAnotherFolder) {
    TempDir dir;
    makeDir(dir / "out");
    writeLists(dir, {classList("1", {"a"}), classList("1", {"b"}), classList("2", {"c", "d"})},
               "out/legend.txt");
    // runLegend cannot be used here, as it looks for the legend beside the configuration.
    RunResult result = runIn(dir.path, kMaplegend);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readFile(dir / "out/legend.txt"), "0 : a, b, c.\n1 : a, b, d.\n");
    // Listing the target folder catches a temporary file left next to the legend.
    EXPECT_EQ(listDir(dir / "out"), Words{"legend.txt"});
    EXPECT_FALSE(fileExists(dir / "legend.txt"));
}

TEST(MaplegendLines, ALegendNamedLikeAClassListReplacesItOnlyAfterItWasRead) {
    TempDir dir;
    // The fourth path repeats the third. If the program emptied its output before reading the
    // lists, the climate count would be gone and the run would fail.
    writeLists(dir,
               {classList("2", {"sea", "land"}), classList("2", {"flat", "hill"}),
                classList("3", {"dry", "wet", "frozen"})},
               "climate.txt");
    RunResult result = runIn(dir.path, kMaplegend);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readFile(dir / "climate.txt"), kWorkedExample);
}

TEST(MaplegendLines, OneClassEachGivesOneLine) {
    TempDir dir;
    writeLists(dir, {classList("1", {"only"}), classList("1", {"one"}), classList("1", {"each"})});
    EXPECT_EQ(runLegend(dir), "0 : only, one, each.\n");
}

TEST(MaplegendLines, NamesBeyondTheCountAreIgnored) {
    TempDir dir;
    // With the surplus names used there would be 4 x 3 x 4 = 48 lines instead of 12.
    writeLists(dir, {classList("2", {"sea", "land", "lake", "ice"}),
                     classList("2", {"flat", "hill", "peak"}),
                     classList("3", {"dry", "wet", "frozen", "hot"})});
    EXPECT_EQ(runLegend(dir), kWorkedExample);
}

TEST(MaplegendLines, LongNamesAreWrittenWhole) {
    // Every printable character but the space, format directives and commas included.
    auto name = [](size_t length) {
        // The characters run from '!' to '~', 94 in ASCII, and then start again, so 99 characters
        // are the whole range followed by its first five. The space stays out because it would
        // split the name into two words.
        std::string text;
        for (size_t i = 0; text.size() < length; ++i)
            text += static_cast<char>('!' + i % 94);
        return text;
    };
    // Lengths on both sides of 100 and one far above it would expose a name cut to a fixed size,
    // and "%d%s%n" would expose a name used as a format string.
    const Words first = {name(99), "short"};
    const Words second = {name(700)};
    const Words third = {"%d%s%n", name(100)};
    TempDir dir;
    writeLists(dir, {classList("2", first), classList("1", second), classList("2", third)});
    EXPECT_EQ(runLegend(dir), expectedLegend(first, second, third));
}

TEST(MaplegendLines, OneFileNamedForAllThreeListsIsReadFromItsStartForEach) {
    TempDir dir;
    // The word after the third name matters: a reader that carried on from where the previous list
    // stopped would meet "extra" where it needs a count.
    writeFile(dir / "configListe.txt", "same.txt same.txt same.txt legend.txt\n");
    writeFile(dir / "same.txt", "3 red green blue extra\n");
    const Words names = {"red", "green", "blue"};
    std::string legend = runLegend(dir);
    EXPECT_EQ(legend, expectedLegend(names, names, names));
    EXPECT_EQ(lineCount(legend), 27);
}

TEST(MaplegendLines, LineNIsTileNumberNUpToTheLastOne) {
    // Unequal counts in both orders, each with the product 1001, would reveal a numbering that
    // multiplies by the wrong list's count. The cases with 300 put the whole length into the last
    // or the first list.
    const int counts[][3] = {{7, 11, 13}, {13, 11, 7}, {1, 1, 300}, {300, 1, 1}, {2, 3, 4}};
    for (const auto& c : counts) {
        TempDir dir;
        const Words first = numbered("a", c[0]), second = numbered("b", c[1]),
                    third = numbered("c", c[2]);
        writeLists(dir,
                   {classList(std::to_string(c[0]), first), classList(std::to_string(c[1]), second),
                    classList(std::to_string(c[2]), third)});
        std::string legend = runLegend(dir);
        int tiles = c[0] * c[1] * c[2];
        EXPECT_EQ(lineCount(legend), tiles);
        // The search starts before the final newline and so finds the one that ends the line
        // before last; the text after it is the last line.
        std::string last = legend.substr(legend.rfind('\n', legend.size() - 2) + 1);
        // This line is worked out from the counts alone, independently of the loops in
        // expectedLegend. For 7, 11, 13 it is "1000 : a6, b10, c12.".
        EXPECT_EQ(last, std::to_string(tiles - 1) + " : a" + std::to_string(c[0] - 1) + ", b" +
                            std::to_string(c[1] - 1) + ", c" + std::to_string(c[2] - 1) + ".\n");
        EXPECT_EQ(legend, expectedLegend(first, second, third));
    }
}

TEST(MaplegendEmpty, ACountBelowOneGivesAnEmptyLegendAndOneWarning) {
    struct Case {
        const char* name;
        // Counts are kept as text so that "-0" can be written as it stands; the warning is
        // expected to show its value, 0.
        std::string counts[3];
        bool earlierLegend;
        std::string warning;
    };
    // The warning names the first list whose count is below one, in file order. In the third case
    // 40 x 50 x -2147483648 does not fit in 32 bits, yet the outcome must be the same warning and
    // not an error about too many tiles.
    const Case cases[] = {
        {"first zero", {"0", "2", "3"}, true, "soils.txt: class count 0: the legend has no lines"},
        {"second negative",
         {"2", "-3", "3"},
         false,
         "relief.txt: class count -3: the legend has no lines"},
        {"third at the 32-bit minimum",
         {"40", "50", "-2147483648"},
         true,
         "climate.txt: class count -2147483648: the legend has no lines"},
        {"all below one, the first named",
         {"-0", "-1", "0"},
         true,
         "soils.txt: class count 0: the legend has no lines"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Names follow every count, so that only the count decides.
        std::string texts[3];
        for (int list = 0; list < 3; ++list) {
            // At least five names are written, and more where the count asks for more, as with 40
            // and 50, so no list is too short. The lowest count, -2147483648, still fits the
            // 32-bit int that std::stoi returns here.
            int count = std::max(std::stoi(c.counts[list]), 5);
            texts[list] = classList(c.counts[list], numbered("n", count));
        }
        writeLists(dir, texts);
        if (c.earlierLegend)
            writeFile(dir / "legend.txt", kOldLegend);
        std::vector<std::string> expected = listDir(dir.path);
        if (!c.earlierLegend) {
            expected.push_back("legend.txt");
            std::sort(expected.begin(), expected.end());
        }
        // The program is run directly because runLegend demands silence, while here a warning goes
        // with exit status 0.
        RunResult result = runIn(dir.path, kMaplegend);
        EXPECT_EQ(result.status, 0) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, "maplegend: " + c.warning + "\n") << c.name;
        // An empty legend is still a file, so its presence is checked apart from its content.
        EXPECT_TRUE(fileExists(dir / "legend.txt")) << c.name;
        EXPECT_EQ(readFile(dir / "legend.txt"), "") << c.name;
        EXPECT_EQ(listDir(dir.path), expected) << c.name;
    }
}

struct BadInput {
    const char* name;
    // Called once the worked example and the earlier legend are in place, so a case changes just
    // what it needs. It must leave legend.txt alone, since the old text is compared afterwards.
    std::function<void(const TempDir&)> spoil;
    std::string message;  // the whole line, without "maplegend: " and the newline
};

// The worked example with an earlier legend, spoiled by the case: refused with one line,
// exit 1, the legend as it was and no file added or removed.
void expectRefused(const BadInput& c, const RunOptions& options = {}) {
    TempDir dir;
    writeWorkedExample(dir);
    writeFile(dir / "legend.txt", kOldLegend);
    c.spoil(dir);
    // Listed after the spoiling, so files the case itself removed or added do not count as the
    // program's doing.
    std::vector<std::string> before = listDir(dir.path);

    RunResult result = runIn(dir.path, kMaplegend, options);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, "maplegend: " + c.message + "\n") << c.name;
    EXPECT_EQ(readFile(dir / "legend.txt"), kOldLegend) << c.name;
    EXPECT_EQ(listDir(dir.path), before) << c.name;
}

// Overwrites the whole configuration, so `words` must hold all the paths in order, separated by
// spaces; leaving out the last is itself one of the cases.
void setListPaths(const TempDir& dir, const std::string& words) {
    writeFile(dir / "configListe.txt", words + "\n");
}

TEST(MaplegendErrors, ConfigurationThatCannotBeRead) {
    // Values in the messages are counted from 1, so the missing legend path is value 4. The count
    // 4294967298 is 2^32 + 2: cut to 32 bits it would become 2, match the two names and pass
    // unnoticed.
    const BadInput cases[] = {
        {"no configListe.txt",
         [](const TempDir& d) { std::remove((d / "configListe.txt").c_str()); },
         "configListe.txt: cannot open: No such file or directory"},
        {"configListe.txt without a legend path",
         [](const TempDir& d) { setListPaths(d, "soils.txt relief.txt climate.txt"); },
         "configListe.txt: value 4 (legendPath): expected a path, found the end of the file"},
        {"no class list", [](const TempDir& d) { std::remove((d / "relief.txt").c_str()); },
         "relief.txt: cannot open: No such file or directory"},
        {"class list is a folder",
         [](const TempDir& d) {
             // The file must go first, because a folder cannot be made under a name already taken.
             std::remove((d / "climate.txt").c_str());
             makeDir(d / "climate.txt");
         },
         "climate.txt: not a regular file (a folder)"},
        {"malformed count",
         [](const TempDir& d) { writeFile(d / "climate.txt", "3x dry wet frozen\n"); },
         "climate.txt: value 1 (classCount): expected an integer, found \"3x\""},
        {"count beyond 32 bits",
         [](const TempDir& d) { writeFile(d / "soils.txt", "4294967298 sea land\n"); },
         "soils.txt: value 1 (classCount): expected an integer, found \"4294967298\""},
        {"empty class list", [](const TempDir& d) { writeFile(d / "relief.txt", " \r\n"); },
         "relief.txt: value 1 (classCount): expected an integer, found the end of the file"},
        {"too few names",
         [](const TempDir& d) { writeFile(d / "soils.txt", "5\nsea\nland\nlake\n"); },
         "soils.txt: 5 class names expected, the file ends after 3"},
        {"too few names, the last list",
         [](const TempDir& d) { writeFile(d / "climate.txt", "3 dry wet"); },
         "climate.txt: 3 class names expected, the file ends after 2"},
        {"too few names beside a zero count",
         [](const TempDir& d) {
             // The zero count alone would end in a warning and success. The short second list must
             // still be refused, so the names are checked even when the legend would have no
             // lines.
             writeFile(d / "soils.txt", "0\n");
             writeFile(d / "relief.txt", "2 flat\n");
         },
         "relief.txt: 2 class names expected, the file ends after 1"},
        {"one file for all lists, too short",
         [](const TempDir& d) {
             setListPaths(d, "same.txt same.txt same.txt legend.txt");
             writeFile(d / "same.txt", "4 a b c\n");
         },
         "same.txt: 4 class names expected, the file ends after 3"},
    };
    for (const BadInput& c : cases)
        expectRefused(c);
}

TEST(MaplegendErrors, TooManyTileNumbers) {
    // The lists hold far fewer names than they announce, yet the expected error is about the
    // product, so that check has to come before the one for missing names. 2000 x 2000 x 2000 is
    // 8000000000.
    const BadInput cases[] = {
        {"2000 each",
         [](const TempDir& d) {
             writeFile(d / "soils.txt", "2000 sea\n");
             writeFile(d / "relief.txt", "2000 flat\n");
             writeFile(d / "climate.txt", "2000 dry\n");
         },
         "configListe.txt: the class counts 2000 x 2000 x 2000 give more tile numbers than the "
         "largest, 2147483647"},
        {"just over",
         [](const TempDir& d) {
             // 65536 x 32768 is 2147483648, one above the largest allowed product.
             writeFile(d / "soils.txt", "65536 a\n");
             writeFile(d / "relief.txt", "32768 b\n");
             writeFile(d / "climate.txt", "1 c\n");
         },
         "configListe.txt: the class counts 65536 x 32768 x 1 give more tile numbers than the "
         "largest, 2147483647"},
        {"the first two alone too many",
         [](const TempDir& d) {
             // The climate list keeps its count of 3 from the worked example. The first two counts
             // already give 4294967294, so a product held in 32 signed bits would overflow before
             // the third is reached.
             writeFile(d / "soils.txt", "2147483647 a\n");
             writeFile(d / "relief.txt", "2 b\n");
         },
         "configListe.txt: the class counts 2147483647 x 2 x 3 give more tile numbers than the "
         "largest, 2147483647"},
    };
    for (const BadInput& c : cases)
        expectRefused(c);
}

TEST(MaplegendErrors, LegendThatCannotBeWritten) {
    const BadInput cases[] = {
        {"folder missing",
         [](const TempDir& d) {
             setListPaths(d, "soils.txt relief.txt climate.txt absent/legend.txt");
         },
         "absent/legend.txt: cannot create: No such file or directory"},
        {"path is a folder",
         [](const TempDir& d) {
             // The configured path is no longer legend.txt here, so the check of the old text
             // shows that the program did not fall back to that file.
             makeDir(d / "legends");
             writeFile(d / "legends/keep.txt", "kept\n");
             setListPaths(d, "soils.txt relief.txt climate.txt legends");
         },
         "legends: cannot replace: Is a directory"},
    };
    for (const BadInput& c : cases)
        expectRefused(c);
}

TEST(MaplegendErrors, WriteFailureKeepsTheEarlierLegendAndLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        int counts[3];
        // A file size in bytes, which has to be smaller than the legend the counts produce for the
        // write to fail.
        rlim_t limit;
    };
    // A legend that fails at its last flush, and one that fails many lines before its end.
    const Case cases[] = {
        {"twelve lines", {2, 2, 3}, 100},
        {"a hundred thousand lines", {50, 50, 40}, 20000},
    };
    for (const Case& c : cases) {
        const BadInput input = {
            c.name,
            [&c](const TempDir& d) {
                writeLists(d, {classList(std::to_string(c.counts[0]), numbered("a", c.counts[0])),
                               classList(std::to_string(c.counts[1]), numbered("b", c.counts[1])),
                               classList(std::to_string(c.counts[2]), numbered("c", c.counts[2]))});
            },
            "legend.txt: cannot write: File too large"};
        RunOptions options;
        // The limit is handed on to the program's run through the options.
        options.fileSizeLimit = c.limit;
        expectRefused(input, options);
    }
}

}  // namespace

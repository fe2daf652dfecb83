// End to end: both programs' command lines, every option and every misuse, run for real.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "support/build_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

// Runs the real mapbuild and maplegend with given arguments and checks their exit status, their
// messages and the files they write. kCases holds the argument vectors as data: one test runs them
// in turn, and another holds the table against the option lists of common/command_line.h, so an
// option added there without a case here fails. For a run that writes, outputsOf predicts the
// files from the arguments, and withoutProgress strips progress lines before stderr is compared.
// The other tests cover the help text and what -C does to outputs and to the file names in
// messages. Most runs start in map1 of the folders that writeFolders makes, so relative -C values
// count from there.
const std::string kMapbuild = MAPBUILD_PATH;
const std::string kMaplegend = MAPLEGEND_PATH;

using Args = std::vector<std::string>;

// A working folder with a valid map in "map1" and copies in "sub/map2" and "map1/map3" for
// -C, each with its own configuration, so that every run can be told apart.
void writeFolders(const TempDir& dir) {
    // The order matters: map1 and sub stand before the folders that lie inside them.
    for (const std::string& folder : {std::string("map1"), std::string("sub"),
                                      std::string("sub/map2"), std::string("map1/map3")}) {
        makeDir(dir / folder);
        // sub stays without a configuration, and the cases that point -C at it rely on that: they
        // expect configMap.txt or configListe.txt not to be found.
        if (folder == "sub") {
            continue;
        }
        BuildSetup setup;
        // With three classes, reds 0, 128, 255 and 200 read as classes 0, 1, 2 and 1, since 200
        // lies between the start of class 1 at 128 and that of class 2 at 255. A check therefore
        // has an off-value red to warn of, while a build of the same folder prints nothing.
        setup.classCounts[0] = 3;
        writeBuildFolder(dir / folder, setup);
        writeRedRow(dir / (folder + "/layer1.png"), {0, 128, 255, 200});
        writeSolidLayer(dir / (folder + "/layer2.png"), 0);
        writeSolidLayer(dir / (folder + "/layer3.png"), 0);
    }
}

// One run started in map1 and what it must do. Status and writesIn together choose the checks:
// status 0 with an empty writesIn is an answer on stdout, and status 0 with a folder is a silent
// run that writes. Status 1 is a failure and 2 wrong usage, both told on stderr.
struct ArgCase {
    Program program;
    Args args;
    int status;
    std::string firstLine;  // of stdout for status 0 without writes, else of stderr
    std::string writesIn;   // the folder whose outputs the run writes; empty: nothing changes
};

// Text without a newline comes back whole, since find then gives npos. Empty text gives an empty
// line, which is what the silent runs have in the table.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// The second line of a usage error. The table leaves it out, and the test adds it for status 2.
const std::string kTryMapbuild = "Try 'mapbuild --help'.";
const std::string kTryMaplegend = "Try 'maplegend --help'.";

// Several -C add up: .., sub and map2 lead from map1 to sub/map2. A value may stand apart, after =
// or, for a short option, attached as in -j3, and short options may be bundled as in -nj2. A long
// name may be cut while one option fits: --forc is --force, but --for fits --format too and is
// refused, whereas maplegend takes even --f. A new case whose options add or rename files needs
// outputsOf extended as well.
const ArgCase kCases[] = {
    // What a build does, anywhere -C points.
    {Program::Mapbuild, {}, 0, "", "map1"},
    {Program::Mapbuild, {"-C", "map3"}, 0, "", "map1/map3"},
    {Program::Mapbuild, {"--directory=../sub/map2"}, 0, "", "sub/map2"},
    {Program::Mapbuild, {"-C", "..", "-C", "sub", "--directory", "map2"}, 0, "", "sub/map2"},
    {Program::Mapbuild, {"-C."}, 0, "", "map1"},
    {Program::Mapbuild, {"-j", "1"}, 0, "", "map1"},
    {Program::Mapbuild, {"--jobs=64"}, 0, "", "map1"},
    {Program::Mapbuild, {"-j3", "--progress"}, 0, "", "map1"},
    {Program::Mapbuild, {"--jobs", "2", "-C", "map3"}, 0, "", "map1/map3"},
    {Program::Mapbuild, {"--format=png"}, 0, "", "map1"},
    {Program::Mapbuild, {"--format", "bmp"}, 0, "", "map1"},
    {Program::Mapbuild, {"--tmx"}, 0, "", "map1"},
    {Program::Mapbuild, {"--web", "-j2"}, 0, "", "map1"},
    {Program::Mapbuild, {"--overview=average"}, 0, "", "map1"},
    {Program::Mapbuild, {"--compression=small", "--format=png"}, 0, "", "map1"},
    {Program::Mapbuild, {"--overview", "nearest", "--format=png"}, 0, "", "map1"},
    {Program::Mapbuild, {"--tmx", "--format=png", "-j2", "--progress"}, 0, "", "map1"},
    {Program::Mapbuild, {"--force"}, 0, "", "map1"},
    {Program::Mapbuild, {"--band-rows=1"}, 0, "", "map1"},
    {Program::Mapbuild, {"--band-rows", "1000", "--tmx"}, 0, "", "map1"},
    {Program::Mapbuild, {"--seamless", "--band-rows=1", "--web"}, 0, "", "map1"},
    // A merge without the parts of its shards writes nothing.
    {Program::Mapbuild,
     {"--merge=2"},
     1,
     "mapbuild: map/.test.part-*-of-2: cannot merge: missing parts 0 and 1 of 2; run those "
     "shards again (mapbuild --shard=I/2)",
     ""},
    {Program::Mapbuild, {"--placeholders"}, 0, "", "map1"},
    {Program::Mapbuild, {"--transitions"}, 0, "", "map1"},
    {Program::Mapbuild, {"--variants", "--tmx"}, 0, "", "map1"},
    {Program::Mapbuild, {"--clean", "--tmx"}, 0, "", "map1"},
    {Program::Mapbuild,
     {"--check", "--placeholders", "--clean"},
     0,
     "map test: 4 x 2 tiles of 2 x 2 pixels, chunks of 4 x 2 tiles",
     ""},
    {Program::Mapbuild, {"--forc", "-C", "map3"}, 0, "", "map1/map3"},
    // Answers that read and write nothing.
    {Program::Mapbuild, {"-h"}, 0, "Usage: mapbuild [OPTION]...", ""},
    {Program::Mapbuild, {"--help"}, 0, "Usage: mapbuild [OPTION]...", ""},
    {Program::Mapbuild, {"--he"}, 0, "Usage: mapbuild [OPTION]...", ""},
    {Program::Mapbuild, {"-V"}, 0, "mapbuild " TILEMAP_VERSION, ""},
    {Program::Mapbuild, {"--version", "-C", "absent"}, 0, "mapbuild " TILEMAP_VERSION, ""},
    {Program::Mapbuild, {"--check", "--help"}, 0, "Usage: mapbuild [OPTION]...", ""},
    {Program::Mapbuild,
     {"-n"},
     0,
     "map test: 4 x 2 tiles of 2 x 2 pixels, chunks of 4 x 2 tiles",
     ""},
    {Program::Mapbuild,
     {"--check", "-j", "2", "-C", "map3"},
     0,
     "map test: 4 x 2 tiles of 2 x 2 pixels, chunks of 4 x 2 tiles",
     ""},
    {Program::Mapbuild,
     {"-nj2"},
     0,
     "map test: 4 x 2 tiles of 2 x 2 pixels, chunks of 4 x 2 tiles",
     ""},
    // Folders that cannot be entered.
    {Program::Mapbuild,
     {"-C", "absent"},
     1,
     "mapbuild: absent: cannot enter: No such file or directory",
     ""},
    {Program::Mapbuild,
     {"-C", "configMap.txt"},
     1,
     "mapbuild: configMap.txt: cannot enter: Not a directory",
     ""},
    {Program::Mapbuild,
     {"-C", "map3", "-C", "map3"},
     1,
     "mapbuild: map3/map3: cannot enter: No such file or directory",
     ""},
    // After -C a file is named as it is reached from where the run started: the folders
    // joined as given, not normalised; an absolute one replaces those before it.
    {Program::Mapbuild,
     {"-C", "../sub", "--check"},
     1,
     "mapbuild: ../sub/configMap.txt: cannot open: No such file or directory (run mapbuild in "
     "the map's folder, or name it with -C DIR)",
     ""},
    {Program::Mapbuild,
     {"-C", "..", "-C", "sub/", "-C", "."},
     1,
     "mapbuild: ../sub/./configMap.txt: cannot open: No such file or directory (run mapbuild "
     "in the map's folder, or name it with -C DIR)",
     ""},
    {Program::Mapbuild,
     {"-C", "map3", "-C", "/proc/self/fdinfo", "-C", "no-such-folder"},
     1,
     "mapbuild: /proc/self/fdinfo/no-such-folder: cannot enter: No such file or directory",
     ""},
    // Wrong usage.
    {Program::Mapbuild, {"--foo"}, 2, "mapbuild: unknown option '--foo'", ""},
    {Program::Mapbuild,
     {"--c"},
     2,
     "mapbuild: option '--c' is ambiguous: it may be --check, --compression, --clean",
     ""},
    {Program::Mapbuild, {"--foo=bar"}, 2, "mapbuild: unknown option '--foo'", ""},
    {Program::Mapbuild, {"-x"}, 2, "mapbuild: unknown option '-x'", ""},
    {Program::Mapbuild, {"-hx"}, 2, "mapbuild: unknown option '-x'", ""},
    {Program::Mapbuild, {"--help=yes"}, 2, "mapbuild: option '--help' takes no value", ""},
    {Program::Mapbuild, {"--check=1"}, 2, "mapbuild: option '--check' takes no value", ""},
    {Program::Mapbuild, {"--progress=on"}, 2, "mapbuild: option '--progress' takes no value", ""},
    {Program::Mapbuild, {"--tmx=yes"}, 2, "mapbuild: option '--tmx' takes no value", ""},
    {Program::Mapbuild, {"--web=png"}, 2, "mapbuild: option '--web' takes no value", ""},
    {Program::Mapbuild, {"--force=1"}, 2, "mapbuild: option '--force' takes no value", ""},
    {Program::Mapbuild, {"--format"}, 2, "mapbuild: option '--format' needs a value", ""},
    {Program::Mapbuild,
     {"--format=gif"},
     2,
     "mapbuild: option '--format': expected bmp, png or webp, found 'gif'",
     ""},
    {Program::Mapbuild, {"--overview"}, 2, "mapbuild: option '--overview' needs a value", ""},
    {Program::Mapbuild,
     {"--band-rows=0"},
     2,
     "mapbuild: option '--band-rows': expected a whole number of at least 1, found '0'",
     ""},
    {Program::Mapbuild,
     {"--merge=-1"},
     2,
     "mapbuild: option '--merge': expected a whole number from 1 to 65536, found '-1'",
     ""},
    {Program::Mapbuild,
     {"--shard=2/2"},
     2,
     "mapbuild: option '--shard': expected I/N, two whole numbers with 0 <= I < N <= 65536, found "
     "'2/2'",
     ""},
    {Program::Mapbuild,
     {"--shard", "0/0"},
     2,
     "mapbuild: option '--shard': expected I/N, two whole numbers with 0 <= I < N <= 65536, found "
     "'0/0'",
     ""},
    {Program::Mapbuild,
     {"--shard=1"},
     2,
     "mapbuild: option '--shard': expected I/N, two whole numbers with 0 <= I < N <= 65536, found "
     "'1'",
     ""},
    {Program::Mapbuild,
     {"--shard=-1/3"},
     2,
     "mapbuild: option '--shard': expected I/N, two whole numbers with 0 <= I < N <= 65536, found "
     "'-1/3'",
     ""},
    {Program::Mapbuild,
     {"--shard=1/3x"},
     2,
     "mapbuild: option '--shard': expected I/N, two whole numbers with 0 <= I < N <= 65536, found "
     "'1/3x'",
     ""},
    {Program::Mapbuild,
     {"--shard=0/2", "--merge=2"},
     2,
     "mapbuild: options '--shard' and '--merge' are separate runs: give one of them",
     ""},
    {Program::Mapbuild,
     {"--watch", "--check"},
     2,
     "mapbuild: option '--watch' builds the whole map again and again: it takes no '--check'",
     ""},
    {Program::Mapbuild,
     {"--serve=0", "--clean"},
     2,
     "mapbuild: option '--serve' builds the whole map again and again: it takes no '--clean'",
     ""},
    {Program::Mapbuild,
     {"--clean", "--shard=0/2"},
     2,
     "mapbuild: option '--clean' builds the whole map at once: it takes no '--band-rows', "
     "'--shard' or '--merge'",
     ""},
    {Program::Mapbuild,
     {"--merge=2", "--placeholders"},
     2,
     "mapbuild: option '--placeholders' builds the whole map at once: it takes no '--band-rows', "
     "'--shard' or '--merge'",
     ""},
    {Program::Mapbuild,
     {"--web", "--band-rows=2", "--shard=1/2"},
     2,
     "mapbuild: option '--web' builds a shard's rows at once: with '--shard' it takes no "
     "'--band-rows'",
     ""},
    {Program::Mapbuild,
     {"--check", "--shard=0/2"},
     2,
     "mapbuild: option '--check' checks a whole build: it takes no '--shard' or '--merge'",
     ""},
    {Program::Mapbuild,
     {"--overview=box"},
     2,
     "mapbuild: option '--overview': expected nearest or average, found 'box'",
     ""},
    {Program::Mapbuild,
     {"--format", "PNG"},
     2,
     "mapbuild: option '--format': expected bmp, png or webp, found 'PNG'",
     ""},
    {Program::Mapbuild,
     {"--f"},
     2,
     "mapbuild: option '--f' is ambiguous: it may be --format, --force",
     ""},
    {Program::Mapbuild,
     {"--for=png"},
     2,
     "mapbuild: option '--for' is ambiguous: it may be --format, --force",
     ""},
    {Program::Mapbuild, {"-C"}, 2, "mapbuild: option '-C' needs a value", ""},
    {Program::Mapbuild, {"--directory"}, 2, "mapbuild: option '--directory' needs a value", ""},
    {Program::Mapbuild, {"-j"}, 2, "mapbuild: option '-j' needs a value", ""},
    {Program::Mapbuild, {"--jobs"}, 2, "mapbuild: option '--jobs' needs a value", ""},
    {Program::Mapbuild,
     {"-j", "0"},
     2,
     "mapbuild: option '--jobs': expected a whole number of at least 1, found '0'",
     ""},
    {Program::Mapbuild,
     {"--jobs=-3"},
     2,
     "mapbuild: option '--jobs': expected a whole number of at least 1, found '-3'",
     ""},
    {Program::Mapbuild,
     {"-jfour"},
     2,
     "mapbuild: option '--jobs': expected a whole number of at least 1, found 'four'",
     ""},
    {Program::Mapbuild,
     {"--jobs=99999999999"},
     2,
     "mapbuild: option '--jobs': expected a whole number of at least 1, found '99999999999'",
     ""},
    {Program::Mapbuild, {"--ver"}, 0, "mapbuild " TILEMAP_VERSION, ""},
    {Program::Mapbuild,
     {"/some/folder"},
     2,
     "mapbuild: unexpected argument '/some/folder' (mapbuild takes its configuration from the "
     "working folder; -C DIR works in another)",
     ""},
    {Program::Mapbuild,
     {"--help", "configMap.txt"},
     2,
     "mapbuild: unexpected argument 'configMap.txt' (mapbuild takes its configuration from the "
     "working folder; -C DIR works in another)",
     ""},
    {Program::Mapbuild,
     {"--", "-h"},
     2,
     "mapbuild: unexpected argument '-h' (mapbuild takes its configuration from the working "
     "folder; -C DIR works in another)",
     ""},
    {Program::Mapbuild,
     {"-j", "2", "extra"},
     2,
     "mapbuild: unexpected argument 'extra' (mapbuild takes its configuration from the working "
     "folder; -C DIR works in another)",
     ""},
    {Program::Mapbuild, {"--foo\x01"}, 2, "mapbuild: unknown option '--foo\\x01'", ""},

    // The legend lister.
    {Program::Maplegend, {}, 0, "", "map1"},
    {Program::Maplegend, {"-C", "map3"}, 0, "", "map1/map3"},
    {Program::Maplegend, {"--directory=../sub/map2"}, 0, "", "sub/map2"},
    {Program::Maplegend, {"--force"}, 0, "", "map1"},
    {Program::Maplegend,
     {"-C", "../sub"},
     1,
     "maplegend: ../sub/configListe.txt: cannot open: No such file or directory",
     ""},
    {Program::Maplegend, {"--f"}, 0, "", "map1"},
    {Program::Maplegend, {"-h"}, 0, "Usage: maplegend [OPTION]...", ""},
    {Program::Maplegend, {"--help"}, 0, "Usage: maplegend [OPTION]...", ""},
    {Program::Maplegend, {"-V"}, 0, "maplegend " TILEMAP_VERSION, ""},
    {Program::Maplegend, {"--version"}, 0, "maplegend " TILEMAP_VERSION, ""},
    {Program::Maplegend,
     {"-C", "absent"},
     1,
     "maplegend: absent: cannot enter: No such file or directory",
     ""},
    {Program::Maplegend, {"-j", "2"}, 2, "maplegend: unknown option '-j'", ""},
    {Program::Maplegend, {"--jobs=2"}, 2, "maplegend: unknown option '--jobs'", ""},
    {Program::Maplegend, {"--check"}, 2, "maplegend: unknown option '--check'", ""},
    {Program::Maplegend, {"--progress"}, 2, "maplegend: unknown option '--progress'", ""},
    {Program::Maplegend, {"-n"}, 2, "maplegend: unknown option '-n'", ""},
    {Program::Maplegend, {"--tmx"}, 2, "maplegend: unknown option '--tmx'", ""},
    {Program::Maplegend, {"--clean"}, 2, "maplegend: unknown option '--clean'", ""},
    {Program::Maplegend, {"--placeholders"}, 2, "maplegend: unknown option '--placeholders'", ""},
    {Program::Maplegend, {"--seamless"}, 2, "maplegend: unknown option '--seamless'", ""},
    {Program::Maplegend, {"--format=png"}, 2, "maplegend: unknown option '--format'", ""},
    {Program::Maplegend, {"-C"}, 2, "maplegend: option '-C' needs a value", ""},
    {Program::Maplegend, {"--version=2"}, 2, "maplegend: option '--version' takes no value", ""},
    {Program::Maplegend,
     {"legend.txt"},
     2,
     "maplegend: unexpected argument 'legend.txt' (maplegend takes its configuration from the "
     "working folder; -C DIR works in another)",
     ""},
};

// The files a run in `folder` with `args` writes, relative to the top folder.
std::set<std::string> outputsOf(Program program, const std::string& folder, const Args& args) {
    // The legend lister has one output whatever its options, so the scan of the arguments below
    // concerns mapbuild alone.
    if (program == Program::Maplegend) {
        return {folder + "/legend.txt"};
    }
    // The options that add or rename files are looked for in the full spellings that the table
    // uses. An abbreviation such as --tm would go unseen, and its files would then count as stray
    // changes.
    bool png = false, tmx = false, web = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // A lone --format needs a value after it, since args[i + 1] is read. The caller asks only
        // for cases that write, and --format without a value is a usage error with an empty
        // writesIn. A writing case with webp would need a branch of its own.
        png = png || args[i] == "--format=png" || (args[i] == "--format" && args[i + 1] == "png");
        tmx = tmx || args[i] == "--tmx";
        web = web || args[i] == "--web";
    }
    std::string extension = png ? ".png" : ".bmp";
    // The map of 4 x 2 tiles fits one chunk, so a single chunk image, test_0_0, stands beside the
    // grid and the overview.
    std::set<std::string> outputs = {folder + "/grid.txt", folder + "/map/test_0_0" + extension,
                                     folder + "/map/test_apercu" + extension};
    if (tmx) {
        outputs.insert(folder + "/map/test.tmx");
        outputs.insert(folder + "/map/test.tsx");
    }
    if (web) {
        // The pyramid of a map within one image, level 0 alone in folders of its own, the
        // data file of its one chunk, and the page that shows it.
        for (const char* path : {"", "/0", "/0/0", "/0/0/0.png", "/data", "/data/0_0.js"}) {
            // Folders are expected like files, because the snapshot of the tree lists them too.
            // The empty path stands for test_tiles itself.
            outputs.insert(folder + "/map/test_tiles" + path);
        }
        outputs.insert(folder + "/map/test.html");
    }
    return outputs;
}

// The standard error of a run without what --progress writes on a pipe: a line as each phase
// begins and the closing line of a build, which must end it.
std::string withoutProgress(const std::string& err, const Args& args) {
    // Only the exact argument counts. With --progress=on the run ends as a usage error, whose
    // message has to stay whole.
    bool progress = false;
    for (const std::string& arg : args)
        progress = progress || arg == "--progress";
    if (!progress)
        return err;
    // Matches a single line, because the dot stops at a newline. The figures are left open, as
    // they depend on the run.
    const std::regex phaseLine("mapbuild: [a-z ]+: [0-9]+ of [0-9]+ [a-z ]+ \\([0-9]+ %\\), .*\n");
    // The part on warnings is optional, and both the singular and the plural match. The pattern is
    // tied to the end of the text, so it does not match a closing line with more output after it.
    const std::regex closingLine(
        "mapbuild: built in [0-9]+\\.[0-9]{2} s: [0-9]+ images, [0-9]+ written, [0-9]+ "
        "unchanged(, [0-9]+ warnings?)?\n$");
    // Without a closing line at the end the text goes back untouched. The caller expects empty
    // stderr from a run that builds, so the missing line fails there instead of being hidden.
    if (!std::regex_search(err, closingLine))
        return err;
    // The closing line goes first, then the phase lines. Whatever else the run printed is left
    // over and fails the caller's comparison.
    return std::regex_replace(std::regex_replace(err, closingLine, ""), phaseLine, "");
}

// Judges a case by its status, by its first line, by the stream that has to stay empty and by the
// changes in the whole tree of folders, not just in the one the run works in.
TEST(CommandLine, EveryArgumentVectorGivesItsStatusFirstLineAndWrites) {
    for (const ArgCase& c : kCases) {
        // Fresh folders for each case: outputs of an earlier run would already be there and could
        // hide that a later one wrote nothing.
        TempDir dir;
        writeFolders(dir);
        std::map<std::string, FileState> before = treeState(dir.path);
        RunOptions options;
        options.args = c.args;
        const std::string& program = c.program == Program::Mapbuild ? kMapbuild : kMaplegend;
        RunResult result = runIn(dir / "map1", program, options);
        // Done before the comparisons, so a run with --progress is held to the same empty stderr
        // as one without.
        result.err = withoutProgress(result.err, c.args);
        std::string label = std::string(programName(c.program));
        for (const std::string& arg : c.args)
            label += " " + arg;

        EXPECT_EQ(result.status, c.status) << label << "\n" << result.err;
        // The stderr of an answer is not compared, since --check may warn there, for example of
        // red 200 in layer 1.
        bool answers = c.status == 0 && c.writesIn.empty();
        EXPECT_EQ(firstLine(answers ? result.out : result.err), c.firstLine) << label;
        // Wrong usage prints exactly two lines, the complaint and the hint at --help. For status 1
        // just the first line is compared.
        if (c.status == 2) {
            EXPECT_EQ(result.err,
                      c.firstLine + "\n" +
                          (c.program == Program::Mapbuild ? kTryMapbuild : kTryMaplegend) + "\n")
                << label;
        }
        // Stdout is kept for answers, so a failure and a run that writes must both leave it empty.
        if (c.status != 0 || !c.writesIn.empty()) {
            EXPECT_EQ(result.out, "") << label;
        }
        if (c.status == 0 && !c.writesIn.empty()) {
            EXPECT_EQ(result.err, "") << label;
        }

        // Only the outputs of the folder it works in change, and only when it builds.
        std::map<std::string, FileState> after = treeState(dir.path);
        // A run that fails or only answers gets an empty set, so nothing is taken out of the
        // snapshots and they must be equal.
        std::set<std::string> expected =
            c.writesIn.empty() ? std::set<std::string>{} : outputsOf(c.program, c.writesIn, c.args);
        // The set is sorted, so a folder such as test_tiles is looked up before the files inside
        // it. Their turn erases the folder from the snapshot, and in another order its own lookup
        // would fail.
        for (const std::string& path : expected) {
            EXPECT_EQ(after.count(path), 1u) << label << ": wrote no " << path;
            // The output and the folder that gains it.
            for (const std::string& changed : {path, path.substr(0, path.rfind('/'))}) {
                // Erased from both snapshots, so that neither the new file nor its folder shows as
                // a difference: map1/map goes with map1/map/test_0_0.bmp, and map1 with
                // map1/grid.txt.
                before.erase(changed);
                after.erase(changed);
            }
        }
        // What is left was not foreseen by the case, so a difference here is a stray write, also
        // one in a folder that the run had no business in, such as sub/map2 when -C led to map3.
        EXPECT_EQ(treeDifferences(before, after), "") << label;
    }
}

// Tests the table and not the programs: an option in optionsOf that no case uses fails here,
// separately for its long and its short name.
TEST(CommandLine, TheArgumentTableUsesEveryOptionOfEachProgram) {
    for (Program program : {Program::Mapbuild, Program::Maplegend}) {
        for (const OptionSpec& option : optionsOf(program)) {
            // An option without a short name counts as covered on that side from the start.
            bool longUsed = false, shortUsed = option.shortName == 0;
            for (const ArgCase& c : kCases) {
                for (const std::string& arg : c.args) {
                    // Values that stand apart, such as map3 or png, are passed over, as are the
                    // cases of the other program.
                    if (c.program != program || arg.empty() || arg[0] != '-')
                        continue;
                    // rfind at position 0 tests for a prefix, so --format=png covers --format. The
                    // name has to be there in full: the abbreviation --forc does not cover
                    // --force.
                    longUsed = longUsed || arg.rfind(std::string("--") + option.longName, 0) == 0;
                    // The letter may stand anywhere in a single-dash argument, so -nj2 covers both
                    // n and j.
                    shortUsed = shortUsed ||
                                (arg[1] != '-' && arg.find(option.shortName) != std::string::npos);
                }
            }
            EXPECT_TRUE(longUsed) << programName(program) << " --" << option.longName;
            EXPECT_TRUE(shortUsed) << programName(program) << " -" << option.shortName;
        }
    }
}

// The help of a program has to show the options it takes and none that only the other one takes.
TEST(CommandLine, HelpListsEveryOptionAndVersionIsTheProjects) {
    for (Program program : {Program::Mapbuild, Program::Maplegend}) {
        // The folder is empty, so help has to work without any configuration.
        TempDir dir;
        RunOptions options;
        options.args = {"--help"};
        RunResult result =
            runIn(dir.path, program == Program::Mapbuild ? kMapbuild : kMaplegend, options);
        ASSERT_EQ(result.status, 0);
        // The program prints what usageText builds, unchanged; the checks that follow are about
        // the content of that text.
        EXPECT_EQ(result.out, usageText(program));
        EXPECT_NE(result.out.find(std::string("See ") + programName(program) + "(1)."),
                  std::string::npos);
        EXPECT_NE(result.out.find("Exit status: 0 done, 1 failed"), std::string::npos);
        if (program == Program::Mapbuild) {
            // "Writes:", before the options, names every output, those of --tmx and --web too.
            size_t writes = result.out.find("Writes:");
            // Ends the test if the heading is missing, because substr with npos as its start would
            // throw.
            ASSERT_NE(writes, std::string::npos);
            // Cuts out the text from "Writes:" up to "Options:", so an output that is named only
            // in the description of an option does not count.
            std::string written = result.out.substr(writes, result.out.find("Options:") - writes);
            for (const char* output : {"map/<name>_apercu.bmp", "map/<name>.tmx",
                                       "map/<name>_tiles/<z>/<x>/<y>.png", "map/<name>.html"})
                EXPECT_NE(written.find(output), std::string::npos) << output;
        }
        for (const OptionSpec& option : optionsOf(program)) {
            EXPECT_NE(result.out.find(std::string("--") + option.longName), std::string::npos)
                << option.longName;
        }
        // The reverse check goes over the options of both programs. The bare name is searched for
        // in the whole text, so an option that is not taken may not turn up in a sentence either,
        // nor as the beginning of a longer option.
        for (const OptionSpec& option : allOptions()) {
            bool taken = program == Program::Mapbuild ? option.mapbuild : option.maplegend;
            if (!taken) {
                EXPECT_EQ(result.out.find(std::string("--") + option.longName), std::string::npos)
                    << option.longName;
            }
        }
    }
}

// Two equal sets of folders: in one the programs run inside map1, in the other from its parent
// with -C map1. The outputs must be the same byte for byte.
TEST(CommandLine, DirectoryGivesTheOutputsOfARunInside) {
    TempDir inside, outside;
    writeFolders(inside);
    writeFolders(outside);
    // A failed run would leave nothing to compare, so it ends the test at once.
    ASSERT_EQ(runIn(inside / "map1", kMapbuild).status, 0);
    ASSERT_EQ(runIn(inside / "map1", kMaplegend).status, 0);
    RunOptions options;
    options.args = {"-C", "map1"};
    RunResult build = runIn(outside.path, kMapbuild, options);
    ASSERT_EQ(build.status, 0) << build.err;
    ASSERT_EQ(runIn(outside.path, kMaplegend, options).status, 0);
    for (const char* name : {"grid.txt", "legend.txt", "map/test_0_0.bmp", "map/test_apercu.bmp"}) {
        EXPECT_EQ(readFile(outside / ("map1/" + std::string(name))),
                  readFile(inside / ("map1/" + std::string(name))))
            << name;
    }
    // The folder in which the programs were started gains nothing: no grid.txt, legend.txt or map/
    // appears beside map1 and sub.
    EXPECT_EQ(listDir(outside.path), (std::vector<std::string>{"map1", "sub"}));
}

// A message has to name a file by a path that works from where the run was started, here map1,
// although the map lies in sub/map2. The whole of stderr is compared, so a bare layer2.png would
// fail.
TEST(CommandLine, AfterDirectoryEveryMessageNamesFilesAsReachedFromTheStart) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> spoil;  // of sub/map2
        // The test tells a check from a build by args[0], so --check has to come first in a case
        // that should succeed.
        Args args;
        std::string err;
    };
    // The first three stop a build at different places: reading a layer, finding the map folder,
    // writing the grid. Writes to /dev/full fail for want of space, and a symbolic link puts it in
    // the place of grid.txt. The last is a check that succeeds: layer 1 is one row of pixels for
    // two rows of tiles, so red 200 in column 3 is sampled by 2 tiles, and 200 x 2 / 255 rounds
    // down to class 1.
    const Case cases[] = {
        {"a layer image",
         [](const TempDir& d) { std::remove((d / "sub/map2/layer2.png").c_str()); },
         {"-C", "../sub/map2"},
         "mapbuild: ../sub/map2/layer2.png: cannot open: No such file or directory\n"},
        {"the map folder",
         [](const TempDir& d) { rmdir((d / "sub/map2/map").c_str()); },
         {"-C", "..", "-C", "sub/map2"},
         "mapbuild: ../sub/map2/map: no such folder (create it; mapbuild never creates "
         "folders)\n"},
        {"an output that cannot be written",
         [](const TempDir& d) { symlink("/dev/full", (d / "sub/map2/grid.txt").c_str()); },
         {"-C", "../sub/map2"},
         "mapbuild: ../sub/map2/grid.txt: cannot write: No space left on device\n"},
        {"a warning of --check",
         [](const TempDir& d) { writeFile(d / "sub/map2/map/test_0_9.bmp", "old"); },
         {"--check", "-C", "../sub/map2"},
         "mapbuild: ../sub/map2/layer1.png: 2 tiles sample a red that paints no class "
         "exactly; the first, column 3 row 0, has red 200, which reads as class 1 (painted by "
         "red 128; class 2 starts at red 255)\n"
         "mapbuild: ../sub/map2/layer2.png: 1 x 1 pixels are not the shape of the map of 4 x 2 "
         "tiles: the layer is stretched unevenly over it\n"
         "mapbuild: ../sub/map2/layer3.png: 1 x 1 pixels are not the shape of the map of 4 x 2 "
         "tiles: the layer is stretched unevenly over it\n"
         "mapbuild: ../sub/map2/map/test_0_9.bmp: a chunk image outside the map: this build "
         "would not write it (--clean removes it)\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeFolders(dir);
        // The case changes a complete folder, so writeFolders has to come first.
        c.spoil(dir);
        RunOptions options;
        options.args = c.args;
        // Started in map1, so the path to sub/map2 begins with "..". A single -C ../sub/map2 and
        // the pair .. and sub/map2 give the same names.
        RunResult result = runIn(dir / "map1", kMapbuild, options);
        EXPECT_EQ(result.err, c.err) << c.name;
        // A warning leaves the check a success.
        EXPECT_EQ(result.status, c.args[0] == "--check" ? 0 : 1) << c.name;
    }
}

// Looks at the report and at the warnings about tile images, with the extra outputs of --tmx and
// --web switched on. File names have to begin with the folders as the two -C join them,
// ../sub/map2.
TEST(CommandLine, AfterDirectoryTheCheckReportAndItsWarningsNameFilesAsReachedFromTheStart) {
    TempDir dir;
    writeFolders(dir);
    // Tile 1 smaller than its cell, tile 2 missing: both warnings name their files.
    writePngRgb(dir / "sub/map2/tuiles/1.png", Image(1, 1, tileColour(1)));
    // Layers 2 and 3 have one class each, so the tile number is the class of layer 1. Its classes
    // 0, 1, 2, 1 over two rows give 2 tiles of number 0, 4 of number 1 and 2 of number 2, the
    // counts in the report.
    std::remove((dir / "sub/map2/tuiles/2.png").c_str());
    RunOptions options;
    // --placeholders turns the missing tile from a failure into a warning, which keeps the status
    // at 0.
    options.args = {"--check", "--placeholders", "--tmx", "--web", "-C", "..", "-C", "sub/map2"};
    RunResult result = runIn(dir / "map1", kMapbuild, options);
    EXPECT_EQ(result.status, 0) << result.err;
    // The map of 8 x 4 pixels fits into one pyramid image of 256 x 256, hence levels 0 to 0 and 1
    // image.
    EXPECT_EQ(withoutRoomReport(result.out),
              "map test: 4 x 2 tiles of 2 x 2 pixels, chunks of 4 x 2 tiles\n"
              "layer 1: ../sub/map2/layer1.png, 4 x 1 pixels, 3 classes "
              "(../sub/map2/classes1.txt)\n"
              "  class 0 (class1_0): 2 tiles\n"
              "  class 1 (class1_1): 4 tiles\n"
              "  class 2 (class1_2): 2 tiles\n"
              "layer 2: ../sub/map2/layer2.png, 1 x 1 pixels, 1 class (../sub/map2/classes2.txt)\n"
              "  class 0 (class2_0): 8 tiles\n"
              "layer 3: ../sub/map2/layer3.png, 1 x 1 pixels, 1 class (../sub/map2/classes3.txt)\n"
              "  class 0 (class3_0): 8 tiles\n"
              "tile images: the map uses 3 of the 3 tile numbers; 1 of their images is missing or "
              "does not load, drawn as placeholders, most used first:\n"
              "  2 (class1_2, class2_0, class3_0): 2 tiles; ../sub/map2/tuiles/2.png: cannot "
              "open: No such file or directory\n"
              "a build would write:\n"
              "  ../sub/map2/grid.txt: the tile index grid\n"
              "  ../sub/map2/map/test.tsx: the Tiled tile set\n"
              "  ../sub/map2/map/test.tmx: the Tiled map\n"
              "  ../sub/map2/map/test_0_0.bmp: 1 chunk image of 8 x 4 pixels\n"
              "  ../sub/map2/map/test_apercu.bmp: the overview, 8 x 4 pixels\n"
              "  ../sub/map2/map/test_tiles/: the zoom pyramid, levels 0 to 0, 1 image of 256 x "
              "256 pixels (png)\n"
              "  ../sub/map2/map/test.html: the viewer page\n"
              "  ../sub/map2/map/test_tiles/data/0_0.js: 1 viewer data file, the tile numbers of "
              "each chunk\n");
    // The section on disk room was cut out of the comparison above, so its folder names are looked
    // for here. The search text stops before the amount, which this test leaves open.
    EXPECT_NE(result.out.find("room on the disk:\n  ../sub/map2 and ../sub/map2/map: at least "),
              std::string::npos)
        << result.out;
    // The second entry is used again further down, as the whole stderr of a build.
    const std::string warnings[] = {
        "mapbuild: 1 tile image that the map uses is smaller than the cell of 2 x 2 pixels: "
        "../sub/map2/tuiles/1.png (1 x 1); the rest of its cell shows what lies beneath\n",
        "mapbuild: 1 tile image missing, drawn as placeholders: ../sub/map2/tuiles/2.png\n",
    };
    // Searched for and not compared in full, because red 200 and the 1 x 1 layers bring warnings
    // of their own in a check.
    for (const std::string& warning : warnings) {
        EXPECT_NE(result.err.find(warning), std::string::npos) << result.err;
    }

    // A build says the same of the placeholders it draws.
    options.args = {"--placeholders", "-C", "../sub/map2"};
    // A real build this time. Its stderr is the line on placeholders alone: the tile smaller than
    // its cell is mentioned by the check but not here.
    result = runIn(dir / "map1", kMapbuild, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, warnings[1]);
}

}  // namespace

// tilemap_bench: times mapbuild and maplegend on generated workloads, as a map maker runs them:
// a fresh build, a build replacing old outputs, an unchanged rebuild, a rebuild after a small
// edit, PNG images, a long and narrow map, and the legend; each time against the write floor
// (the time to write the same files from memory) and against the fresh build, in one run.
// Run through scripts/bench; --help lists the options.
#include <ftw.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/measure.h"
#include "bench/workload.h"
#include "support/test_support.h"

namespace {

// Goes to stdout for --help and to stderr after a usage error. Option names, case names and
// defaults are repeated here by hand, so a change to parseOptions, kAllCases or the initial values
// in Options has to be made in this text as well.
const char* const kUsage =
    "usage: tilemap_bench [options]\n"
    "  --tiles N|WxH      map size in tiles (default 512); the overview image gets 4 pixels\n"
    "                     per tile (2048 x 2048 for 512)\n"
    "  --cases LIST       comma-separated, of: fresh replace unchanged edit png gradient\n"
    "                     webp png-small gradient-small webp-small web web4 record wide\n"
    "                     bands shards bands1 threads seamless transitions variants legend\n"
    "                     (default: all)\n"
    "  --legend A,B,C     class counts of the legend's class lists (default 1000,1000,10)\n"
    "  --runs N           runs of each case and of each write floor (default 3); to tell a\n"
    "                     change of 5 % against a baseline, 11 or more\n"
    "  --only PROGRAM     measure only mapbuild or only maplegend\n"
    "  --scratch DIR      folder in which the scratch folder is made (default $TMPDIR or /tmp)\n"
    "  --keep             keep the scratch folder, with the last run's outputs of each case\n"
    "                     in kept/<case>\n"
    "  --mapbuild PATH    the programs to measure (default: those of this build)\n"
    "  --maplegend PATH\n"
    "  --baseline PATH    another mapbuild (say, the commit before, built beside this one)\n"
    "                     run turn by turn with this one's runs of fresh, png, gradient,\n"
    "                     webp, web, bands and shards (those of --cases), the same --runs\n"
    "                     times each; each case's medians of wall and of CPU (user + system)\n"
    "                     of both, their ratio, and whether the CPU is within 5 % of the\n"
    "                     baseline's. Through scripts/bench, --baseline REV builds the\n"
    "                     mapbuild of the git revision REV for it\n";

// The options that are followed by a value. parseOptions looks here only when the last argument is
// neither a help option nor --keep, to choose the message: a final --runs gives "needs a value", a
// final --foo gives "unknown option". A new option with a value belongs here and in the chain of
// comparisons there.
const char* const kValueOptions[] = {"--tiles",    "--cases",     "--legend",
                                     "--runs",     "--only",      "--scratch",
                                     "--mapbuild", "--maplegend", "--baseline"};
// Serves twice: as the default set of cases and as the list against which names given to --cases
// are checked. A case that is missing here is refused as unknown, even if code to run it exists.
const char* const kAllCases[] = {
    "fresh",  "replace",   "unchanged",      "edit",       "png",    "gradient",
    "webp",   "png-small", "gradient-small", "webp-small", "web",    "web4",
    "record", "wide",      "bands",          "shards",     "bands1", "threads",
    "legend", "seamless",  "transitions",    "variants"};

// Gives the overview's sides from the map's: 512 tiles make 2048 pixels, and the largest side that
// --tiles accepts, 4096, makes 16384.
constexpr int kOverviewPixelsPerTile = 4;
// Limits each side given with --tiles. The maps fixed below do not pass through that check, which
// is why kWideMap may be 20000 tiles across, and the web4 case doubles the sides after the check.
constexpr int kMaxMapTiles = 4096;
// The small edit: a square of this many tiles repainted in the first layer.
constexpr int kEditTiles = 32;
// The long and narrow map: 20,000 x 64 tiles of 8 pixels, chunks of 64 x 64 tiles (the last
// column an edge chunk of 32), an overview of 2000 x 64, layers of one pixel per tile.
const MapWorkload kWideMap = {20000, 64, 2000, 64, 8, 64, 20000, 64};
// A map whose grids (268 MB) outweigh everything else it needs: 4096 x 4096 tiles of 4 pixels.
const MapWorkload kBandsMap = {4096, 4096, 1024, 1024, 4, 64, 4096, 4096};
// With chunks of 64 tiles the map above has 4096 / 64 = 64 chunk rows, so bands of 4 rows divide
// it into 16 bands.
const int kBandRows = 4;  // of the 64 chunk rows
const int kShards = 4;

// What the command line asks for. parseOptions fills it once, and the cases then read it through
// const references. The two zeros in the map are the overview's sides, which are worked out from
// the final map size after the last argument has been read.
struct Options {
    MapWorkload map = {512, 512, 0, 0};
    std::set<std::string> cases;
    int legendCounts[3] = {1000, 1000, 10};
    int runs = 3;
    std::string scratchParent;
    bool keep = false;
    std::string mapbuildPath;
    std::string maplegendPath;
    std::string baselinePath;
};

// A mistake in the command line. main prints the usage text after its message and exits with 2,
// while other exceptions that reach main exit with 1. Because it derives from std::runtime_error,
// it must be caught before std::exception.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown where a run or a pause between runs finds that an interrupt has arrived. It does not
// derive from std::exception, so a handler for failures does not take it for one, and runBench can
// give it an exit status of its own.
struct Interrupted {};

// The folder of this executable's build: the bench sits in <build>/bench.
std::string buildFolder() {
    // readlink does not end the text with a zero byte, so the string is built from the returned
    // length. Two path components are then cut off: /b/bench/tilemap_bench becomes /b/bench and
    // then /b. When the link cannot be read, the current folder stands in for the build folder.
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string exe(path, static_cast<size_t>(length));
    std::string benchFolder = exe.substr(0, exe.rfind('/'));
    return benchFolder.substr(0, benchFolder.rfind('/'));
}

// Resolves a path against the folder the bench was started in, following symbolic links. A path
// that cannot be resolved is returned as given, so that the later check for an executable can name
// it in its message.
std::string absolute(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Sets the defaults first and then applies the arguments from left to right, so a later option
// overrides an earlier one. That matters for --cases and --only, which both edit the same set:
// --cases replaces it, --only maplegend replaces it with the legend alone, and --only mapbuild
// takes the legend out of what is there.
Options parseOptions(int argc, char** argv) {
    Options options;
    const char* tmp = std::getenv("TMPDIR");
    options.scratchParent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string build = buildFolder();
    options.mapbuildPath = build + "/src/pipeline/mapbuild";
    options.maplegendPath = build + "/src/legend/maplegend";
    options.cases.insert(std::begin(kAllCases), std::end(kAllCases));
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Help ends the program at once, so arguments after it are not looked at, while a faulty
        // one before it has already been reported.
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (option == "--keep") {
            options.keep = true;
            continue;
        }
        // From here on an option takes the next argument as its value. When there is none, the
        // name alone decides between the two messages, and both end in a usage error.
        if (i + 1 >= argc) {
            bool takesValue = false;
            for (const char* name : kValueOptions) {
                takesValue = takesValue || option == name;
            }
            throw UsageError(takesValue ? option + " needs a value" : "unknown option " + option);
        }
        std::string value = argv[++i];
        if (option == "--tiles") {
            MapWorkload& map = options.map;
            // The lower limit of 2 x 32 = 64 tiles leaves room for the edit case: on a map of 64
            // tiles the repainted square starts at tile 32 and ends at tile 63, the last one.
            if (!parseSize(value, map.mapWidth, map.mapHeight) || map.mapWidth > kMaxMapTiles ||
                map.mapHeight > kMaxMapTiles || map.mapWidth < 2 * kEditTiles ||
                map.mapHeight < 2 * kEditTiles) {
                throw UsageError("--tiles " + value + ": expected N or WxH, from " +
                                 std::to_string(2 * kEditTiles) + " up to " +
                                 std::to_string(kMaxMapTiles));
            }
        } else if (option == "--cases") {
            // The default set is dropped before the names are read, so the list replaces it.
            // Between two commas there is an empty name, which is refused as unknown, but a comma
            // at the very end adds no name. An empty list leaves no case at all.
            options.cases.clear();
            std::stringstream list(value);
            std::string name;
            while (std::getline(list, name, ',')) {
                if (std::find(std::begin(kAllCases), std::end(kAllCases), name) ==
                    std::end(kAllCases)) {
                    throw UsageError("--cases: unknown case " + name);
                }
                options.cases.insert(name);
            }
        } else if (option == "--legend") {
            int* counts = options.legendCounts;
            // The product of the three counts is held to INT32_MAX, 2,147,483,647. The default
            // 1000 x 1000 x 10 makes 10,000,000.
            if (!parseCounts(value, counts) ||
                static_cast<int64_t>(counts[0]) * counts[1] * counts[2] > INT32_MAX) {
                throw UsageError("--legend " + value +
                                 ": expected three positive counts A,B,C whose product fits "
                                 "in 32 bits");
            }
        } else if (option == "--runs") {
            if (!parsePositive(value, options.runs) || options.runs > 100) {
                throw UsageError("--runs " + value + ": expected 1 to 100");
            }
        } else if (option == "--only") {
            if (value != "mapbuild" && value != "maplegend") {
                throw UsageError("--only " + value + ": expected mapbuild or maplegend");
            }
            if (value == "mapbuild") {
                options.cases.erase("legend");
            } else {
                options.cases = {"legend"};
            }
        } else if (option == "--scratch") {
            options.scratchParent = value;
        } else if (option == "--mapbuild") {
            options.mapbuildPath = value;
        } else if (option == "--maplegend") {
            options.maplegendPath = value;
        } else if (option == "--baseline") {
            options.baselinePath = value;
        } else {
            throw UsageError("unknown option " + option);
        }
    }
    // The programs run in their own working folders.
    options.mapbuildPath = absolute(options.mapbuildPath);
    options.maplegendPath = absolute(options.maplegendPath);
    if (!options.baselinePath.empty()) {
        options.baselinePath = absolute(options.baselinePath);
    }
    // Done after the loop so that it uses the final size, wherever --tiles stood in the command
    // line. Layers get one pixel per tile: for 512 x 300 tiles the overview is 2048 x 1200 and a
    // layer 512 x 300.
    options.map.overviewWidth = options.map.mapWidth * kOverviewPixelsPerTile;
    options.map.overviewHeight = options.map.mapHeight * kOverviewPixelsPerTile;
    options.map.layerWidth = options.map.mapWidth;
    options.map.layerHeight = options.map.mapHeight;
    return options;
}

// The test for a regular file matters because a folder usually has its execute bit set too and
// would pass access() alone.
bool isExecutable(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// Recognises hidden names that contain ".tmp-". clearOutputs deletes such files when they were
// left beside the outputs, and checkImages treats one as a failed run. An empty name is answered
// with false, since reading its first character gives the zero byte.
bool isTemporaryName(const std::string& name) {
    return name[0] == '.' && name.find(".tmp-") != std::string::npos;
}

// A file that is not there counts as removed, so outputs can be cleared before the first run or
// twice in a row. Any other error throws, because an old output left in place would turn a fresh
// build into a rebuild.
void removeFile(const std::string& path) {
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error("cannot remove " + path);
    }
}

// Removes the outputs of a run in `dir`: the named files, temporary files left beside them,
// and everything in dir/map when there is such a folder.
void clearOutputs(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        removeFile(dir + "/" + name);
    }
    for (const std::string& name : listDir(dir)) {
        if (isTemporaryName(name)) {
            removeFile(dir + "/" + name);
        }
    }
    // Entries are removed one by one with std::remove, which fails on a folder that still has
    // something in it, and that failure throws. The cases that build a zoom pyramid therefore
    // remove its folder with removeTree before they come here.
    for (const std::string& name : listDir(dir + "/map")) {
        removeFile(dir + "/map/" + name);
    }
    // The build record, which listDir leaves out.
    removeFile(dir + "/map/." + std::string(kMapName) + ".build");
}

// Every timed run starts with no earlier write still waiting for the disk.
void settle() {
    // On Linux, sync returns once the pending writes have been carried out. The check after it
    // makes this pause also the point where an interrupt between two runs stops the bench.
    sync();
    if (interrupted()) {
        throw Interrupted();
    }
}

// Why a run is not a clean one: its exit status and what it printed; empty when clean.
std::string runProblem(const TimedRun& run) {
    // By the convention of shells, 126 means that a program was found but could not be executed
    // and 127 that it was not found, so these two are told apart from the program's own failures.
    // Output alone, with exit status 0, is a problem as well: a clean run prints nothing.
    if (run.status == 126 || run.status == 127) {
        return "could not be started (exit status " + std::to_string(run.status) + ")";
    }
    if (run.status != 0) {
        return "exit status " + std::to_string(run.status) +
               (run.firstLine.empty() ? "" : ": " + run.firstLine);
    }
    if (!run.firstLine.empty()) {
        return "printed: " + run.firstLine;
    }
    return "";
}

// A file as the checks know it: its bytes' digest and size, and whether it was rewritten.
struct FileMark {
    // The digest stays 0 when markOutputs is called without digests. Such marks serve for sizes
    // and for changedFiles, but two sets passed to compareOutputs both need digests.
    uint64_t digest = 0;
    int64_t size = -1;
    ino_t inode = 0;
    int64_t modifiedNs = 0;
};

// FNV-1a over the file's bytes, read in large blocks.
uint64_t digestOf(const std::string& path, int64_t& size) {
    // The size is handed back together with the digest. It is -1 when the file cannot be opened,
    // which tells a missing file from an empty one, whose size is 0.
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    size = -1;
    if (stream == nullptr) {
        return 0;
    }
    std::vector<unsigned char> block(1 << 20);
    uint64_t hash = 1469598103934665603ull;
    size = 0;
    size_t got;
    while ((got = std::fread(block.data(), 1, block.size(), stream)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            hash = (hash ^ block[i]) * 1099511628211ull;
        }
        size += static_cast<int64_t>(got);
    }
    std::fclose(stream);
    return hash;
}

// The outputs of a map folder: the grid file and everything in map/, by path.
std::map<std::string, FileMark> markOutputs(const std::string& dir, bool withDigests) {
    // The keys are paths relative to the folder, so the marks of two folders can be compared with
    // each other. Files that stat cannot find are left out, and a missing output thus shows as a
    // missing key. The grid file is named explicitly because it does not come from the listing of
    // map/.
    std::map<std::string, FileMark> marks;
    std::vector<std::string> names = {kGridPath};
    for (const std::string& name : listDir(dir + "/map")) {
        names.push_back("map/" + name);
    }
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            continue;
        }
        FileMark& mark = marks[name];
        mark.size = static_cast<int64_t>(info.st_size);
        mark.inode = info.st_ino;
        mark.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
        // The size from stat is replaced by the number of bytes actually read, so that digest and
        // size describe the same reading of the file.
        if (withDigests) {
            mark.digest = digestOf(path, mark.size);
        }
    }
    return marks;
}

// The files whose inode or modification time differ between two markings, or that one lacks.
std::set<std::string> changedFiles(const std::map<std::string, FileMark>& before,
                                   const std::map<std::string, FileMark>& after) {
    // Contents are not compared: a file rewritten with the same bytes counts as changed, because
    // it has a new inode or a new modification time. This is how the bench notices a rebuild that
    // does needless writing although its outputs are right.
    std::set<std::string> changed;
    for (const auto& entry : after) {
        auto old = before.find(entry.first);
        if (old == before.end() || old->second.inode != entry.second.inode ||
            old->second.modifiedNs != entry.second.modifiedNs) {
            changed.insert(entry.first);
        }
    }
    for (const auto& entry : before) {
        if (after.count(entry.first) == 0) {
            changed.insert(entry.first);
        }
    }
    return changed;
}

// Empty when the outputs hold exactly the expected bytes, else the first difference.
std::string compareOutputs(const std::map<std::string, FileMark>& got,
                           const std::map<std::string, FileMark>& expected) {
    // Both directions are needed. The first loop finds missing and differing files, the second
    // finds files that should not exist. In each the first difference in path order is the one
    // reported.
    for (const auto& entry : expected) {
        auto found = got.find(entry.first);
        if (found == got.end()) {
            return "wrote no " + entry.first;
        }
        if (found->second.size != entry.second.size ||
            found->second.digest != entry.second.digest) {
            return entry.first + " differs from the expected bytes";
        }
    }
    for (const auto& entry : got) {
        if (expected.count(entry.first) == 0) {
            return "wrote " + entry.first + ", which was not expected";
        }
    }
    return "";
}

// Empty when a map folder holds the grid file and exactly the expected images, at their BMP
// sizes for BMP images, and no temporary file.
std::string checkImages(const std::string& dir, const std::vector<ExpectedImage>& images,
                        bool bmp) {
    for (const std::string& folder : {dir, dir + "/map"}) {
        for (const std::string& name : listDir(folder)) {
            if (isTemporaryName(name)) {
                return "left the temporary file " + name;
            }
        }
    }
    std::map<std::string, FileMark> marks = markOutputs(dir, false);
    // The grid file has no expected size to compare with, so it has to exist and hold at least one
    // byte.
    if (marks.count(kGridPath) == 0 || marks[kGridPath].size <= 0) {
        return std::string("wrote no ") + kGridPath;
    }
    for (const ExpectedImage& image : images) {
        auto found = marks.find(image.path);
        if (found == marks.end()) {
            return "wrote no " + image.path;
        }
        if (bmp && found->second.size != image.bmpSize) {
            return image.path + " has " + std::to_string(found->second.size) + " bytes, expected " +
                   std::to_string(image.bmpSize);
        }
    }
    // The 1 is the grid file. Since every expected image has been found by now, a different total
    // means that there are extra files.
    if (marks.size() != images.size() + 1) {
        return "wrote " + std::to_string(marks.size()) + " files, expected " +
               std::to_string(images.size() + 1);
    }
    return "";
}

// What was measured of one case, and what became of its runs.
struct Report {
    // One line of the result table, filled run by run. The name is also the key by which find,
    // printTargets and the baseline comparison pick a report: a baseline's report has the name of
    // its counterpart with "base-" in front. A report without runs is treated by find as if it did
    // not exist.
    std::string name;
    std::string what;     // one line on what the case does
    std::string skipped;  // why it was not measured; empty when it was
    std::vector<Sample> runs;
    std::vector<int64_t> written;  // bytes each run wrote
    std::vector<Sample> floors;
    int64_t floorBytes = 0;
    int64_t filesChanged = -1;    // in the last run; -1 where not counted
    int64_t outputBytes = 0;      // the size of all outputs after a run
    int64_t bmpBytes = 0;         // those of a BMP build of the same map, where measured
    std::vector<Sample> bmpRuns;  // that BMP build's, run by run beside the case, where timed
    std::string outcome;
    bool failed = false;
};

Report newReport(const std::string& name, const std::string& what) {
    Report report;
    report.name = name;
    report.what = what;
    return report;
}

// Declared ahead because keepOutputs needs it to replace an older copy of the same name.
void removeTree(const std::string& path);

// With --keep, links the outputs now in `dir` (the grid file or the legend, and everything
// below map/, hidden files too) into <scratch>/kept/<name>, in the same places, so that they
// outlast the cases run after this one in the same folder: a build writes every output under a
// new name and renames it into place, so it never writes into a kept file (but the blocks of a
// kept file it replaces are not freed, which a run without --keep waits for). Throws
// std::runtime_error when a link cannot be made.
void keepOutputs(const Options& options, const std::string& scratch, const std::string& dir,
                 const std::string& name) {
    if (!options.keep) {
        return;
    }
    // The copy goes inside the scratch folder because hard links cannot cross file systems. A
    // folder left under the same name is removed first, as link() refuses to replace an existing
    // file.
    std::string kept = scratch + "/kept/" + name;
    if (fileExists(kept)) {
        removeTree(kept);
    }
    makeDir(scratch + "/kept");
    makeDir(kept);
    std::vector<std::string> paths;
    for (const char* top : {kGridPath, kLegendPath}) {
        if (fileExists(dir + "/" + top)) {
            paths.push_back(top);
        }
    }
    if (fileExists(dir + "/map")) {
        for (const std::string& path : filesBelow(dir + "/map")) {
            paths.push_back("map/" + path);
        }
    }
    for (const std::string& path : paths) {
        // The folders on the way, each made once.
        for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            // For the path map/a/b.png this makes kept/<name>/map first and then
            // kept/<name>/map/a. Paths come one after another, so a folder that an earlier path
            // needed is found in place.
            std::string folder = kept + "/" + path.substr(0, slash);
            if (!fileExists(folder)) {
                makeDir(folder);
            }
        }
        // A hard link gives the same file a second name without copying bytes. When clearOutputs
        // later removes the first name, the contents stay reachable under kept.
        if (link((dir + "/" + path).c_str(), (kept + "/" + path).c_str()) != 0) {
            throw std::runtime_error("cannot keep " + dir + "/" + path + " in " + kept);
        }
    }
}

// Takes the median of one measure at a time, so the figures in a table row may come from different
// runs. With wall times 3, 5, 4 and user times 2, 1, 9, the wall median 4 is from the third run
// and the user median 2 from the first.
int64_t medianOf(const std::vector<Sample>& samples, int64_t Sample::*field) {
    std::vector<int64_t> values;
    for (const Sample& sample : samples) {
        values.push_back(sample.*field);
    }
    return median(values);
}

int64_t wallOf(const Report& report) {
    return medianOf(report.runs, &Sample::wallNs);
}

int64_t userOf(const Report& report) {
    return medianOf(report.runs, &Sample::userNs);
}

int64_t totalSize(const std::map<std::string, FileMark>& marks) {
    int64_t bytes = 0;
    for (const auto& entry : marks) {
        bytes += entry.second.size;
    }
    return bytes;
}

// One timed run of mapbuild; a run that fails or prints throws, with what it printed.
TimedRun timedBuild(const std::string& program, const std::string& dir,
                    const std::vector<std::string>& args, const std::string& log) {
    // The interrupt is looked at before the result, since a run cut short by it would otherwise be
    // reported as a failure of the program.
    TimedRun timed = runTimed(dir, program, args, log);
    if (interrupted()) {
        throw Interrupted();
    }
    std::string problem = runProblem(timed);
    if (!problem.empty()) {
        throw std::runtime_error(problem);
    }
    return timed;
}

// The write floor of the files a map folder holds now.
Sample floorOf(const std::map<std::string, FileMark>& marks, const std::string& floorDir) {
    // Only paths and sizes are taken from the marks. The floor folder therefore needs the same
    // layout as a map folder, and runBench makes its map subfolder beforehand.
    std::vector<FloorFile> files;
    for (const auto& entry : marks) {
        files.push_back({floorDir + "/" + entry.first, entry.second.size});
    }
    // Cleared before, so that the floor is measured without old files in the way, and again
    // afterwards, so that these bytes do not take up disk space during the next runs.
    clearOutputs(floorDir, {kGridPath});
    settle();
    Sample sample = writeFloor(files);
    clearOutputs(floorDir, {kGridPath});
    return sample;
}

// The chunk images whose tiles differ between two grid files of a map, and the grid file and
// the overview: what a rebuild after an edit must rewrite, and nothing else.
std::set<std::string> touchedOutputs(const std::string& before, const std::string& after,
                                     const MapWorkload& map) {
    std::set<std::string> touched = {kGridPath, std::string("map/") + kMapName + "_apercu.bmp"};
    // Both grid texts are read as numbers in step, row by row. A number that is missing leaves its
    // -1 in place. With two empty texts, as when the edit case was not asked for, no tile differs
    // and the result holds just the grid file and the overview.
    std::istringstream a(before), b(after);
    for (int row = 0; row < map.mapHeight; ++row) {
        for (int column = 0; column < map.mapWidth; ++column) {
            int64_t x = -1, y = -1;
            a >> x;
            b >> y;
            if (x != y) {
                // Integer division rounds down to the chunk's first tile, which is what the image
                // is named after. With chunks of 64 tiles, column 130 gives 130 / 64 = 2 and then
                // 2 x 64 = 128. The set takes the many differing tiles of one chunk as a single
                // name.
                int cx = column / map.chunkTiles * map.chunkTiles;
                int cy = row / map.chunkTiles * map.chunkTiles;
                touched.insert(std::string("map/") + kMapName + "_" + std::to_string(cx) + "_" +
                               std::to_string(cy) + ".bmp");
            }
        }
    }
    return touched;
}

std::string formatNames(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : " ") + name;
    }
    return text;
}

// What the cases on the map of --tiles share. `dir` holds the inputs and is used by one case after
// another, so a case that edits an input has to restore it, and each build that must start without
// old outputs clears them first. The options are held by reference and must outlive this object.
struct MapCases {
    explicit MapCases(const Options& runOptions) : options(runOptions) {}
    const Options& options;
    std::string scratch;
    std::string dir;
    std::string floorDir;
    std::vector<ExpectedImage> images;
    std::map<std::string, FileMark> reference;  // the outputs of a fresh build
    std::vector<Report> reports;
    Report baseline;

    // Gives each run a log of its own, such as <scratch>/logs/fresh-2. Run 0 is used for builds
    // that are not timed, such as the ones that make reference outputs.
    std::string log(const std::string& name, int run) const {
        return scratch + "/logs/" + name + "-" + std::to_string(run);
    }
};

// The cases on the map of --tiles, turn by turn in each round so that a slower spell of the
// machine falls on all of them alike: fresh (no old outputs), the baseline fresh, replace
// (--force over outputs in place and on disk), unchanged (the same rebuild without --force),
// edit (the first layer repainted in a square of 32 x 32 tiles), bands1 (fresh, in bands of one
// chunk row), seamless (fresh, --seamless: the tall tiles drawn across chunk cuts), variants
// (fresh with --variants, in a folder of the same map with two variants of every tile).
void runMapCases(MapCases& m) {
    // The fresh build is made in each round whether it was asked for or not, because the rebuilds
    // need its outputs in place and the checks need its bytes as the reference. The choice of
    // cases decides only whether its report is passed on at the end.
    const Options& options = m.options;
    auto wanted = [&](const char* name) { return options.cases.count(name) > 0; };
    Report fresh = newReport("fresh", "no old outputs");
    Report replace = newReport("replace", "--force over old outputs");
    Report unchanged = newReport("unchanged", "a rebuild of unchanged inputs");
    Report edit = newReport("edit", "a rebuild after repainting 32 x 32 tiles of a layer");
    Report bands1 = newReport("bands1", "no old outputs, --band-rows=1");
    Report seamless = newReport("seamless", "no old outputs, --seamless");
    std::map<std::string, FileMark> seamlessReference;  // the outputs of its first run
    Report variants =
        newReport("variants", "no old outputs, --variants, two variants of every tile");
    const std::string variantsDir = m.scratch + "/variants";
    // This folder has the same map but additional tile images, so it must be separate: in the
    // shared folder the extra files would be inputs of the other cases too.
    if (wanted("variants")) {
        makeDir(variantsDir);
        writeMapWorkload(variantsDir, options.map);
        writeTileVariants(variantsDir, options.map, 2);
    }
    m.baseline = newReport("base-fresh", "fresh, by " + options.baselinePath);
    // The square straddles chunk borders: up to 9 chunks change.
    const int editColumn = std::min(100, options.map.mapWidth - kEditTiles);
    // For 512 x 512 tiles the square covers columns 100 to 131 and rows 200 to 231. On a small map
    // it moves back so that it still fits: with 64 rows it starts at row 32 and ends at row 63.
    const int editRow = std::min(200, options.map.mapHeight - kEditTiles);

    std::map<std::string, FileMark> edited;  // the outputs of a fresh build of the edited map
    std::string gridBefore, gridAfter;
    // Finds out beforehand what a correct rebuild after the edit looks like, by building the map
    // before and after it from nothing in a separate folder. The two grids tell which chunks the
    // edit touches, and the outputs of the second build are the bytes that the rebuild must reach.
    if (wanted("edit")) {
        std::string editDir = m.scratch + "/edit-reference";
        makeDir(editDir);
        writeMapWorkload(editDir, options.map);
        timedBuild(options.mapbuildPath, editDir, {}, m.log("edit-before", 0));
        gridBefore = readFile(editDir + "/" + kGridPath);
        repaintSquare(editDir, options.map, editColumn, editRow, kEditTiles);
        // Without this the second build would itself be a rebuild after an edit, and the reference
        // would depend on the very behaviour that it is there to check.
        clearOutputs(editDir, {kGridPath});
        timedBuild(options.mapbuildPath, editDir, {}, m.log("edit-after", 0));
        gridAfter = readFile(editDir + "/" + kGridPath);
        edited = markOutputs(editDir, true);
    }
    std::set<std::string> touched = touchedOutputs(gridBefore, gridAfter, options.map);

    for (int run = 1; run <= options.runs; ++run) {
        // The other build works in the same folder just before this one, on the same inputs. Its
        // outputs are cleared again before the fresh build, so neither finds files of the other.
        if (!options.baselinePath.empty()) {
            clearOutputs(m.dir, {kGridPath});
            settle();
            m.baseline.runs.push_back(
                timedBuild(options.baselinePath, m.dir, {}, m.log("base-fresh", run)).sample);
            if (run == options.runs) {
                keepOutputs(options, m.scratch, m.dir, m.baseline.name);
            }
        }
        clearOutputs(m.dir, {kGridPath});
        settle();
        TimedRun timed = timedBuild(options.mapbuildPath, m.dir, {}, m.log("fresh", run));
        std::string problem = checkImages(m.dir, m.images, true);
        std::map<std::string, FileMark> marks = markOutputs(m.dir, true);
        // The first round has nothing to compare with and passes on names and sizes alone, after
        // which its bytes become the reference. Later rounds must reproduce them exactly, so a
        // build whose output varies from run to run fails here.
        if (problem.empty() && !m.reference.empty()) {
            problem = compareOutputs(marks, m.reference);
        }
        if (!problem.empty()) {
            throw std::runtime_error("fresh: " + problem);
        }
        if (m.reference.empty()) {
            m.reference = marks;
        }
        fresh.runs.push_back(timed.sample);
        fresh.written.push_back(timed.bytesWritten);
        fresh.filesChanged = static_cast<int64_t>(marks.size());
        fresh.outputBytes = totalSize(marks);
        // Measured in each round, right after the build it belongs to, so that a slow spell of the
        // disk affects both. The files written have the sizes of the outputs just made.
        fresh.floors.push_back(floorOf(marks, m.floorDir));
        fresh.floorBytes = totalSize(marks);
        if (run == options.runs) {
            keepOutputs(options, m.scratch, m.dir, fresh.name);
        }

        // Rebuilds over the fresh outputs, each checked for its bytes and the files it
        // changed.
        struct Rebuild {
            // Ties a rebuild to its report. The pointer is also used further down to tell which of
            // the three is running, since each has its own rule for the files that may change.
            Report* report;
            const char* name;
            std::vector<std::string> args;
        };
        // The order matters. Replace and unchanged leave the reference bytes in place for the next
        // rebuild. The edit comes last because it leaves the outputs of the edited map behind,
        // which only a cleared folder can follow.
        const Rebuild rebuilds[] = {
            {&replace, "replace", {"--force"}}, {&unchanged, "unchanged", {}}, {&edit, "edit", {}}};
        for (const Rebuild& rebuild : rebuilds) {
            if (!wanted(rebuild.name)) {
                continue;
            }
            bool editing = rebuild.report == &edit;
            if (editing) {
                repaintSquare(m.dir, options.map, editColumn, editRow, kEditTiles);
            }
            settle();
            // Taken after the repainting and right before the build, without digests: inode and
            // time are enough to see later which files were rewritten. The digests of the second
            // marking, after the build, serve to check the contents.
            std::map<std::string, FileMark> before = markOutputs(m.dir, false);
            TimedRun again =
                timedBuild(options.mapbuildPath, m.dir, rebuild.args, m.log(rebuild.name, run));
            std::map<std::string, FileMark> after = markOutputs(m.dir, true);
            std::string wrong = compareOutputs(after, editing ? edited : m.reference);
            std::set<std::string> changed = changedFiles(before, after);
            // Stays empty for the unchanged rebuild, which may not touch a single file. With
            // --force every output has to be rewritten, and after the edit exactly the files in
            // `touched`. Too few changed files is a failure just as too many is.
            std::set<std::string> expected;
            if (rebuild.report == &replace) {
                for (const auto& entry : after) {
                    expected.insert(entry.first);
                }
            } else if (editing) {
                expected = touched;
            }
            if (wrong.empty() && changed != expected) {
                // The names are added only when fewer than 20 files changed, to keep the message
                // readable.
                wrong = "changed " + std::to_string(changed.size()) + " files, expected " +
                        std::to_string(expected.size()) +
                        (changed.size() < 20 ? ": " + formatNames(changed) : "");
            }
            if (!wrong.empty()) {
                throw std::runtime_error(std::string(rebuild.name) + ": " + wrong);
            }
            rebuild.report->runs.push_back(again.sample);
            rebuild.report->written.push_back(again.bytesWritten);
            rebuild.report->filesChanged = static_cast<int64_t>(changed.size());
            rebuild.report->outputBytes = totalSize(after);
            if (run == options.runs) {
                keepOutputs(options, m.scratch, m.dir, rebuild.name);
            }
            if (editing) {
                // Back to the map of the other cases.
                writeMapWorkload(m.dir, options.map);
            }
        }
        if (wanted("bands1")) {
            // Needed because the rebuilds before it left outputs in the folder, those of the
            // edited map if the edit ran. Building in bands must not change a byte, so the result
            // is held against the fresh reference.
            clearOutputs(m.dir, {kGridPath});
            settle();
            TimedRun banded =
                timedBuild(options.mapbuildPath, m.dir, {"--band-rows=1"}, m.log("bands1", run));
            std::map<std::string, FileMark> bandMarks = markOutputs(m.dir, true);
            std::string wrong = compareOutputs(bandMarks, m.reference);
            if (!wrong.empty()) {
                throw std::runtime_error("bands1: " + wrong);
            }
            bands1.runs.push_back(banded.sample);
            bands1.written.push_back(banded.bytesWritten);
            bands1.filesChanged = static_cast<int64_t>(bandMarks.size());
            bands1.outputBytes = totalSize(bandMarks);
            if (run == options.runs) {
                keepOutputs(options, m.scratch, m.dir, bands1.name);
            }
        }
        if (wanted("seamless")) {
            clearOutputs(m.dir, {kGridPath});
            settle();
            TimedRun timed =
                timedBuild(options.mapbuildPath, m.dir, {"--seamless"}, m.log("seamless", run));
            std::string wrong = checkImages(m.dir, m.images, true);
            std::map<std::string, FileMark> marks = markOutputs(m.dir, true);
            // Every third tile stands taller than its cell: the chunks under chunk cuts differ.
            if (wrong.empty() && compareOutputs(marks, m.reference).empty()) {
                wrong = "the chunk images are those of a build without --seamless";
            }
            // The bytes differ from the fresh build's by intent, so they cannot be checked against
            // that reference. The first seamless run provides one for the runs after it, which
            // checks that the result is the same each time.
            if (wrong.empty() && !seamlessReference.empty()) {
                wrong = compareOutputs(marks, seamlessReference);
            }
            if (!wrong.empty()) {
                throw std::runtime_error("seamless: " + wrong);
            }
            if (seamlessReference.empty()) {
                seamlessReference = marks;
            }
            seamless.runs.push_back(timed.sample);
            seamless.written.push_back(timed.bytesWritten);
            seamless.filesChanged = static_cast<int64_t>(marks.size());
            seamless.outputBytes = totalSize(marks);
        }
        if (wanted("variants")) {
            clearOutputs(variantsDir, {kGridPath});
            settle();
            TimedRun drawn = timedBuild(options.mapbuildPath, variantsDir, {"--variants"},
                                        m.log("variants", run));
            std::string wrong = checkImages(variantsDir, m.images, true);
            std::map<std::string, FileMark> variantMarks = markOutputs(variantsDir, true);
            // The same grid as the fresh build's, other chunk images: the variants are drawn.
            int64_t same = 0;
            // Counts the outputs that are byte for byte those of the fresh build. An output with
            // no counterpart there adds nothing to the count.
            for (const auto& entry : variantMarks) {
                auto fresh = m.reference.find(entry.first);
                same += fresh != m.reference.end() && fresh->second.digest == entry.second.digest;
            }
            // Exactly one match is right, the grid file. With none the grid itself would have
            // changed, and with two or more an image would have come out as if there were no
            // variants.
            if (wrong.empty() && !m.reference.empty() && same != 1) {
                wrong = std::to_string(same) +
                        " outputs as the build without variants writes them, " +
                        "expected the grid file alone";
            }
            if (!wrong.empty()) {
                throw std::runtime_error("variants: " + wrong);
            }
            variants.runs.push_back(drawn.sample);
            variants.written.push_back(drawn.bytesWritten);
            variants.filesChanged = static_cast<int64_t>(variantMarks.size());
            variants.outputBytes = totalSize(variantMarks);
        }
    }
    // The cases that follow share this folder, so they are given it without outputs.
    clearOutputs(m.dir, {kGridPath});
    if (wanted("variants")) {
        clearOutputs(variantsDir, {kGridPath});
    }
    // The reports are copied here, after the last round, so failed rounds leave nothing behind: an
    // exception on the way skips this step. The order of this list is the order of the rows in the
    // table.
    for (Report* report : {&fresh, &replace, &unchanged, &edit, &bands1, &seamless, &variants}) {
        if (wanted(report->name.c_str())) {
            report->outcome = "outputs checked";
            m.reports.push_back(*report);
        }
    }
    // Added whenever a baseline is given, even if fresh is not among the chosen cases. In that
    // case the comparison finds no counterpart for it and prints nothing about it.
    if (!options.baselinePath.empty()) {
        m.baseline.outcome = "outputs not checked";
        m.reports.push_back(m.baseline);
    }
}

int coreCount();

// The CPU (user + system) of WebP and of PNG builds with one drawer and with one per core,
// turn by turn in one folder, no old outputs: webp-j1, webp-jN, png-j1 and png-jN, run i of
// each made beside run i of the others; with a baseline, its four too (base-webp-j1, ...).
std::vector<Report> runThreadsCases(MapCases& m) {
    // The value passed to --jobs is the number of cores this process may use. The report names say
    // N instead, so that they are the same on every machine and find can look them up.
    const std::string cores = std::to_string(coreCount());
    std::vector<Report> reports;
    // Index 0 is this build and index 1 the baseline. The names made below carry "base-" for index
    // 1, and the run loop goes back from the name to the index.
    std::vector<std::string> programs = {m.options.mapbuildPath};
    if (!m.options.baselinePath.empty()) {
        programs.push_back(m.options.baselinePath);
    }
    for (size_t p = 0; p < programs.size(); ++p) {
        for (const char* format : {"webp", "png"}) {
            for (const char* jobs : {"1", "N"}) {
                reports.push_back(newReport(
                    std::string(p > 0 ? "base-" : "") + format + "-j" + jobs,
                    std::string("--format=") + format +
                        " --jobs=" + (jobs[0] == 'N' ? cores : "1") +
                        ", no old outputs, turn by turn" + (p > 0 ? ", by the baseline" : "")));
            }
        }
    }
    for (int run = 1; run <= m.options.runs; ++run) {
        for (size_t r = 0; r < reports.size(); ++r) {
            Report& report = reports[r];
            // The name of the report decides what is run. For "base-webp-jN" the last letter asks
            // for all cores, the prefix picks the baseline, the rest is "webp-jN", and what stands
            // before its dash is the format. A change to the names made above must keep this form.
            const bool all = report.name.back() == 'N';
            const bool base = report.name.compare(0, 5, "base-") == 0;
            const std::string name = base ? report.name.substr(5) : report.name;
            const std::string format = name.substr(0, name.find('-'));
            clearOutputs(m.dir, {kGridPath});
            settle();
            TimedRun timed = timedBuild(programs[base ? 1 : 0], m.dir,
                                        {"--format=" + format, "--jobs=" + (all ? cores : "1")},
                                        m.log(report.name, run));
            report.runs.push_back(timed.sample);
            report.written.push_back(timed.bytesWritten);
        }
    }
    return reports;
}

// Images of another format, of the same map or of one of gradient tiles: every image decodes
// to the pixels of its BMP form. With a baseline, it builds the same images turn by turn.
// `extra` options are given to this build only (not to the baseline's); on gradient tiles the
// BMP build of the same map is timed beside each run.
Report runFormatCase(MapCases& m, const std::string& name, const std::string& format, TileKind kind,
                     const std::vector<std::string>& extra, Report& baseline) {
    // The reports go back in two ways: this build's is returned and the baseline's is written to
    // `baseline`. The latter has no runs when no baseline was given or when it refused the format,
    // and the caller then leaves it out.
    const Options& options = m.options;
    bool gradient = kind == TileKind::Gradient;
    std::string extraText;
    for (const std::string& option : extra) {
        extraText += " " + option;
    }
    Report report = newReport(name, "--format=" + format + extraText +
                                        (gradient ? ", gradient tiles" : "") + ", no old outputs");
    baseline = newReport("base-" + name, report.what + ", by the baseline");
    MapWorkload map = options.map;
    map.tileKind = kind;
    std::string dir = m.dir;
    // Gradient tiles need other tile images, so the map is written to a folder of its own. For
    // flat tiles the shared folder already holds the right inputs.
    if (gradient) {
        dir = m.scratch + "/" + name;
        makeDir(dir);
        writeMapWorkload(dir, map);
    }
    std::vector<ExpectedImage> images = expectedImages(map, format);
    const std::vector<std::string> args = {"--format=" + format};
    std::vector<std::string> ownArgs = args;
    ownArgs.insert(ownArgs.end(), extra.begin(), extra.end());
    // The BMP build of the same map, in a folder of its own.
    std::string bmpDir = m.scratch + "/" + name + "-reference";
    // Kept apart from the folder being measured so that both sets of images exist at the same time
    // when the pixels are compared at the end.
    makeDir(bmpDir);
    writeMapWorkload(bmpDir, map);
    // A baseline from before a format existed refuses it as a usage error: it is then left out.
    bool withBaseline = !options.baselinePath.empty();
    for (int run = 1; run <= options.runs; ++run) {
        if (withBaseline) {
            clearOutputs(dir, {kGridPath});
            settle();
            // Called directly and not through timedBuild, which would throw on the exit status 2
            // that has to be recognised here. The check for an interrupt must therefore be
            // repeated.
            TimedRun timed = runTimed(dir, options.baselinePath, args, m.log("base-" + name, run));
            if (interrupted()) {
                throw Interrupted();
            }
            // Accepted in the first round only, where it switches the baseline off for the rest of
            // this case. In a later round the same status is an error, because the baseline has
            // built the format before.
            if (run == 1 && timed.status == 2) {
                std::printf("  the baseline does not build --format=%s: %s\n", format.c_str(),
                            timed.firstLine.c_str());
                withBaseline = false;
            } else if (!runProblem(timed).empty()) {
                throw std::runtime_error(runProblem(timed));
            } else {
                baseline.runs.push_back(timed.sample);
                if (run == options.runs) {
                    keepOutputs(options, m.scratch, dir, baseline.name);
                }
            }
        }
        // The BMP build beside the fast PNG builds, whose wall is held against it.
        if (gradient || name == "png") {
            // Timed within the same round, so that the two wall times are taken under like
            // conditions. For the cases that do not come here, bmpRuns stays empty, and
            // printTargets then prints no such comparison.
            clearOutputs(bmpDir, {kGridPath});
            settle();
            report.bmpRuns.push_back(
                timedBuild(options.mapbuildPath, bmpDir, {}, m.log(name + "-bmp", run)).sample);
        }
        clearOutputs(dir, {kGridPath});
        settle();
        TimedRun timed = timedBuild(options.mapbuildPath, dir, ownArgs, m.log(name, run));
        // Checks names and number of the images but not their sizes, as compressed files have no
        // size that is known beforehand. The contents are checked once, after the last run.
        std::string problem = checkImages(dir, images, false);
        if (!problem.empty()) {
            throw std::runtime_error(name + ": " + problem);
        }
        std::map<std::string, FileMark> marks = markOutputs(dir, false);
        report.runs.push_back(timed.sample);
        report.written.push_back(timed.bytesWritten);
        report.filesChanged = static_cast<int64_t>(marks.size());
        report.outputBytes = totalSize(marks);
        if (run == options.runs) {
            keepOutputs(options, m.scratch, dir, name);
        }
    }
    // The pixels, against a fresh BMP build: every 17th image and the overview.
    clearOutputs(bmpDir, {kGridPath});
    // A build for checking that is not timed. It is made here in any case, since the timed BMP
    // builds above are not part of every format case. The images it is compared with are those of
    // the last run, which are still in place.
    timedBuild(options.mapbuildPath, bmpDir, {}, m.log(name + "-reference", 0));
    std::vector<ExpectedImage> bmps = expectedImages(map, "bmp");
    // Decoding a sample keeps the check short. With 65 images it takes numbers 0, 17, 34 and 51
    // and then 64, the last. The two lists are matched by position, so expectedImages has to list
    // the images in the same order for both formats.
    for (size_t i = 0; i < images.size(); ++i) {
        if (i % 17 != 0 && i + 1 != images.size()) {
            continue;
        }
        std::string path = dir + "/" + images[i].path;
        Image decoded = format == "webp" ? decodeWebp(path) : decodeImage(path);
        Image bmp = readBmp24(bmpDir + "/" + bmps[i].path);
        if (decoded.width != bmp.width || decoded.height != bmp.height ||
            decoded.pixels != bmp.pixels) {
            throw std::runtime_error(name + ": " + images[i].path +
                                     " does not decode to the pixels of " + bmps[i].path);
        }
    }
    // The size of the BMP outputs of the same map, which printTargets sets against the compressed
    // ones to tell how much smaller they are.
    report.bmpBytes = totalSize(markOutputs(bmpDir, false));
    report.outcome = "pixels checked against BMP";
    baseline.outcome = "outputs not checked";
    clearOutputs(dir, {kGridPath});
    return report;
}

// --transitions on the map of --tiles, no old outputs, in a folder of its own, with the same
// build without it run beside it turn by turn in another, for the ratio of the two.
Report runTransitionsCase(MapCases& m) {
    const Options& options = m.options;
    Report report = newReport("transitions", "--transitions, no old outputs");
    const std::string dir = m.scratch + "/transitions";
    const std::string withoutDir = m.scratch + "/transitions-without";
    for (const std::string& folder : {dir, withoutDir}) {
        // Both folders get the same inputs, so the option is the one difference between the two
        // builds.
        makeDir(folder);
        writeMapWorkload(folder, options.map);
    }
    for (int run = 1; run <= options.runs; ++run) {
        clearOutputs(withoutDir, {kGridPath});
        settle();
        // In this case bmpRuns holds the builds without --transitions. printTargets takes its
        // median as the divisor of the wall ratio for this report.
        report.bmpRuns.push_back(
            timedBuild(options.mapbuildPath, withoutDir, {}, m.log("transitions-without", run))
                .sample);
        clearOutputs(dir, {kGridPath});
        settle();
        TimedRun timed =
            timedBuild(options.mapbuildPath, dir, {"--transitions"}, m.log("transitions", run));
        // The same list as for the fresh build: --transitions must change neither the number of
        // images nor their sizes. Their pixels are not compared with anything here.
        std::string problem = checkImages(dir, m.images, true);
        if (!problem.empty()) {
            throw std::runtime_error("transitions: " + problem);
        }
        std::map<std::string, FileMark> marks = markOutputs(dir, false);
        report.runs.push_back(timed.sample);
        report.written.push_back(timed.bytesWritten);
        report.filesChanged = static_cast<int64_t>(marks.size());
        report.outputBytes = totalSize(marks);
    }
    report.outcome = "images checked";
    clearOutputs(dir, {kGridPath});
    clearOutputs(withoutDir, {kGridPath});
    return report;
}

// The tile number that the grid file's text uses for the share of the cells nearest to 1 %,
// and that share in hundredths of a percent.
int tileNearOnePercent(const std::string& gridText, int64_t cells, int64_t& share) {
    // Counts how often each number occurs in the grid text. The map keeps the tile numbers in
    // rising order, which settles ties in the search below.
    std::map<int64_t, int64_t> counts;
    std::istringstream words(gridText);
    int64_t number = 0;
    while (words >> number) {
        ++counts[number];
    }
    int best = 0;
    int64_t bestDistance = INT64_MAX;
    for (const auto& count : counts) {
        // Shares are in hundredths of a percent, so 100 stands for 1 %. With 262144 cells, a tile
        // used 2621 times has 26210000 / 262144 = 99 after rounding down, a distance of 1, and one
        // used 2622 times has 100, a distance of 0. On a tie the lower tile number stays, and an
        // empty grid gives tile 0 and leaves `share` as it was.
        int64_t distance = std::llabs(count.second * 10000 / cells - 100);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int>(count.first);
            share = count.second * 10000 / cells;
        }
    }
    return best;
}

// The build record, on the map of --tiles in folders of their own, without and with --web
// --format=png, turn by turn in each round: fresh, --check, an unchanged rebuild, a rebuild after
// one layer pixel changed and one after the tile image used by the share of the cells nearest
// to 1 % is repainted. After each edit the inputs are put back and the map rebuilt (untimed);
// in the first round the outputs are then checked against the fresh build's.
std::vector<Report> runRecordCases(MapCases& m) {
    const Options& options = m.options;
    // One set of arguments with its own folder, reference outputs and five reports. The two sets
    // take turns within a round, and neither sees the outputs or the record of the other.
    struct Variant {
        std::string prefix;
        std::vector<std::string> args;
        std::string dir;
        std::map<std::string, FileMark> reference;
        int tile = 0;
        Report fresh, check, unchanged, pixel, tile1;
    };
    std::vector<Variant> variants(2);
    variants[0].prefix = "rec";
    variants[1].prefix = "recweb";
    variants[1].args = {"--web", "--format=png"};
    const MapWorkload& map = options.map;
    // Lies inside the map for the smallest size as well: with 64 x 64 tiles the pixel is at column
    // 63, row 63.
    const int pixelColumn = std::min(100, map.mapWidth - 1);
    const int pixelRow = std::min(200, map.mapHeight - 1);
    for (Variant& v : variants) {
        const std::string with = v.args.empty() ? "" : " (--web --format=png)";
        v.dir = m.scratch + "/" + v.prefix;
        makeDir(v.dir);
        writeMapWorkload(v.dir, map);
        // An untimed build whose only purpose is a grid file from which the tile to repaint can be
        // chosen.
        timedBuild(options.mapbuildPath, v.dir, v.args, m.log(v.prefix + "-first", 0));
        int64_t share = 0;
        v.tile = tileNearOnePercent(readFile(v.dir + "/" + kGridPath),
                                    int64_t{map.mapWidth} * map.mapHeight, share);
        v.fresh = newReport(v.prefix + "-fresh", "no old outputs, no record" + with);
        v.check = newReport(v.prefix + "-check", "--check of the same map" + with);
        v.unchanged = newReport(v.prefix + "-same", "a rebuild of unchanged inputs" + with);
        v.pixel = newReport(v.prefix + "-pixel", "a rebuild after one layer pixel changed" + with);
        char what[160];
        // The share is split into whole percent and two decimals: 97 prints as 0.97 and 103 as
        // 1.03.
        std::snprintf(what, sizeof what,
                      "a rebuild after tile %d (%lld.%02lld %% of the cells) is repainted", v.tile,
                      static_cast<long long>(share / 100), static_cast<long long>(share % 100));
        v.tile1 = newReport(v.prefix + "-tile", what + with);
    }
    auto timed = [&](Variant& v, Report& report, std::vector<std::string> extra, int run) {
        // Runs one step in the folder as the previous step left it. It clears nothing, because
        // what is measured here depends on the outputs and the record that are already there.
        std::vector<std::string> args = v.args;
        args.insert(args.end(), extra.begin(), extra.end());
        settle();
        TimedRun done = runTimed(v.dir, options.mapbuildPath, args, m.log(report.name, run));
        if (interrupted()) {
            throw Interrupted();
        }
        // Looks at the exit status alone, unlike timedBuild, so a step that prints something but
        // ends with 0 is accepted.
        if (done.status != 0) {
            throw std::runtime_error(report.name + ": exit status " + std::to_string(done.status) +
                                     ": " + done.firstLine);
        }
        report.runs.push_back(done.sample);
        report.written.push_back(done.bytesWritten);
        if (run == options.runs) {
            keepOutputs(options, m.scratch, v.dir, report.name);
        }
    };
    auto putBack = [&](Variant& v, const std::string& name, int run) {
        // Restores the inputs and rebuilds, so that the next step starts from outputs that match
        // them. Without the rebuild, the run after the tile is repainted would also have to undo
        // the pixel edit, and its time would cover both.
        writeMapWorkload(v.dir, map);
        timedBuild(options.mapbuildPath, v.dir, v.args, m.log(v.prefix + "-back", run));
        // Comparing bytes in the first round shows that both edits can be undone completely by
        // rebuilds. Later rounds skip it, as digesting every output takes time and the steps are
        // the same.
        if (run == 1) {
            std::string wrong = compareOutputs(markOutputs(v.dir, true), v.reference);
            if (!wrong.empty()) {
                throw std::runtime_error(v.prefix + ", put back after " + name + ": " + wrong);
            }
        }
    };
    for (int run = 1; run <= options.runs; ++run) {
        for (Variant& v : variants) {
            // The pyramid's folder has to go before clearOutputs, which cannot remove a folder
            // that has files in it. Only the set with --web makes one.
            if (fileExists(v.dir + "/map/" + kMapName + "_tiles")) {
                removeTree(v.dir + "/map/" + kMapName + "_tiles");
            }
            clearOutputs(v.dir, {kGridPath});
            timed(v, v.fresh, {}, run);
            // Set from the first fresh build and used by putBack in the same round, so it must be
            // filled before the first edit.
            if (v.reference.empty()) {
                v.reference = markOutputs(v.dir, true);
            }
            timed(v, v.check, {"--check"}, run);
            timed(v, v.unchanged, {}, run);
            // A square of side 1 is the smallest edit of a layer there is. Its rebuild should cost
            // little more than finding out what changed, and printTargets holds it to that.
            repaintSquare(v.dir, map, pixelColumn, pixelRow, 1);
            timed(v, v.pixel, {}, run);
            putBack(v, "the pixel", run);
            repaintTile(v.dir, map, v.tile);
            timed(v, v.tile1, {}, run);
            putBack(v, "the tile", run);
        }
    }
    std::vector<Report> reports;
    for (Variant& v : variants) {
        // The five reports of a set go out together. printTargets counts on this: once it has
        // found the fresh and the check report it takes the others to be there.
        for (Report* report : {&v.fresh, &v.check, &v.unchanged, &v.pixel, &v.tile1}) {
            report->outcome = "put back and checked";
            reports.push_back(*report);
        }
        if (fileExists(v.dir + "/map/" + kMapName + "_tiles")) {
            removeTree(v.dir + "/map/" + kMapName + "_tiles");
        }
        clearOutputs(v.dir, {kGridPath});
    }
    return reports;
}

// The files a build with --web writes below map/<name>_tiles, by their paths there, from the
// pyramid's geometry: level Z is the smallest with 256 x 2^Z pixels at least both sides of the
// map, and an image of level z spans 256 x 2^(Z - z) map pixels each way, so level z has
// ceil(width / span) x ceil(height / span) images, <z>/<x>/<y>.png. Beside them, the viewer's
// data files, one per chunk, data/<first column>_<first row>.js.
std::set<std::string> webFiles(const MapWorkload& map, int64_t& images) {
    std::set<std::string> files;
    const int64_t width = int64_t{map.mapWidth} * map.tileSize;
    const int64_t height = int64_t{map.mapHeight} * map.tileSize;
    // Finds the deepest level by doubling 256 until it covers the longer side. For 4096 tiles of 4
    // pixels, 16384 pixels, this takes 6 doublings, so there are the levels 0 to 6.
    int top = 0;
    while ((int64_t{256} << top) < std::max(width, height)) {
        ++top;
    }
    for (int z = 0; z <= top; ++z) {
        int64_t span = int64_t{256} << (top - z);
        // Adding span - 1 rounds the division up, so that a partly filled image at the edge is
        // counted. A width of 160000 pixels at a span of 512 gives 313 columns, the last one half
        // full. On a map of 16384 x 16384 pixels the seven levels have 1, 4, 16 and so on up to
        // 4096 images, 5461 together.
        for (int64_t x = 0; x < (width + span - 1) / span; ++x) {
            for (int64_t y = 0; y < (height + span - 1) / span; ++y) {
                files.insert(std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) +
                             ".png");
            }
        }
    }
    // Taken before the data files join the set. Callers get the number of data files as the size
    // of the set minus this.
    images = static_cast<int64_t>(files.size());
    for (int column = 0; column < map.mapWidth; column += map.chunkTiles) {
        for (int row = 0; row < map.mapHeight; row += map.chunkTiles) {
            files.insert("data/" + std::to_string(column) + "_" + std::to_string(row) + ".js");
        }
    }
    return files;
}

// The zoom pyramid with PNG images, fresh, on the map of --tiles in its folder (web) or on a
// map of twice its width and height in a folder of its own (web4): every image and data file
// written, and nothing else below the pyramid's folder, the image of level 0 whole. With a
// baseline, it builds the same turn by turn (web only).
Report runWebCase(MapCases& m, bool larger, Report& baseline) {
    const Options& options = m.options;
    std::string name = larger ? "web4" : "web";
    MapWorkload map = options.map;
    std::string dir = m.dir;
    if (larger) {
        // Only the tile counts are doubled. The sizes of the layers and of the overview stay those
        // of the web case, so what grows is the map and with it the pyramid.
        map.mapWidth *= 2;
        map.mapHeight *= 2;
        dir = m.scratch + "/web4";
        makeDir(dir);
        writeMapWorkload(dir, map);
    }
    Report report = newReport(name, std::string("--web --format=png, no old outputs") +
                                        (larger ? ", the map 2 x as wide and tall" : ""));
    baseline = newReport("base-" + name, report.what + ", by the baseline");
    int64_t images = 0;
    const std::set<std::string> expected = webFiles(map, images);
    const std::vector<std::string> args = {"--web", "--format=png"};
    std::string tiles = std::string("map/") + kMapName + "_tiles";
    auto clear = [&]() {
        // The pyramid goes first because clearOutputs throws on a folder that is not empty. The
        // pause for the disk comes last, so that it also covers the deletions made here.
        if (fileExists(dir + "/" + tiles)) {
            removeTree(dir + "/" + tiles);
        }
        clearOutputs(dir, {kGridPath});
        settle();
    };
    for (int run = 1; run <= options.runs; ++run) {
        if (!options.baselinePath.empty() && !larger) {
            clear();
            baseline.runs.push_back(
                timedBuild(options.baselinePath, dir, args, m.log(baseline.name, run)).sample);
            if (run == options.runs) {
                keepOutputs(options, m.scratch, dir, baseline.name);
            }
        }
        clear();
        TimedRun timed = timedBuild(options.mapbuildPath, dir, args, m.log(name, run));
        // These marks cover the grid file and the entries directly in map/. The files of the
        // pyramid are listed separately below, by their paths inside its folder, to match the
        // names from webFiles.
        std::map<std::string, FileMark> marks = markOutputs(dir, false);
        std::vector<std::string> below = filesBelow(dir + "/" + tiles);
        const std::set<std::string> written(below.begin(), below.end());
        // The sets are compared as a whole, and the details are collected only on failure. The
        // message names one path: the first one that was not expected, or, if there is none, the
        // first one that is missing.
        if (written != expected) {
            int64_t writtenImages = 0;
            std::string odd;
            for (const std::string& path : written) {
                writtenImages += path.rfind("data/", 0) != 0 ? 1 : 0;
                if (odd.empty() && expected.count(path) == 0) {
                    odd = ", " + path + " not expected";
                }
            }
            for (const std::string& path : expected) {
                if (odd.empty() && written.count(path) == 0) {
                    odd = ", no " + path;
                }
            }
            throw std::runtime_error(name + ": " + std::to_string(writtenImages) +
                                     " pyramid images and " +
                                     std::to_string(written.size() - writtenImages) +
                                     " data files, " + std::to_string(images) + " and " +
                                     std::to_string(expected.size() - images) + " expected" + odd);
        }
        // At level 0 a single image covers the entire map. It must be a full 256 x 256 pixels,
        // even when the map does not fill it. That the file exists is known from the comparison
        // above.
        Image whole = decodeImage(dir + "/" + tiles + "/0/0/0.png");
        if (whole.width != 256 || whole.height != 256) {
            throw std::runtime_error(name + ": level 0 is " + std::to_string(whole.width) + " x " +
                                     std::to_string(whole.height) + ", expected 256 x 256");
        }
        report.runs.push_back(timed.sample);
        report.written.push_back(timed.bytesWritten);
        report.filesChanged = static_cast<int64_t>(marks.size());
        report.outputBytes = totalSize(marks);
        if (run == options.runs) {
            keepOutputs(options, m.scratch, dir, name);
        }
    }
    // Leaves the folder without a pyramid. For the web case this is the shared folder, where later
    // cases call clearOutputs directly and would fail on it.
    removeTree(dir + "/" + tiles);
    clearOutputs(dir, {kGridPath});
    report.outcome = std::to_string(images) + " pyramid images, " +
                     std::to_string(expected.size() - images) + " data files";
    baseline.outcome = "outputs not checked";
    return report;
}

// The long and narrow map, fresh.
Report runWideCase(const Options& options, const std::string& scratch) {
    Report report = newReport("wide", "20000 x 64 tiles of 8 px, 1 px per tile layers, fresh");
    std::string dir = scratch + "/wide";
    // Needs nothing of MapCases, since this map has a fixed size and a folder of its own. It can
    // therefore run without the cases on the map of --tiles.
    makeDir(dir);
    writeMapWorkload(dir, kWideMap);
    std::vector<ExpectedImage> images = expectedImages(kWideMap, "bmp");
    for (int run = 1; run <= options.runs; ++run) {
        clearOutputs(dir, {kGridPath});
        settle();
        TimedRun timed = timedBuild(options.mapbuildPath, dir, {},
                                    scratch + "/logs/wide-" + std::to_string(run));
        std::string problem = checkImages(dir, images, true);
        if (!problem.empty()) {
            throw std::runtime_error("wide: " + problem);
        }
        if (run == options.runs) {
            keepOutputs(options, scratch, dir, report.name);
        }
        std::map<std::string, FileMark> marks = markOutputs(dir, false);
        report.runs.push_back(timed.sample);
        report.written.push_back(timed.bytesWritten);
        report.filesChanged = static_cast<int64_t>(marks.size());
        report.outputBytes = totalSize(marks);
    }
    clearOutputs(dir, {kGridPath});
    report.outcome = std::to_string(images.size()) + " images ok";
    return report;
}

// The digests of the outputs of a map folder, but for hidden files (the parts, the merge's
// record).
std::map<std::string, uint64_t> outputDigests(const std::string& dir) {
    // Holds digests only, so that two maps can be compared with a plain ==, which also notices
    // missing and extra files. Inodes and times would differ between builds and cannot be part of
    // it.
    std::map<std::string, uint64_t> digests;
    for (const auto& entry : markOutputs(dir, true)) {
        if (entry.first.rfind("map/.", 0) != 0) {
            digests[entry.first] = entry.second.digest;
        }
    }
    return digests;
}

// Adds one run to runs one after another: their times summed, the largest peak.
void addRun(Sample& total, const Sample& run) {
    // Peaks are not added up because the runs follow one another and do not hold memory at the
    // same time. Two runs of 2 s and 3 s with peaks of 40000 and 60000 KiB make 5 s and 60000 KiB.
    total.wallNs += run.wallNs;
    total.userNs += run.userNs;
    total.systemNs += run.systemNs;
    total.peakKib = std::max(total.peakKib, run.peakKib);
}

// The big map built whole, in bands (the case bands), and in shards then merged (shards), turn
// by turn; every way must give the bytes of the whole build. The shards' report holds their CPU
// time summed with the merge's and the largest peak of any of them. With a baseline, it builds
// in bands and in shards too, each turn just before this build.
std::vector<Report> runBandsCases(const Options& options, const std::string& scratch) {
    // The whole build is made in each round even if only one of the two cases was asked for, as it
    // supplies the bytes to check against and the times for the ratios.
    auto wanted = [&](const char* name) { return options.cases.count(name) > 0; };
    Report whole = newReport("bands-whole", "4096 x 4096 tiles of 4 px, built whole, fresh");
    Report bands = newReport("bands", "the same, --band-rows=" + std::to_string(kBandRows));
    Report shards =
        newReport("shards", std::to_string(kShards) + " shards one after another, then the merge");
    Report merge = newReport("merge", "--merge=" + std::to_string(kShards) + " alone");
    Report baseBands = newReport("base-bands", bands.what + ", by the baseline");
    Report baseShards = newReport("base-shards", shards.what + ", by the baseline");
    std::string dir = scratch + "/bands";
    makeDir(dir);
    writeMapWorkload(dir, kBandsMap);
    std::map<std::string, uint64_t> reference;
    auto log = [&](const std::string& name, int run) {
        return scratch + "/logs/" + name + "-" + std::to_string(run);
    };
    const std::vector<std::string> inBands = {"--band-rows=" + std::to_string(kBandRows)};
    // The shards one after another and the merge, by `program`: their times summed, the
    // merge's alone in `mergeRun`.
    auto shardsAndMerge = [&](const std::string& program, const std::string& prefix, int run,
                              Sample& mergeRun) {
        // Neither clears nor waits for the disk: the caller does so once, before shard 0. Between
        // the steps the folder must stay untouched, because the merge works on what the shards
        // have left there.
        Sample total;
        for (int shard = 0; shard < kShards; ++shard) {
            TimedRun timed = timedBuild(
                program, dir, {"--shard=" + std::to_string(shard) + "/" + std::to_string(kShards)},
                log(prefix + "shard" + std::to_string(shard), run));
            addRun(total, timed.sample);
        }
        TimedRun timed = timedBuild(program, dir, {"--merge=" + std::to_string(kShards)},
                                    log(prefix + "merge", run));
        mergeRun = timed.sample;
        addRun(total, timed.sample);
        return total;
    };
    const bool withBaseline = !options.baselinePath.empty();
    for (int run = 1; run <= options.runs; ++run) {
        const bool last = run == options.runs;
        clearOutputs(dir, {kGridPath});
        settle();
        TimedRun timed = timedBuild(options.mapbuildPath, dir, {}, log("bands-whole", run));
        whole.runs.push_back(timed.sample);
        // The digests of the first whole build serve for all rounds. The later whole builds are
        // timed but not compared.
        if (run == 1) {
            reference = outputDigests(dir);
        }
        if (last) {
            keepOutputs(options, scratch, dir, whole.name);
        }
        if (wanted("bands")) {
            if (withBaseline) {
                clearOutputs(dir, {kGridPath});
                settle();
                baseBands.runs.push_back(
                    timedBuild(options.baselinePath, dir, inBands, log("base-bands", run)).sample);
                if (last) {
                    keepOutputs(options, scratch, dir, baseBands.name);
                }
            }
            clearOutputs(dir, {kGridPath});
            settle();
            timed = timedBuild(options.mapbuildPath, dir, inBands, log("bands", run));
            bands.runs.push_back(timed.sample);
            if (outputDigests(dir) != reference) {
                throw std::runtime_error("bands: the outputs are not those of the whole build");
            }
            if (last) {
                keepOutputs(options, scratch, dir, bands.name);
            }
        }
        if (wanted("shards")) {
            // shardsAndMerge writes the merge's own sample here. The baseline's is overwritten by
            // this build's call further down, so the merge report covers this build alone.
            Sample mergeRun;
            if (withBaseline) {
                clearOutputs(dir, {kGridPath});
                settle();
                baseShards.runs.push_back(
                    shardsAndMerge(options.baselinePath, "base-", run, mergeRun));
                if (last) {
                    keepOutputs(options, scratch, dir, baseShards.name);
                }
            }
            clearOutputs(dir, {kGridPath});
            settle();
            shards.runs.push_back(shardsAndMerge(options.mapbuildPath, "", run, mergeRun));
            merge.runs.push_back(mergeRun);
            if (outputDigests(dir) != reference) {
                throw std::runtime_error(
                    "shards: the merged outputs are not those of the whole build");
            }
            if (last) {
                keepOutputs(options, scratch, dir, shards.name);
            }
        }
    }
    clearOutputs(dir, {kGridPath});
    // The reports of this build come first and get the outcome of a checked case. Those of the
    // baseline are added after that loop, with an outcome that says they were not checked.
    std::vector<Report> reports = {whole};
    if (wanted("bands")) {
        reports.push_back(bands);
    }
    if (wanted("shards")) {
        reports.push_back(shards);
        reports.push_back(merge);
    }
    for (Report& report : reports) {
        report.outcome = std::to_string(reference.size()) + " files, same bytes";
    }
    for (Report* report : {&baseBands, &baseShards}) {
        // Without a baseline, or when the case was not chosen, these have no runs and would be
        // empty rows in the table.
        if (!report->runs.empty()) {
            report->outcome = "outputs not checked";
            reports.push_back(*report);
        }
    }
    return reports;
}

// The digests of the outputs of a map folder with its pyramid's images, but for hidden files.
std::map<std::string, uint64_t> webDigests(const std::string& dir) {
    std::map<std::string, uint64_t> digests;
    const std::string tiles = std::string("map/") + kMapName + "_tiles";
    std::vector<std::string> names = {kGridPath};
    for (const std::string& name : listDir(dir + "/map")) {
        // The pyramid's folder is an entry of map/ but cannot be read as a file, so it is left out
        // here and its files are added one by one below.
        if (name[0] != '.' && "map/" + name != tiles) {
            names.push_back("map/" + name);
        }
    }
    for (const std::string& name : filesBelow(dir + "/" + tiles)) {
        names.push_back(tiles + "/" + name);
    }
    for (const std::string& name : names) {
        int64_t size = 0;
        digests[name] = digestOf(dir + "/" + name, size);
    }
    return digests;
}

// The big map with --web --format=png built whole, in bands (the case bands), and in shards
// then merged (shards), turn by turn, from no old outputs; every way must give the bytes of the
// whole build.
std::vector<Report> runWebBandsCases(const Options& options, const std::string& scratch) {
    // Repeats the scheme of runBandsCases with the pyramid added. The comparison uses webDigests,
    // which includes the pyramid's files, and the baseline is not run.
    auto wanted = [&](const char* name) { return options.cases.count(name) > 0; };
    const std::vector<std::string> web = {"--web", "--format=png"};
    Report whole = newReport("web-whole", "4096 x 4096 tiles of 4 px, --web --format=png, whole");
    Report bands = newReport("web-bands", "the same, --band-rows=" + std::to_string(kBandRows));
    Report shards = newReport("web-shards", std::to_string(kShards) +
                                                " shards with --web one after another, then "
                                                "the merge");
    Report merge = newReport("web-merge", "--web --merge=" + std::to_string(kShards) + " alone");
    // The same folder and the same map as in runBandsCases, which has cleared its outputs at its
    // end.
    std::string dir = scratch + "/bands";
    makeDir(dir);
    writeMapWorkload(dir, kBandsMap);
    const std::string tiles = dir + "/map/" + kMapName + "_tiles";
    auto fresh = [&]() {
        if (fileExists(tiles)) {
            removeTree(tiles);
        }
        clearOutputs(dir, {kGridPath});
        settle();
    };
    auto with = [&](std::vector<std::string> args, const std::string& more) {
        // `args` is a copy, so the common options in `web` are not changed from one call to the
        // next.
        args.push_back(more);
        return args;
    };
    auto log = [&](const std::string& name, int run) {
        return scratch + "/logs/" + name + "-" + std::to_string(run);
    };
    std::map<std::string, uint64_t> reference;
    for (int run = 1; run <= options.runs; ++run) {
        fresh();
        TimedRun timed = timedBuild(options.mapbuildPath, dir, web, log("web-whole", run));
        whole.runs.push_back(timed.sample);
        if (run == 1) {
            reference = webDigests(dir);
        }
        if (run == options.runs) {
            keepOutputs(options, scratch, dir, whole.name);
        }
        if (wanted("bands")) {
            fresh();
            timed = timedBuild(options.mapbuildPath, dir,
                               with(web, "--band-rows=" + std::to_string(kBandRows)),
                               log("web-bands", run));
            bands.runs.push_back(timed.sample);
            if (webDigests(dir) != reference) {
                throw std::runtime_error("web-bands: the outputs are not those of the whole build");
            }
            if (run == options.runs) {
                keepOutputs(options, scratch, dir, bands.name);
            }
        }
        if (!wanted("shards")) {
            continue;
        }
        // Cleared once before the first shard and not again until the merge is done, since the
        // merge needs the parts of all shards.
        fresh();
        Sample total;
        for (int shard = 0; shard < kShards; ++shard) {
            timed = timedBuild(
                options.mapbuildPath, dir,
                with(web, "--shard=" + std::to_string(shard) + "/" + std::to_string(kShards)),
                log("web-shard" + std::to_string(shard), run));
            addRun(total, timed.sample);
        }
        timed = timedBuild(options.mapbuildPath, dir,
                           with(web, "--merge=" + std::to_string(kShards)), log("web-merge", run));
        // The merge is recorded twice: by itself in its own report and as part of the sum for the
        // shards.
        merge.runs.push_back(timed.sample);
        addRun(total, timed.sample);
        shards.runs.push_back(total);
        if (webDigests(dir) != reference) {
            throw std::runtime_error(
                "web-shards: the merged outputs are not those of the whole "
                "build");
        }
        if (run == options.runs) {
            keepOutputs(options, scratch, dir, shards.name);
        }
    }
    fresh();
    std::vector<Report> reports = {whole};
    if (wanted("bands")) {
        reports.push_back(bands);
    }
    if (wanted("shards")) {
        reports.push_back(shards);
        reports.push_back(merge);
    }
    for (Report& report : reports) {
        report.outcome = std::to_string(reference.size()) + " files, same bytes";
    }
    return reports;
}

// The first and the last line of a text file (each with its line end), at most 256 bytes each.
void firstAndLastLine(const std::string& path, int64_t size, std::string& first,
                      std::string& last) {
    // When the file cannot be opened, both strings stay as the caller passed them.
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) {
        return;
    }
    char head[256];
    size_t got = std::fread(head, 1, sizeof head, stream);
    std::string text(head, got);
    // If there is no line end in the first 256 bytes, find returns npos, and adding 1 wraps round
    // to 0. `first` is then empty and cannot match an expected line.
    first = text.substr(0, text.find('\n') + 1);
    // Reading only the end avoids going through the whole file for one line. A file shorter than
    // 256 bytes is read from its start.
    int64_t tailSize = size < 256 ? size : 256;
    char tail[256];
    if (std::fseek(stream, static_cast<long>(size - tailSize), SEEK_SET) == 0) {
        got = std::fread(tail, 1, static_cast<size_t>(tailSize), stream);
        text.assign(tail, got);
        // The line end before the last line's own.
        std::string::size_type end =
            text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
        // The search for the line end starts at the last byte but one, to pass over the one that
        // closes the file. For "a\nb\n" it starts at index 2 and finds index 1, which makes the
        // last line "b\n". If no earlier line end lies in the part that was read, that whole part
        // is taken.
        last = end == std::string::npos ? text : text.substr(end + 1);
    }
    std::fclose(stream);
}

// Measures maplegend, with its own inputs and its own write floor. The expected size is computed
// from the class counts, so the file is checked by its size and its two end lines and not against
// a reference build.
Report runLegendCase(const Options& options, const std::string& scratch) {
    Report report = newReport("legend", "maplegend, no old legend");
    std::string dir = scratch + "/maplegend";
    std::string floorDir = scratch + "/floor";
    makeDir(dir);
    writeLegendWorkload(dir, options.legendCounts);
    const int64_t expected = legendFileSize(options.legendCounts);
    for (int run = 1; run <= options.runs; ++run) {
        clearOutputs(dir, {kLegendPath});
        settle();
        TimedRun timed = runTimed(dir, options.maplegendPath, {},
                                  scratch + "/logs/maplegend-" + std::to_string(run));
        if (interrupted()) {
            throw Interrupted();
        }
        std::string problem = runProblem(timed);
        // Stays -1 when there is no legend, which then fails the size check. The digest itself is
        // not used, but getting it reads the file to its end.
        int64_t size = -1;
        digestOf(dir + "/" + kLegendPath, size);
        if (problem.empty() && size != expected) {
            problem = std::string(kLegendPath) + " has " + std::to_string(size) +
                      " bytes, expected " + std::to_string(expected);
        }
        std::string first, last;
        firstAndLastLine(dir + "/" + kLegendPath, size, first, last);
        // The checks go from the cause to the symptom: a failed run is reported as such before a
        // wrong size, and a wrong size before wrong lines. Lines are numbered from 0, so the last
        // has the number of lines minus 1.
        if (problem.empty() &&
            (first != legendLine(0, options.legendCounts) ||
             last != legendLine(legendLineCount(options.legendCounts) - 1, options.legendCounts))) {
            problem = std::string(kLegendPath) + " does not begin and end with the expected lines";
        }
        if (!problem.empty()) {
            throw std::runtime_error("legend: " + problem);
        }
        report.runs.push_back(timed.sample);
        report.written.push_back(timed.bytesWritten);
        report.filesChanged = 1;
        report.outputBytes = size;
        if (run == options.runs) {
            keepOutputs(options, scratch, dir, report.name);
        }
        // The floor folder is shared with the map cases, but a different file is written there,
        // one of exactly the legend's size.
        clearOutputs(floorDir, {kLegendPath});
        settle();
        report.floors.push_back(writeFloor({{floorDir + "/" + kLegendPath, expected}}));
        report.floorBytes = expected;
    }
    clearOutputs(dir, {kLegendPath});
    clearOutputs(floorDir, {kLegendPath});
    report.outcome = std::to_string(legendLineCount(options.legendCounts)) + " lines ok";
    return report;
}

// Reports without runs are skipped, so callers may take medians of what they get without checking.
// The pointer leads into the vector and is valid as long as that is not changed.
const Report* find(const std::vector<Report>& reports, const std::string& name) {
    for (const Report& report : reports) {
        if (report.name == name && !report.runs.empty()) {
            return &report;
        }
    }
    return nullptr;
}

// Prints a row per report with the medians of its runs. The last two figures set its wall time
// against the fresh build and against the write floor. If fresh was not among the cases, there is
// no such build to refer to and both of its values are 0.
void printReports(const std::vector<Report>& reports) {
    const Report* fresh = find(reports, "fresh");
    int64_t freshWall = fresh != nullptr ? wallOf(*fresh) : 0;
    int64_t freshFloor = fresh != nullptr ? medianOf(fresh->floors, &Sample::wallNs) : 0;
    std::printf("\n%-10s %7s %7s %7s %8s %10s %6s %7s %7s\n", "median of", "wall s", "user s",
                "sys s", "peak MiB", "written", "files", "/fresh", "/floor");
    for (const Report& report : reports) {
        if (!report.skipped.empty() || report.runs.empty()) {
            std::printf("%-10s %s\n", report.name.c_str(),
                        report.skipped.empty() ? report.outcome.c_str() : report.skipped.c_str());
            continue;
        }
        int64_t wall = wallOf(report);
        bool legend = report.name == "legend";
        // All rows but the legend's are divided by the floor of the fresh build. For a case with
        // other outputs, such as PNG images, the figure thus relates to writing the fresh BMP
        // outputs and not its own files.
        int64_t floor = legend ? medianOf(report.floors, &Sample::wallNs) : freshFloor;
        std::printf("%-10s %7s %7s %7s %8s %10s %6lld %7s %7s   %s: %s\n", report.name.c_str(),
                    formatSeconds(wall).c_str(), formatSeconds(userOf(report)).c_str(),
                    formatSeconds(medianOf(report.runs, &Sample::systemNs)).c_str(),
                    formatMebibytes(medianOf(report.runs, &Sample::peakKib)).c_str(),
                    formatBytes(median(report.written)).c_str(),
                    static_cast<long long>(report.filesChanged),
                    legend ? "-" : formatRatio(wall, freshWall).c_str(),
                    formatRatio(wall, floor).c_str(), report.what.c_str(), report.outcome.c_str());
    }
    if (fresh != nullptr) {
        std::printf(
            "write floor %6s  (the fresh outputs, %s, written from memory under "
            "temporary names and renamed)\n",
            formatSeconds(freshFloor).c_str(), formatBytes(fresh->floorBytes).c_str());
    }
}

// The cases run by this build and by the baseline turn by turn: each one's medians of wall and
// of CPU (user and system time of each run together), and whether the CPU is within 5 %.
void printBaselineComparisons(const std::vector<Report>& reports, const std::string& baseline) {
    auto timesOf = [](const Report& report) {
        CaseTimes times;
        // User and system time are added for each run before the median is taken, which is not the
        // same as adding two medians. User times 1, 2, 9 with system times 9, 2, 1 give sums of
        // 10, 4, 10 and a median of 10, while the separate medians add up to 4.
        for (const Sample& sample : report.runs) {
            times.wallNs.push_back(sample.wallNs);
            times.cpuNs.push_back(sample.userNs + sample.systemNs);
        }
        return times;
    };
    bool first = true;
    // The baseline builds the -small cases without --compression=small: they are not the same
    // work.
    for (const char* name : {"fresh", "png", "gradient", "webp", "web", "bands", "shards"}) {
        const Report* own = find(reports, name);
        const Report* base = find(reports, std::string("base-") + name);
        // A pair is compared only if both sides were run. Without a baseline no report has a
        // "base-" name, so nothing is printed, not even the heading.
        if (own == nullptr || base == nullptr) {
            continue;
        }
        if (first) {
            std::printf("\nagainst the baseline %s, medians of %zu run%s each, turn by turn\n",
                        baseline.c_str(), own->runs.size(), own->runs.size() == 1 ? "" : "s");
            first = false;
        }
        std::fputs(baselineLines(name, compareWithBaseline(timesOf(*own), timesOf(*base))).c_str(),
                   stdout);
    }
}

// The targets the cases are held to, each with its figure.
void printTargets(const std::vector<Report>& reports) {
    // Each block looks up the reports it needs and is left out when one is missing, so any choice
    // of cases can be printed. The verdicts are only printed: a missed target does not change the
    // exit status, which depends on exceptions alone.
    const Report* fresh = find(reports, "fresh");
    const Report* replace = find(reports, "replace");
    std::printf("\n");
    // Used for figures that have a target. The verdict is computed by the caller from the
    // unrounded measurements, not from the printed text. Figures without a target are written with
    // printf in the same two columns.
    auto line = [](const std::string& what, const std::string& figure, bool met) {
        std::fputs(targetLine(what, figure, met).c_str(), stdout);
    };
    if (fresh != nullptr && replace != nullptr) {
        for (const char* name : {"unchanged", "edit"}) {
            const Report* rebuild = find(reports, name);
            if (rebuild == nullptr) {
                continue;
            }
            bool isEdit = std::string(name) == "edit";
            // The bounds stand here as numbers and in the lines below as text, so both have to be
            // changed together. If replace takes 2.0 s, an unchanged rebuild may take 1.0 s and
            // one after the edit 1.1 s.
            double bound = isEdit ? 0.55 : 0.5;
            double freshBound = isEdit ? 1.05 : 1.0;
            int64_t wall = wallOf(*rebuild);
            line(std::string(name) + ": wall <= " + (isEdit ? "0.55" : "0.5") + " x replace",
                 formatRatio(wall, wallOf(*replace)) + " x",
                 wall <= bound * static_cast<double>(wallOf(*replace)));
            line(std::string(name) + ": wall <= " + (isEdit ? "1.05" : "1") + " x fresh",
                 formatRatio(wall, wallOf(*fresh)) + " x",
                 wall <= freshBound * static_cast<double>(wallOf(*fresh)));
            if (!isEdit) {
                // The one target that is not a ratio. It needs both halves: the median of the
                // bytes written and the files changed in the last run must be 0.
                line("unchanged: writes 0 bytes and changes no file",
                     formatBytes(median(rebuild->written)) + ", " +
                         std::to_string(rebuild->filesChanged) + " files",
                     median(rebuild->written) == 0 && rebuild->filesChanged == 0);
            }
        }
    }
    const Report* seamless = find(reports, "seamless");
    if (fresh != nullptr && seamless != nullptr) {
        line("seamless: wall <= 1.15 x fresh",
             formatRatio(wallOf(*seamless), wallOf(*fresh)) + " x",
             wallOf(*seamless) <= 1.15 * static_cast<double>(wallOf(*fresh)));
        const int64_t peakKib = medianOf(seamless->runs, &Sample::peakKib);
        // The limit is in units of 1000, that is 150,000,000 bytes, whereas the figure beside it
        // is in MiB. A peak passes up to about 143 MiB.
        line("seamless: peak memory <= 150 MB", formatMebibytes(peakKib) + " MiB",
             peakKib * 1024 <= int64_t{150} * 1000 * 1000);
    }
    const Report* png = find(reports, "png");
    if (png != nullptr && !png->bmpRuns.empty()) {
        const int64_t bmpWall = medianOf(png->bmpRuns, &Sample::wallNs);
        line("png: wall <= 2.5 x the BMP build's, run beside it",
             formatRatio(wallOf(*png), bmpWall) + " x",
             wallOf(*png) <= 2.5 * static_cast<double>(bmpWall));
    }
    if (fresh != nullptr && png != nullptr) {
        // Written as a product rather than a quotient, which keeps the test in whole numbers:
        // fresh outputs of 100 MB allow at most 20 MB of PNG outputs.
        line("png: files >= 5 x smaller in total",
             formatRatio(fresh->outputBytes, png->outputBytes) + " x smaller",
             fresh->outputBytes >= 5 * png->outputBytes);
    }
    const Report* gradient = find(reports, "gradient");
    if (gradient != nullptr && gradient->bmpBytes > 0) {
        std::printf("  %-58s %s\n", "gradient: files smaller than its BMP build's by",
                    (formatRatio(gradient->bmpBytes, gradient->outputBytes) + " x").c_str());
    }
    if (gradient != nullptr && !gradient->bmpRuns.empty()) {
        std::printf(
            "  %-58s %s\n", "gradient: wall against its BMP build's, run beside it",
            (formatRatio(wallOf(*gradient), medianOf(gradient->bmpRuns, &Sample::wallNs)) + " x")
                .c_str());
    }
    // --compression=small against fast: the files and the CPU (user and system) of the build.
    auto cpuOf = [](const Report& report) {
        // Adds the medians of user and of system time, unlike the baseline comparison, which sums
        // them run by run.
        return userOf(report) + medianOf(report.runs, &Sample::systemNs);
    };
    for (const char* name : {"png", "gradient", "webp"}) {
        const Report* fast = find(reports, name);
        const Report* small = find(reports, std::string(name) + "-small");
        if (fast == nullptr || small == nullptr) {
            continue;
        }
        std::printf("  %-58s %s\n", (small->name + ": files against " + name + "'s").c_str(),
                    (formatRatio(small->outputBytes, fast->outputBytes) + " x").c_str());
        std::printf("  %-58s %s\n", (small->name + ": CPU against " + name + "'s").c_str(),
                    (formatRatio(cpuOf(*small), cpuOf(*fast)) + " x").c_str());
    }
    // The CPU with one drawer per core over that with one, run by run, and its median.
    auto threadsRatio = [&](const char* format) -> double {
        const Report* one = find(reports, std::string(format) + "-j1");
        const Report* all = find(reports, std::string(format) + "-jN");
        // Returns 0 when one of the two reports is missing. No measured ratio is expected to be 0,
        // and the callers take anything not above it as absent.
        if (one == nullptr || all == nullptr || one->runs.empty()) {
            return 0;
        }
        std::vector<double> ratios;
        // Pairs run i with run i because the two were made beside each other in the same round. A
        // slow spell of the machine then affects both halves of a ratio. The divisor is at least
        // 1, so a time of 0 cannot lead to a division by zero.
        for (size_t i = 0; i < one->runs.size() && i < all->runs.size(); ++i) {
            const Sample& a = all->runs[i];
            const Sample& b = one->runs[i];
            ratios.push_back(static_cast<double>(a.userNs + a.systemNs) /
                             static_cast<double>(std::max<int64_t>(1, b.userNs + b.systemNs)));
        }
        std::sort(ratios.begin(), ratios.end());
        const size_t n = ratios.size();
        // With an even number of runs the two middle values are averaged: 1.0, 1.1, 1.3, 1.6 give
        // 1.2.
        return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
    };
    const double webpThreads = threadsRatio("webp"), pngThreads = threadsRatio("png");
    if (webpThreads > 0 && pngThreads > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f x, png's %.2f x", webpThreads, pngThreads);
        line("threads: webp CPU at -j cores / -j 1 <= png's + 0.1", text,
             webpThreads <= pngThreads + 0.1);
    }
    const double baseWebpThreads = threadsRatio("base-webp"),
                 basePngThreads = threadsRatio("base-png");
    if (baseWebpThreads > 0 && basePngThreads > 0) {
        std::printf("  %-58s %.2f x, png's %.2f x\n",
                    "threads: the baseline's webp CPU at -j cores / -j 1", baseWebpThreads,
                    basePngThreads);
    }
    const Report* webp = find(reports, "webp");
    if (png != nullptr && webp != nullptr) {
        std::printf("  %-58s %s\n", "webp: wall against the PNG build's",
                    (formatRatio(wallOf(*webp), wallOf(*png)) + " x").c_str());
        std::printf("  %-58s %s\n", "webp: files against the PNG build's",
                    (formatRatio(webp->outputBytes, png->outputBytes) + " x").c_str());
    }
    const Report* baseWebp = find(reports, "base-webp");
    if (webp != nullptr && baseWebp != nullptr) {
        std::printf("  %-58s %s\n", "webp: wall against the baseline's WebP build",
                    (formatRatio(wallOf(*webp), wallOf(*baseWebp)) + " x").c_str());
        std::printf("  %-58s %s\n", "webp: peak memory against the baseline's WebP build",
                    (formatRatio(medianOf(webp->runs, &Sample::peakKib),
                                 medianOf(baseWebp->runs, &Sample::peakKib)) +
                     " x")
                        .c_str());
    }
    const Report* web = find(reports, "web");
    const Report* web4 = find(reports, "web4");
    if (png != nullptr && web != nullptr) {
        line("web: wall <= 2.5 x the PNG build's", formatRatio(wallOf(*web), wallOf(*png)) + " x",
             wallOf(*web) <= 2.5 * static_cast<double>(wallOf(*png)));
    }
    if (web != nullptr && web4 != nullptr) {
        int64_t small = medianOf(web->runs, &Sample::peakKib);
        int64_t large = medianOf(web4->runs, &Sample::peakKib);
        // This map has four times as many tiles as the web case, so a bound of 1.2 asks that
        // memory hardly grows with the size of the map.
        line("web4: peak memory <= 1.2 x web's", formatRatio(large, small) + " x",
             large <= 1.2 * static_cast<double>(small));
    }
    const Report* wide = find(reports, "wide");
    const Report* bands1 = find(reports, "bands1");
    const Report* variants = find(reports, "variants");
    for (const Report* report :
         {fresh, replace, find(reports, "unchanged"), find(reports, "edit"), png, gradient, webp,
          find(reports, "png-small"), find(reports, "gradient-small"), find(reports, "webp-small"),
          web, web4, wide, bands1, find(reports, "transitions"), variants}) {
        if (report != nullptr) {
            // The same limit in bytes as for the seamless case. The bands and shards reports are
            // left out of this list, as their big map is judged by ratios to its whole build.
            line(report->name + ": peak memory <= 150 MB",
                 formatMebibytes(medianOf(report->runs, &Sample::peakKib)) + " MiB",
                 medianOf(report->runs, &Sample::peakKib) * 1024 <= int64_t{150} * 1000 * 1000);
        }
    }
    const Report* transitions = find(reports, "transitions");
    if (transitions != nullptr && !transitions->bmpRuns.empty()) {
        const int64_t without = medianOf(transitions->bmpRuns, &Sample::wallNs);
        line("transitions: wall <= 1.6 x the build without, run beside it",
             formatRatio(wallOf(*transitions), without) + " x",
             wallOf(*transitions) <= 1.6 * static_cast<double>(without));
    }
    if (fresh != nullptr && bands1 != nullptr) {
        line("bands1: wall <= 1.2 x the fresh build's",
             formatRatio(wallOf(*bands1), wallOf(*fresh)) + " x",
             wallOf(*bands1) <= 1.2 * wallOf(*fresh));
    }
    if (fresh != nullptr && variants != nullptr) {
        line("variants: wall <= 1.1 x the fresh build's",
             formatRatio(wallOf(*variants), wallOf(*fresh)) + " x",
             wallOf(*variants) <= 1.1 * wallOf(*fresh));
    }
    // The build record: what a rebuild costs against --check, the least any rebuild spends,
    // and against the fresh build.
    for (const char* prefix : {"rec", "recweb"}) {
        const std::string p = prefix;
        const Report* check = find(reports, p + "-check");
        const Report* freshBuild = find(reports, p + "-fresh");
        if (check == nullptr || freshBuild == nullptr) {
            continue;
        }
        // One target for a rebuild: the suffix of its report, the report it is measured against
        // with the name to print, and the largest ratio allowed.
        struct Bound {
            const char* name;
            const Report* against;
            const char* againstName;
            double bound;
        };
        // The bound 0.1 also serves as a mark: the loop below recognises the last entry by it and
        // applies that entry to the set with --web alone. A change of this value has to be made in
        // both places.
        const Bound bounds[] = {{"-same", check, "--check", 1.3},
                                {"-pixel", check, "--check", 2.0},
                                {"-tile", freshBuild, "fresh", 0.2},
                                {"-pixel", freshBuild, "fresh", 0.1}};
        for (const Bound& b : bounds) {
            const Report* rebuild = find(reports, p + b.name);
            // The one-pixel edit against the fresh build is held to 0.1 with --web only.
            if (rebuild == nullptr || (b.bound == 0.1 && p != "recweb")) {
                continue;
            }
            char what[96];
            std::snprintf(what, sizeof what, "%s: wall <= %.1f x %s", (p + b.name).c_str(), b.bound,
                          b.againstName);
            line(what, formatRatio(wallOf(*rebuild), wallOf(*b.against)) + " x",
                 wallOf(*rebuild) <= b.bound * static_cast<double>(wallOf(*b.against)));
        }
        for (const char* name : {"-fresh", "-same", "-pixel", "-tile"}) {
            // There is no test for a missing report, because runRecordCases hands out the five
            // reports of a set together, each with its runs, and two of them were found above.
            const Report* report = find(reports, p + name);
            line(report->name + ": peak memory <= 150 MB",
                 formatMebibytes(medianOf(report->runs, &Sample::peakKib)) + " MiB",
                 medianOf(report->runs, &Sample::peakKib) * 1024 <= int64_t{150} * 1000 * 1000);
        }
    }
    const Report* whole = find(reports, "bands-whole");
    const Report* bands = find(reports, "bands");
    const Report* shards = find(reports, "shards");
    // The four targets form one block that needs the whole build, the bands and the shards, so
    // choosing only one of the two cases prints none of them.
    if (whole != nullptr && bands != nullptr && shards != nullptr) {
        int64_t wholePeak = medianOf(whole->runs, &Sample::peakKib);
        int64_t wholeCpu = userOf(*whole) + medianOf(whole->runs, &Sample::systemNs);
        int64_t bandsPeak = medianOf(bands->runs, &Sample::peakKib);
        int64_t shardsCpu = userOf(*shards) + medianOf(shards->runs, &Sample::systemNs);
        // addRun keeps the largest peak of a round, so this is the median over the rounds of the
        // most that any single shard or the merge needed. If the whole build peaks at 400 MiB, 140
        // MiB are allowed.
        int64_t shardPeak = medianOf(shards->runs, &Sample::peakKib);
        line("bands: peak memory <= 0.3 x the whole build's",
             formatRatio(bandsPeak, wholePeak) + " x", bandsPeak <= 0.3 * wholePeak);
        line("bands: wall <= 1.2 x the whole build's",
             formatRatio(wallOf(*bands), wallOf(*whole)) + " x",
             wallOf(*bands) <= 1.2 * wallOf(*whole));
        line("shards: CPU of shards and merge <= 1.15 x one run's",
             formatRatio(shardsCpu, wholeCpu) + " x", shardsCpu <= 1.15 * wholeCpu);
        line("shards: each one's peak memory <= 0.35 x one run's",
             formatRatio(shardPeak, wholePeak) + " x", shardPeak <= 0.35 * wholePeak);
    }
    const Report* webWhole = find(reports, "web-whole");
    const Report* webBands = find(reports, "web-bands");
    const Report* webShards = find(reports, "web-shards");
    if (webWhole != nullptr && webBands != nullptr && webShards != nullptr) {
        // The same measures with the pyramid, for the record: no target is set for them.
        int64_t wholePeak = medianOf(webWhole->runs, &Sample::peakKib);
        int64_t wholeCpu = userOf(*webWhole) + medianOf(webWhole->runs, &Sample::systemNs);
        int64_t shardsCpu = userOf(*webShards) + medianOf(webShards->runs, &Sample::systemNs);
        auto show = [](const std::string& what, const std::string& value) {
            std::printf("  %-58s %s\n", what.c_str(), value.c_str());
        };
        show("web-bands: peak memory against web-whole's",
             formatRatio(medianOf(webBands->runs, &Sample::peakKib), wholePeak) + " x");
        show("web-bands: wall against web-whole's",
             formatRatio(wallOf(*webBands), wallOf(*webWhole)) + " x");
        show("web-shards: CPU of shards and merge against web-whole's",
             formatRatio(shardsCpu, wholeCpu) + " x");
        show("web-shards: each one's peak memory against web-whole's",
             formatRatio(medianOf(webShards->runs, &Sample::peakKib), wholePeak) + " x");
    }
    if (fresh != nullptr && wide != nullptr && wide->outputBytes > 0 && fresh->outputBytes > 0) {
        // Time per byte of output, as a ratio: wide wall × fresh bytes over fresh wall × wide
        // bytes, in thousandths.
        double ratio = static_cast<double>(wallOf(*wide)) * fresh->outputBytes /
                       (static_cast<double>(wallOf(*fresh)) * wide->outputBytes);
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.2f x", ratio);
        line("wide: time per output byte <= 1.5 x the fresh map's", figure, ratio <= 1.5);
    }
}

// Called by nftw for each entry. std::remove deletes files as well as empty folders, and a result
// other than 0 ends the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return std::remove(path) == 0 ? 0 : -1;
}

// FTW_DEPTH visits the contents of a folder before the folder itself, which must be empty to be
// removed. FTW_PHYS does not follow symbolic links, so nothing outside the tree is deleted. A
// failure is only a message on stderr, not an exception, and the caller goes on.
void removeTree(const std::string& path) {
    if (nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        std::fprintf(stderr, "tilemap_bench: could not remove all of %s\n", path.c_str());
    }
}

// Counts the cores this process may run on, which can be fewer than the machine has, for instance
// under taskset. If the affinity cannot be read, the number of processors online is used.
int coreCount() {
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        return CPU_COUNT(&cores);
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

void printHeader(const Options& options, const std::string& scratch) {
    const MapWorkload& map = options.map;
    // Rounded up, so that a partly filled chunk at the edge counts: 100 tiles with chunks of 64
    // make 163 / 64 = 2 chunks.
    int chunksAcross = (map.mapWidth + map.chunkTiles - 1) / map.chunkTiles;
    int chunksDown = (map.mapHeight + map.chunkTiles - 1) / map.chunkTiles;
    std::printf("tilemap bench: %d cores, %d run%s of each case, scratch folder %s\n", coreCount(),
                options.runs, options.runs == 1 ? "" : "s", scratch.c_str());
    std::printf(
        "  map: %d x %d tiles of %d px, %d chunks of %d x %d tiles, overview %d x %d,\n"
        "       %d tile images (%d of them %d px tall), layers of 1 px per tile\n",
        map.mapWidth, map.mapHeight, map.tileSize, chunksAcross * chunksDown, map.chunkTiles,
        map.chunkTiles, map.overviewWidth, map.overviewHeight, mapTileCount(), mapTileCount() / 3,
        tallTileHeight(map));
    if (options.cases.count("legend") > 0) {
        const int* counts = options.legendCounts;
        std::printf("  legend: class lists of %d, %d and %d names, %lld lines, %s\n", counts[0],
                    counts[1], counts[2], static_cast<long long>(legendLineCount(counts)),
                    formatBytes(legendFileSize(counts)).c_str());
    }
}

// Runs the chosen cases in a new scratch folder, prints the results and returns the exit status: 0
// when the cases went through, 1 when one failed, 130 after an interrupt. The cases run one after
// another, because they share folders and because runs at the same time would disturb each other's
// timing.
int runBench(const Options& options) {
    char resolved[PATH_MAX];
    if (realpath(options.scratchParent.c_str(), resolved) == nullptr) {
        throw std::runtime_error("scratch folder parent " + options.scratchParent +
                                 " does not exist");
    }
    // mkdtemp replaces the six X with a unique ending in place, so it needs a writable buffer that
    // ends with a zero byte. The parent's resolved path makes the folder's path absolute, which it
    // has to be because the programs run in folders of their own.
    std::string pattern = std::string(resolved) + "/tilemap-bench.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot create a scratch folder in " + std::string(resolved));
    }
    std::string scratch = name.data();
    for (const std::string& program :
         {options.mapbuildPath, options.maplegendPath, options.baselinePath}) {
        // Checked before the workloads are written, so that a wrong path shows at once. The path
        // of the baseline is empty when none was given.
        if (!program.empty() && !isExecutable(program)) {
            throw std::runtime_error("not an executable program: " + program);
        }
    }

    int status = 0;
    std::vector<Report> reports;
    try {
        printHeader(options, scratch);
        // When stdout goes to a pipe or a file it is buffered, and the header would otherwise
        // appear only much later, possibly after messages on stderr.
        std::fflush(stdout);
        // These folders must exist before the first run: the logs are written to one, and the
        // write floors go to the other in the layout of a map folder.
        makeDir(scratch + "/logs");
        makeDir(scratch + "/floor");
        makeDir(scratch + "/floor/map");
        MapCases m(options);
        m.scratch = scratch;
        m.dir = scratch + "/mapbuild";
        m.floorDir = scratch + "/floor";
        m.images = expectedImages(options.map, "bmp");
        bool mapCases = false;
        for (const char* name : {"fresh", "replace", "unchanged", "edit", "png", "gradient", "webp",
                                 "png-small", "gradient-small", "webp-small", "web", "web4",
                                 "record", "bands1", "threads", "transitions", "variants"}) {
            mapCases = mapCases || options.cases.count(name) > 0;
        }
        if (mapCases) {
            makeDir(m.dir);
            writeMapWorkload(m.dir, options.map);
            // Comes before the other cases that use m.dir and leaves that folder with its original
            // inputs and without outputs, which is the state they start from.
            runMapCases(m);
            struct FormatCase {
                const char* name;
                const char* format;
                TileKind kind;
            };
            const FormatCase formatCases[] = {{"png", "png", TileKind::Flat},
                                              {"gradient", "png", TileKind::Gradient},
                                              {"webp", "webp", TileKind::Flat},
                                              {"png-small", "png", TileKind::Flat},
                                              {"gradient-small", "png", TileKind::Gradient},
                                              {"webp-small", "webp", TileKind::Flat}};
            for (const FormatCase& c : formatCases) {
                if (options.cases.count(c.name) > 0) {
                    Report baseline;
                    std::vector<std::string> extra;
                    // The option is derived from the case's name and given to this build only. The
                    // baseline builds the same images without it, so its figures for these cases
                    // are not compared with this build's.
                    if (std::string(c.name).find("-small") != std::string::npos) {
                        extra.push_back("--compression=small");
                    }
                    m.reports.push_back(
                        runFormatCase(m, c.name, c.format, c.kind, extra, baseline));
                    // The baseline has no runs if none was given or if it does not know the
                    // format. An empty report is not worth a row.
                    if (!baseline.runs.empty()) {
                        m.reports.push_back(baseline);
                    }
                }
            }
            if (options.cases.count("threads") > 0) {
                for (const Report& report : runThreadsCases(m)) {
                    m.reports.push_back(report);
                }
            }
            for (bool larger : {false, true}) {
                if (options.cases.count(larger ? "web4" : "web") > 0) {
                    Report baseline;
                    m.reports.push_back(runWebCase(m, larger, baseline));
                    if (!baseline.runs.empty()) {
                        m.reports.push_back(baseline);
                    }
                }
            }
            if (options.cases.count("record") > 0) {
                for (const Report& report : runRecordCases(m)) {
                    m.reports.push_back(report);
                }
            }
            if (options.cases.count("transitions") > 0) {
                m.reports.push_back(runTransitionsCase(m));
            }
        }
        // From here on reports are collected in the local list, because the remaining cases use
        // maps and folders of their own and do not need the shared state.
        reports = m.reports;
        if (options.cases.count("wide") > 0) {
            reports.push_back(runWideCase(options, scratch));
        }
        // Either name starts both functions, and each of them decides which of its parts to run.
        // The build of the whole map is made in both cases.
        if (options.cases.count("bands") > 0 || options.cases.count("shards") > 0) {
            for (const Report& report : runBandsCases(options, scratch)) {
                reports.push_back(report);
            }
            for (const Report& report : runWebBandsCases(options, scratch)) {
                reports.push_back(report);
            }
        }
        if (options.cases.count("legend") > 0) {
            reports.push_back(runLegendCase(options, scratch));
        }
        // The tables come after the last case. An exception from any case skips them, so a failed
        // bench prints its message without partial results.
        printReports(reports);
        printTargets(reports);
        printBaselineComparisons(reports, options.baselinePath);
        std::printf(
            "\n/fresh: median wall time over the fresh build's; /floor: over the write floor's "
            "(the\nlegend's own floor for the legend); quote the ratios, not the seconds.\n");
        int64_t baselineKib = forkBaselineKib();
        // Memory the bench itself holds when it starts a program can show up in that program's
        // peak. The note is printed only when this is more than 2048 KiB, that is 2 MiB.
        if (baselineKib > 2048) {
            std::printf("peak memory includes the %s MiB this bench holds when it starts a run.\n",
                        formatMebibytes(baselineKib).c_str());
        }
    } catch (const Interrupted&) {
        std::fprintf(stderr, "tilemap_bench: interrupted\n");
        // 130 is what shells report for a program ended by Ctrl-C: 128 plus 2, the number of
        // SIGINT.
        status = 130;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemap_bench: FAILED: %s\n", error.what());
        status = 1;
    }
    // Reached after success, failure and interrupt alike, since both kinds of exception end in the
    // handlers above. After a failure, --keep is the way to look at the logs and outputs.
    if (options.keep) {
        std::printf("kept the scratch folder %s\n", scratch.c_str());
    } else {
        removeTree(scratch);
    }
    return status;
}

}  // namespace

// Turns exceptions into exit statuses. Statuses from a bench that got as far as running its cases
// come from runBench, and what is caught here arose while reading the options or preparing the
// scratch folder.
int main(int argc, char** argv) {
    try {
        Options options = parseOptions(argc, argv);
        // Installed before the first program is started, so that an interrupt is noticed by the
        // checks in settle and after each run and the scratch folder can still be removed.
        installInterruptHandlers();
        return runBench(options);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tilemap_bench: %s\n%s", error.what(), kUsage);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemap_bench: %s\n", error.what());
        return 1;
    }
}

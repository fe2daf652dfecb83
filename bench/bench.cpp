// tilemap_bench: times mapbuild and maplegend on a generated workload against their write
// floor, the time to write the same files from memory, and prints each time as a ratio to
// its floor. Run through scripts/bench; --help lists the options.
#include <ftw.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/measure.h"
#include "bench/workload.h"
#include "support/test_support.h"

namespace {

const char* const kUsage =
    "usage: tilemap_bench [options]\n"
    "  --tiles N|WxH      map size in tiles, multiples of 16 (default 512); the overview\n"
    "                     image gets 4 pixels per tile (2048 x 2048 for 512)\n"
    "  --legend A,B,C     class counts of the legend's class lists (default 1000,1000,10)\n"
    "  --runs N           runs of each program and of each write floor (default 3)\n"
    "  --only PROGRAM     measure only mapbuild or only maplegend\n"
    "  --scratch DIR      folder in which the scratch folder is made (default $TMPDIR or /tmp)\n"
    "  --keep             keep the scratch folder with the last run's outputs\n"
    "  --mapbuild PATH    the programs to measure (default: those of this build)\n"
    "  --maplegend PATH\n";

const char* const kValueOptions[] = {"--tiles",   "--legend",   "--runs",     "--only",
                                     "--scratch", "--mapbuild", "--maplegend"};

constexpr int kOverviewPixelsPerTile = 4;
constexpr int kMaxMapTiles = 4096;

struct Options {
    MapWorkload map = {512, 512, 0, 0};
    int legendCounts[3] = {1000, 1000, 10};
    int runs = 3;
    std::string scratchParent;
    bool keep = false;
    bool measureMap = true;
    bool measureLegend = true;
    std::string mapbuildPath;
    std::string maplegendPath;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Interrupted {};

// What was measured of one program, and what became of its runs.
struct Report {
    std::string name;
    std::string skipped;  // why the program was not measured; empty when it was
    std::vector<Sample> runs;
    std::vector<Sample> floors;
    int64_t floorFiles = 0;
    int64_t floorBytes = 0;
    std::string outcome;
    bool failed = false;
};

Report skippedReport(const std::string& name, const std::string& why) {
    Report report;
    report.name = name;
    report.skipped = why;
    return report;
}

// The folder of this executable's build: the bench sits in <build>/bench.
std::string buildFolder() {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    std::string exe(path, static_cast<size_t>(length));
    std::string benchFolder = exe.substr(0, exe.rfind('/'));
    return benchFolder.substr(0, benchFolder.rfind('/'));
}

Options parseOptions(int argc, char** argv) {
    Options options;
    const char* tmp = std::getenv("TMPDIR");
    options.scratchParent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string build = buildFolder();
    options.mapbuildPath = build + "/src/build/mapbuild";
    options.maplegendPath = build + "/src/legend/maplegend";
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (option == "--keep") {
            options.keep = true;
            continue;
        }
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
            if (!parseSize(value, map.mapWidth, map.mapHeight) || map.mapWidth % kChunkTiles != 0 ||
                map.mapHeight % kChunkTiles != 0 || map.mapWidth > kMaxMapTiles ||
                map.mapHeight > kMaxMapTiles) {
                throw UsageError("--tiles " + value + ": expected N or WxH, multiples of " +
                                 std::to_string(kChunkTiles) + " up to " +
                                 std::to_string(kMaxMapTiles));
            }
        } else if (option == "--legend") {
            int* counts = options.legendCounts;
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
            options.measureMap = value == "mapbuild";
            options.measureLegend = value == "maplegend";
        } else if (option == "--scratch") {
            options.scratchParent = value;
        } else if (option == "--mapbuild") {
            options.mapbuildPath = value;
        } else if (option == "--maplegend") {
            options.maplegendPath = value;
        } else {
            throw UsageError("unknown option " + option);
        }
    }
    // The programs run in their own working folders.
    for (std::string* path : {&options.mapbuildPath, &options.maplegendPath}) {
        char resolved[PATH_MAX];
        if (realpath(path->c_str(), resolved) != nullptr) {
            *path = resolved;
        }
    }
    options.map.overviewWidth = options.map.mapWidth * kOverviewPixelsPerTile;
    options.map.overviewHeight = options.map.mapHeight * kOverviewPixelsPerTile;
    return options;
}

bool isExecutable(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// The size of a regular file, or -1 when there is none.
int64_t fileSize(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

bool isTemporaryName(const std::string& name) {
    return name[0] == '.' && name.find(".tmp-") != std::string::npos;
}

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
    for (const std::string& name : listDir(dir + "/map")) {
        removeFile(dir + "/map/" + name);
    }
}

// Every timed run starts from the same state: nothing left of the run before, and no
// earlier write still waiting for the disk.
void prepareRun(const std::string& dir, const std::vector<std::string>& names) {
    clearOutputs(dir, names);
    sync();
    if (interrupted()) {
        throw Interrupted();
    }
}

// Why a run is not a clean one: its exit status and what it printed; empty when clean.
std::string runProblem(const TimedRun& run) {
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

std::string leftTemporary(const std::string& dir, const std::string& shownAs) {
    for (const std::string& name : listDir(dir)) {
        if (isTemporaryName(name)) {
            return "left the temporary file " + shownAs + name;
        }
    }
    return "";
}

// Checks what mapbuild wrote in `dir`: the grid file, and either no image at all (no renderer
// yet) or exactly the expected images at their sizes. Empty when all is well.
std::string mapOutputProblem(const std::string& dir, const std::vector<ExpectedImage>& images,
                             int64_t& gridSize, bool& rendered) {
    gridSize = fileSize(dir + "/" + kGridPath);
    if (gridSize <= 0) {
        return std::string(gridSize < 0 ? "wrote no " : "wrote an empty ") + kGridPath;
    }
    std::string problem = leftTemporary(dir, "");
    if (problem.empty()) {
        problem = leftTemporary(dir + "/map", "map/");
    }
    if (!problem.empty()) {
        return problem;
    }
    size_t written = listDir(dir + "/map").size();
    rendered = written > 0;
    if (!rendered) {
        return "";
    }
    for (const ExpectedImage& image : images) {
        int64_t size = fileSize(dir + "/" + image.path);
        if (size < 0) {
            return "wrote no " + image.path + " (" + std::to_string(written) + " of " +
                   std::to_string(images.size()) + " images)";
        }
        if (size != image.size) {
            return image.path + " has " + std::to_string(size) + " bytes, expected " +
                   std::to_string(image.size);
        }
    }
    if (written != images.size()) {
        return "map/ holds " + std::to_string(written) + " files, expected " +
               std::to_string(images.size());
    }
    return "";
}

// The first and the last line of a text file (each with its line end), at most 256 bytes each.
void firstAndLastLine(const std::string& path, int64_t size, std::string& first,
                      std::string& last) {
    std::FILE* stream = std::fopen(path.c_str(), "rb");
    if (stream == nullptr) {
        return;
    }
    char head[256];
    size_t got = std::fread(head, 1, sizeof head, stream);
    std::string text(head, got);
    first = text.substr(0, text.find('\n') + 1);
    int64_t tailSize = size < 256 ? size : 256;
    char tail[256];
    if (std::fseek(stream, static_cast<long>(size - tailSize), SEEK_SET) == 0) {
        got = std::fread(tail, 1, static_cast<size_t>(tailSize), stream);
        text.assign(tail, got);
        // The line end before the last line's own.
        std::string::size_type end =
            text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
        last = end == std::string::npos ? text : text.substr(end + 1);
    }
    std::fclose(stream);
}

std::string legendOutputProblem(const std::string& dir, const int counts[3]) {
    std::string path = dir + "/" + kLegendPath;
    int64_t size = fileSize(path);
    int64_t expected = legendFileSize(counts);
    if (size < 0) {
        return std::string("wrote no ") + kLegendPath;
    }
    if (size != expected) {
        return std::string(kLegendPath) + " has " + std::to_string(size) + " bytes, expected " +
               std::to_string(expected);
    }
    std::string first, last;
    firstAndLastLine(path, size, first, last);
    if (first != legendLine(0, counts) || last != legendLine(legendLineCount(counts) - 1, counts)) {
        return std::string(kLegendPath) + " does not begin and end with the expected lines";
    }
    return leftTemporary(dir, "");
}

Report measureMapbuild(const Options& options, const std::string& scratch) {
    Report report;
    report.name = "mapbuild";
    std::string dir = scratch + "/mapbuild";
    std::string floorDir = scratch + "/floor";
    std::vector<ExpectedImage> images = expectedImages(options.map);
    bool rendered = false;
    for (int run = 1; run <= options.runs; ++run) {
        prepareRun(dir, {kGridPath});
        TimedRun timed =
            runTimed(dir, options.mapbuildPath, scratch + "/logs/mapbuild-" + std::to_string(run));
        if (interrupted()) {
            throw Interrupted();
        }
        int64_t gridSize = 0;
        std::string problem = runProblem(timed);
        if (problem.empty()) {
            problem = mapOutputProblem(dir, images, gridSize, rendered);
        }
        if (!problem.empty()) {
            report.failed = true;
            report.outcome = "FAILED in run " + std::to_string(run) + ": " + problem;
            return report;
        }
        report.runs.push_back(timed.sample);

        // The same files: the grid file at the size just written, and every image.
        std::vector<FloorFile> files = {{floorDir + "/" + kGridPath, gridSize}};
        for (const ExpectedImage& image : images) {
            files.push_back({floorDir + "/" + image.path, image.size});
        }
        prepareRun(floorDir, {kGridPath});
        report.floors.push_back(writeFloor(files));
        report.floorFiles = static_cast<int64_t>(files.size());
        report.floorBytes = 0;
        for (const FloorFile& file : files) {
            report.floorBytes += file.size;
        }
    }
    clearOutputs(floorDir, {kGridPath});
    report.outcome = rendered ? std::to_string(images.size()) + " images and the grid file ok"
                              : "grid file ok; no images: rendering is not there yet";
    return report;
}

Report measureMaplegend(const Options& options, const std::string& scratch) {
    Report report;
    report.name = "maplegend";
    std::string dir = scratch + "/maplegend";
    std::string floorDir = scratch + "/floor";
    for (int run = 1; run <= options.runs; ++run) {
        prepareRun(dir, {kLegendPath});
        TimedRun timed = runTimed(dir, options.maplegendPath,
                                  scratch + "/logs/maplegend-" + std::to_string(run));
        if (interrupted()) {
            throw Interrupted();
        }
        std::string problem = runProblem(timed);
        if (problem.empty()) {
            problem = legendOutputProblem(dir, options.legendCounts);
        }
        if (!problem.empty()) {
            report.failed = true;
            report.outcome = "FAILED in run " + std::to_string(run) + ": " + problem;
            return report;
        }
        report.runs.push_back(timed.sample);

        std::vector<FloorFile> files = {
            {floorDir + "/" + kLegendPath, legendFileSize(options.legendCounts)}};
        prepareRun(floorDir, {kLegendPath});
        report.floors.push_back(writeFloor(files));
        report.floorFiles = 1;
        report.floorBytes = files[0].size;
    }
    clearOutputs(floorDir, {kLegendPath});
    report.outcome = std::to_string(legendLineCount(options.legendCounts)) + " lines ok";
    return report;
}

int64_t medianOf(const std::vector<Sample>& samples, int64_t Sample::*field) {
    std::vector<int64_t> values;
    for (const Sample& sample : samples) {
        values.push_back(sample.*field);
    }
    return median(values);
}

void printReport(const Report& report) {
    if (!report.skipped.empty()) {
        std::printf("%-13s %8s %8s %8s %9s %7s   skipped: %s\n", report.name.c_str(), "-", "-", "-",
                    "-", "-", report.skipped.c_str());
        return;
    }
    if (report.runs.empty()) {
        std::printf("%-13s %8s %8s %8s %9s %7s   %s\n", report.name.c_str(), "-", "-", "-", "-",
                    "-", report.outcome.c_str());
        return;
    }
    int64_t wall = medianOf(report.runs, &Sample::wallNs);
    int64_t floorWall = medianOf(report.floors, &Sample::wallNs);
    std::printf("%-13s %8s %8s %8s %9s %7s   %s\n", report.name.c_str(),
                formatSeconds(wall).c_str(),
                formatSeconds(medianOf(report.runs, &Sample::userNs)).c_str(),
                formatSeconds(medianOf(report.runs, &Sample::systemNs)).c_str(),
                formatMebibytes(medianOf(report.runs, &Sample::peakKib)).c_str(),
                formatRatio(wall, floorWall).c_str(), report.outcome.c_str());
    std::printf("  write floor %8s %8s %8s %9s %7s   %lld file%s, %s\n",
                formatSeconds(floorWall).c_str(),
                formatSeconds(medianOf(report.floors, &Sample::userNs)).c_str(),
                formatSeconds(medianOf(report.floors, &Sample::systemNs)).c_str(), "-", "",
                static_cast<long long>(report.floorFiles), report.floorFiles == 1 ? "" : "s",
                formatBytes(report.floorBytes).c_str());
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return std::remove(path) == 0 ? 0 : -1;
}

void removeTree(const std::string& path) {
    if (nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        std::fprintf(stderr, "tilemap_bench: could not remove all of %s\n", path.c_str());
    }
}

int coreCount() {
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        return CPU_COUNT(&cores);
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

void printHeader(const Options& options, const std::string& scratch, bool legendBuilt) {
    const MapWorkload& map = options.map;
    int chunks = (map.mapWidth / kChunkTiles) * (map.mapHeight / kChunkTiles);
    std::printf("tilemap bench: %d cores, %d run%s each, scratch folder %s\n", coreCount(),
                options.runs, options.runs == 1 ? "" : "s", scratch.c_str());
    if (options.measureMap) {
        std::printf(
            "  mapbuild:  %d x %d tiles of %d x %d px, %d chunks of %d x %d tiles, "
            "overview %d x %d,\n"
            "             %d tile images (%d of them %d px tall), layer images %d x %d\n",
            map.mapWidth, map.mapHeight, kTileWidth, kTileHeight, chunks, kChunkTiles, kChunkTiles,
            map.overviewWidth, map.overviewHeight, mapTileCount(), mapTileCount() / 3,
            kTallTileHeight, kLayerImageSize, kLayerImageSize);
    }
    if (options.measureLegend && legendBuilt) {
        const int* counts = options.legendCounts;
        std::printf("  maplegend: class lists of %d, %d and %d names, %lld lines, %s\n", counts[0],
                    counts[1], counts[2], static_cast<long long>(legendLineCount(counts)),
                    formatBytes(legendFileSize(counts)).c_str());
    }
}

int runBench(const Options& options) {
    std::string parent = options.scratchParent;
    char resolved[PATH_MAX];
    if (realpath(parent.c_str(), resolved) == nullptr) {
        throw std::runtime_error("scratch folder parent " + parent + " does not exist");
    }
    std::string pattern = std::string(resolved) + "/tilemap-bench.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot create a scratch folder in " + std::string(resolved));
    }
    std::string scratch = name.data();

    bool legendBuilt = isExecutable(options.maplegendPath);
    std::vector<Report> reports;
    int status = 0;
    try {
        printHeader(options, scratch, legendBuilt);
        std::fflush(stdout);
        makeDir(scratch + "/logs");
        makeDir(scratch + "/floor");
        makeDir(scratch + "/floor/map");
        if (options.measureMap) {
            makeDir(scratch + "/mapbuild");
            writeMapWorkload(scratch + "/mapbuild", options.map);
        }
        if (options.measureLegend && legendBuilt) {
            makeDir(scratch + "/maplegend");
            writeLegendWorkload(scratch + "/maplegend", options.legendCounts);
        }
        int64_t baselineKib = forkBaselineKib();

        if (options.measureMap) {
            if (isExecutable(options.mapbuildPath)) {
                reports.push_back(measureMapbuild(options, scratch));
            } else {
                reports.push_back(skippedReport("mapbuild", "not built: " + options.mapbuildPath));
            }
        }
        if (options.measureLegend) {
            if (legendBuilt) {
                reports.push_back(measureMaplegend(options, scratch));
            } else {
                reports.push_back(
                    skippedReport("maplegend", "not built yet: " + options.maplegendPath));
            }
        }

        std::printf("\n%-13s %8s %8s %8s %9s %7s\n", "median of runs", "wall s", "user s", "sys s",
                    "peak MiB", "ratio");
        for (const Report& report : reports) {
            printReport(report);
            if (report.failed) {
                status = 1;
            }
        }
        std::printf(
            "\nratio: median wall time over the median write floor (the same files written "
            "from\nmemory, each under a temporary name and renamed); quote the ratio, not the "
            "seconds.\n");
        if (baselineKib > 2048) {
            std::printf("peak memory includes the %s MiB this bench holds when it starts a run.\n",
                        formatMebibytes(baselineKib).c_str());
        }
    } catch (const Interrupted&) {
        std::fprintf(stderr, "tilemap_bench: interrupted\n");
        status = 130;
    } catch (...) {
        if (!options.keep) {
            removeTree(scratch);
        }
        throw;
    }
    if (options.keep) {
        std::printf("kept the scratch folder %s\n", scratch.c_str());
    } else {
        removeTree(scratch);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options = parseOptions(argc, argv);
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

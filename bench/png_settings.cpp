// tilemap_png_settings: measures the PNG and WebP writers' settings on the benchmark's chunk
// images, on both kinds of tile images (flat and gradient). For each kind it renders the
// benchmark's map with mapbuild, loads the BMP images it wrote, then saves all of them with
// every libdeflate level and row filter, and every lossless WebP method and effort, on this thread,
// and prints the CPU time (best of the runs) and the total size of each setting beside those of the
// BMP images, and the fastest setting of each format whose files stay within 1.5 x the smallest of
// that format on both kinds; and the settings of --compression=fast and small. Build it in
// Release; --help lists the options.
#include <SDL.h>
#include <sys/stat.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/workload.h"
#include "encode/save_bmp.h"
#include "encode/save_png.h"
#include "encode/save_webp.h"
#include "image/surface.h"
#include "support/test_support.h"

namespace {

const char* const kUsage =
    "usage: tilemap_png_settings [options]\n"
    "  --tiles N          map size in tiles, a multiple of 16 (default 64); the overview\n"
    "                     image gets 4 pixels per tile (256 x 256 for 64)\n"
    "  --runs N           timed runs of each setting, the fastest counts (default 2)\n"
    "  --png-levels N     libdeflate levels 0 to N - 1 (default 13, all of them; 0 for none)\n"
    "  --png-from N       libdeflate levels from N on (default 0)\n"
    "  --webp-levels N    WebP methods 0 to N - 1, each at efforts 0, 25, 50, 75 and 100\n"
    "                     (default 7, all of them; 0 for none)\n"
    "  --mapbuild PATH    the program that renders the images (default: that of this build)\n"
    "  --exact            also print each setting's total bytes and CPU exactly, on stderr\n";

constexpr int kOverviewPixelsPerTile = 4;
// At 4 overview pixels per tile this bounds the overview image at 4096 x 4096 pixels.
constexpr int kMaxMapTiles = 1024;
// A setting is a candidate while its files stay within this many times the smallest, in tenths.
constexpr int64_t kSizeAllowanceTenths = 15;

// The defaults measure everything: libdeflate levels 0 to 12 and WebP methods 0 to 6. pngFrom is
// the first level measured and pngLevels the one after the last, so a pngFrom at or above
// pngLevels leaves no level to sweep, and the PNG table then holds just the two --compression
// rows.
struct Options {
    int tiles = 64;
    int runs = 2;
    int webpLevels = 7;
    int pngLevels = 13;
    int pngFrom = 0;
    std::string mapbuildPath = MAPBUILD_PATH;
};

// A type of its own so that main can tell a wrong command line, answered with the usage text and
// status 2, from a failed measurement, which gives status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A filter's name for the row labels beside its PngFilter value, kept as an int and cast back when
// runMeasurement builds the rows.
struct Named {
    const char* name;
    int value;
};

const Named kFilters[] = {{"none", static_cast<int>(PngFilter::None)},
                          {"sub", static_cast<int>(PngFilter::Sub)},
                          {"up", static_cast<int>(PngFilter::Up)},
                          {"avg", static_cast<int>(PngFilter::Average)},
                          {"paeth", static_cast<int>(PngFilter::Paeth)},
                          {"adaptive", static_cast<int>(PngFilter::Adaptive)},
                          {"smallest", static_cast<int>(PngFilter::Smallest)}};
// The position here is the `kind` index used throughout: 0 is flat, 1 is gradient. The arrays of
// two in Measured, the pixel totals and the choice of TileKind in runMeasurement all follow this
// order.
const char* const kKinds[2] = {"flat", "gradient"};

// --exact: each measurement's bytes and CPU printed as they are.
bool exactBytes = false;

// What one way of saving the images gave on each kind of tiles: the fastest run's CPU time
// and the files' total size.
struct Measured {
    std::string label;
    bool webp = false;
    PngSettings png = {0, PngFilter::None};
    WebpSettings webpSettings = {0, 0};
    // Both arrays are indexed by kind and filled by measure(), one kind at a time, so a row is
    // complete only after both kinds have been measured.
    int64_t cpuNs[2] = {0, 0};
    int64_t bytes[2] = {0, 0};
};

// Reads the options from left to right. The flags without a value are dealt with first, and
// everything after them takes the next argument as its value. --help ends the process here with
// status 0; a bad option or value throws UsageError.
Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (option == "--exact") {
            exactBytes = true;
            continue;
        }
        // The last argument gets here before its name is checked, so the message has to cover both
        // an unknown option and a known one without its value.
        if (i + 1 >= argc) {
            throw UsageError("unknown option or missing value: " + option);
        }
        std::string value = argv[++i];
        if (option == "--tiles") {
            if (!parsePositive(value, options.tiles) || options.tiles > kMaxMapTiles) {
                throw UsageError("--tiles " + value + ": expected up to " +
                                 std::to_string(kMaxMapTiles));
            }
        } else if (option == "--runs") {
            if (!parsePositive(value, options.runs) || options.runs > 100) {
                throw UsageError("--runs " + value + ": expected 1 to 100");
            }
        } else if (option == "--webp-levels") {
            // parsePositive refuses 0, yet 0 is allowed here and means no WebP sweep, so it is let
            // past the check and stored separately below. --png-levels works the same way.
            if (value != "0" &&
                (!parsePositive(value, options.webpLevels) || options.webpLevels > 7)) {
                throw UsageError("--webp-levels " + value + ": expected 0 to 7");
            }
            if (value == "0") {
                options.webpLevels = 0;
            }
        } else if (option == "--png-levels") {
            if (value != "0" &&
                (!parsePositive(value, options.pngLevels) || options.pngLevels > 13)) {
                throw UsageError("--png-levels " + value + ": expected 0 to 13");
            }
            if (value == "0") {
                options.pngLevels = 0;
            }
        } else if (option == "--png-from") {
            if (value != "0" && (!parsePositive(value, options.pngFrom) || options.pngFrom > 12)) {
                throw UsageError("--png-from " + value + ": expected 0 to 12");
            }
        } else if (option == "--mapbuild") {
            options.mapbuildPath = value;
        } else {
            throw UsageError("unknown option " + option);
        }
    }
    // mapbuild runs in its own working folder.
    char resolved[PATH_MAX];
    // A relative path would be looked up from that other folder, so it is made absolute while the
    // current one still applies. When realpath finds nothing, the path stays as it was given.
    if (realpath(options.mapbuildPath.c_str(), resolved) != nullptr) {
        options.mapbuildPath = resolved;
    }
    return options;
}

// CPU time of the calling thread alone, in nanoseconds. Time spent waiting, and the work of other
// threads and processes, does not count, so a setting is charged for its own encoding and system
// calls.
int64_t threadCpuNs() {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Throws when the file is missing, so a save that left nothing behind ends the measurement instead
// of counting as 0 bytes.
int64_t fileSize(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot find " + path);
    }
    return static_cast<int64_t>(info.st_size);
}

// The image as a surface in the chunk layout, as mapbuild drew it.
SurfacePtr chunkSurface(const Image& image) {
    // With masks of 0 SDL picks its default layout for 32 bits, in which a pixel is 0x00RRGGBB;
    // the loop below writes the pixels in that form.
    SurfacePtr surface(
        SDL_CreateRGBSurface(SDL_SWSURFACE, image.width, image.height, 32, 0, 0, 0, 0));
    if (!surface) {
        throw std::runtime_error(std::string("cannot make a surface: ") + SDL_GetError());
    }
    for (int y = 0; y < image.height; ++y) {
        // pitch is the length of a row in bytes and may be more than 4 x width, so the step to row
        // y is made on a byte pointer before the cast to pixels.
        uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                                    static_cast<ptrdiff_t>(y) * surface->pitch);
        for (int x = 0; x < image.width; ++x) {
            row[x] = image.at(x, y) >> 8;  // 0xRRGGBBAA to 0x00RRGGBB
        }
    }
    return surface;
}

// Renders the benchmark's map with tiles of `kind` in `dir` and loads every image mapbuild
// wrote.
std::vector<SurfacePtr> renderImages(const Options& options, const std::string& dir,
                                     TileKind kind) {
    MapWorkload map = {options.tiles, options.tiles, options.tiles * kOverviewPixelsPerTile,
                       options.tiles * kOverviewPixelsPerTile};
    map.layerWidth = map.layerHeight = options.tiles;
    map.tileKind = kind;
    writeMapWorkload(dir, map);
    RunResult run = runIn(dir, options.mapbuildPath);
    // Any text on the error stream counts as a failure, even with status 0, so the settings are
    // never measured on images that came with a complaint.
    if (run.status != 0 || !run.err.empty()) {
        throw std::runtime_error(options.mapbuildPath + " failed with status " +
                                 std::to_string(run.status) + ": " + run.err);
    }
    std::vector<SurfacePtr> surfaces;
    // The list of files comes from the same `map` that the workload was written from, so the two
    // must not drift apart. All images are loaded before any timing starts, which keeps reading
    // them out of the figures.
    for (const ExpectedImage& image : expectedImages(map, "bmp")) {
        surfaces.push_back(chunkSurface(readBmp24(dir + "/" + image.path)));
    }
    return surfaces;
}

// Saves every surface with `save` `runs` times over; the fastest run's thread CPU time counts.
template <typename Save>
void measure(Measured& measured, int kind, const std::vector<SurfacePtr>& surfaces,
             const std::string& outDir, const char* extension, int runs, Save save) {
    // Each run writes the same names again (0.png, 1.png and so on), so the folder holds one set
    // of files per extension however many runs and settings there are.
    for (int run = 0; run < runs; ++run) {
        int64_t bytes = 0;
        int64_t cpu = 0;
        for (size_t i = 0; i < surfaces.size(); ++i) {
            std::string path = outDir + "/" + std::to_string(i) + extension;
            // The clock is read right around the save: building the path before it and asking for
            // the file size after it are not charged to the setting.
            int64_t start = threadCpuNs();
            save(surfaces[i].get(), path);
            cpu += threadCpuNs() - start;
            bytes += fileSize(path);
        }
        // cpuNs starts at 0, which no run could beat, so the first run is taken unconditionally.
        // Runs of 310 ms and 290 ms leave 290 ms.
        if (run == 0 || cpu < measured.cpuNs[kind]) {
            measured.cpuNs[kind] = cpu;
        }
        // The size is the last run's, while the time is the fastest run's.
        measured.bytes[kind] = bytes;
    }
    if (exactBytes) {
        std::fprintf(stderr, "%s %s, %s tiles: %lld bytes, %.3f s CPU\n", extension,
                     measured.label.c_str(), kKinds[kind],
                     static_cast<long long>(measured.bytes[kind]), measured.cpuNs[kind] / 1e9);
    }
}

// Raw RGB megabytes per second of CPU.
std::string rate(int64_t pixels, int64_t cpuNs) {
    char text[32];
    // Three bytes per pixel; bytes per nanosecond times 1000 are megabytes per second. One million
    // pixels in 10 ms (10,000,000 ns) give 3,000,000 x 1000 / 10,000,000 = 300 MB/s. A time of 0
    // prints as 0 instead of dividing by it.
    std::snprintf(text, sizeof text, "%.0f MB/s",
                  cpuNs > 0 ? 3.0 * static_cast<double>(pixels) * 1000.0 / cpuNs : 0.0);
    return text;
}

// Prints one line of a table, with the same column widths as the header in printTable, so the two
// must change together. The last column of each kind is the row's size over the smallest one;
// where `smallest` is 0 it is the BMP size over the row's instead.
void printRow(const Measured& row, const Measured& bmp, const int64_t pixels[2],
              const int64_t smallest[2], const char* mark) {
    std::printf("%-22s", row.label.c_str());
    for (int kind = 0; kind < 2; ++kind) {
        std::printf(" | %8s %9s %10s %7s", formatSeconds(row.cpuNs[kind]).c_str(),
                    rate(pixels[kind], row.cpuNs[kind]).c_str(),
                    formatBytes(row.bytes[kind]).c_str(),
                    smallest[kind] > 0 ? formatRatio(row.bytes[kind], smallest[kind]).c_str()
                                       : formatRatio(bmp.bytes[kind], row.bytes[kind]).c_str());
    }
    std::printf("  %s\n", mark);
}

// The fastest of `rows` (CPU summed over both kinds) whose files stay within the allowance of
// the smallest on each kind; `smallest` gets the smallest sizes.
size_t fastestSmall(const std::vector<Measured>& rows, int64_t smallest[2]) {
    for (int kind = 0; kind < 2; ++kind) {
        // Takes the first row as the starting minimum, so `rows` must not be empty; printTable
        // returns before the call when it is.
        smallest[kind] = rows[0].bytes[kind];
        for (const Measured& row : rows) {
            smallest[kind] = std::min(smallest[kind], row.bytes[kind]);
        }
    }
    // rows.size() stands for "none yet" and is also what the caller gets when no row qualifies.
    // That can happen: one row may be the smallest on flat tiles and another on gradient tiles,
    // each too large on the other kind.
    size_t chosen = rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        bool small = true;
        for (int kind = 0; kind < 2; ++kind) {
            // Compared in tenths to stay in whole numbers. With a smallest size of 1000 bytes,
            // 1500 passes (15000 <= 15000) and 1501 does not (15010 > 15000).
            small = small && rows[i].bytes[kind] * 10 <= smallest[kind] * kSizeAllowanceTenths;
        }
        int64_t cpu = rows[i].cpuNs[0] + rows[i].cpuNs[1];
        // Only a strictly smaller time replaces the choice, so of two equally fast rows the
        // earlier one stays.
        if (small &&
            (chosen == rows.size() || cpu < rows[chosen].cpuNs[0] + rows[chosen].cpuNs[1])) {
            chosen = i;
        }
    }
    return chosen;
}

void printTable(const char* title, const std::vector<Measured>& rows, const Measured& bmp,
                const int64_t pixels[2]) {
    if (rows.empty()) {
        return;
    }
    int64_t smallest[2];
    size_t chosen = fastestSmall(rows, smallest);
    std::printf("\n%s%-14s | %-38s | %-38s\n%-22s", title, "", "flat tiles", "gradient tiles",
                "setting");
    for (int kind = 0; kind < 2; ++kind) {
        std::printf(" | %8s %9s %10s %7s", "CPU s", "rate", "size", "/min");
    }
    std::printf("\n");
    // Zeros in place of the smallest sizes make printRow use its BMP ratio, so the BMP row does
    // not depend on the sizes of the format in the table.
    int64_t none[2] = {0, 0};
    printRow(bmp, bmp, pixels, none, "(/min: BMP over it)");
    for (size_t i = 0; i < rows.size(); ++i) {
        printRow(rows[i], bmp, pixels, smallest,
                 i == chosen ? "<- fastest within 1.5 x the smallest on both" : "");
    }
    if (chosen < rows.size()) {
        std::printf("fastest within 1.5 x the smallest on both kinds: %s\n",
                    rows[chosen].label.c_str());
    }
}

// Builds the whole list of settings first and then measures it once per kind of tiles. Each row
// collects its figures for both kinds, and the tables, which compare rows across both, can be
// printed only at the end.
int runMeasurement(const Options& options) {
    TempDir scratch;  // removed with everything in it, whatever happens
    std::string out = scratch / "out";
    makeDir(out);

    std::vector<Measured> pngRows, webpRows;
    for (int level = options.pngFrom; level < options.pngLevels; ++level) {
        // Every level is paired with every filter: the default 13 levels and 7 filters make 91
        // rows.
        for (const Named& filter : kFilters) {
            Measured row;
            row.label = "level " + std::to_string(level) + ", " + filter.name;
            row.png = {level, static_cast<PngFilter>(filter.value)};
            pngRows.push_back(row);
        }
    }
    for (int method = 0; method < options.webpLevels; ++method) {
        // Five efforts for each method, so the default 7 methods make 35 rows.
        for (int effort = 0; effort <= 100; effort += 25) {
            Measured row;
            row.label = "method " + std::to_string(method) + ", effort " + std::to_string(effort);
            row.webp = true;
            row.webpSettings = {method, effort};
            webpRows.push_back(row);
        }
    }
    // The settings mapbuild writes with, whatever the levels measured.
    for (int small = 0; small < 2; ++small) {
        // These rows go into the same lists as the swept ones, so they count for the smallest size
        // and can be chosen as the fastest as well.
        Measured png;
        png.label = small ? "--compression=small" : "--compression=fast";
        png.png = small ? kPngSmallSettings : kPngSettings;
        pngRows.push_back(png);
        Measured webp;
        webp.label = png.label;
        webp.webp = true;
        webp.webpSettings = small ? kWebpSmallSettings : kWebpSettings;
        webpRows.push_back(webp);
    }
    Measured bmp;
    bmp.label = "BMP (saveBmp)";
    int64_t pixels[2] = {0, 0};
    // One buffer handed by reference to every BMP and PNG save, declared out here so that it lives
    // through all the runs.
    std::vector<uint8_t> buffer;
    for (int kind = 0; kind < 2; ++kind) {
        // A folder for each kind, so the images of the second never mix with those left by the
        // first.
        std::string work = scratch / (std::string("mapbuild-") + kKinds[kind]);
        makeDir(work);
        // Lives for one pass of the loop, so the images of only one kind are in memory at a time.
        std::vector<SurfacePtr> surfaces =
            renderImages(options, work, kind == 0 ? TileKind::Flat : TileKind::Gradient);
        for (const SurfacePtr& surface : surfaces) {
            pixels[kind] += int64_t{surface->w} * surface->h;
        }
        // Progress goes to stderr, which leaves stdout to the tables.
        std::fprintf(stderr, "%s tiles: %zu images (%lld pixels) ...\n", kKinds[kind],
                     surfaces.size(), static_cast<long long>(pixels[kind]));
        measure(
            bmp, kind, surfaces, out, ".bmp", options.runs,
            [&](SDL_Surface* surface, const std::string& path) { saveBmp(surface, path, buffer); });
        // The rows are taken by reference: measure() stores its results in them, and a copy would
        // lose them.
        for (Measured& row : pngRows) {
            measure(row, kind, surfaces, out, ".png", options.runs,
                    [&](SDL_Surface* surface, const std::string& path) {
                        savePng(surface, path, buffer, row.png);
                    });
        }
        for (Measured& row : webpRows) {
            std::fprintf(stderr, "  %s ...\n", row.label.c_str());
            measure(row, kind, surfaces, out, ".webp", options.runs,
                    [&](SDL_Surface* surface, const std::string& path) {
                        saveWebp(surface, path, row.webpSettings);
                    });
        }
    }
    std::printf(
        "tilemap_png_settings: %d x %d tiles, best of %d runs, CPU of this one thread; "
        "rate: raw RGB bytes per second\n",
        options.tiles, options.tiles, options.runs);
    printTable("PNG", pngRows, bmp, pixels);
    printTable("WebP", webpRows, bmp, pixels);
    return 0;
}

}  // namespace

// Returns 0 when the tables were printed, 2 for a wrong command line and 1 for any other failure.
// UsageError has to be caught first, because it is a std::exception too and the second handler
// would take it.
int main(int argc, char** argv) {
    try {
        return runMeasurement(parseOptions(argc, argv));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tilemap_png_settings: %s\n%s", error.what(), kUsage);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemap_png_settings: %s\n", error.what());
        return 1;
    }
}

// tilemap_png_settings: measures savePng's settings on the benchmark's chunk images. It renders

#include <SDL.h>
// the benchmark's map with mapbuild, loads the BMP images it wrote, then saves all of them as PNG
// with every zlib level, row filter and zlib strategy on this thread, and prints the CPU time
// (best of the runs) and the total size of each setting beside those of the BMP images. Build
// it in Release; --help lists the options.
#include <png.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "bench/workload.h"
#include "classify/surface.h"
#include "render/save_bmp.h"
#include "render/save_png.h"
#include "support/test_support.h"

namespace {

const char* const kUsage =
    "usage: tilemap_png_settings [options]\n"
    "  --tiles N          map size in tiles, a multiple of 16 (default 128); the overview\n"
    "                     image gets 4 pixels per tile (512 x 512 for 128)\n"
    "  --runs N           timed runs of each setting, the fastest counts (default 3)\n"
    "  --mapbuild PATH    the program that renders the images (default: that of this build)\n";

constexpr int kOverviewPixelsPerTile = 4;
constexpr int kMaxMapTiles = 1024;
// A setting is a candidate while its files stay within this many times the smallest, in tenths.
constexpr int64_t kSizeAllowanceTenths = 15;

struct Options {
    int tiles = 128;
    int runs = 3;
    std::string mapbuildPath = MAPBUILD_PATH;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Named {
    const char* name;
    int value;
};

const Named kFilters[] = {{"none", PNG_FILTER_NONE},   {"sub", PNG_FILTER_SUB},
                          {"up", PNG_FILTER_UP},       {"avg", PNG_FILTER_AVG},
                          {"paeth", PNG_FILTER_PAETH}, {"all", PNG_ALL_FILTERS}};
const Named kStrategies[] = {{"default", Z_DEFAULT_STRATEGY},
                             {"filtered", Z_FILTERED},
                             {"huffman", Z_HUFFMAN_ONLY},
                             {"rle", Z_RLE},
                             {"fixed", Z_FIXED}};

// What one way of saving the images gave: the fastest run's CPU time and the files' total size.
struct Measured {
    std::string label;
    PngSettings settings;
    int64_t cpuNs = 0;
    int64_t bytes = 0;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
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
        } else if (option == "--mapbuild") {
            options.mapbuildPath = value;
        } else {
            throw UsageError("unknown option " + option);
        }
    }
    // mapbuild runs in its own working folder.
    char resolved[PATH_MAX];
    if (realpath(options.mapbuildPath.c_str(), resolved) != nullptr) {
        options.mapbuildPath = resolved;
    }
    return options;
}

int64_t threadCpuNs() {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t fileSize(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot find " + path);
    }
    return static_cast<int64_t>(info.st_size);
}

// The image as a surface in the chunk layout, as mapbuild drew it.
SurfacePtr chunkSurface(const Image& image) {
    SurfacePtr surface(
        SDL_CreateRGBSurface(SDL_SWSURFACE, image.width, image.height, 32, 0, 0, 0, 0));
    if (!surface) {
        throw std::runtime_error(std::string("cannot make a surface: ") + SDL_GetError());
    }
    for (int y = 0; y < image.height; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) +
                                                    static_cast<ptrdiff_t>(y) * surface->pitch);
        for (int x = 0; x < image.width; ++x) {
            row[x] = image.at(x, y) >> 8;  // 0xRRGGBBAA to 0x00RRGGBB
        }
    }
    return surface;
}

// Renders the benchmark's map in `dir` and loads every image mapbuild wrote.
std::vector<SurfacePtr> renderImages(const Options& options, const std::string& dir) {
    MapWorkload map = {options.tiles, options.tiles, options.tiles * kOverviewPixelsPerTile,
                       options.tiles * kOverviewPixelsPerTile};
    map.layerWidth = map.layerHeight = options.tiles;
    writeMapWorkload(dir, map);
    RunResult run = runIn(dir, options.mapbuildPath);
    if (run.status != 0 || !run.err.empty()) {
        throw std::runtime_error(options.mapbuildPath + " failed with status " +
                                 std::to_string(run.status) + ": " + run.err);
    }
    std::vector<SurfacePtr> surfaces;
    for (const ExpectedImage& image : expectedImages(map, "bmp")) {
        surfaces.push_back(chunkSurface(readBmp24(dir + "/" + image.path)));
    }
    return surfaces;
}

// Saves every surface with `save` `runs` times over; the fastest run's thread CPU time counts.
template <typename Save>
void measure(Measured& measured, const std::vector<SurfacePtr>& surfaces, const std::string& outDir,
             const char* extension, int runs, Save save) {
    for (int run = 0; run < runs; ++run) {
        int64_t bytes = 0;
        int64_t cpu = 0;
        for (size_t i = 0; i < surfaces.size(); ++i) {
            std::string path = outDir + "/" + std::to_string(i) + extension;
            int64_t start = threadCpuNs();
            save(surfaces[i].get(), path);
            cpu += threadCpuNs() - start;
            bytes += fileSize(path);
        }
        if (run == 0 || cpu < measured.cpuNs) {
            measured.cpuNs = cpu;
        }
        measured.bytes = bytes;
    }
}

std::string settingLabel(int level, const Named& filter, const Named& strategy) {
    return "level " + std::to_string(level) + ", " + filter.name + ", " + strategy.name;
}

void printRow(const Measured& row, const Measured& bmp, int64_t smallest, const char* mark) {
    std::printf("%-28s %9s %10s %7s %7s  %s\n", row.label.c_str(), formatSeconds(row.cpuNs).c_str(),
                formatBytes(row.bytes).c_str(), formatRatio(bmp.bytes, row.bytes).c_str(),
                formatRatio(row.bytes, smallest).c_str(), mark);
}

int runMeasurement(const Options& options) {
    TempDir scratch;  // removed with everything in it, whatever happens
    std::string work = scratch / "mapbuild";
    std::string out = scratch / "out";
    makeDir(work);
    makeDir(out);

    std::vector<SurfacePtr> surfaces = renderImages(options, work);
    int64_t pixels = 0;
    for (const SurfacePtr& surface : surfaces) {
        pixels += int64_t{surface->w} * surface->h;
    }
    std::printf("tilemap_png_settings: %d x %d tiles: %zu images (%lld pixels), best of %d runs\n",
                options.tiles, options.tiles, surfaces.size(), static_cast<long long>(pixels),
                options.runs);
    std::fflush(stdout);

    std::vector<uint8_t> buffer;
    Measured bmp;
    bmp.label = "BMP (saveBmp)";
    measure(bmp, surfaces, out, ".bmp", options.runs,
            [&](SDL_Surface* surface, const std::string& path) { saveBmp(surface, path, buffer); });

    std::vector<Measured> rows;
    for (int level = 0; level <= 9; ++level) {
        std::fprintf(stderr, "measuring zlib level %d ...\n", level);
        for (const Named& filter : kFilters) {
            for (const Named& strategy : kStrategies) {
                Measured row;
                row.label = settingLabel(level, filter, strategy);
                row.settings = {level, filter.value, strategy.value};
                measure(row, surfaces, out, ".png", options.runs,
                        [&](SDL_Surface* surface, const std::string& path) {
                            savePng(surface, path, buffer, row.settings);
                        });
                rows.push_back(row);
            }
        }
    }

    int64_t smallest = rows[0].bytes;
    for (const Measured& row : rows) {
        smallest = std::min(smallest, row.bytes);
    }
    size_t chosen = rows.size();
    for (size_t i = 0; i < rows.size(); ++i) {
        bool small = rows[i].bytes * 10 <= smallest * kSizeAllowanceTenths;
        if (small && (chosen == rows.size() || rows[i].cpuNs < rows[chosen].cpuNs)) {
            chosen = i;
        }
    }

    std::printf("\n%-28s %9s %10s %7s %7s\n", "setting", "CPU s", "size", "BMP/it", "it/min");
    printRow(bmp, bmp, smallest, "");
    for (size_t i = 0; i < rows.size(); ++i) {
        printRow(rows[i], bmp, smallest, i == chosen ? "<- fastest within 1.5 x the smallest" : "");
    }
    const Measured& best = rows[chosen];
    std::printf(
        "\nfastest within 1.5 x the smallest (%s): %s, {%d, %d, %d}\n"
        "  CPU %s x that of BMP, files %s x smaller than BMP\n",
        formatBytes(smallest).c_str(), best.label.c_str(), best.settings.zlibLevel,
        best.settings.filters, best.settings.strategy, formatRatio(best.cpuNs, bmp.cpuNs).c_str(),
        formatRatio(bmp.bytes, best.bytes).c_str());
    return 0;
}

}  // namespace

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

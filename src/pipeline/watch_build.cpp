#include "pipeline/watch_build.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/error.h"
#include "common/input_file.h"
#include "common/memory.h"
#include "config/config_fields.h"
#include "config/list_config.h"
#include "config/map_config.h"
#include "draw/transitions.h"
#include "names/output_names.h"
#include "pipeline/progress.h"
#include "watch/folder_watch.h"

namespace {

// The names the configuration gave when it was last read, each part kept from the last
// reading that reached it.
struct ConfigNames {
    bool mapRead = false;
    std::string layers[3];
    std::string grid;
    std::string tileExtension;
    bool listRead = false;
    std::string classLists[3];
};

// Reads what the configuration files name, as far as they can be read; what cannot be read
// stays as it was.
void readConfigNames(ConfigNames& names) {
    try {
        MapConfig config = readMapConfig(openInput(kMapConfigFile).get(), kMapConfigFile);
        for (int layer = 0; layer < 3; ++layer) {
            names.layers[layer] = config.layerImagePath[layer];
        }
        names.grid = config.tileIndexGridPath;
        names.tileExtension = config.tileExtension;
        names.mapRead = true;
    } catch (const Error&) {
        // The build tells what is wrong with it; the watch goes on with what it knew.
    }
    try {
        ListConfig lists = readListConfig(openInput(kListConfigFile).get(), false, kListConfigFile);
        for (int layer = 0; layer < 3; ++layer) {
            names.classLists[layer] = lists.classListPath[layer];
        }
        names.listRead = true;
    } catch (const Error&) {
    }
}

// What the watch looks at after a build that tells `report`; with --transitions, the masks too.
WatchedInputs watchedInputs(const ConfigNames& names, const BuildReport& report, bool transitions,
                            bool variants) {
    WatchedInputs inputs;
    inputs.files = {kMapConfigFile, kListConfigFile};
    for (int layer = 0; layer < 3; ++layer) {
        if (names.mapRead) {
            inputs.files.push_back(names.layers[layer]);
        }
        if (names.listRead) {
            inputs.files.push_back(names.classLists[layer]);
        }
    }
    if (transitions && names.mapRead) {
        inputs.files.push_back(topMaskPath(names.tileExtension));
        inputs.files.push_back(leftMaskPath(names.tileExtension));
    }
    std::string name;
    splitPath(tilePath(0, "x"), inputs.tileFolder, name);
    inputs.tileExtension = names.tileExtension;
    // The tile numbers are known once a build has classified the layers; until then every tile
    // image may be one the next build uses.
    inputs.tilesKnown = report.usedKnown;
    inputs.usedTiles.insert(report.usedTiles.begin(), report.usedTiles.end());
    inputs.variants = variants;
    if (names.mapRead) {
        inputs.ignored.push_back(names.grid);
    }
    return inputs;
}

// The path without "." parts and repeated slashes, for telling two spellings of one path.
std::string plainPath(const std::string& path) {
    std::string plain = !path.empty() && path[0] == '/' ? "/" : "";
    size_t at = 0;
    while (at < path.size()) {
        size_t slash = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") {
            plain += (plain.empty() || plain == "/" ? "" : "/") + part;
        }
        at = slash + 1;
    }
    return plain.empty() ? "." : plain;
}

bool sameFile(const std::string& a, const std::string& b) {
    if (plainPath(a) == plainPath(b)) {
        return true;
    }
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void printLine(const std::string& line) {
    std::fputs((escapeForTerminal(line) + "\n").c_str(), stderr);
    std::fflush(stderr);
}

// One build as a single run makes it, then its line on stderr; a failed build prints the
// line a single run prints, and returns it. Fills `report` as far as the build goes.
std::string buildOnce(const CommandLine& line, BuildReport& report) {
    const int64_t start = progressClockNs();
    std::string failedLine;
    int status = runProgram("mapbuild", [&] {
        try {
            std::string clash = gridLayerClash();
            if (!clash.empty()) {
                throw Error(clash);
            }
            buildMap(line, &report);
        } catch (const std::bad_alloc&) {
            failedLine = "mapbuild: out of memory";
            throw;
        } catch (const std::exception& error) {
            failedLine = std::string("mapbuild: ") + error.what();
            throw;
        }
        return 0;
    });
    if (status != 0) {
        return failedLine.empty() ? "mapbuild: the build failed" : failedLine;
    }
    printLine(closingLine(progressClockNs() - start, report.images, report.written,
                          report.unchanged, static_cast<int64_t>(report.warnings.size())));
    for (const std::string& warning : report.warnings) {
        printLine("mapbuild: " + warning);
    }
    return "";
}

// Waits in poll() for a change of an input, then for the batch it starts to go quiet.
void waitForChanges(FolderWatch& watch) {
    bool pending = false;
    int64_t firstMs = 0, lastMs = 0;
    for (;;) {
        int timeout = -1;
        if (pending) {
            int64_t left = batchBuildTime(firstMs, lastMs) - progressClockNs() / 1000000;
            if (left <= 0) {
                return;
            }
            timeout = static_cast<int>(left);
        }
        struct pollfd ready = {watch.fd, POLLIN, 0};
        int got = poll(&ready, 1, timeout);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            failSystem("the inputs", "cannot wait for their changes", errno);
        }
        if (got == 0) {
            continue;
        }
        WatchNews news = readWatchEvents(watch);
        if (news == WatchNews::rewatch) {
            WatchedInputs inputs = watch.inputs;
            watchInputs(watch, inputs);
        }
        if (news != WatchNews::none) {
            int64_t nowMs = progressClockNs() / 1000000;
            if (!pending) {
                pending = true;
                firstMs = nowMs;
            }
            lastMs = nowMs;
        }
    }
}

}  // namespace

std::string gridLayerClash() {
    ConfigNames names;
    readConfigNames(names);
    if (!names.mapRead) {
        return "";
    }
    static const char* const kOrdinals[3] = {"first", "second", "third"};
    for (int layer = 0; layer < 3; ++layer) {
        if (sameFile(names.grid, names.layers[layer])) {
            return shownPath(kMapConfigFile) + ": the tile index grid file " +
                   quoteWord(names.grid) + " is the " + kOrdinals[layer] + " layer image " +
                   quoteWord(names.layers[layer]) +
                   ": with --watch each build would replace a layer it watches; name another "
                   "file for the grid";
        }
    }
    return "";
}

int runWatch(const CommandLine& line, const WatchHooks* hooks) {
    CommandLine once = line;
    once.watch = false;
    std::string clash = gridLayerClash();
    if (!clash.empty()) {
        throw Error(clash);
    }
    ConfigNames names;
    readConfigNames(names);
    FolderWatch watch;
    startFolderWatch(watch);
    // Watched before the first build, so that a change while it runs is seen.
    watchInputs(watch, watchedInputs(names, BuildReport(), line.transitions, line.variants));
    for (;;) {
        BuildReport report;
        std::string failedLine = buildOnce(once, report);
        if (hooks != nullptr && hooks->afterBuild) {
            hooks->afterBuild(failedLine);
        }
        // What the build freed goes back to the system, once the pages have been told: a watch
        // holds between builds what a single run holds before its build.
        trimHeap();
        // The configuration may name other files now.
        readConfigNames(names);
        watchInputs(watch, watchedInputs(names, report, line.transitions, line.variants));
        waitForChanges(watch);
    }
}

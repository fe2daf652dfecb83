#include "pipeline/serve_build.h"

#include <cstdio>
#include <map>
#include <string>

#include "common/error.h"
#include "common/input_file.h"
#include "config/config_fields.h"
#include "config/map_config.h"
#include "draw/render_map.h"
#include "pipeline/watch_build.h"
#include "serve/map_server.h"
#include "serve/served_files.h"
#include "web/pyramid.h"

namespace {

// The map that the configuration names now; an empty name while it cannot be read.
ServedMap servedMap(const CommandLine& line) {
    ServedMap map;
    ImageFileFormat format = imageFileFormat(line.format);
    map.chunkExt = imageExtension(format);
    map.pyramidExt = imageExtension(pyramidFormat(format));
    try {
        map.name = readMapConfig(openInput(kMapConfigFile).get(), kMapConfigFile).mapName;
    } catch (const Error&) {
        // The build tells what is wrong; until then nothing is served.
    }
    return map;
}

}  // namespace

int runServe(const CommandLine& line) {
    CommandLine watched = line;
    watched.watch = true;
    watched.web = true;
    ServedMap map = servedMap(line);
    auto server = startMapServer(line.servePort, map);
    // The pyramid's images as the last build left them: only builds write there, so they are
    // also what the next build starts from, looked at once, before the first.
    std::map<std::string, FileStamp> before = pyramidStamps(map.name, map.pyramidExt);
    std::string beforeName = map.name;  // the map they are of
    bool told = false;
    WatchHooks hooks;
    // Outputs are replaced by rename, so an image the build wrote anew has another stamp; one
    // it left unchanged is the same file.
    hooks.afterBuild = [&](const std::string& failedLine) {
        map = servedMap(line);
        setServedMap(*server, map);
        std::vector<std::string> changed;
        // After a failed build the pages are told nothing of the images: what it may have
        // replaced before it failed is told with the next good build, against the last told.
        if (failedLine.empty()) {
            std::map<std::string, FileStamp> after = pyramidStamps(map.name, map.pyramidExt);
            changed = changedImages(map.name == beforeName ? before : decltype(before)(), after);
            before = std::move(after);
            beforeName = map.name;
        }
        publishBuild(*server, changed, failedLine);
        if (!told) {
            told = true;
            std::printf("serving http://127.0.0.1:%d/%s\n", static_cast<int>(serverPort(*server)),
                        map.name.empty() ? "" : pageAddress(map.name).c_str());
            std::fflush(stdout);
        }
    };
    return runWatch(watched, &hooks);
}

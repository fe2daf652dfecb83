#include "pipeline/serve_build.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdio>
#include <set>
#include <string>

#include "common/error.h"
#include "common/input_file.h"
#include "config/config_fields.h"
#include "config/map_config.h"
#include "names/output_names.h"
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
#ifdef __GLIBC__
    // The server's threads start before the first build, which bounds the arenas to one
    // (buildMap): without the bound here glibc gives them an arena of their own, which every
    // build's threads then share with the main one. A thread arena's free top is never given
    // back (malloc_trim trims only the main arena's), so each build held what the last left
    // there, and its own peak came on top: 30 to 37 MB between builds of a 512 x 512 map
    // instead of 18. With the one arena a served build holds and gives back what a single one does.
    mallopt(M_ARENA_MAX, 1);
#endif
    auto server = startMapServer(line.servePort, map);
    // The outputs as the last build left them: only builds write there, so they are also what
    // the next build starts from, looked at once, before the first.
    OutputStamps before = outputStamps(map);
    std::string beforeName = map.name;  // the map they are of
    // What builds replaced since the pages were last told: a failed build may have replaced
    // some before it failed, told with the next good one.
    std::set<std::string> images, data;
    bool page = false;
    bool told = false;
    WatchHooks hooks;
    // Outputs are replaced by rename, so an output the build wrote anew has another inode; one
    // it left unchanged is the same file. The stamps are taken after every build, failed or
    // not, so that each comparison spans one build, in which a file replaced cannot get back
    // the inode it had.
    hooks.afterBuild = [&](const std::string& failedLine) {
        map = servedMap(line);
        setServedMap(*server, map);
        // A configuration that cannot be read names no map: the stamps of the last one stay.
        OutputStamps after = map.name.empty() ? before : outputStamps(map);
        const bool sameMap = map.name.empty() || map.name == beforeName;
        for (const std::string& key :
             changedImages(sameMap ? before.images : decltype(before.images)(), after.images)) {
            images.insert(key);
        }
        for (const std::string& key :
             changedImages(sameMap ? before.data : decltype(before.data)(), after.data)) {
            data.insert(key);
        }
        page = page || !sameMap || after.page != before.page;
        before = std::move(after);
        beforeName = map.name.empty() ? beforeName : map.name;
        BuildNews news;
        if (failedLine.empty()) {
            news.images.assign(images.begin(), images.end());
            news.data.assign(data.begin(), data.end());
            news.page = page;
            images.clear();
            data.clear();
            page = false;
        }
        publishBuild(*server, news, failedLine);
        if (!told) {
            told = true;
            std::printf("serving http://127.0.0.1:%d/%s\n", static_cast<int>(serverPort(*server)),
                        map.name.empty() ? "" : pageAddress(map.name).c_str());
            std::fflush(stdout);
        }
    };
    return runWatch(watched, &hooks);
}

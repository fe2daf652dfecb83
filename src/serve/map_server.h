// The HTTP server of mapbuild --serve, on libmicrohttpd's own thread: the map's outputs in
// map/ by their names (served_files.h), on 127.0.0.1 only, and an event stream "/events"
// (Server-Sent Events) that tells every open page what each build changed. The build runs on
// the caller's thread; the server reads only what the caller hands it, under a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serve/served_files.h"

struct MapServer;

// The bounds that keep a slow or stuck client from holding up a build or another client.
constexpr unsigned kMostConnections = 64;           // open at once; more are closed at once
constexpr unsigned kConnectionTimeoutSeconds = 10;  // without progress, a connection is closed
constexpr size_t kConnectionMemory = 64 * 1024;  // a request's headers and the connection's buffers
constexpr size_t kMostQueuedEvents = 16;         // per client; a client that falls behind is closed
constexpr int kEventStreamSeconds = 300;         // an event stream is ended (the page reconnects)
constexpr int kHeartbeatSeconds = 15;            // a comment on each event stream this often

// Listens on 127.0.0.1:`port` (0: a free port the system picks) and starts serving `map`.
// Throws Error "127.0.0.1:<port>: cannot listen: <reason>" when the port is taken or the
// socket cannot be made, and Error when the server cannot start.
std::unique_ptr<MapServer, void (*)(MapServer*)> startMapServer(int32_t port, const ServedMap& map);

// The port it listens on.
int32_t serverPort(const MapServer& server);

// Serves `map` from now on (the configuration may have changed with a build).
void setServedMap(MapServer& server, const ServedMap& map);

// What a build replaced of what a served page shows: pyramid images ("<z>/<x>/<y>"), data files
// ("<column>_<row>", the chunk's first tile) and the page, whose legend counts the tiles.
struct BuildNews {
    std::vector<std::string> images;
    std::vector<std::string> data;
    bool page = false;
};

// Tells every event stream that a build has ended: with `failedLine` empty, what it replaced;
// otherwise the build's error line. Never waits on a client.
void publishBuild(MapServer& server, const BuildNews& news, const std::string& failedLine);

// The text of one event after build number `build`, as publishBuild sends it: "event: build"
// and one "data:" line of JSON {"build":n,"ok":true,"changed":[...],"data":[...]}, with
// ,"page":true when the page was replaced, or {"build":n,"ok":false,"error":"..."}; past 2000
// images or data files, "all":true instead of both lists (and "page":true).
std::string buildEventText(int64_t build, const BuildNews& news, const std::string& failedLine);

/*
 * Answers HTTP requests for one map's files and holds event streams open that report builds. The
 * daemon's thread calls answer, which checks a request and passes it to answerEvents or
 * answerFile. publishBuild and the heartbeat thread put text into the clients' queues, and
 * readEvents takes it out on the daemon's thread, suspending a connection whose queue is empty.
 * These threads meet in MapServer under its one mutex. Shutdown has a fixed order: end and resume
 * the clients, join the heartbeat, stop the daemon, then free the server.
 */
#include "serve/map_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/error.h"

namespace {

// The monotonic clock is used so that a change of the system's date neither cuts a stream short
// nor prolongs it. 12 s and 345000000 ns give 12345.
int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// One open event stream. Its connection is suspended while it has nothing to send, and
// resumed by whoever queues an event for it.
struct EventClient {
    // The server outlives its clients: stopMapServer stops the daemon, which lets go of their
    // responses, before it deletes the server.
    MapServer* server = nullptr;
    MHD_Connection* connection = nullptr;
    // Whole events that wait their turn; the one in `sending` has already left the queue and does
    // not count towards kMostQueuedEvents.
    std::deque<std::string> queue;
    std::string sending;  // the event being sent, from `sent` on
    size_t sent = 0;
    // Changed only with the server's mutex held, together with the suspend or resume call it
    // records, so each suspension is matched by one resume.
    bool suspended = false;
    bool ending = false;  // end the stream once what is being sent has gone
    int64_t startMs = 0;
};

}  // namespace

struct MapServer {
    MHD_Daemon* daemon = nullptr;
    // Read without the mutex: startMapServer sets it before any other thread exists, and nothing
    // writes it later.
    int32_t port = 0;
    std::mutex mutex;  // guards everything below
    ServedMap map;
    // Counts failed builds too; 0 until the first publishBuild.
    int64_t builds = 0;
    std::string failedLine;  // of the last build, "" when it succeeded
    // Not the owner of the clients: each belongs to its response, and freeClient takes it out of
    // the set before deleting it.
    std::set<EventClient*> clients;
    bool stopping = false;
    // Signalled only at shutdown, so that the heartbeat thread need not sleep out its interval.
    std::condition_variable wake;
    std::thread heartbeat;
};

namespace {

// Lets a suspended client's connection go on; `server.mutex` is held.
void resumeClient(EventClient& client) {
    // The flag makes a second call harmless: a client that is running, or that another event has
    // just woken, is not resumed again.
    if (client.suspended) {
        client.suspended = false;
        MHD_resume_connection(client.connection);
    }
}

// Queues `text` for a client; one that has fallen too far behind is ended instead, and its
// page, reconnecting, is told the state anew. `server.mutex` is held.
void queueEvent(EventClient& client, const std::string& text) {
    if (client.ending) {
        return;
    }
    // With 16 events waiting, the 17th empties the queue and sets `ending`. The event partly sent
    // still goes out whole, since `sending` is left alone, and then readEvents closes the stream.
    if (client.queue.size() >= kMostQueuedEvents) {
        client.queue.clear();
        client.ending = true;
    } else {
        client.queue.push_back(text);
    }
    // Needed in both cases: a suspended client must run once more either to send the event or to
    // reach its end.
    resumeClient(client);
}

// The first event of a stream: the last build's number and, when it failed, its line.
std::string helloText(const MapServer& server) {
    // With three builds published and the last one good, this gives {"build":3,"ok":true}.
    std::string data = "{\"build\":" + std::to_string(server.builds) +
                       ",\"ok\":" + (server.failedLine.empty() ? "true" : "false");
    if (!server.failedLine.empty()) {
        data += ",\"error\":" + jsonString(server.failedLine);
    }
    // `retry` sets the browser's wait before it reconnects, in milliseconds; the empty line is
    // what closes an event in this format.
    return "retry: 1000\nevent: hello\ndata: " + data + "}\n\n";
}

// The daemon calls this whenever the connection can take more bytes. An event may need several
// calls: one of 5000 bytes, given 4096 bytes of room each time, goes out as 4096 and then 904,
// with `sent` keeping the place. The next event is fetched only once the current one is used up,
// so events are never interleaved.
ssize_t readEvents(void* cls, uint64_t, char* buffer, size_t room) {
    EventClient& client = *static_cast<EventClient*>(cls);
    std::lock_guard<std::mutex> lock(client.server->mutex);
    if (client.sending.size() == client.sent) {
        client.sending.clear();
        client.sent = 0;
        // The queue is looked at before the end flags, so events queued before a stream was told
        // to end are still delivered.
        if (client.queue.empty()) {
            if (client.ending || client.server->stopping) {
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            // Nothing to send: off the server's loop until an event comes.
            client.suspended = true;
            // Suspending under the same lock as the queue check closes the gap in which an event
            // could arrive unnoticed. The 0 returned next is acceptable because the connection is
            // now suspended; otherwise the daemon would call again at once and spin.
            MHD_suspend_connection(client.connection);
            return 0;
        }
        client.sending = std::move(client.queue.front());
        client.queue.pop_front();
    }
    size_t count = std::min(room, client.sending.size() - client.sent);
    std::memcpy(buffer, client.sending.data() + client.sent, count);
    client.sent += count;
    return static_cast<ssize_t>(count);
}

// Run by the daemon when the last reference to the response goes. It takes the mutex itself, so
// whoever may drop that reference must not hold it.
void freeClient(void* cls) {
    EventClient* client = static_cast<EventClient*>(cls);
    {
        std::lock_guard<std::mutex> lock(client->server->mutex);
        client->server->clients.erase(client);
    }
    // Deleted only after it has left the set, so publishBuild and beat cannot come across a freed
    // client.
    delete client;
}

// Every kHeartbeatSeconds a comment on each stream, so that a page gone is found, and the end
// of streams open longer than kEventStreamSeconds.
void beat(MapServer& server) {
    std::unique_lock<std::mutex> lock(server.mutex);
    while (!server.stopping) {
        // The wait releases the mutex, so requests and builds go on meanwhile. An early wake-up
        // does no harm: it only brings the next comment forward.
        server.wake.wait_for(lock, std::chrono::seconds(kHeartbeatSeconds));
        if (server.stopping) {
            break;
        }
        const int64_t now = monotonicMs();
        for (EventClient* client : server.clients) {
            // Age is checked only once per beat, so a stream of 300 s that just misses one check
            // lasts until the next, about 315 s.
            if (now - client->startMs > int64_t{kEventStreamSeconds} * 1000) {
                client->ending = true;
                resumeClient(*client);
            } else {
                // A line that starts with a colon is a comment in an event stream: the page's
                // script sees nothing of it, but the write shows whether the other end is still
                // there.
                queueEvent(*client, ":\n\n");
            }
        }
    }
}

MHD_Result answerWith(MHD_Connection* connection, unsigned status, const char* text,
                      const char* allow = nullptr) {
    // The text is not copied, so it must outlive the response; the callers here pass string
    // literals.
    MHD_Response* response = MHD_create_response_from_buffer(
        std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    if (allow != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    }
    MHD_Result result = MHD_queue_response(connection, status, response);
    // Gives up only this function's reference; a queued response is kept by the connection until
    // it has been sent.
    MHD_destroy_response(response);
    return result;
}

// Whether `host` is "127.0.0.1:<port>" or "localhost:<port>": a page of another site that
// reaches this port through a name of its own sends its own name.
bool isOwnHost(const char* host, int32_t port) {
    if (host == nullptr) {
        return false;
    }
    const std::string suffix = ":" + std::to_string(port);
    const std::string text = host;
    // The length test refuses a bare ":8080" and keeps the subtraction from wrapping. For port
    // 8080, "localhost:8080" leaves the name "localhost", while "localhost:80800" does not end in
    // ":8080" and is refused.
    if (text.size() <= suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix)) {
        return false;
    }
    const std::string name = text.substr(0, text.size() - suffix.size());
    return name == "127.0.0.1" || strcasecmp(name.c_str(), "localhost") == 0;
}

// Whether an If-None-Match value names `etag` (or is "*"); weak tags compare as strong ones.
bool matchesEtag(const char* header, const std::string& etag) {
    if (header == nullptr) {
        return false;
    }
    std::string list = header;
    size_t at = 0;
    while (at < list.size()) {
        // Without a further comma the tag runs to the end of the list, and `at` then steps past
        // it, which ends the loop. Cutting at commas cannot split a tag of answerFile's, which
        // holds only hex digits and dashes between its quotes.
        size_t comma = std::min(list.find(',', at), list.size());
        std::string tag = list.substr(at, comma - at);
        size_t first = tag.find_first_not_of(" \t");
        size_t last = tag.find_last_not_of(" \t");
        tag = first == std::string::npos ? "" : tag.substr(first, last - first + 1);
        // For W/"a-b-c" the prefix goes and "a-b-c", quotes included, is compared. A blank item
        // becomes an empty string, which matches neither "*" nor a quoted tag.
        if (tag.compare(0, 2, "W/") == 0) {
            tag = tag.substr(2);
        }
        if (tag == "*" || tag == etag) {
            return true;
        }
        at = comma + 1;
    }
    return false;
}

// Opens an event stream. From the moment the response exists it owns the client and frees it
// through freeClient; until then this function must delete it.
MHD_Result answerEvents(MapServer& server, MHD_Connection* connection) {
    EventClient* client = new EventClient;
    client->server = &server;
    client->connection = connection;
    client->startMs = monotonicMs();
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, readEvents, client, freeClient);
    if (response == nullptr) {
        delete client;
        return MHD_NO;
    }
    {
        // The hello text and the entry into the set belong under one lock: a build published
        // earlier is already in the hello's number, and a later one is queued behind it, so none
        // is lost between them.
        std::lock_guard<std::mutex> lock(server.mutex);
        client->queue.push_back(helloText(server));
        server.clients.insert(client);
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // The client goes with the response (freeClient), once the connection is done with it.
    MHD_destroy_response(response);
    // By now the client may already be gone: when queueing failed, the call above dropped the last
    // reference and ran freeClient, which is also why the mutex is not held here.
    return result;
}

// Sends one file, or a 304 when the browser's copy is current. The name is checked by
// servedContentType before openServedFile touches the disk.
MHD_Result answerFile(MapServer& server, MHD_Connection* connection, const std::string& path) {
    ServedMap map;
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        // Works on a copy, so that the lock is not held during file access and setServedMap may
        // change the map meanwhile.
        map = server.map;
    }
    const char* type = servedContentType(map, path);
    struct stat info;
    int fd = type == nullptr ? -1 : openServedFile(path, info);
    if (fd < 0) {
        return answerWith(connection, MHD_HTTP_NOT_FOUND, "not found\n");
    }
    // Size, modification time and inode come from the opened descriptor, so the tag describes the
    // very file that is sent. Three numbers of at most 16 hex digits, two dashes, two quotes and
    // the final zero need 53 bytes.
    char etag[80];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx-%llx\"",
                  static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(int64_t{info.st_mtim.tv_sec} * 1000000000 +
                                                  info.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(info.st_ino));
    MHD_Response* response = nullptr;
    unsigned status = MHD_HTTP_OK;
    if (matchesEtag(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH),
            etag)) {
        // A 304 carries no body, so no response takes the descriptor over and it has to be closed
        // here.
        close(fd);
        status = MHD_HTTP_NOT_MODIFIED;
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
        // Takes the descriptor over; the file is sent as it is now, even if renamed over.
        response = MHD_create_response_from_fd64(static_cast<uint64_t>(info.st_size), fd);
        if (response == nullptr) {
            close(fd);
        }
    }
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag);
    // Here "no-cache" lets the browser keep its copy but makes it ask each time; with the ETag, an
    // unchanged file then costs only a 304.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

struct HeaderCount {
    const char* name;
    int count;
};

MHD_Result countHeader(void* cls, MHD_ValueKind, const char* key, const char*) {
    HeaderCount& counted = *static_cast<HeaderCount*>(cls);
    // Header names are compared without regard to case, so "Host" and "host" count as the same
    // one.
    counted.count += key != nullptr && strcasecmp(key, counted.name) == 0 ? 1 : 0;
    return MHD_YES;
}

// How many times the request names header `name`.
int headerCount(MHD_Connection* connection, const char* name) {
    HeaderCount counted{name, 0};
    MHD_get_connection_values(connection, MHD_HEADER_KIND, countHeader, &counted);
    return counted.count;
}

// Called by the daemon, possibly several times for one request. The checks run from the form of
// the request to its content: doubled headers, host, method, path. A request that fails one is
// answered there and reaches neither the streams nor the files.
MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void** state) {
    MapServer& server = *static_cast<MapServer*>(cls);
    // Only its address matters: a non-null `*state` marks a request whose first call is over, and
    // a static object gives every request a valid address to share.
    static int seen;
    if (*state == nullptr) {
        // Answered at the first call, before any body: nothing here takes one.
        *state = &seen;
    } else if (*uploadSize != 0) {
        *uploadSize = 0;
        // Setting the size to 0 tells the daemon that the body bytes were taken; they are dropped
        // unread.
        return MHD_YES;
    }
    // A request that names its host or its length twice is malformed: which one counts
    // would be a guess.
    if (headerCount(connection, MHD_HTTP_HEADER_HOST) > 1 ||
        headerCount(connection, MHD_HTTP_HEADER_CONTENT_LENGTH) > 1) {
        return answerWith(connection, MHD_HTTP_BAD_REQUEST, "bad request\n");
    }
    // The lookup yields a single value, which is why a doubled Host has to be turned away before
    // it.
    const char* host =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (!isOwnHost(host, server.port)) {
        return answerWith(connection, MHD_HTTP_FORBIDDEN, "forbidden: not this server's host\n");
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        return answerWith(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "GET and HEAD only\n",
                          "GET, HEAD");
    }
    if (url == nullptr || url[0] != '/') {
        return answerWith(connection, MHD_HTTP_BAD_REQUEST, "bad request\n");
    }
    // "/west/isle.html" becomes "west/isle.html", relative to the output folder, as
    // servedContentType and openServedFile expect it.
    const std::string path = url + 1;
    if (path == "events") {
        return answerEvents(server, connection);
    }
    return answerFile(server, connection, path);
}

// The deleter of the pointer startMapServer returns, also run when that function fails halfway;
// hence the tests for a missing daemon and a thread not started.
void stopMapServer(MapServer* server) {
    if (server == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        // Set under the mutex, so the heartbeat thread sees it either before it waits or through
        // the wake-up. A stream opened after the loop below ends as well: readEvents checks this
        // flag before it suspends.
        server->stopping = true;
        for (EventClient* client : server->clients) {
            client->ending = true;
            // The daemon must not be stopped while connections are suspended, so each one is set
            // going first.
            resumeClient(*client);
        }
    }
    server->wake.notify_all();
    if (server->heartbeat.joinable()) {
        server->heartbeat.join();
    }
    if (server->daemon != nullptr) {
        // Called without the mutex, since the daemon's thread needs it in readEvents and
        // freeClient to finish the open streams.
        MHD_stop_daemon(server->daemon);
    }
    delete server;
}

}  // namespace

std::unique_ptr<MapServer, void (*)(MapServer*)> startMapServer(int32_t port,
                                                                const ServedMap& map) {
    const std::string where = "127.0.0.1:" + std::to_string(port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failPlain(where, std::string("cannot listen: ") + std::strerror(errno));
    }
    int on = 1;
    // A port left in TIME_WAIT by a server just stopped can be taken again; one in use by a
    // listening socket cannot.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 511) != 0) {
        // Saved first, because close may overwrite errno before the message is built.
        int error = errno;
        close(fd);
        failPlain(where, std::string("cannot listen: ") + std::strerror(error) +
                             (error == EADDRINUSE ? " (--serve=PORT takes another port, --serve=0 "
                                                    "any free one)"
                                                  : ""));
    }
    socklen_t length = sizeof address;
    // For port 0 this is where the port the system picked becomes known; isOwnHost compares
    // against it.
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length);

    std::unique_ptr<MapServer, void (*)(MapServer*)> server(new MapServer, stopMapServer);
    server->port = ntohs(address.sin_port);
    // Port and map are filled in before the daemon starts, as its thread may call answer at once.
    server->map = map;
    // The options go through a variadic call that converts nothing: the limit and the timeout must
    // be unsigned int and the memory limit size_t, which the constants' types provide. The port
    // argument of 0 plays no part, as the listening socket is handed over.
    server->daemon = MHD_start_daemon(
        MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, answer,
        server.get(), MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, kMostConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_END);
    if (server->daemon == nullptr) {
        close(fd);
        failPlain("127.0.0.1:" + std::to_string(server->port), "cannot start the HTTP server");
    }
    // Started last, so a failed daemon start leaves no thread to join.
    server->heartbeat = std::thread(beat, std::ref(*server));
    return server;
}

int32_t serverPort(const MapServer& server) {
    return server.port;
}

void setServedMap(MapServer& server, const ServedMap& map) {
    // A request already under way finishes with the copy it took; the next one sees the new map.
    std::lock_guard<std::mutex> lock(server.mutex);
    server.map = map;
}

namespace {

std::string jsonList(const std::vector<std::string>& items) {
    std::string list = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        list += (i > 0 ? "," : "") + jsonString(items[i]);
    }
    return list + "]";
}

}  // namespace

std::string buildEventText(int64_t build, const BuildNews& news, const std::string& failedLine) {
    std::string data = "{\"build\":" + std::to_string(build);
    // A failure comes first and leaves the lists out, whatever `news` holds.
    if (!failedLine.empty()) {
        data += ",\"ok\":false,\"error\":" + jsonString(failedLine);
    } else if (news.images.size() > 2000 || news.data.size() > 2000) {
        data += ",\"ok\":true,\"all\":true,\"page\":true";
    } else {
        // Build 7 with the one image "3/1/2" gives
        // {"build":7,"ok":true,"changed":["3/1/2"],"data":[]}. All of it stays on one line, which
        // the "data:" field needs, because jsonString escapes line breaks.
        data += ",\"ok\":true,\"changed\":" + jsonList(news.images) +
                ",\"data\":" + jsonList(news.data) + (news.page ? ",\"page\":true" : "");
    }
    return "event: build\ndata: " + data + "}\n\n";
}

void publishBuild(MapServer& server, const BuildNews& news, const std::string& failedLine) {
    std::lock_guard<std::mutex> lock(server.mutex);
    // Number, error line and queued events change under one lock, so a stream that opens meanwhile
    // gets either a hello with the old state and then this event, or a hello with the new state
    // alone.
    ++server.builds;
    server.failedLine = failedLine;
    const std::string text = buildEventText(server.builds, news, failedLine);
    for (EventClient* client : server.clients) {
        queueEvent(*client, text);
    }
}

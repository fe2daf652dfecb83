// End to end: mapbuild --serve=0 as a child on a map in a scratch folder, talked to over plain
// sockets on 127.0.0.1: the page and the images with their types and validators, the names it
// refuses, foreign hosts, malformed and oversized requests, a crowd of connections, an event
// stream that names the images a build replaced and a failed build's line, a client that never
// reads, a port in use and the usage errors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

namespace {

int64_t nowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Lines read from a descriptor, waiting in poll() with a deadline.
struct LineReader {
    int fd = -1;
    std::string pending;

    // The next line; false at the deadline or the end.
    bool next(std::string& line, int seconds = 30) {
        const int64_t deadline = nowMs() + seconds * 1000;
        for (;;) {
            size_t end = pending.find('\n');
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return true;
            }
            int64_t left = deadline - nowMs();
            if (left <= 0 || fd < 0) {
                return false;
            }
            struct pollfd ready = {fd, POLLIN, 0};
            int got = poll(&ready, 1, static_cast<int>(left));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            char buffer[4096];
            ssize_t count = read(fd, buffer, sizeof buffer);
            if (count <= 0) {
                close(fd);
                fd = -1;
                return false;
            }
            pending.append(buffer, static_cast<size_t>(count));
        }
    }

    ~LineReader() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// mapbuild --serve running in a folder, its stdout and stderr on pipes read here.
struct ServeRun {
    pid_t pid = -1;
    LineReader out, err;
    int status = -1;
    int port = 0;
    std::string page;

    void start(const std::string& dir, const std::vector<std::string>& args) {
        int outFds[2], errFds[2];
        ASSERT_EQ(pipe2(outFds, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(errFds, O_CLOEXEC), 0);
        std::vector<std::string> words = {MAPBUILD_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(&word[0]);
        }
        argv.push_back(nullptr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 0) < 0 || dup2(outFds[1], 1) < 0 || dup2(errFds[1], 2) < 0 ||
                chdir(dir.c_str()) != 0) {
                _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(outFds[1]);
        close(errFds[1]);
        out.fd = outFds[0];
        err.fd = errFds[0];
    }

    // Starts `mapbuild --serve=0` and reads its "serving" line: the port and the page.
    void startServing(const std::string& dir, std::vector<std::string> args = {}) {
        args.insert(args.begin(), "--serve=0");
        start(dir, args);
        std::string line;
        ASSERT_TRUE(out.next(line)) << "no serving line";
        std::smatch match;
        ASSERT_TRUE(
            std::regex_match(line, match, std::regex(R"(serving http://127\.0\.0\.1:(\d+)/(.*))")))
            << line;
        port = std::stoi(match[1]);
        page = match[2];
        ASSERT_GT(port, 0);
    }

    // Takes stderr lines until a build line; false at the deadline. `line` is the build's
    // line, or its error line for a failed build.
    bool awaitBuild(std::string& line, int seconds = 30) {
        while (err.next(line, seconds)) {
            if (line.rfind("mapbuild: built in ", 0) == 0 || line.rfind("mapbuild: ", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    int stop(int signal) {
        if (pid > 0) {
            kill(pid, signal);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        return status;
    }

    ~ServeRun() { stop(SIGKILL); }
};

// A socket connected to 127.0.0.1:port, or -1.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `bytes`, as far as the peer takes them; false once it has closed.
bool sendAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t count = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        at += static_cast<size_t>(count);
    }
    return true;
}

// Reads until the peer closes or `seconds` pass.
std::string readAll(int fd, int seconds = 10) {
    std::string bytes;
    const int64_t deadline = nowMs() + seconds * 1000;
    for (;;) {
        int64_t left = deadline - nowMs();
        struct pollfd ready = {fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
            return bytes;
        }
        char buffer[65536];
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<size_t>(count));
    }
}

struct Reply {
    int status = 0;                              // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

Reply parseReply(const std::string& raw) {
    Reply reply;
    size_t end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) {
        return reply;
    }
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    reply.status = std::atoi(line.c_str() + 9);
    while (std::getline(head, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r ") + 1);
        reply.headers[name] = value;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

// Sends `request` as it is on a connection of its own and reads the answer to the end.
Reply exchangeRaw(int port, const std::string& request) {
    int fd = connectTo(port);
    if (fd < 0) {
        return Reply();
    }
    sendAll(fd, request);
    std::string raw = readAll(fd);
    close(fd);
    return parseReply(raw);
}

std::string hostOf(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

Reply request(int port, const std::string& method, const std::string& target,
              const std::string& extra = "") {
    return exchangeRaw(port, method + " " + target + " HTTP/1.1\r\nHost: " + hostOf(port) +
                                 "\r\nConnection: close\r\n" + extra + "\r\n");
}

// An event stream read here: the events in order, as "<event> <data>".
struct EventClient {
    int fd = -1;
    std::string pending;
    bool headersRead = false;

    // HTTP/1.0: the stream comes unchunked, to be read as it is.
    bool open(int port) {
        fd = connectTo(port);
        return fd >= 0 && sendAll(fd, "GET /events HTTP/1.0\r\nHost: " + hostOf(port) + "\r\n\r\n");
    }

    // The next event that is not a comment; false at the deadline or the end.
    bool next(std::string& event, std::string& data, int seconds = 30) {
        const int64_t deadline = nowMs() + seconds * 1000;
        for (;;) {
            if (!headersRead) {
                size_t end = pending.find("\r\n\r\n");
                if (end != std::string::npos) {
                    EXPECT_EQ(pending.rfind("HTTP/1.1 200", 0), 0u) << pending;
                    EXPECT_NE(pending.find("Content-Type: text/event-stream"), std::string::npos)
                        << pending;
                    pending.erase(0, end + 4);
                    headersRead = true;
                }
            }
            size_t end = headersRead ? pending.find("\n\n") : std::string::npos;
            if (end != std::string::npos) {
                std::string block = pending.substr(0, end);
                pending.erase(0, end + 2);
                event.clear();
                data.clear();
                std::istringstream lines(block);
                std::string line;
                while (std::getline(lines, line)) {
                    if (line.rfind("event: ", 0) == 0) {
                        event = line.substr(7);
                    } else if (line.rfind("data: ", 0) == 0) {
                        data = line.substr(6);
                    }
                }
                if (!event.empty()) {
                    return true;
                }
                continue;
            }
            int64_t left = deadline - nowMs();
            struct pollfd ready = {fd, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
                return false;
            }
            char buffer[4096];
            ssize_t count = recv(fd, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return false;
            }
            pending.append(buffer, static_cast<size_t>(count));
        }
    }

    // The next "build" event's data.
    bool nextBuild(std::string& data, int seconds = 30) {
        std::string event;
        while (next(event, data, seconds)) {
            if (event == "build") {
                return true;
            }
        }
        return false;
    }

    ~EventClient() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A map of 8 × 2 tiles of 64 × 64 pixels in two chunks: 512 × 128 pixels, a pyramid of two
// levels, 0/0/0 over all of it and 1/0/0, 1/1/0 over its halves. The left half's tiles are of
// one tile number, the right half's of another.
void writeServedMap(const TempDir& dir) {
    BuildSetup setup;
    setup.mapWidth = 8;
    setup.mapHeight = 2;
    setup.tileWidth = 64;
    setup.tileHeight = 64;
    setup.chunkWidth = 4;
    setup.classCounts[0] = 2;
    writeBuildFolder(dir, setup);
    std::vector<int> reds;
    for (int i = 0; i < 16; ++i) {
        reds.push_back(i % 8 < 4 ? 0 : 255);
    }
    writeRedImage(dir / "layer1.png", 8, 2, reds);
    // Of the map's shape, for builds without warnings.
    writeRedImage(dir / "layer2.png", 8, 2, std::vector<int>(16, 0));
    writeRedImage(dir / "layer3.png", 8, 2, std::vector<int>(16, 0));
}

// The tile number of the map's first tile, from the grid file.
int firstTileNumber(const TempDir& dir) {
    return std::atoi(readFile(dir / "grid.txt").c_str());
}

// Saves tile image n anew in one colour, as an editor does: written beside it, renamed over.
void repaintTile(const TempDir& dir, int n, uint32_t colour) {
    const std::string path = dir / ("tuiles/" + std::to_string(n) + ".png");
    writePngRgb(path + ".part", Image(64, 64, colour));
    ASSERT_EQ(rename((path + ".part").c_str(), path.c_str()), 0);
}

// The descriptors the process holds open.
int openDescriptors(pid_t pid) {
    return static_cast<int>(listDir("/proc/" + std::to_string(pid) + "/fd").size());
}

// Every test stops its child in TearDown, also when an assertion has failed.
class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeServedMap(dir);
        run.startServing(dir.path);
        ASSERT_FALSE(HasFatalFailure());
        std::string line;
        ASSERT_TRUE(run.awaitBuild(line));
        ASSERT_EQ(line.rfind("mapbuild: built in ", 0), 0u) << line;
    }
    void TearDown() override { run.stop(SIGKILL); }

    TempDir dir;
    ServeRun run;
};

TEST_F(ServeTest, ServesThePageAndTheImagesWithTheirTypesAndValidators) {
    EXPECT_EQ(run.page, "test.html");
    Reply page = request(run.port, "GET", "/" + run.page);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.body, readFile(dir / "map/test.html"));
    EXPECT_EQ(page.headers["cache-control"], "no-cache");
    EXPECT_EQ(page.headers.count("access-control-allow-origin"), 0u);

    struct Case {
        std::string target, file, type;
    };
    const Case cases[] = {
        {"/test_tiles/0/0/0.png", "map/test_tiles/0/0/0.png", "image/png"},
        {"/test_tiles/1/1/0.png?v=3", "map/test_tiles/1/1/0.png", "image/png"},
        {"/test_4_0.bmp", "map/test_4_0.bmp", "image/bmp"},
        {"/test_apercu.bmp", "map/test_apercu.bmp", "image/bmp"},
        {"/%74est_0_0.bmp", "map/test_0_0.bmp", "image/bmp"},
    };
    for (const Case& c : cases) {
        Reply image = request(run.port, "GET", c.target);
        ASSERT_EQ(image.status, 200) << c.target;
        EXPECT_EQ(image.headers["content-type"], c.type) << c.target;
        EXPECT_EQ(image.body, readFile(dir / c.file)) << c.target;
        EXPECT_EQ(image.headers["cache-control"], "no-cache") << c.target;
        const std::string etag = image.headers["etag"];
        ASSERT_FALSE(etag.empty()) << c.target;

        Reply same = request(run.port, "GET", c.target, "If-None-Match: " + etag + "\r\n");
        EXPECT_EQ(same.status, 304) << c.target;
        EXPECT_EQ(same.body, "") << c.target;
        EXPECT_EQ(same.headers["etag"], etag) << c.target;
        Reply other = request(run.port, "GET", c.target, "If-None-Match: \"1-2-3\"\r\n");
        EXPECT_EQ(other.status, 200) << c.target;

        Reply head = request(run.port, "HEAD", c.target);
        EXPECT_EQ(head.status, 200) << c.target;
        EXPECT_EQ(head.headers["content-type"], c.type) << c.target;
        EXPECT_EQ(head.headers["content-length"], std::to_string(readFile(dir / c.file).size()))
            << c.target;
        EXPECT_EQ(head.body, "") << c.target;
    }
}

TEST_F(ServeTest, AnImageWrittenAnewHasAnotherValidator) {
    Reply before = request(run.port, "GET", "/test_tiles/1/0/0.png");
    ASSERT_EQ(before.status, 200);
    repaintTile(dir, firstTileNumber(dir), rgb(10, 200, 30));
    std::string line;
    ASSERT_TRUE(run.awaitBuild(line));
    Reply after = request(run.port, "GET", "/test_tiles/1/0/0.png",
                          "If-None-Match: " + before.headers["etag"] + "\r\n");
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.headers["etag"], before.headers["etag"]);
    EXPECT_EQ(after.body, readFile(dir / "map/test_tiles/1/0/0.png"));
    // The half it did not touch is the same file.
    Reply right = request(run.port, "GET", "/test_tiles/1/1/0.png");
    EXPECT_EQ(request(run.port, "GET", "/test_tiles/1/1/0.png",
                      "If-None-Match: " + right.headers["etag"] + "\r\n")
                  .status,
              304);
}

TEST_F(ServeTest, NothingButTheMapsOutputsIsServed) {
    // Files of the map folder that are no output, and links from inside to outside.
    writeFile(dir / "secret.txt", "not to be served");
    writeFile(dir / "map/test.part-0-of-2", "part");
    writeFile(dir / "map/test.merge", "record");
    writeFile(dir / "map/.test_0_0.bmp.tmp-abc123", "temporary");
    writeFile(dir / "map/test_tiles/0/0/1.png.tmp-abc123", "temporary");
    writeFile(dir / "map/other.html", "another map's page");
    makeDir(dir / "outside");
    makeDir(dir / "outside/0");
    writeFile(dir / "outside/0/0.png", "not to be served");
    ASSERT_EQ(symlink("../secret.txt", (dir / "map/test_64_0.bmp").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", (dir / "map/test_tiles/7").c_str()), 0);
    ASSERT_EQ(symlink((dir / "secret.txt").c_str(), (dir / "map/test_tiles/0/0/5.png").c_str()), 0);

    const char* const targets[] = {
        "/",
        "/map/test.html",
        "/test_tiles",
        "/test_tiles/",
        "/test_tiles/0/",
        "/test_tiles/0/0",
        "/test.part-0-of-2",
        "/test.merge",
        "/.test_0_0.bmp.tmp-abc123",
        "/test_tiles/0/0/1.png.tmp-abc123",
        "/other.html",
        "/../secret.txt",
        "/test_tiles/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/test_tiles/%2e%2e/%2e%2e/secret.txt",
        "/test_64_0.bmp",
        "/test_tiles/7/0/0.png",
        "/test_tiles/0/0/5.png",
        "/test_0_0.png",
        "/test_00_0.bmp",
        "/grid.txt",
        "/configMap.txt",
        "/test.html/",
        "/events/x",
    };
    for (const char* target : targets) {
        Reply reply = request(run.port, "GET", target);
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body.find("not to be served"), std::string::npos) << target;
        EXPECT_EQ(reply.body.find("temporary"), std::string::npos) << target;
    }
    // And it serves on.
    EXPECT_EQ(request(run.port, "GET", "/test.html").status, 200);
}

TEST_F(ServeTest, ForeignHostsOtherMethodsAndMalformedRequestsAreRefused) {
    const std::string port = std::to_string(run.port);
    struct Case {
        std::string request;
        std::vector<int> statuses;  // any of them; 0: closed without an answer
    };
    const Case cases[] = {
        {"GET /test.html HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", {200}},
        {"GET /test.html HTTP/1.1\r\nHost: LOCALHOST:" + port + "\r\n\r\n", {200}},
        {"GET /test.html HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", {403}},
        {"GET /test.html HTTP/1.1\r\nHost: evil.example\r\n\r\n", {403}},
        {"GET /test.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {403}},
        {"GET /test.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(run.port + 1) + "\r\n\r\n",
         {403}},
        {"GET /test.html HTTP/1.1\r\nHost: 127.0.0.2:" + port + "\r\n\r\n", {403}},
        {"GET /test.html HTTP/1.0\r\n\r\n", {403}},
        {"GET /test.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n\r\n",
         {400}},
        {"POST /test.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 3\r\n\r\nabc",
         {405}},
        {"PUT /test.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 0\r\n\r\n",
         {405}},
        {"DELETE /test.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", {405}},
        {"OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", {400, 405}},
        {"GET /test.html HTTP/1.1\r\n\r\n", {400}},
        {"GET /test.html HTTP/1.1\r\nHost\r\n\r\n", {400}},
        {"GET test.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", {400}},
        {"GET /test.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n folded\r\n\r\n", {400}},
        {"GET /test.html HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcde",
         {400}},
        {"GET /test.html HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: x\r\n\r\n",
         {400}},
        {"GET /test.html\r\n\r\n", {400}},
        {"GET /test.html HTTP/9.9\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", {400, 505}},
        {"\x01\x02\x03\r\n\r\n", {0, 400}},
    };
    for (const Case& c : cases) {
        Reply reply = exchangeRaw(run.port, c.request);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), reply.status), c.statuses.end())
            << c.request << " answered " << reply.status;
        EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u) << c.request;
        if (reply.status == 405) {
            EXPECT_EQ(reply.headers["allow"], "GET, HEAD");
        }
        if (reply.status != 200) {
            EXPECT_EQ(reply.body.find("<!DOCTYPE html>"), std::string::npos) << c.request;
        }
    }
    EXPECT_EQ(request(run.port, "GET", "/test.html").status, 200);
}

TEST_F(ServeTest, AMegabyteOfHeadersIsRefusedAndTheServerGoesOn) {
    std::string huge = "GET /test.html HTTP/1.1\r\nHost: " + hostOf(run.port) + "\r\n";
    for (int i = 0; huge.size() < (1u << 20); ++i) {
        huge += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    }
    huge += "\r\n";
    Reply reply = exchangeRaw(run.port, huge);
    EXPECT_NE(reply.status, 200);
    if (reply.status != 0) {
        EXPECT_TRUE(reply.status == 431 || reply.status == 413 || reply.status == 400)
            << reply.status;
    }
    // One header line of a megabyte too.
    reply = exchangeRaw(run.port, "GET /test.html HTTP/1.1\r\nHost: " + hostOf(run.port) +
                                      "\r\nX: " + std::string(1 << 20, 'b') + "\r\n\r\n");
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(request(run.port, "GET", "/test.html").status, 200);
}

TEST_F(ServeTest, FiveHundredConnectionsAtOnceAreBoundedAndTheServerAnswersAfterwards) {
    const int before = openDescriptors(run.pid);
    std::vector<int> sockets;
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(run.port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int got = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        EXPECT_TRUE(got == 0 || errno == EINPROGRESS) << std::strerror(errno);
        sockets.push_back(fd);
    }
    // Half of them send the start of a request and stop there.
    for (size_t i = 0; i < sockets.size(); i += 2) {
        send(sockets[i], "GET /test.html HTTP/1.1\r\n", 25, MSG_NOSIGNAL);
    }
    int most = 0;
    for (int look = 0; look < 20; ++look) {
        most = std::max(most, openDescriptors(run.pid) - before);
        usleep(25 * 1000);
    }
    // At most 64 connections held, whatever the crowd.
    EXPECT_LE(most, 64);
    for (int fd : sockets) {
        close(fd);
    }
    // Answers again once the crowd has gone, well before a connection's time would run out.
    int64_t start = nowMs();
    Reply reply;
    while (reply.status != 200 && nowMs() - start < 20000) {
        reply = request(run.port, "GET", "/test.html");
    }
    EXPECT_EQ(reply.status, 200);
}

TEST_F(ServeTest, TheEventStreamNamesTheImagesABuildReplacedAndAFailedBuildsLine) {
    EventClient events;
    ASSERT_TRUE(events.open(run.port));
    std::string event, data;
    ASSERT_TRUE(events.next(event, data));
    EXPECT_EQ(event, "hello");
    EXPECT_EQ(data, "{\"build\":1,\"ok\":true}");

    // The left half's tiles repainted: the image over them and the one over all, not the
    // right half's.
    repaintTile(dir, firstTileNumber(dir), rgb(10, 200, 30));
    ASSERT_TRUE(events.nextBuild(data));
    EXPECT_EQ(data, "{\"build\":2,\"ok\":true,\"changed\":[\"0/0/0\",\"1/0/0\"],\"data\":[]}");

    // A build that changes nothing changes no image.
    writeFile(dir / "configMap.txt", readFile(dir / "configMap.txt"));
    ASSERT_TRUE(events.nextBuild(data));
    EXPECT_EQ(data, "{\"build\":3,\"ok\":true,\"changed\":[],\"data\":[]}");

    // A failed build: its line, as on stderr.
    writeFile(dir / "layer1.png", "not an image");
    std::string line;
    ASSERT_TRUE(events.nextBuild(data));
    while (run.awaitBuild(line, 10) && line.rfind("mapbuild: built in ", 0) == 0) {
    }
    ASSERT_EQ(line.rfind("mapbuild: layer1.png", 0), 0u) << line;
    std::string escaped = std::regex_replace(line, std::regex("\""), "\\\"");
    EXPECT_EQ(data, "{\"build\":4,\"ok\":false,\"error\":\"" + escaped + "\"}");

    // A page that connects now is told of the failure at once.
    EventClient late;
    ASSERT_TRUE(late.open(run.port));
    ASSERT_TRUE(late.next(event, data));
    EXPECT_EQ(event, "hello");
    EXPECT_EQ(data, "{\"build\":4,\"ok\":false,\"error\":\"" + escaped + "\"}");

    // The next good build: the right half's tiles repainted.
    std::vector<int> reds;
    for (int i = 0; i < 16; ++i) {
        reds.push_back(i % 8 < 4 ? 0 : 255);
    }
    writeRedImage(dir / "layer1.png.part", 8, 2, reds);
    ASSERT_EQ(rename((dir / "layer1.png.part").c_str(), (dir / "layer1.png").c_str()), 0);
    ASSERT_TRUE(events.nextBuild(data));
    EXPECT_EQ(data, "{\"build\":5,\"ok\":true,\"changed\":[],\"data\":[]}");
    ASSERT_TRUE(late.nextBuild(data));
    EXPECT_EQ(data, "{\"build\":5,\"ok\":true,\"changed\":[],\"data\":[]}");
}

TEST_F(ServeTest, TheEventNamesTheDataFilesOfChunksWhoseNumbersChangedAndANewPage) {
    EventClient events;
    ASSERT_TRUE(events.open(run.port));
    std::string event, data;
    ASSERT_TRUE(events.next(event, data));
    const std::string leftData = readFile(dir / "map/test_tiles/data/0_0.js");
    const std::string rightData = readFile(dir / "map/test_tiles/data/4_0.js");
    const std::string page = readFile(dir / "map/test.html");

    // The right chunk's first column painted as the left half: its tile numbers change, and
    // with them the legend's counts in the page; the left chunk's stay.
    std::vector<int> reds;
    for (int i = 0; i < 16; ++i) {
        reds.push_back(i % 8 < 5 ? 0 : 255);
    }
    writeRedImage(dir / "layer1.png.part", 8, 2, reds);
    ASSERT_EQ(rename((dir / "layer1.png.part").c_str(), (dir / "layer1.png").c_str()), 0);
    ASSERT_TRUE(events.nextBuild(data));
    EXPECT_EQ(data,
              "{\"build\":2,\"ok\":true,\"changed\":[\"0/0/0\",\"1/1/0\"],\"data\":[\"4_0\"],"
              "\"page\":true}");
    EXPECT_EQ(readFile(dir / "map/test_tiles/data/0_0.js"), leftData);
    EXPECT_NE(readFile(dir / "map/test_tiles/data/4_0.js"), rightData);
    EXPECT_NE(readFile(dir / "map/test.html"), page);

    // Back to the first painting while a layer does not read: the failed builds tell their
    // lines, and the next good one what was replaced since the pages were last told.
    writeFile(dir / "layer2.png", "not an image");
    ASSERT_TRUE(events.nextBuild(data));
    EXPECT_EQ(data.find("\"ok\":false"), 11u) << data;
    for (int i = 0; i < 16; ++i) {
        reds[static_cast<size_t>(i)] = i % 8 < 4 ? 0 : 255;
    }
    writeRedImage(dir / "layer1.png.part", 8, 2, reds);
    ASSERT_EQ(rename((dir / "layer1.png.part").c_str(), (dir / "layer1.png").c_str()), 0);
    ASSERT_TRUE(events.nextBuild(data));
    EXPECT_EQ(data.find("\"ok\":false"), 11u) << data;
    writeRedImage(dir / "layer2.png.part", 8, 2, std::vector<int>(16, 0));
    ASSERT_EQ(rename((dir / "layer2.png.part").c_str(), (dir / "layer2.png").c_str()), 0);
    ASSERT_TRUE(events.nextBuild(data));
    EXPECT_EQ(data,
              "{\"build\":5,\"ok\":true,\"changed\":[\"0/0/0\",\"1/1/0\"],\"data\":[\"4_0\"],"
              "\"page\":true}");
    EXPECT_EQ(readFile(dir / "map/test_tiles/data/4_0.js"), rightData);
    EXPECT_EQ(readFile(dir / "map/test.html"), page);
}

TEST_F(ServeTest, AClientThatNeverReadsHoldsUpNoBuildAndNoOtherClient) {
    // The stuck client: a small receive buffer, never read.
    int stuck = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 1024;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(run.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stuck, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(sendAll(stuck, "GET /events HTTP/1.0\r\nHost: " + hostOf(run.port) + "\r\n\r\n"));
    // A second stuck client, half a request sent.
    int half = connectTo(run.port);
    ASSERT_GE(half, 0);
    ASSERT_TRUE(sendAll(half, "GET /test.html HTTP/1.1\r\nHost: "));

    EventClient events;
    ASSERT_TRUE(events.open(run.port));
    std::string event, data, line;
    ASSERT_TRUE(events.next(event, data));
    const int first = firstTileNumber(dir);
    for (int i = 0; i < 24; ++i) {
        repaintTile(dir, first, rgb(static_cast<uint32_t>(i * 10 + 5), 101, 99));
        ASSERT_TRUE(run.awaitBuild(line)) << i;
        EXPECT_EQ(line.rfind("mapbuild: built in ", 0), 0u) << line;
        ASSERT_TRUE(events.nextBuild(data)) << i;
        EXPECT_EQ(data, "{\"build\":" + std::to_string(i + 2) +
                            ",\"ok\":true,\"changed\":[\"0/0/0\",\"1/0/0\"],\"data\":[]}");
        EXPECT_EQ(request(run.port, "GET", "/test_tiles/1/0/0.png").status, 200) << i;
    }
    close(stuck);
    close(half);
}

TEST_F(ServeTest, ASignalEndsItAsABuildLeavingNoTemporary) {
    EventClient events;
    ASSERT_TRUE(events.open(run.port));
    int status = run.stop(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    for (const std::string& path : filesBelow(dir.path)) {
        EXPECT_EQ(path.find(".tmp-"), std::string::npos) << path;
    }
}

TEST(ServeStart, TheServingLineNamesThePageInItsFolderPercentEncoded) {
    TempDir dir;
    BuildSetup setup;
    setup.mapName = "we%st/is#le";
    writeBuildFolder(dir, setup);
    makeDir(dir / "map/we%st");
    for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"}) {
        writeRedImage(dir / layer, 4, 2, std::vector<int>(8, 0));
    }
    ServeRun run;
    run.startServing(dir.path);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(run.page, "we%25st/is%23le.html");
    Reply page = request(run.port, "GET", "/" + run.page);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, readFile(dir / "map/we%st/is#le.html"));
    Reply image = request(run.port, "GET", "/we%25st/is%23le_tiles/0/0/0.png");
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.body, readFile(dir / "map/we%st/is#le_tiles/0/0/0.png"));
    // The folder is the map's, but no link may stand for it.
    ASSERT_EQ(rename((dir / "map/we%st").c_str(), (dir / "elsewhere").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere", (dir / "map/we%st").c_str()), 0);
    EXPECT_EQ(request(run.port, "GET", "/" + run.page).status, 404);
    run.stop(SIGKILL);
}

TEST(ServeStart, APortInUseIsOneLineAndExitOne) {
    TempDir dir;
    writeServedMap(dir);
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    RunOptions options;
    options.args = {"--serve=" + port};
    RunResult result = runIn(dir.path, MAPBUILD_PATH, options);
    close(taken);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "mapbuild: 127.0.0.1:" + port +
                              ": cannot listen: Address already in use (--serve=PORT takes "
                              "another port, --serve=0 any free one)\n");
    // Refused before any build.
    EXPECT_FALSE(fileExists(dir / "grid.txt"));
}

TEST(ServeStart, ServeWithAnotherKindOfRunOrABadPortIsAUsageError) {
    TempDir dir;
    writeServedMap(dir);
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    const Case cases[] = {
        {{"--serve", "--check"},
         "mapbuild: option '--serve' builds the whole map again and again: it takes no '--check'"},
        {{"--serve=0", "--shard=0/2"},
         "mapbuild: option '--serve' builds the whole map again and again: it takes no '--shard'"},
        {{"--merge=2", "--serve"},
         "mapbuild: option '--serve' builds the whole map again and again: it takes no '--merge'"},
        {{"--serve", "--clean"},
         "mapbuild: option '--serve' builds the whole map again and again: it takes no '--clean'"},
        {{"--serve=65536"},
         "mapbuild: option '--serve': expected a port from 0 to 65535, found '65536'"},
        {{"--serve=-1"}, "mapbuild: option '--serve': expected a port from 0 to 65535, found '-1'"},
        {{"--serve=http"},
         "mapbuild: option '--serve': expected a port from 0 to 65535, found 'http'"},
        {{"--serve", "8080"},
         "mapbuild: unexpected argument '8080' (mapbuild takes its configuration from the "
         "working folder; -C DIR works in another)"},
    };
    for (const Case& c : cases) {
        RunOptions options;
        options.args = c.args;
        RunResult result = runIn(dir.path, MAPBUILD_PATH, options);
        EXPECT_EQ(result.status, 2) << c.firstLine;
        EXPECT_EQ(result.err, c.firstLine + "\nTry 'mapbuild --help'.\n");
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(fileExists(dir / "grid.txt"));
}

}  // namespace

// The figures of mapbuild --serve on the benchmark's map (run it through ./scripts/bench serve):
// from the rename that saves a repainted layer to the event that names its images, against the
// wall time of the same rebuild run by hand (medians); the processor time of an idle watch over
// 10 s; the peak memory after the first build and after many.
//
// tilemap_serve_bench [--tiles N] [--runs N] [--builds N] [--mapbuild PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "bench/workload.h"
#include "support/test_support.h"

namespace {

// Microseconds on the monotonic clock, which setting the system time does not move. Only
// differences between two calls mean anything.
int64_t nowUs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// Bytes from `fd` until `text` holds `end` past `from`, or the deadline; false at it.
bool readUntil(int fd, std::string& text, const std::string& end, size_t from, int seconds) {
    // One deadline for the whole wait: each poll gets just the time that is left, so a peer
    // sending a few bytes at a time cannot stretch it.
    const int64_t deadline = nowUs() + int64_t{seconds} * 1000000;
    while (text.find(end, from) == std::string::npos) {
        // Whole milliseconds, as poll wants them; a rest below 1 ms becomes 0 and counts as the
        // deadline reached.
        int64_t left = (deadline - nowUs()) / 1000;
        struct pollfd ready = {fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[65536];
        ssize_t count = read(fd, buffer, sizeof buffer);
        // 0 is the end of the stream and a negative count an error. Either way `end` can no longer
        // arrive, so the wait stops early.
        if (count <= 0) {
            return false;
        }
        // A read may bring more than was waited for. The surplus stays in `text` for the next
        // call, and since each search starts again at `from`, an `end` split over two reads is
        // still found.
        text.append(buffer, static_cast<size_t>(count));
    }
    return true;
}

// Owns the child process: the destructor kills it and waits for it, so none outlives the benchmark
// when an exception leaves main's try block. The test for a positive pid matters, because kill()
// with -1 or 0 would signal many processes instead of one.
struct Server {
    pid_t pid = -1;
    int out = -1;
    int port = 0;
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void startServer(Server& server, const std::string& mapbuild, const std::string& dir) {
    int fds[2];
    // With O_CLOEXEC both pipe ends close in the child when it becomes mapbuild. The copy that
    // dup2 makes at descriptor 1 does not inherit the flag and stays open as its standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    server.pid = fork();
    // The child leaves only through execl or _exit: a normal exit would flush the output buffers
    // copied from the parent a second time.
    if (server.pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (dup2(null, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(null, 2) < 0 ||
            chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        execl(mapbuild.c_str(), mapbuild.c_str(), "--serve=0", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the read below would never see the end of
    // the stream if the child died.
    close(fds[1]);
    server.out = fds[0];
    std::string text;
    if (!readUntil(server.out, text, "\n", 0, 600)) {
        throw std::runtime_error("mapbuild --serve printed no serving line");
    }
    std::smatch match;
    // The port is known only from the line the server prints; the parentheses capture the digits
    // between the colon and the slash.
    if (!std::regex_search(text, match, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) {
        throw std::runtime_error("serving line: " + text);
    }
    server.port = std::stoi(match[1]);
}

// An event stream, HTTP/1.0 so that it comes unchunked.
struct Events {
    int fd = -1;
    std::string text;
    // Where the first event not yet returned starts in `text`; next() moves it on past each block,
    // and the text before it is kept.
    size_t at = 0;
    ~Events() {
        if (fd >= 0) {
            close(fd);
        }
    }
    void open(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot connect to the server");
        }
        std::string request =
            "GET /events HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        // A partial write counts as a failure; the request is short enough to go out in one call.
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("cannot send the request");
        }
        // Takes the greeting off the stream, so that the first next() of a caller waits for an
        // event of a build.
        next();  // hello
    }
    // The data of the next event.
    std::string next(int seconds = 600) {
        // Blocks end with an empty line. The HTTP header ends in \r\n\r\n, which does not contain
        // \n\n, so it forms one block with the first event and is passed over by searching for
        // "data: " inside the block. Blocks lacking an event name or data are skipped.
        for (;;) {
            if (!readUntil(fd, text, "\n\n", at, seconds)) {
                throw std::runtime_error("no event");
            }
            size_t end = text.find("\n\n", at);
            std::string block = text.substr(at, end - at);
            at = end + 2;
            size_t data = block.find("data: ");
            if (data != std::string::npos && block.find("event: ") != std::string::npos) {
                // 6 is the length of "data: "; the rest of the block is returned whole.
                return block.substr(data + 6);
            }
        }
    }
};

// Needs at least one value. For an even count it takes the upper of the two middle values, so {10,
// 20, 30, 40} gives 30, where the median of bench_stats.h gives 25.
int64_t median(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// utime + stime of a process, in clock ticks.
int64_t cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or a
    // parenthesis, so the split starts after the last ')'. Skipping that and the space after it
    // makes field 3 the first one read, which is why the loop counts from 3; utime is field 14 and
    // stime field 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    int64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
        }
    }
    return utime + stime;
}

// A line of /proc/<pid>/status in KiB: "VmHWM", "VmRSS".
int64_t statusKib(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon makes sure that the whole name matches. atoll skips the blanks after it and
        // stops at the unit: "VmHWM:   20480 kB" gives 20480. Without such a line the result is
        // -1.
        if (line.rfind(name + ":", 0) == 0) {
            return std::atoll(line.c_str() + name.size() + 1);
        }
    }
    return -1;
}

// Saves the first layer as an editor does: written in `side`, renamed over the one in `dir`.
// `painted` gives the repainted square, otherwise the layer as first written.
void saveLayer(const std::string& side, const std::string& dir, const MapWorkload& map,
               bool painted) {
    // Keeps the 32 x 32 square inside the map: at 512 tiles it starts at column 100, row 200, at
    // 64 tiles at 32, 32. The map must be at least 32 tiles each way.
    const int column = std::min(100, map.mapWidth - 32), row = std::min(200, map.mapHeight - 32);
    if (painted) {
        repaintSquare(side, map, column, row, 32);
    } else {
        writeFile(side + "/layer1.png", readFile(side + "/layer1.original.png"));
    }
    // The rename puts the finished file in place in one step, so the watch cannot read a
    // half-written layer. Both folders lie in the same scratch folder, as a rename cannot cross
    // file systems.
    if (rename((side + "/layer1.png").c_str(), (dir + "/layer1.png").c_str()) != 0) {
        throw std::runtime_error("cannot rename the layer");
    }
}

// A failure is only reported and does not change the exit status. The single quotes do for the
// path from mkdtemp, which contains none.
void removeTree(const std::string& path) {
    std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "cannot remove %s\n", path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    int tiles = 512, runs = 10, builds = 200;
    std::string mapbuild = MAPBUILD_PATH;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--tiles") {
            tiles = std::atoi(argv[i + 1]);
        } else if (option == "--runs") {
            runs = std::atoi(argv[i + 1]);
        } else if (option == "--builds") {
            builds = std::atoi(argv[i + 1]);
        } else if (option == "--mapbuild") {
            mapbuild = argv[i + 1];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--tiles N] [--runs N] [--builds N] [--mapbuild PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    // An array and not a pointer to a literal, because mkdtemp writes the name it picked over the
    // X's.
    char pattern[] = "/tmp/tilemap-serve-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string scratch = pattern;
    int status = 0;
    try {
        MapWorkload map;
        map.mapWidth = map.mapHeight = tiles;
        map.overviewWidth = map.overviewHeight = tiles * 4;
        map.layerWidth = map.layerHeight = tiles;
        const std::string served = scratch + "/served", byHand = scratch + "/by-hand";
        const std::string side = scratch + "/side";
        // Three copies of the same map: `served` is watched by the server, `byHand` is rebuilt by
        // separate runs, and `side` is where each new layer is prepared before it is moved into
        // one of them.
        for (const std::string& dir : {served, byHand, side}) {
            makeDir(dir);
            writeMapWorkload(dir, map);
        }
        // saveLayer moves layer1.png out of `side`, so the unpainted layer is kept under a second
        // name to go back to.
        writeFile(side + "/layer1.original.png", readFile(side + "/layer1.png"));
        std::printf("mapbuild --serve on a map of %d x %d tiles (%s)\n", tiles, tiles,
                    scratch.c_str());

        // The same rebuilds by hand: mapbuild --web after each save.
        TimedRun first = runTimed(byHand, mapbuild, {"--web"}, scratch + "/hand-0");
        if (first.status != 0) {
            throw std::runtime_error("mapbuild --web by hand failed: " + first.firstLine);
        }
        std::vector<int64_t> handUs;
        for (int run = 0; run < runs; ++run) {
            // Alternates between the repainted and the first layer, starting with the repainted
            // one since the folder holds the other, so each run has a real change to rebuild.
            saveLayer(side, byHand, map, run % 2 == 0);
            TimedRun timed =
                runTimed(byHand, mapbuild, {"--web"}, scratch + "/hand-" + std::to_string(run + 1));
            if (timed.status != 0) {
                throw std::runtime_error("mapbuild --web by hand failed: " + timed.firstLine);
            }
            // Nanoseconds to microseconds, the unit of nowUs(), so both medians compare directly.
            handUs.push_back(timed.sample.wallNs / 1000);
        }

        // The served map built before, as a map maker's map is, then a layer repainted: the
        // first build of the watch is a rebuild of a change, as every later one.
        TimedRun before = runTimed(served, mapbuild, {"--web"}, scratch + "/served-0");
        if (before.status != 0) {
            throw std::runtime_error("mapbuild --web failed: " + before.firstLine);
        }
        bool painted = true;
        saveLayer(side, served, map, painted);
        Server server;
        startServer(server, mapbuild, served);
        Events events;
        events.open(server.port);
        // Read before the first timed save; the peaks of the later builds are held against this
        // value.
        const int64_t firstPeakKib = statusKib(server.pid, "VmHWM");
        std::vector<int64_t> eventUs;
        int64_t namedImages = 0;
        for (int run = 0; run < runs; ++run) {
            // Flipped before each save: the folder already has the repainted layer, so the first
            // save here brings back the original.
            painted = !painted;
            saveLayer(side, served, map, painted);
            // Taken once the rename has returned. An event that comes sooner waits in the socket,
            // so none is lost, and next() gives them in order: there must be one call for each
            // save.
            const int64_t saved = nowUs();
            std::string data = events.next();
            eventUs.push_back(nowUs() - saved);
            // A failed build or one that changed no image would give a time that means nothing, so
            // it ends the benchmark.
            if (data.find("\"ok\":true") == std::string::npos ||
                data.find("\"changed\":[]") != std::string::npos) {
                throw std::runtime_error("the event names no image: " + data);
            }
            // The images of the "changed" list alone, not the data files after it.
            size_t list = data.find("\"changed\":[");
            size_t end = data.find(']', list);
            // 11 is the length of "changed":[ with its quotes. Each name in the list has two
            // quotes, so 6 of them mean 3 images. The count printed is that of the last run.
            namedImages = std::count(data.begin() + static_cast<std::ptrdiff_t>(list) + 11,
                                     data.begin() + static_cast<std::ptrdiff_t>(end), '"') /
                          2;
        }
        const int64_t hand = median(handUs), event = median(eventUs);
        std::printf(
            "  from the rename to the event naming its images: median %.1f ms of %d "
            "(%lld images named)\n",
            static_cast<double>(event) / 1000, runs, static_cast<long long>(namedImages));
        std::printf("  the same rebuild by hand (mapbuild --web): median %.1f ms of %d\n",
                    static_cast<double>(hand) / 1000, runs);
        // Both are in microseconds, so 250000 is 250 ms: with 400 ms by hand the event may take up
        // to 650 ms.
        const bool fast = event <= hand + 250000;
        std::printf("  target: event <= 250 ms + by hand = %.1f ms: %s\n",
                    static_cast<double>(hand + 250000) / 1000, fast ? "met" : "MISSED");

        // Idle: the watch waiting, one page connected.
        const int64_t ticks = cpuTicks(server.pid);
        sleep(10);
        // Ticks over ticks per second are seconds of CPU; over the 10 s waited, times 100, that is
        // percent of one core. 5 ticks at 100 per second give 0.05 s, or 0.5 %.
        const double idle = static_cast<double>(cpuTicks(server.pid) - ticks) /
                            static_cast<double>(sysconf(_SC_CLK_TCK)) / 10 * 100;
        std::printf("  idle over 10 s: %.2f %% of one core; target < 1 %%: %s\n", idle,
                    idle < 1 ? "met" : "MISSED");

        // Many builds: the peak after the first (and the runs above) against after them all,
        // and each build's own peak (the kernel's count reset before it), the first ten
        // against the last ten.
        std::vector<int64_t> buildPeaks;
        const std::string clear = "/proc/" + std::to_string(server.pid) + "/clear_refs";
        // Counts on from the timed runs, which were builds of the same server: with 10 runs and
        // 200 builds, 190 more follow.
        for (int build = runs; build < builds; ++build) {
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // and the reset takes effect before the save that starts the next build.
            std::ofstream(clear) << "5\n";
            painted = !painted;
            saveLayer(side, served, map, painted);
            // Waits until the build is reported; read sooner, the peak would miss part of it.
            events.next();
            buildPeaks.push_back(statusKib(server.pid, "VmHWM"));
        }
        const int64_t lastPeakKib = std::max(statusKib(server.pid, "VmHWM"), firstPeakKib);
        // The second figure is the highest of the single builds' peaks. The limit is in KiB: after
        // a first peak of 102400, a highest of 107520 is met and 107521 is missed.
        std::printf(
            "  peak memory (VmHWM): %.1f MB after the first build, %.1f MB after %d "
            "builds (RSS now %.1f MB); target within 5 MB: %s\n",
            static_cast<double>(firstPeakKib) / 1024,
            static_cast<double>(*std::max_element(buildPeaks.begin(), buildPeaks.end())) / 1024,
            builds, static_cast<double>(statusKib(server.pid, "VmRSS")) / 1024,
            *std::max_element(buildPeaks.begin(), buildPeaks.end()) - firstPeakKib <= 5 * 1024
                ? "met"
                : "MISSED");
        // With fewer than 20 values the first ten and the last ten would overlap.
        if (buildPeaks.size() >= 20) {
            std::vector<int64_t> early(buildPeaks.begin(), buildPeaks.begin() + 10);
            std::vector<int64_t> late(buildPeaks.end() - 10, buildPeaks.end());
            // The first build is number 1 and the timed runs are numbers 2 to runs + 1, so the
            // first peak kept belongs to build runs + 2. With 10 runs the early ten are builds 12
            // to 21.
            std::printf(
                "  each build's own peak: median %.1f MB of builds %d to %d, %.1f MB of "
                "the last ten\n",
                static_cast<double>(median(early)) / 1024, runs + 2, runs + 11,
                static_cast<double>(median(late)) / 1024);
        }
        // 0 only when all three targets are met, so a script can go by the exit status; a missed
        // target and an error both give 1.
        status = fast && idle < 1 &&
                         *std::max_element(buildPeaks.begin(), buildPeaks.end()) - firstPeakKib <=
                             5 * 1024
                     ? 0
                     : 1;
        (void)lastPeakKib;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tilemap_serve_bench: %s\n", error.what());
        status = 1;
    }
    // Comes after the try block, whose end has already run the destructors of Events and Server:
    // the server is gone before its folder is removed.
    removeTree(scratch);
    return status;
}

/*
 * Gives tests their scratch folders, child processes and image files. A run goes from startIn,
 * which forks and sends the output into a capture folder, to finishRun, which waits, reads that
 * folder and deletes it; stopRun, continueRun and waitForName act in between and leave the exit
 * status uncollected. The PNG and BMP writers build their files byte by byte, so that the bytes do
 * not depend on an encoder, while WebP goes through libwebp. Decoders bring files back as Image
 * pixels in 0xRRGGBBAA form.
 */
#include "support/test_support.h"

#include <webp/decode.h>
#include <webp/encode.h>

#include <SDL.h>
#include <SDL_image.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
    // A writable array, because mkdtemp puts the folder's real name in place of the X's.
    char pattern[] = "/tmp/tilemap_test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
}

TempDir::~TempDir() {
    // Permissions come back first, since rm cannot empty a folder that a test made unreadable or
    // read-only. The semicolon lets rm run even when chmod fails.
    std::string command = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0) {
        // Nothing more to do: a leftover scratch folder is harmless.
    }
}

WorkingFolder::WorkingFolder(const std::string& path) {
    char folder[4096];
    if (getcwd(folder, sizeof folder) == nullptr) {
        throw std::runtime_error("getcwd failed");
    }
    // getcwd gives an absolute path, so the way back does not depend on where the process stands
    // when the scope ends.
    previous = folder;
    if (chdir(path.c_str()) != 0) {
        throw std::runtime_error("cannot enter " + path);
    }
}

WorkingFolder::~WorkingFolder() {
    if (chdir(previous.c_str()) != 0) {
        // Nothing more to do: the scratch folder the test left is removed all the same.
    }
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A file that cannot be opened reads as an empty string, without an exception; fileExists tells
// the two cases apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

void makeDir(const std::string& path) {
    // A name that is already there is accepted, so tests may ask for the same folder twice. Parent
    // folders are not created.
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + path);
    }
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) {
        // A missing folder lists as empty, which lets waitForName watch a folder that the program
        // has yet to create.
        return names;
    }
    while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        // The build record (".<map>.build") names the outputs' inodes and times, different in
        // every build: listings of outputs leave it out, and build_record_test reads it by name.
        const bool record = name.size() > 7 && name[0] == '.' &&
                            name.compare(name.size() - 6, 6, ".build") == 0;
        if (name != "." && name != ".." && !record) {
            names.push_back(name);
        }
    }
    closedir(folder);
    // readdir promises no order, and comparisons between runs need a stable one.
    std::sort(names.begin(), names.end());
    return names;
}

MemoryStream::MemoryStream(const std::string& content) : bytes(content) {
    bytes.push_back('\0');  // fmemopen needs a buffer even for no bytes
    // The stream reads straight from the member's buffer, so `bytes` must not change while it is
    // open. The size given leaves out the extra zero byte, which readers therefore never see.
    stream = fmemopen(&bytes[0], content.size(), "rb");
    if (stream == nullptr) {
        throw std::runtime_error("fmemopen failed");
    }
}

MemoryStream::~MemoryStream() {
    std::fclose(stream);
}

// Builds the stream on glibc's fopencookie with a read and a close function only; without a seek
// function every seek fails. The string is not copied and must outlive the stream.
std::FILE* unseekableStream(const std::string* bytes) {
    struct Cursor {
        const std::string* bytes;
        size_t at;
    };
    cookie_io_functions_t functions = {};
    functions.read = [](void* cookie, char* into, size_t size) -> ssize_t {
        Cursor* cursor = static_cast<Cursor*>(cookie);
        // Zero once everything has been read, which stdio takes as the end of the file.
        size_t count = std::min(size, cursor->bytes->size() - cursor->at);
        std::memcpy(into, cursor->bytes->data() + cursor->at, count);
        cursor->at += count;
        return static_cast<ssize_t>(count);
    };
    functions.close = [](void* cookie) -> int {
        delete static_cast<Cursor*>(cookie);
        return 0;
    };
    return fopencookie(new Cursor{bytes, 0}, "rb", functions);
}

std::vector<std::string> filesBelow(const std::string& dir) {
    std::vector<std::string> files;
    for (const std::string& name : listDir(dir)) {
        struct stat info;
        std::string path = dir + "/" + name;
        // lstat reports a link as itself, so a link to a folder is listed like a file and a loop
        // of links cannot trap the recursion. Empty folders leave no entry, and listDir drops
        // build records at each level.
        if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            for (const std::string& inner : filesBelow(path))
                files.push_back(name + "/" + inner);
        } else {
            files.push_back(name);
        }
    }
    return files;
}

void enterChild(const std::string& dir, const std::string& outPath, const std::string& errPath) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The output files are opened before chdir, so their relative paths count from the parent's
    // folder and not from `dir`.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be written a second time.
        _exit(126);
    }
}

// The capture folder is made before the fork so that both processes know its path. The child
// applies the options and becomes the program; the parent returns at once. Since execv runs after
// the change of folder and searches no PATH, a relative `program` is looked up from `dir`.
StartedRun startIn(const std::string& dir, const std::string& program, const RunOptions& options) {
    char pattern[] = "/tmp/tilemap_run.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    StartedRun run;
    run.capture = pattern;
    std::string outPath = run.capture + "/stdout";
    std::string errPath = run.capture + "/stderr";
    pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        // A process group of its own, as a shell gives each job: a run held stopped is then
        // never in a group the kernel finds orphaned when another process of the test's group
        // ends, and sends SIGHUP to.
        setpgid(0, 0);
        enterChild(dir, outPath, errPath);
        for (const std::string& entry : options.env) {
            if (entry.find('=') == std::string::npos) {
                unsetenv(entry.c_str());
            } else {
                // putenv keeps the pointer itself; the child's copy of `options` stays alive until
                // execv has copied the environment.
                putenv(const_cast<char*>(entry.c_str()));
            }
        }
        // As nohup or a shell's background job starts a program: what a test of that start
        // asks for, never a signal the program must handle itself.
        for (int ignored : options.ignoredSignals) {
            // An ignored signal stays ignored across execv, whereas a handler would be reset to
            // the default.
            signal(ignored, SIG_IGN);
        }
        // Has to follow enterChild, which puts its files on descriptors 0 to 2 and would open them
        // again.
        for (int fd : options.closedDescriptors) {
            close(fd);
        }
        if (options.fileSizeLimit != RLIM_INFINITY) {
            // Soft and hard limit are equal, so an unprivileged program cannot raise its limit
            // again.
            struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.addressSpaceLimit != RLIM_INFINITY) {
            struct rlimit limit = {options.addressSpaceLimit, options.addressSpaceLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (!options.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : options.cpus) {
                CPU_SET(cpu, &set);
            }
            if (sched_setaffinity(0, sizeof set, &set) != 0) {
                // Status 126 stands for a failed preparation here and in enterChild, 127 for a
                // program that execv could not start, much as shells report them.
                _exit(126);
            }
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : options.args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    run.pid = child;
    return run;
}

StartedRun::~StartedRun() {
    // Finished and moved-from runs hold -1 and are skipped; kill(-1, SIGKILL) would hit every
    // process the user may signal. SIGKILL also ends a stopped program, so the wait in finishRun
    // returns.
    if (pid > 0) {
        kill(pid, SIGKILL);
        finishRun(*this);
    }
}

// Blocks until the program ends, so a run held by stopRun needs continueRun first. wait4 serves
// instead of waitpid because it also reports this one child's resource usage.
RunResult finishRun(StartedRun& run) {
    int status = 0;
    struct rusage usage = {};
    while (wait4(run.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // Cleared as soon as the child is collected, so that the destructor neither signals nor waits
    // for a pid the system may have given to another process.
    run.pid = -1;
    RunResult result;
    // A program killed by SIGKILL, signal 9, gives 137, as in a shell.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux counts ru_maxrss in units of 1024 bytes.
    result.peakResidentBytes = int64_t{usage.ru_maxrss} * 1024;
    result.out = readFile(run.capture + "/stdout");
    result.err = readFile(run.capture + "/stderr");
    std::system(("rm -rf '" + run.capture + "'").c_str());
    return result;
}

bool stopRun(const StartedRun& run) {
    kill(run.pid, SIGSTOP);
    siginfo_t info;
    // Waiting for the end as well keeps this from hanging when the program exits before the signal
    // reaches it. WNOWAIT leaves that exit for finishRun to collect.
    while (waitid(P_PID, static_cast<id_t>(run.pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return info.si_code == CLD_STOPPED;
}

void continueRun(const StartedRun& run) {
    kill(run.pid, SIGCONT);
}

// Names come from listDir, so a finished build record never counts as a match.
bool waitForName(const StartedRun& run, const std::string& folder, const std::string& part) {
    for (;;) {
        for (const std::string& name : listDir(folder)) {
            if (name.find(part) != std::string::npos) {
                return true;
            }
        }
        // Ended, though not yet waited for: WNOWAIT leaves it to finishRun.
        siginfo_t info;
        // With WNOHANG, waitid also succeeds while the program still runs; a si_pid that stays 0
        // is what tells that case from an ended program.
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0) {
            return false;
        }
        usleep(200);
    }
}

RunResult runIn(const std::string& dir, const std::string& program, const RunOptions& options) {
    StartedRun run = startIn(dir, program, options);
    return finishRun(run);
}

// Returns an empty list when the mask cannot be read; passed on as RunOptions::cpus, that means no
// restriction.
std::vector<int> usableCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

int lineCount(const std::string& text) {
    // A last line without its newline is not counted: "a\nb" gives 1.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string withoutRoomReport(const std::string& report) {
    std::string::size_type room = report.find("room on the disk:\n");
    return room == std::string::npos ? report : report.substr(0, room);
}

// Nothing is clipped: the rectangle must lie within the image, as a column past the width lands in
// the next row. A width or height of zero or less paints nothing.
void Image::fillRect(int x, int y, int w, int h, uint32_t colour) {
    for (int row = y; row < y + h; ++row)
        for (int column = x; column < x + w; ++column)
            at(column, row) = colour;
}

// The cast keeps the low 8 bits of each shift, so 0x01020304 becomes the bytes 01 02 03 04. A
// 0xRRGGBBAA pixel comes out as R, G, B, A, which writePngRgba uses.
void putBig32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(value >> shift);
}

std::string pngChunk(const std::string& type, const std::string& data) {
    std::string chunk;
    // The length counts the data alone, while the CRC below covers type and data.
    putBig32(chunk, static_cast<uint32_t>(data.size()));
    chunk += type + data;
    putBig32(chunk, crc32(type + data));
    return chunk;
}

// Table-driven CRC-32 with the bits reflected; the table is filled on the first call. The start
// value and the final inversion are part of the standard: "123456789" gives 0xCBF43926, and empty
// input gives 0.
uint32_t crc32(const std::string& bytes) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        ready = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes)
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

namespace {

void putLittle(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void chunk(std::string& png, const char* type, const std::string& data) {
    png += pngChunk(std::string(type, 4), data);
}

// zlib stream of stored (uncompressed) deflate blocks.
std::string zlibStored(const std::string& raw) {
    // The two header bytes, read as a big-endian number, must be a multiple of 31: 0x7801 is 30721
    // = 31 * 991.
    std::string out = "\x78\x01";
    size_t offset = 0;
    // The body runs at least once, so empty input still gets the final block a stream must have. A
    // block's length has 16 bits: 70000 bytes become blocks of 65535 and 4465, with only the
    // second marked last.
    do {
        size_t size = std::min<size_t>(65535, raw.size() - offset);
        bool last = offset + size == raw.size();
        out += static_cast<char>(last ? 1 : 0);
        putLittle(out, static_cast<uint32_t>(size), 2);
        // Deflate repeats a stored block's length with its bits inverted, and decoders reject a
        // mismatch.
        putLittle(out, static_cast<uint32_t>(~size & 0xFFFF), 2);
        out += raw.substr(offset, size);
        offset += size;
    } while (offset < raw.size());
    // Adler-32 of the uncompressed bytes, which ends the stream. For "a" (97) both sums are 98,
    // giving 0x00620062.
    uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    putBig32(out, (b << 16) | a);
    return out;
}

// `rows` holds each row with its filter byte in front.
void writePng(const std::string& path, int width, int height, int colourType,
              const std::string& rows, const std::string& extraChunks) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    putBig32(header, width);
    putBig32(header, height);
    header += static_cast<char>(8);  // bit depth
    header += static_cast<char>(colourType);
    header += std::string(3, '\0');  // compression, filter, interlace
    chunk(png, "IHDR", header);
    // PLTE and tRNS must stand between IHDR and IDAT, so the caller's chunks go here.
    png += extraChunks;
    chunk(png, "IDAT", zlibStored(rows));
    chunk(png, "IEND", "");
    writeFile(path, png);
}

}  // namespace

void writeWebpLossless(const std::string& path, const Image& image) {
    std::vector<uint8_t> bytes;
    for (uint32_t pixel : image.pixels)
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(pixel >> shift));
    WebPConfig config;
    WebPPicture picture;
    WebPMemoryWriter memory;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture))
        throw std::runtime_error("libwebp: no encoder");
    config.lossless = 1;
    // Without `exact` the encoder may change the colours of fully transparent pixels to compress
    // better.
    config.exact = 1;
    // Set before the import, which would otherwise convert the pixels to YUV and lose exact
    // colours.
    picture.use_argb = 1;
    picture.width = image.width;
    picture.height = image.height;
    WebPMemoryWriterInit(&memory);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    bool encoded = WebPPictureImportRGBA(&picture, bytes.data(), 4 * image.width) &&
                   WebPEncode(&config, &picture);
    // The bytes are copied out before the encoder's memory is released, and a failure is thrown
    // only after both releases.
    std::string file(reinterpret_cast<const char*>(memory.mem), memory.size);
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&memory);
    if (!encoded)
        throw std::runtime_error("libwebp cannot encode " + path);
    writeFile(path, file);
}

void writeWebpLossy(const std::string& path, const Image& image) {
    std::vector<uint8_t> bytes;
    // Stopping at shift 8 leaves out alpha, so a pixel takes 3 bytes, as the stride below expects.
    for (uint32_t pixel : image.pixels)
        for (int shift = 24; shift >= 8; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(pixel >> shift));
    uint8_t* out = nullptr;
    size_t size =
        WebPEncodeRGB(bytes.data(), image.width, image.height, 3 * image.width, 100, &out);
    std::string file(reinterpret_cast<const char*>(out), size);
    WebPFree(out);
    if (size == 0)
        throw std::runtime_error("libwebp cannot encode " + path);
    writeFile(path, file);
}

Image decodeWebp(const std::string& path) {
    std::string bytes;
    try {
        bytes = readFile(path);
    } catch (const std::exception&) {
        return Image();
    }
    int width = 0, height = 0;
    uint8_t* rgbaBytes = WebPDecodeRGBA(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size(), &width, &height);
    if (rgbaBytes == nullptr)
        return Image();
    Image image(width, height);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        const uint8_t* p = rgbaBytes + 4 * i;
        image.pixels[i] = rgba(p[0], p[1], p[2], p[3]);
    }
    WebPFree(rgbaBytes);
    return image;
}

void writePngRgba(const std::string& path, const Image& image) {
    std::string rows;
    for (int y = 0; y < image.height; ++y) {
        // Filter type 0: the row's bytes follow unchanged.
        rows += '\0';
        for (int x = 0; x < image.width; ++x)
            putBig32(rows, image.at(x, y));
    }
    writePng(path, image.width, image.height, 6, rows, "");
}

void writePngRgb(const std::string& path, const Image& image) {
    std::string rows;
    for (int y = 0; y < image.height; ++y) {
        rows += '\0';
        for (int x = 0; x < image.width; ++x) {
            uint32_t p = image.at(x, y);
            rows += static_cast<char>(p >> 24);
            rows += static_cast<char>(p >> 16);
            rows += static_cast<char>(p >> 8);
        }
    }
    writePng(path, image.width, image.height, 2, rows, "");
}

// `indices` needs width * height entries, row by row, each naming an entry of `palette`.
void writePngPalette(const std::string& path, int width, int height,
                     const std::vector<uint8_t>& indices, const std::vector<uint32_t>& palette,
                     int transparentIndex) {
    std::string rows;
    for (int y = 0; y < height; ++y) {
        rows += '\0';
        for (int x = 0; x < width; ++x)
            rows += static_cast<char>(indices[y * width + x]);
    }
    std::string entries;
    for (uint32_t colour : palette) {
        entries += static_cast<char>(colour >> 24);
        entries += static_cast<char>(colour >> 16);
        entries += static_cast<char>(colour >> 8);
    }
    std::string extra;
    chunk(extra, "PLTE", entries);
    if (transparentIndex >= 0) {
        // tRNS lists alphas from entry 0 on, and entries past its end are opaque, so it can stop
        // at the transparent one: index 2 gives FF FF 00.
        std::string alpha(transparentIndex + 1, '\xff');
        alpha[transparentIndex] = '\0';
        chunk(extra, "tRNS", alpha);
    }
    writePng(path, width, height, 3, rows, extra);
}

void writeBmp24(const std::string& path, const Image& image) {
    // BMP rows are padded to a multiple of 4 bytes: a width of 6 needs 18 bytes and takes 20.
    int rowBytes = (image.width * 3 + 3) & ~3;
    std::string bmp = "BM";
    // The pixels start after a 14-byte file header and a 40-byte info header, 54 bytes in all.
    putLittle(bmp, 54 + rowBytes * image.height, 4);
    putLittle(bmp, 0, 4);
    putLittle(bmp, 54, 4);
    putLittle(bmp, 40, 4);
    putLittle(bmp, image.width, 4);
    putLittle(bmp, image.height, 4);
    putLittle(bmp, 1, 2);
    putLittle(bmp, 24, 2);
    putLittle(bmp, 0, 4);
    putLittle(bmp, rowBytes * image.height, 4);
    putLittle(bmp, 2835, 4);
    putLittle(bmp, 2835, 4);
    putLittle(bmp, 0, 4);
    putLittle(bmp, 0, 4);
    // A positive height in the header means that the bottom row comes first; within a pixel the
    // order is blue, green, red.
    for (int y = image.height - 1; y >= 0; --y) {
        std::string row;
        for (int x = 0; x < image.width; ++x) {
            uint32_t p = image.at(x, y);
            row += static_cast<char>(p >> 8);
            row += static_cast<char>(p >> 16);
            row += static_cast<char>(p >> 24);
        }
        row.resize(rowBytes, '\0');
        bmp += row;
    }
    writeFile(path, bmp);
}

Image decodeImage(const std::string& path) {
    SDL_Surface* surface = IMG_Load(path.c_str());
    Image image;
    if (surface == nullptr) {
        return image;
    }
    image = Image(surface->w, surface->h);
    SDL_LockSurface(surface);
    int bytes = surface->format->BytesPerPixel;
    for (int y = 0; y < surface->h; ++y) {
        for (int x = 0; x < surface->w; ++x) {
            // Rows are `pitch` bytes apart, which may be more than their pixels fill.
            const uint8_t* p =
                static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch + x * bytes;
            uint32_t value = 0;
            std::memcpy(&value, p, bytes);  // little-endian machines: low bytes first
            Uint8 r, g, b, a;
            // Looks up palette colours too, and gives alpha 255 where the format has no alpha. A
            // colour key is not applied, so keyed pixels come out opaque.
            SDL_GetRGBA(value, surface->format, &r, &g, &b, &a);
            image.at(x, y) = rgba(r, g, b, a);
        }
    }
    SDL_UnlockSurface(surface);
    SDL_FreeSurface(surface);
    return image;
}

namespace {

// Goes from the last byte down, so the bytes 36 00 00 00 give 0x36 = 54. The caller makes sure
// that offset + count lies within the string.
uint32_t little(const std::string& bytes, size_t offset, int count) {
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

}  // namespace

Image readBmp24(const std::string& path) {
    std::string bytes = readFile(path);
    auto bad = [&](const std::string& why) { return std::runtime_error(path + ": " + why); };
    if (bytes.size() < 54 || bytes.compare(0, 2, "BM") != 0) {
        throw bad("not a BMP file");
    }
    int32_t width = static_cast<int32_t>(little(bytes, 18, 4));
    int32_t height = static_cast<int32_t>(little(bytes, 22, 4));
    // A height below 1 also rules out top-down files, which store it as a negative number.
    if (little(bytes, 10, 4) != 54 || little(bytes, 14, 4) != 40 || little(bytes, 26, 2) != 1 ||
        little(bytes, 28, 2) != 24 || little(bytes, 30, 4) != 0 || width < 1 || height < 1) {
        throw bad("not an uncompressed bottom-up 24-bit BMP with a 40-byte header");
    }
    size_t rowBytes = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    size_t pixelBytes = rowBytes * height;
    // Checked before the image is allocated and any pixel is read: once the sizes agree, every
    // offset below lies within the file, and a false width cannot ask for a huge image.
    if (little(bytes, 2, 4) != bytes.size() || bytes.size() != 54 + pixelBytes ||
        little(bytes, 34, 4) != pixelBytes) {
        throw bad("header sizes disagree with the file's " + std::to_string(bytes.size()) +
                  " bytes");
    }
    Image image(width, height);
    for (int32_t y = 0; y < height; ++y) {
        size_t row = 54 + rowBytes * (height - 1 - y);
        for (int32_t x = 0; x < width; ++x) {
            size_t p = row + 3 * x;
            image.at(x, y) =
                rgb(static_cast<uint8_t>(bytes[p + 2]), static_cast<uint8_t>(bytes[p + 1]),
                    static_cast<uint8_t>(bytes[p]));
        }
        for (size_t pad = row + 3 * width; pad < row + rowBytes; ++pad) {
            if (bytes[pad] != 0)
                throw bad("row padding is not zero");
        }
    }
    return image;
}

// Works in three steps: save the target, let SDL blit and clip, then write the opaque pixels again
// from the tile.
int blitOpaqueExactly(SDL_Surface* tile, SDL_Surface* target, SDL_Rect* position) {
    SDL_Rect at = position != nullptr ? *position : SDL_Rect{0, 0, 0, 0};
    // The target before the blit, for the unused bits that an opaque pixel keeps.
    std::vector<uint32_t> before(static_cast<size_t>(target->w) * target->h);
    SDL_LockSurface(target);
    for (int y = 0; y < target->h; ++y)
        std::memcpy(&before[static_cast<size_t>(y) * target->w],
                    static_cast<const uint8_t*>(target->pixels) + y * target->pitch,
                    4 * static_cast<size_t>(target->w));
    // SDL refuses to blit a locked surface, so the lock ends before the blit and is taken again
    // for the copy.
    SDL_UnlockSurface(target);
    // SDL writes the clipped rectangle into `drawn`, while `at` keeps the position asked for.
    // Their difference locates the tile's pixel: with at.x = -10 and drawn.x = 0, the first column
    // drawn is the tile's column 10.
    SDL_Rect drawn = at;
    int result = SDL_UpperBlit(tile, nullptr, target, &drawn);
    if (position != nullptr)
        *position = drawn;
    const SDL_PixelFormat* f = tile->format;
    if (result != 0 || (tile->flags & SDL_SRCALPHA) == 0 || f->Amask == 0)
        return result;
    SDL_LockSurface(tile);
    SDL_LockSurface(target);
    const uint32_t colourBits =
        target->format->Rmask | target->format->Gmask | target->format->Bmask;
    for (int y = 0; y < drawn.h; ++y) {
        for (int x = 0; x < drawn.w; ++x) {
            int tx = drawn.x + x, ty = drawn.y + y;
            int sx = tx - at.x, sy = ty - at.y;
            uint32_t pixel = 0;
            std::memcpy(&pixel,
                        static_cast<const uint8_t*>(tile->pixels) + sy * tile->pitch +
                            sx * f->BytesPerPixel,
                        f->BytesPerPixel);
            // Components as SDL's blit reads them.
            auto component = [&](uint32_t mask, Uint8 shift, Uint8 loss) {
                return static_cast<Uint8>(((pixel & mask) >> shift) << loss);
            };
            // The shift by the loss does not fill the low bits, so only an 8-bit alpha can reach
            // 255; a 4-bit one ends at 15 << 4 = 240 and leaves SDL's result in place.
            if (component(f->Amask, f->Ashift, f->Aloss) != 255)
                continue;
            uint32_t colour = SDL_MapRGB(target->format, component(f->Rmask, f->Rshift, f->Rloss),
                                         component(f->Gmask, f->Gshift, f->Gloss),
                                         component(f->Bmask, f->Bshift, f->Bloss));
            // The unused bits come from the saved copy, because the blit may already have changed
            // them in the target.
            uint32_t value = (before[static_cast<size_t>(ty) * target->w + tx] & ~colourBits) |
                             (colour & colourBits);
            std::memcpy(static_cast<uint8_t*>(target->pixels) + ty * target->pitch + 4 * tx, &value,
                        4);
        }
    }
    SDL_UnlockSurface(target);
    SDL_UnlockSurface(tile);
    return result;
}

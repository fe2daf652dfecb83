// Helpers for end-to-end tests: scratch folders, files, running the real programs, and
// writing and decoding real image files.
#pragma once

#include <SDL.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// A scratch folder, removed with everything in it at the end of the test.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Makes a folder the working folder of this process until the end of the scope, for tests
// that call library functions writing relative to it. Throws std::runtime_error if it cannot.
struct WorkingFolder {
    std::string previous;
    explicit WorkingFolder(const std::string& path);
    ~WorkingFolder();
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
void makeDir(const std::string& path);
// Names in a folder, sorted, without "." and ".." and without a build record (".<map>.build").
std::vector<std::string> listDir(const std::string& path);
// Every file below a folder, hidden ones too, by its path from the folder (links not followed).
std::vector<std::string> filesBelow(const std::string& dir);

// Bytes as a stream of their own, as a file would be opened.
struct MemoryStream {
    std::string bytes;
    std::FILE* stream;
    explicit MemoryStream(const std::string& content);
    ~MemoryStream();
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
};

// A stream over *bytes that cannot seek, like a pipe's; fclose releases it.
std::FILE* unseekableStream(const std::string* bytes);

// Numbers that look random and come out the same on every run.
struct Random {
    uint32_t state;
    explicit Random(uint32_t seed) : state(seed) {}
    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return state ^ (state >> 16);
    }
    uint32_t byte() { return next() & 0xFF; }
};

// In a forked child: standard input from /dev/null, standard output and error into the two
// files, `dir` as the working directory; ends the child with status 126 if any of it fails.
void enterChild(const std::string& dir, const std::string& outPath, const std::string& errPath);

struct RunOptions {
    std::vector<std::string> args;
    std::vector<std::string> env;  // "NAME=value" sets a variable, a bare "NAME" removes it
    // As `ulimit -f` sets it: SIGXFSZ keeps its default action, which the program must handle.
    rlim_t fileSizeLimit = RLIM_INFINITY;
    // Not under AddressSanitizer, whose shadow memory needs terabytes of address space: a test
    // that sets it skips itself when __SANITIZE_ADDRESS__ is defined.
    rlim_t addressSpaceLimit = RLIM_INFINITY;
    std::vector<int> cpus;  // when not empty, the only processors the program may run on
    // Signals the program starts with ignored, as nohup or a shell's background job leaves them.
    std::vector<int> ignoredSignals;
    // Descriptors the program starts with closed, as `2>&-` leaves them (0, 1 or 2); what it
    // would have written there is lost.
    std::vector<int> closedDescriptors;
};

struct RunResult {
    int status;  // exit status, or 128 + signal number when killed
    std::string out;
    std::string err;
    int64_t peakResidentBytes = 0;  // the most memory the program held at once
};

// Runs `program` with `dir` as its working directory and no standard input.
RunResult runIn(const std::string& dir, const std::string& program, const RunOptions& options = {});

// A program started by startIn, running until finishRun waits for it. One that a failed test
// leaves running is killed when it goes.
struct StartedRun {
    int pid = -1;
    std::string capture;  // a scratch folder holding its standard output and error

    StartedRun() = default;
    StartedRun(StartedRun&& other) noexcept : pid(other.pid), capture(std::move(other.capture)) {
        other.pid = -1;
    }
    StartedRun(const StartedRun&) = delete;
    StartedRun& operator=(const StartedRun&) = delete;
    ~StartedRun();
};

// Starts `program` as runIn does, without waiting for it.
StartedRun startIn(const std::string& dir, const std::string& program,
                   const RunOptions& options = {});

// Waits for a started program to end and removes its capture folder.
RunResult finishRun(StartedRun& run);

// Stops a started program (SIGSTOP) and waits until every thread of it is stopped: true, or
// false when it has ended before (it is left to finishRun).
bool stopRun(const StartedRun& run);

// Lets a stopped program go on (SIGCONT).
void continueRun(const StartedRun& run);

// Waits until a name in `folder` contains `part` (true) or the program has ended (false),
// looking again every fraction of a millisecond; the program is left to finishRun.
bool waitForName(const StartedRun& run, const std::string& folder, const std::string& part);

// The processors this process may run on, in ascending order.
std::vector<int> usableCpus();

// The number of lines in a text: the count of '\n'.
int lineCount(const std::string& text);

// A --check report without its closing "room on the disk:" lines, whose free bytes change
// from run to run; the whole report where it has none.
std::string withoutRoomReport(const std::string& report);

// Pixels as 0xRRGGBBAA, row by row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    Image() = default;
    Image(int w, int h, uint32_t fill = 0x000000FF) : width(w), height(h), pixels(w * h, fill) {}
    uint32_t& at(int x, int y) { return pixels[y * width + x]; }
    uint32_t at(int x, int y) const { return pixels[y * width + x]; }
    void fillRect(int x, int y, int w, int h, uint32_t colour);
};

constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) {
    return (r << 24) | (g << 16) | (b << 8) | a;
}
constexpr uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) {
    return rgba(r, g, b, 255);
}

// The CRC-32 that PNG chunks carry, of the chunk's type and data.
uint32_t crc32(const std::string& bytes);
// Appends the value as 4 bytes, most significant first, as PNG files hold numbers.
void putBig32(std::string& out, uint32_t value);
// A PNG chunk: its data's length, its type, its data and their CRC.
std::string pngChunk(const std::string& type, const std::string& data);

// PNG writers: true colour with alpha, true colour, and palette (each pixel an index).
void writePngRgba(const std::string& path, const Image& image);
void writePngRgb(const std::string& path, const Image& image);
void writePngPalette(const std::string& path, int width, int height,
                     const std::vector<uint8_t>& indices, const std::vector<uint32_t>& palette,
                     int transparentIndex = -1);
// A lossless WebP image, through libwebp; every pixel as given, colours under alpha 0 too.
void writeWebpLossless(const std::string& path, const Image& image);
// A lossy WebP image of the highest quality, without alpha: colours near those given.
void writeWebpLossy(const std::string& path, const Image& image);
// Decodes a WebP file with libwebp's own decoder into 0xRRGGBBAA pixels; width 0 on failure.
Image decodeWebp(const std::string& path);
// A 24-bit BMP (alpha ignored).
void writeBmp24(const std::string& path, const Image& image);

// Decodes any image file the image loader reads into 0xRRGGBBAA pixels; width 0 on failure.
Image decodeImage(const std::string& path);

// Reads an uncompressed 24-bit BMP byte by byte, pixels top row first with alpha 255.
// Throws std::runtime_error naming the file when it is missing or not exactly such a BMP:
// every header size must agree with the file, and row padding must be zeros.
Image readBmp24(const std::string& path);

// SDL's blit of the whole of `tile` onto `target` at `position` (null for the corner, as SDL
// takes it), then every pixel of a per-pixel alpha tile whose alpha reads 255 copied exactly:
// its colour over the target's unused bits. The reference that drawn chunks are checked
// against. `target` is in the chunk layout (32 bits, no alpha); returns SDL_UpperBlit's result.
int blitOpaqueExactly(SDL_Surface* tile, SDL_Surface* target, SDL_Rect* position);

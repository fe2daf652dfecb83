#include "web/pyramid.h"

#include <SDL.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/first_failure.h"
#include "common/integer.h"
#include "common/memory.h"
#include "common/parallel.h"
#include "common/termination.h"
#include "config/config_fields.h"
#include "draw/chunk_tiles.h"
#include "draw/compose_chunk.h"
#include "draw/linear_light.h"
#include "encode/save_webp.h"
#include "image/pixel_rows.h"
#include "image/surface.h"
#include "web/pyramid_image.h"

namespace {

constexpr int32_t kSize = kPyramidImageSize;
constexpr size_t kImageBytes = size_t{4} * kSize * kSize;  // RGBA

// The pyramid is made in subtrees rooted at the first level of at least this many images (or
// at the top), so that workers wait at most a small subtree for the last one: with the 64
// subtrees of a 512 x 512 map of 32 px tiles, 15 workers took five rounds of a subtree where
// 4.3 were work, and waited 75 to 105 ms for the last; with its 1,024 subtrees of five images
// they wait 10 to 14 ms. The subtrees are taken in Z order, so that the four below an image
// come one after another and the images above them are made soon and given back: those held
// at once are a few per worker and level, whatever the map's shape.
constexpr int64_t kSubtreesAtLeast = 1024;

// The images the merge has to make are made the same way from the first level of at least this
// many of them; the levels above are kept whole until they are saved: fewer than 4/3 of this
// many images of 256 KiB.
constexpr int64_t kPiecedSubtreesAtLeast = 4 * 32;

// The place of (x, y) in Z order: the bits of x and y interleaved, x's lowest first.
uint64_t zOrder(int64_t x, int64_t y) {
    uint64_t key = 0;
    for (int bit = 0; bit < 32; ++bit) {
        key |= ((static_cast<uint64_t>(x) >> bit) & 1) << (2 * bit);
        key |= ((static_cast<uint64_t>(y) >> bit) & 1) << (2 * bit + 1);
    }
    return key;
}

// ⌊a ÷ b⌋ for b > 0 and any a.
int64_t floorDivide(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The images of one level above the subtrees' roots, each filled quadrant by quadrant as the
// images below it are made, and finished by the worker that fills its last quadrant.
struct UpperLevel {
    int64_t columns = 0;
    std::vector<std::vector<uint8_t>> images;
    // Per image, its quadrants still to come, and whether it has been made.
    std::unique_ptr<std::atomic<int32_t>[]> waiting;
    std::unique_ptr<std::once_flag[]> made;
};

// What every worker reads, and the work they share.
struct PyramidJob {
    const IntGrid* grid = nullptr;
    const MapGeometry* map = nullptr;
    int32_t mapWidth = 0, mapHeight = 0;
    int32_t tileWidth = 0, tileHeight = 0;
    int32_t widestTile = 0, tallestTile = 0;
    PyramidGeometry geometry = {};
    const std::string* mapName = nullptr;
    ImageFileFormat format = ImageFileFormat::Png;
    // The grid's row 0 is this tile row of the map.
    int32_t gridFirstRow = 0;
    // The rows computed at each level, [windowFirst[z], windowEnd[z]), and where the rows of
    // images computed only in part go.
    PyramidWindow window;
    std::vector<int64_t> windowFirst, windowEnd;
    const PyramidPieceSink* sink = nullptr;
    std::mutex sinkMutex;
    // Subtrees are rooted at this level; the levels above are made from their results.
    int32_t split = 0;
    // The images of each level above split, by level from 0.
    std::vector<UpperLevel> upper;
    std::atomic<int64_t> next{0};
    std::atomic<bool> stop{false};
    RenderProgress* progress = nullptr;  // counted into when set
    FirstFailure failure;
    // When set, by level from 0 and row by row of images: the images to make again; the
    // others are in place, and read back where an image made again halves them.
    const std::vector<std::vector<uint8_t>>* changed = nullptr;
};

// One worker's canvas for drawing level Z, its own tiles for that canvas, one image per level
// of its subtrees, and its encoder's buffers.
struct PyramidWorker {
    SurfacePtr canvas;
    ChunkTiles tiles;
    std::vector<std::vector<uint8_t>> levels;  // by level, from 0; only split to Z are used
    std::vector<uint8_t> packed;               // RGB rows of an image without alpha
    std::vector<uint8_t> encoded;
    std::vector<uint8_t> readBack;  // an image in place, read for the one below it
};

// Whether image (x, y) of level z is to be made.
bool isChanged(const PyramidJob& job, int32_t z, int64_t x, int64_t y) {
    return job.changed == nullptr || (*job.changed)[static_cast<size_t>(z)][static_cast<size_t>(
                                         y * pyramidColumns(job.geometry, z) + x)] != 0;
}

// Reads image (x, y) of level z as it is in place into `rgba`. Throws Error when it cannot.
void readImageInPlace(const PyramidJob& job, int32_t z, int64_t x, int64_t y,
                      std::vector<uint8_t>& rgba) {
    const std::string path = pyramidImagePath(*job.mapName, z, x, y, job.format);
    if (!readPyramidImage(path, pyramidFormat(job.format), rgba)) {
        fail(path, "cannot read the image in place (run the build with --force)");
    }
}

// Whether the window computes some row of image row y of level z, or of an image below it.
bool computesBelow(const PyramidJob& job, int32_t z, int64_t y) {
    int32_t shift = job.geometry.top - z;
    int64_t top = job.geometry.top;
    int64_t first = (y * kSize) << shift, end = ((y + 1) * kSize) << shift;
    return job.windowFirst[static_cast<size_t>(top)] < end &&
           job.windowEnd[static_cast<size_t>(top)] > first;
}

bool computesSome(const PyramidJob& job, int32_t z, int64_t y) {
    int64_t first = job.windowFirst[static_cast<size_t>(z)];
    int64_t end = job.windowEnd[static_cast<size_t>(z)];
    return first < end && first < (y + 1) * kSize && end > y * kSize;
}

bool computesWhole(const PyramidJob& job, int32_t z, int64_t y) {
    return job.windowFirst[static_cast<size_t>(z)] <= y * kSize &&
           job.windowEnd[static_cast<size_t>(z)] >= (y + 1) * kSize;
}

bool reachesOutside(const PyramidJob& job, int32_t z, int64_t x, int64_t y) {
    int64_t span = pyramidSpan(job.geometry, z);
    return (x + 1) * span > job.geometry.width || (y + 1) * span > job.geometry.height;
}

// Saves an image of RGBA pixels: as RGBA when it reaches outside the map, as RGB otherwise.
void saveImage(PyramidJob& job, PyramidWorker& worker, int32_t z, int64_t x, int64_t y,
               const std::vector<uint8_t>& rgba) {
    PixelBuffer image = {rgba.data(), kSize, kSize, 4 * kSize, 4};
    if (!reachesOutside(job, z, x, y)) {
        worker.packed.resize(size_t{3} * kSize * kSize);
        // The rows lie end to end in both: the whole image as one row.
        pixelRowRoutines().rgbaToRgbRow(rgba.data(), kSize * kSize, worker.packed.data());
        image = {worker.packed.data(), kSize, kSize, 3 * kSize, 3};
    }
    OutputResult result =
        writePyramidImage(image, pyramidImagePath(*job.mapName, z, x, y, job.format),
                          pyramidFormat(job.format), worker.encoded);
    if (job.progress != nullptr) {
        countSavedImage(job.progress, result.bytesWritten);
        ++job.progress->pyramidDone;
    }
}

// Saves an image the window computes whole; of one it computes in part, hands its rows on.
void finishImage(PyramidJob& job, PyramidWorker& worker, int32_t z, int64_t x, int64_t y,
                 const std::vector<uint8_t>& rgba) {
    if (computesWhole(job, z, y)) {
        saveImage(job, worker, z, x, y, rgba);
        return;
    }
    if (!computesSome(job, z, y)) {
        return;
    }
    PyramidPiece piece;
    piece.z = z;
    piece.x = x;
    piece.y = y;
    piece.first = std::max(job.windowFirst[static_cast<size_t>(z)], y * kSize);
    piece.end = std::min(job.windowEnd[static_cast<size_t>(z)], (y + 1) * kSize);
    std::lock_guard<std::mutex> lock(job.sinkMutex);
    (*job.sink)(piece, &rgba[size_t{4} * kSize * static_cast<size_t>(piece.first - y * kSize)]);
}

// Draws image (x, y) of level Z into `out`: the tiles that reach into its part of the map, in
// the order of the whole map, on the worker's canvas clipped to that part.
void drawTop(const PyramidJob& job, PyramidWorker& worker, int64_t x, int64_t y,
             std::vector<uint8_t>& out) {
    int64_t left = x * kSize, top = y * kSize;
    int32_t width = static_cast<int32_t>(std::min<int64_t>(kSize, job.geometry.width - left));
    int32_t height = static_cast<int32_t>(std::min<int64_t>(kSize, job.geometry.height - top));
    // Only the rows the window computes: tiles of the rows above it never reach down into
    // them, and the grid holds every row below whose tiles reach up into them.
    const size_t level = static_cast<size_t>(job.geometry.top);
    int32_t clipTop = static_cast<int32_t>(
        std::min<int64_t>(height, std::max<int64_t>(0, job.windowFirst[level] - top)));
    int32_t clipEnd = static_cast<int32_t>(
        std::max<int64_t>(clipTop, std::min<int64_t>(height, job.windowEnd[level] - top)));
    SDL_Surface* canvas = worker.canvas.get();
    SDL_Rect clip = {0, static_cast<Sint16>(clipTop), static_cast<Uint16>(width),
                     static_cast<Uint16>(clipEnd - clipTop)};
    SDL_SetClipRect(canvas, &clip);
    // A tile reaches right by its width from its cell's left edge and up by its height from
    // its cell's bottom edge, never left or down.
    MapWindow window;
    window.left = left;
    window.top = top;
    window.gridFirstRow = job.gridFirstRow;
    window.firstColumn = static_cast<int32_t>(
        std::max<int64_t>(0, floorDivide(left - job.widestTile + 1, job.tileWidth)));
    window.lastColumn = static_cast<int32_t>(
        std::min<int64_t>(job.mapWidth - 1, (left + width - 1) / job.tileWidth));
    window.firstRow =
        static_cast<int32_t>(std::max<int64_t>(job.gridFirstRow, (top + clipTop) / job.tileHeight));
    window.lastRow = static_cast<int32_t>(std::min<int64_t>(
        {int64_t{job.mapHeight} - 1, int64_t{job.gridFirstRow} + job.grid->height - 1,
         (top + clipEnd - 1 + job.tallestTile) / job.tileHeight}));
    composeWindowOntoClear(*job.grid, *job.map, window, canvas, worker.tiles.tiles.data());
    SDL_SetClipRect(canvas, nullptr);
    SurfaceLock lock(canvas);
    const uint8_t* pixels = static_cast<const uint8_t*>(canvas->pixels);
    const PixelRowRoutines& routines = pixelRowRoutines();
    for (int32_t row = 0; row < height; ++row) {
        uint8_t* target = &out[size_t{4} * kSize * row];
        routines.toRgbaRow(reinterpret_cast<const uint32_t*>(pixels + row * canvas->pitch), width,
                           target);
        // Outside the map: transparent.
        std::fill(target + 4 * width, target + 4 * kSize, 0);
    }
    std::fill(out.begin() + 4 * kSize * height, out.end(), 0);
}

// Halves a whole image into quadrant (qx, qy) of `out`.
void halveInto(const std::vector<uint8_t>& image, int32_t qx, int32_t qy,
               std::vector<uint8_t>& out) {
    constexpr int32_t half = kSize / 2;
    for (int32_t row = 0; row < half; ++row) {
        const uint8_t* top = &image[size_t{4} * kSize * (2 * row)];
        uint8_t* target = &out[size_t{4} * (size_t{kSize} * (qy * half + row) + qx * half)];
        halveRows(top, top + 4 * kSize, half, target);
    }
}

// Makes quadrant (qx, qy) of `out` transparent.
void clearQuadrant(int32_t qx, int32_t qy, std::vector<uint8_t>& out) {
    constexpr int32_t half = kSize / 2;
    for (int32_t row = 0; row < half; ++row) {
        uint8_t* target = &out[size_t{4} * (size_t{kSize} * (qy * half + row) + qx * half)];
        std::memset(target, 0, size_t{4} * half);
    }
}

// Makes image (x, y) of level z in the worker's image of that level and saves it, with every
// image below it first, depth first; of the rows the window computes, and only the images
// below that hold some.
void buildSubtree(PyramidJob& job, PyramidWorker& worker, int32_t z, int64_t x, int64_t y) {
    std::vector<uint8_t>& image = worker.levels[static_cast<size_t>(z)];
    // Made on the worker's own thread, at its first image of the level.
    image.resize(kImageBytes);
    if (z == job.geometry.top) {
        drawTop(job, worker, x, y, image);
    } else {
        std::vector<uint8_t>& child = worker.levels[static_cast<size_t>(z) + 1];
        int64_t columns = pyramidColumns(job.geometry, z + 1);
        int64_t rows = pyramidRows(job.geometry, z + 1);
        for (int32_t qy = 0; qy < 2; ++qy) {
            for (int32_t qx = 0; qx < 2; ++qx) {
                // Beyond the last image of the level below: transparent.
                if (2 * x + qx < columns && 2 * y + qy < rows &&
                    computesBelow(job, z + 1, 2 * y + qy)) {
                    if (isChanged(job, z + 1, 2 * x + qx, 2 * y + qy)) {
                        buildSubtree(job, worker, z + 1, 2 * x + qx, 2 * y + qy);
                        halveInto(child, qx, qy, image);
                    } else {
                        readImageInPlace(job, z + 1, 2 * x + qx, 2 * y + qy, worker.readBack);
                        halveInto(worker.readBack, qx, qy, image);
                    }
                } else {
                    clearQuadrant(qx, qy, image);
                }
            }
        }
    }
    finishImage(job, worker, z, x, y, image);
}

// Halves image (x, y) of level z (none: one the window leaves out) into its quadrant of the
// image above; the worker that gives that image its last quadrant finishes it and passes it up
// in turn, so that the levels above are made as the subtrees end, without waiting for a level.
void passUp(PyramidJob& job, PyramidWorker& worker, int32_t z, int64_t x, int64_t y,
            const std::vector<uint8_t>* image) {
    std::vector<uint8_t>* finished = nullptr;  // an image above the roots, no longer needed
    for (; z > 0; --z, x /= 2, y /= 2) {
        UpperLevel& above = job.upper[static_cast<size_t>(z) - 1];
        const size_t index = static_cast<size_t>(y / 2 * above.columns + x / 2);
        std::vector<uint8_t>& parent = above.images[index];
        // Made blank by the first of its quadrants to come, on that worker's thread.
        std::call_once(above.made[index], [&parent] { parent.assign(kImageBytes, 0); });
        const bool parentChanged = isChanged(job, z - 1, x / 2, y / 2);
        if (image != nullptr && parentChanged) {
            halveInto(*image, static_cast<int32_t>(x % 2), static_cast<int32_t>(y % 2), parent);
        }
        if (finished != nullptr) {
            std::vector<uint8_t>().swap(*finished);
        }
        // The quadrants written before are seen by the one who takes the count to 0.
        if (above.waiting[index].fetch_sub(1, std::memory_order_acq_rel) != 1) {
            return;
        }
        finished = &parent;
        image = &parent;
        if (parentChanged) {
            finishImage(job, worker, z - 1, x / 2, y / 2, parent);
        } else if (z - 1 > 0 && isChanged(job, z - 2, x / 4, y / 4)) {
            // In place, and halved into the image below it, which is made again.
            readImageInPlace(job, z - 1, x / 2, y / 2, parent);
        } else {
            image = nullptr;
        }
    }
}

// Runs work(worker, index) for index 0 to count − 1, each index once, spread over the
// workers: the first on this thread, each other one on a thread of its own (one that cannot
// be started leaves its share to the others). Rethrows the first failure once all have
// stopped; the others stop before their next index.
template <typename Work>
void runWorkers(PyramidJob& job, std::vector<PyramidWorker>& workers, int64_t count, Work work) {
    job.next = 0;
    auto run = [&](PyramidWorker& worker) noexcept {
        bool worked = job.failure.run([&] {
            while (!job.stop.load()) {
                int64_t index = job.next.fetch_add(1);
                if (index >= count) {
                    break;
                }
                work(worker, index);
            }
        });
        if (!worked) {
            job.stop.store(true);
        }
    };
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers.size(); ++w) {
        try {
            threads.emplace_back(run, std::ref(workers[w]));
        } catch (const std::system_error&) {
            break;
        }
    }
    run(workers[0]);
    for (std::thread& thread : threads) {
        thread.join();
    }
    job.failure.rethrowIfFailed();
}

// Refuses a link at a level's or column's place below map/<name>_tiles, the folder `top`.
[[noreturn]] void failLinkedFolder(const std::string& path, const std::string& top) {
    fail(path, "a link, not a folder (below " + shownPath(top) +
                   " every folder must be one of its own; to keep the pyramid elsewhere, make " +
                   shownPath(top) + " itself the link)");
}

// Creates a folder, or accepts the one there: below the pyramid's folder `top` only a folder of
// its own, `top` itself (given empty) also through a link. Throws Error "<path>: cannot create
// the folder: <reason>", "<path>: not a folder" or "<path>: a link, not a folder (...)".
void makeFolder(const std::string& path, const std::string& top) {
    if (mkdir(path.c_str(), 0777) == 0) {
        return;
    }
    int error = errno;
    struct stat status;
    if (error == EEXIST &&
        (top.empty() ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return;
        }
        if (S_ISLNK(status.st_mode)) {
            failLinkedFolder(path, top);
        }
        fail(path, "not a folder");
    }
    failSystem(path, "cannot create the folder", error);
}

// Whether a link at a folder's place is followed.
enum class Links { Followed, NotFollowed };

// Which entries of a folder OpenFolder::numberedEntries lists: regular files named
// <number>.<extension>, or every entry named <number>.
enum class NumberedEntries { ImageFiles, Any };

// A folder open for reading, closed when it goes.
class OpenFolder {
  public:
    // The folder `name` in the one open at `at` (AT_FDCWD: the working folder), a link followed
    // only with Links::Followed; not open() when it cannot be opened, is a link or is no folder.
    OpenFolder(int at, const std::string& name, Links links) {
        int flags =
            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::Followed ? 0 : O_NOFOLLOW);
        int fd = openat(at, name.c_str(), flags);
        if (fd >= 0 && (folder_ = fdopendir(fd)) == nullptr) {
            close(fd);
        }
    }
    ~OpenFolder() {
        if (folder_ != nullptr) {
            closedir(folder_);
        }
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    bool open() const { return folder_ != nullptr; }
    int fd() const { return dirfd(folder_); }

    // The entries named by a whole number as a build writes one, with that number, sorted by
    // number, then by name: the regular files named <number>.<extension>, or every entry named
    // <number>.
    std::vector<std::pair<int64_t, std::string>> numberedEntries(NumberedEntries which) {
        const bool images = which == NumberedEntries::ImageFiles;
        std::vector<std::pair<int64_t, std::string>> names;
        while (dirent* entry = readdir(folder_)) {
            std::string name = entry->d_name;
            std::string digits = name;
            if (images) {
                std::string::size_type dot = name.rfind('.');
                digits = dot == std::string::npos ? "" : name.substr(0, dot);
            }
            int64_t value = writtenNumber(digits);
            if (value < 0) {
                continue;  // ".", "..", and every name no build writes
            }
            if (images) {
                // The type readdir tells where it can, the entry itself, never what it links to,
                // where it cannot.
                struct stat status;
                bool regular = entry->d_type == DT_REG ||
                               (entry->d_type == DT_UNKNOWN &&
                                fstatat(fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISREG(status.st_mode));
                if (!regular) {
                    continue;
                }
            }
            names.emplace_back(value, name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    DIR* folder_ = nullptr;
};

// Whether the folder at `path` below the pyramid's folder `top` is there (true) or is to be
// made (false); throws Error for one that is a link, no folder or not writable.
bool checkPyramidSubfolder(const std::string& path, const std::string& top) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        failSystem(path, "cannot use it as a folder", errno);
    }
    if (S_ISLNK(status.st_mode)) {
        failLinkedFolder(path, top);
    }
    if (!S_ISDIR(status.st_mode)) {
        fail(path, "not a folder");
    }
    if (access(path.c_str(), W_OK | X_OK) != 0) {
        failSystem(path, "not writable", errno);
    }
    return true;
}

}  // namespace

PyramidGeometry pyramidGeometry(const MapGeometry& map) {
    PyramidGeometry geometry;
    geometry.width = int64_t{map.mapWidth} * map.tileWidth;
    geometry.height = int64_t{map.mapHeight} * map.tileHeight;
    geometry.top = 0;
    while ((int64_t{kSize} << geometry.top) < std::max(geometry.width, geometry.height)) {
        ++geometry.top;
    }
    return geometry;
}

int64_t pyramidSpan(const PyramidGeometry& geometry, int32_t z) {
    return int64_t{kSize} << (geometry.top - z);
}

int64_t pyramidColumns(const PyramidGeometry& geometry, int32_t z) {
    int64_t span = pyramidSpan(geometry, z);
    return (geometry.width + span - 1) / span;
}

int64_t pyramidRows(const PyramidGeometry& geometry, int32_t z) {
    int64_t span = pyramidSpan(geometry, z);
    return (geometry.height + span - 1) / span;
}

int64_t pyramidImageCount(const PyramidGeometry& geometry) {
    int64_t count = 0;
    for (int32_t z = 0; z <= geometry.top; ++z) {
        count += pyramidColumns(geometry, z) * pyramidRows(geometry, z);
    }
    return count;
}

std::vector<std::string> pyramidImagesNotWritten(const std::string& mapName,
                                                 const PyramidGeometry& geometry,
                                                 ImageFileFormat format) {
    std::vector<std::string> paths;
    std::string folder = pyramidFolder(mapName);
    std::string written = std::string(".") + imageExtension(pyramidFormat(format));
    // The pyramid's folder may be a link, to a larger disk; nothing below it is followed.
    OpenFolder top(AT_FDCWD, folder, Links::Followed);
    if (!top.open()) {
        return paths;
    }
    for (const auto& level : top.numberedEntries(NumberedEntries::Any)) {
        OpenFolder levelFolder(top.fd(), level.second, Links::NotFollowed);
        if (!levelFolder.open()) {
            continue;  // a link, a file, or a folder that cannot be read
        }
        bool knownLevel = level.first <= geometry.top;
        int32_t z = static_cast<int32_t>(std::min<int64_t>(level.first, geometry.top));
        std::string levelPath = folder + "/" + level.second;
        for (const auto& column : levelFolder.numberedEntries(NumberedEntries::Any)) {
            OpenFolder columnFolder(levelFolder.fd(), column.second, Links::NotFollowed);
            if (!columnFolder.open()) {
                continue;
            }
            bool knownColumn = knownLevel && column.first < pyramidColumns(geometry, z);
            std::string columnPath = levelPath + "/" + column.second;
            for (const auto& image : columnFolder.numberedEntries(NumberedEntries::ImageFiles)) {
                std::string extension = image.second.substr(image.second.rfind('.') + 1);
                if (extension != "png" && extension != "webp") {
                    continue;  // not named like a pyramid image
                }
                bool writes = knownColumn && image.first < pyramidRows(geometry, z) &&
                              std::to_string(image.first) + written == image.second;
                if (!writes) {
                    paths.push_back(columnPath + "/" + image.second);
                }
            }
        }
    }
    return paths;
}

void checkPyramidFolders(const std::string& mapName, const PyramidGeometry& geometry) {
    std::string folder = pyramidFolder(mapName);
    struct stat status;
    if (stat(folder.c_str(), &status) != 0) {
        int error = errno;
        if (error != ENOENT) {
            failSystem(folder, "cannot use it as a folder", error);
        }
        if (lstat(folder.c_str(), &status) == 0) {
            fail(folder, "a link to no folder (make the folder it names, or remove the link)");
        }
        return;  // made when the pyramid is written, in the image folder checked with the others
    }
    if (!S_ISDIR(status.st_mode)) {
        fail(folder, "not a folder");
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        failSystem(folder, "not writable", errno);
    }
    // The viewer's data files go into a folder of its own there, as the levels do.
    checkPyramidSubfolder(folder + "/data", folder);
    // The folders of the levels and columns there, each once: a level to be made holds none.
    for (int32_t z = 0; z <= geometry.top; ++z) {
        std::string level = folder + "/" + std::to_string(z);
        if (!checkPyramidSubfolder(level, folder)) {
            continue;
        }
        for (int64_t x = 0; x < pyramidColumns(geometry, z); ++x) {
            checkPyramidSubfolder(level + "/" + std::to_string(x), folder);
        }
    }
}

void pyramidWindowRows(const PyramidGeometry& geometry, const PyramidWindow& window, int32_t z,
                       int64_t& first, int64_t& end) {
    int32_t shift = geometry.top - z;
    int64_t scale = int64_t{1} << shift;
    first = (window.first + scale - 1) >> shift;
    end = window.toBottom ? INT64_MAX : std::max(first, window.end >> shift);
}

int64_t pyramidWindowImageCount(const PyramidGeometry& geometry, const PyramidWindow& window) {
    int64_t count = 0;
    for (int32_t z = 0; z <= geometry.top; ++z) {
        int64_t first = 0, end = 0;
        pyramidWindowRows(geometry, window, z, first, end);
        // The image rows y with first <= 256 y and 256 (y + 1) <= end.
        int64_t rows = pyramidRows(geometry, z);
        int64_t firstWhole = (first + kSize - 1) / kSize;
        int64_t endWhole = end == INT64_MAX ? rows : std::min(rows, end / kSize);
        if (endWhole > firstWhole) {
            count += (endWhole - firstWhole) * pyramidColumns(geometry, z);
        }
    }
    return count;
}

std::vector<PyramidPiece> pyramidPieces(const PyramidGeometry& geometry,
                                        const PyramidWindow& window) {
    std::vector<PyramidPiece> pieces;
    for (int32_t z = 0; z <= geometry.top; ++z) {
        int64_t first = 0, end = 0;
        pyramidWindowRows(geometry, window, z, first, end);
        int64_t rows = pyramidRows(geometry, z);
        for (int64_t y = first / kSize; first < end && y < rows && y * kSize < end; ++y) {
            PyramidPiece piece;
            piece.z = z;
            piece.y = y;
            piece.first = std::max(first, y * kSize);
            piece.end = std::min(end, (y + 1) * kSize);
            if (piece.first == y * kSize && piece.end == (y + 1) * kSize) {
                continue;  // computed whole
            }
            for (int64_t x = 0; x < pyramidColumns(geometry, z); ++x) {
                piece.x = x;
                pieces.push_back(piece);
            }
        }
    }
    return pieces;
}

namespace {

// The level at which the pyramid's subtrees are rooted: the first of at least
// kSubtreesAtLeast images, or the top.
int32_t subtreeLevel(const PyramidGeometry& geometry) {
    int32_t split = 0;
    while (split < geometry.top &&
           pyramidColumns(geometry, split) * pyramidRows(geometry, split) < kSubtreesAtLeast) {
        ++split;
    }
    return split;
}

int64_t subtreeCount(const PyramidGeometry& geometry) {
    const int32_t split = subtreeLevel(geometry);
    return pyramidColumns(geometry, split) * pyramidRows(geometry, split);
}

}  // namespace

PyramidMemory pyramidMemory(const MapGeometry& map, const TileSet& tileSet,
                            ImageFileFormat format) {
    const PyramidGeometry geometry = pyramidGeometry(map);
    const uint64_t levels = static_cast<uint64_t>(geometry.top) + 1;
    const uint64_t above = static_cast<uint64_t>(subtreeLevel(geometry));
    PyramidMemory memory;
    // An image above the subtrees is held from its first quadrant to its last: on each level,
    // those that hold a subtree under way (one a worker) and the one the next subtree to be
    // taken falls into. Beside them, the bookkeeping of the levels above and of the subtrees.
    memory.shared = sharedTileBytes(tileSet.tiles) + above * kImageBytes +
                    static_cast<uint64_t>(subtreeCount(geometry)) * 64;
    // The canvas, its tiles, the image of each level (of its own below the subtrees' roots,
    // one it fills above them), and the image packed as RGB.
    memory.perWorker =
        kImageBytes + drawerTileBytes(tileSet.tiles) + levels * kImageBytes + kImageBytes / 4 * 3;
    if (pyramidFormat(format) == ImageFileFormat::Webp) {
        memory.perWorker += webpEncoderBytes(kSize, kSize) + webpEncodedBytes(kSize, kSize);
    } else {
        // The PNG writer's buffer: the rows above and beside for filtering, the filtered image
        // and the compressed stream, which stays within a little more than that; and
        // libdeflate's compressor, some 200 KB at the level the images are written at.
        const uint64_t rowBytes = 4 * kSize;
        const uint64_t filtered = (rowBytes + 1) * kSize;
        memory.perWorker +=
            4 * rowBytes + 2 * filtered + (uint64_t{64} << 10) + (uint64_t{256} << 10);
    }
    memory.perThread = threadAddressSpace();
    return memory;
}

int32_t pyramidWorkersThatFit(const MapGeometry& map, const TileSet& tileSet,
                              ImageFileFormat format, int32_t jobs, uint64_t availableBytes) {
    const PyramidGeometry geometry = pyramidGeometry(map);
    int64_t wanted = jobs > 0 ? jobs : usableProcessors();
    wanted = std::max<int64_t>(1, std::min(wanted, subtreeCount(geometry)));
    const PyramidMemory memory = pyramidMemory(map, tileSet, format);
    const uint64_t first = memory.shared + memory.perWorker;
    if (availableBytes < first) {
        // What it takes rounded up, what there is rounded down: never "4 MiB, more than 4".
        const std::string takes = std::to_string((first + (1 << 20) - 1) >> 20);
        const std::string available = std::to_string(availableBytes >> 20);
        fail(kMapConfigFile, "making the zoom pyramid of " + std::to_string(geometry.width) +
                                 " x " + std::to_string(geometry.height) + " pixels takes " +
                                 takes + " MiB of memory with one worker, more than the " +
                                 available + " MiB available");
    }
    const uint64_t more = (availableBytes - first) / (memory.perWorker + memory.perThread);
    return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(wanted), 1 + more));
}

namespace {

// Map/<name>_tiles/, the folder of every level and of every column of it, on this thread.
void makePyramidFolders(const std::string& mapName, const PyramidGeometry& geometry) {
    std::string folder = pyramidFolder(mapName);
    makeFolder(folder, "");
    for (int32_t z = 0; z <= geometry.top; ++z) {
        std::string level = folder + "/" + std::to_string(z);
        makeFolder(level, folder);
        for (int64_t x = 0; x < pyramidColumns(geometry, z); ++x) {
            makeFolder(level + "/" + std::to_string(x), folder);
        }
    }
}

void setWindow(PyramidJob& job, const PyramidWindow& window) {
    job.window = window;
    job.windowFirst.assign(static_cast<size_t>(job.geometry.top) + 1, 0);
    job.windowEnd.assign(static_cast<size_t>(job.geometry.top) + 1, 0);
    for (int32_t z = 0; z <= job.geometry.top; ++z) {
        pyramidWindowRows(job.geometry, window, z, job.windowFirst[static_cast<size_t>(z)],
                          job.windowEnd[static_cast<size_t>(z)]);
    }
}

}  // namespace

namespace {

void writeWindow(const IntGrid& grid, int32_t gridFirstRow, const PyramidWindow& window,
                 const PyramidPieceSink& sink, const MapGeometry& map, const TileSet& tileSet,
                 const PyramidSettings& settings,
                 const std::vector<std::vector<uint8_t>>* changed) {
    const std::string& mapName = settings.mapName;
    const int32_t jobs = settings.jobs;
    PyramidJob job;
    job.changed = changed;
    job.progress = settings.progress;
    job.grid = &grid;
    job.gridFirstRow = gridFirstRow;
    job.sink = &sink;
    job.mapWidth = map.mapWidth;
    job.mapHeight = map.mapHeight;
    job.map = &map;
    job.tileWidth = map.tileWidth;
    job.tileHeight = map.tileHeight;
    for (SDL_Surface* tile : tileSet.tiles) {
        job.widestTile = std::max(job.widestTile, tile->w);
        job.tallestTile = std::max(job.tallestTile, tile->h);
    }
    job.geometry = pyramidGeometry(map);
    job.mapName = &mapName;
    job.format = settings.format;
    setWindow(job, window);
    const PyramidGeometry& geometry = job.geometry;

    // Every folder first.
    makePyramidFolders(mapName, geometry);
    int64_t workerCount = jobs > 0 ? jobs : usableProcessors();
    // Subtrees small enough to keep every worker busy to the end.
    job.split = subtreeLevel(geometry);
    int64_t subtrees = pyramidColumns(geometry, job.split) * pyramidRows(geometry, job.split);
    workerCount = std::max<int64_t>(1, std::min(workerCount, subtrees));

    SharedTiles sharedTiles = makeSharedTiles(tileSet.tiles);
    std::vector<PyramidWorker> workers;
    for (int64_t w = 0; w < workerCount; ++w) {
        PyramidWorker worker;
        try {
            worker.canvas = createRenderSurface(kSize, kSize, "pyramid canvas");
            worker.tiles = makeChunkTiles(tileSet.tiles, sharedTiles, worker.canvas.get());
        } catch (const Error&) {
            if (w == 0) {
                throw;
            }
            break;
        }
        worker.levels.resize(static_cast<size_t>(geometry.top) + 1);
        workers.push_back(std::move(worker));
    }
    SDL_HasMMX();
    pixelRowRoutines();
    byteOfLinear(0);
    reserveTemporaryFiles(workers.size() + 2);

    // Every image above the roots, with the number of images below it.
    job.upper.resize(static_cast<size_t>(job.split));
    for (int32_t z = 0; z < job.split; ++z) {
        UpperLevel& level = job.upper[static_cast<size_t>(z)];
        level.columns = pyramidColumns(geometry, z);
        int64_t rows = pyramidRows(geometry, z);
        int64_t belowColumns = pyramidColumns(geometry, z + 1);
        int64_t belowRows = pyramidRows(geometry, z + 1);
        level.images.resize(static_cast<size_t>(level.columns * rows));
        level.waiting.reset(new std::atomic<int32_t>[level.images.size()]);
        level.made.reset(new std::once_flag[level.images.size()]);
        for (int64_t y = 0; y < rows; ++y) {
            for (int64_t x = 0; x < level.columns; ++x) {
                int64_t across = std::min<int64_t>(2, belowColumns - 2 * x);
                int64_t down = std::min<int64_t>(2, belowRows - 2 * y);
                level.waiting[static_cast<size_t>(y * level.columns + x)].store(
                    static_cast<int32_t>(across * down));
            }
        }
    }
    // The roots by their place in Z order.
    std::vector<std::tuple<uint64_t, int64_t, int64_t>> roots;
    roots.reserve(static_cast<size_t>(subtrees));
    for (int64_t y = 0; y < pyramidRows(geometry, job.split); ++y) {
        for (int64_t x = 0; x < pyramidColumns(geometry, job.split); ++x) {
            roots.emplace_back(zOrder(x, y), x, y);
        }
    }
    std::sort(roots.begin(), roots.end());
    runWorkers(job, workers, subtrees, [&](PyramidWorker& worker, int64_t index) {
        const int64_t x = std::get<1>(roots[static_cast<size_t>(index)]);
        const int64_t y = std::get<2>(roots[static_cast<size_t>(index)]);
        if (!computesBelow(job, job.split, y)) {
            passUp(job, worker, job.split, x, y, nullptr);
            return;
        }
        if (!isChanged(job, job.split, x, y)) {
            const std::vector<uint8_t>* inPlace = nullptr;
            if (job.split > 0 && isChanged(job, job.split - 1, x / 2, y / 2)) {
                readImageInPlace(job, job.split, x, y, worker.readBack);
                inPlace = &worker.readBack;
            }
            passUp(job, worker, job.split, x, y, inPlace);
            return;
        }
        buildSubtree(job, worker, job.split, x, y);
        passUp(job, worker, job.split, x, y, &worker.levels[static_cast<size_t>(job.split)]);
    });
}

}  // namespace

void writePyramid(const IntGrid& grid, const MapGeometry& map, const TileSet& tileSet,
                  const PyramidSettings& settings) {
    PyramidWindow whole;
    whole.toBottom = true;
    writeWindow(grid, 0, whole, PyramidPieceSink(), map, tileSet, settings, nullptr);
}

void writePyramidChanged(const IntGrid& grid, const MapGeometry& map, const TileSet& tileSet,
                         const std::vector<std::vector<uint8_t>>& changed,
                         const PyramidSettings& settings) {
    PyramidWindow whole;
    whole.toBottom = true;
    writeWindow(grid, 0, whole, PyramidPieceSink(), map, tileSet, settings, &changed);
}

void writePyramidWindow(const IntGrid& grid, int32_t gridFirstRow, const PyramidWindow& window,
                        const PyramidPieceSink& sink, const MapGeometry& map,
                        const TileSet& tileSet, const PyramidSettings& settings) {
    writeWindow(grid, gridFirstRow, window, sink, map, tileSet, settings, nullptr);
}

namespace {

// The images that no window computes whole, and how the merge makes them.
struct PiecedJob {
    PyramidJob job;                                  // geometry, name and format; no window
    std::vector<std::vector<int64_t>> firsts, ends;  // by level, each window's rows
};

void setPiecedJob(PiecedJob& pieced, const PyramidGeometry& geometry,
                  const std::vector<PyramidWindow>& windows) {
    pieced.job.geometry = geometry;
    const size_t levels = static_cast<size_t>(geometry.top) + 1;
    pieced.firsts.assign(levels, std::vector<int64_t>(windows.size()));
    pieced.ends = pieced.firsts;
    for (int32_t z = 0; z <= geometry.top; ++z) {
        for (size_t w = 0; w < windows.size(); ++w) {
            pyramidWindowRows(geometry, windows[w], z, pieced.firsts[static_cast<size_t>(z)][w],
                              pieced.ends[static_cast<size_t>(z)][w]);
        }
    }
}

bool someWindowComputesWhole(const PiecedJob& pieced, int32_t z, int64_t y) {
    // The windows run from the top down, their firsts and ends each ascending: of those that
    // begin at or above the image, the last one reaches furthest down. One search, not a look
    // at each window, for merges of many shards.
    const std::vector<int64_t>& firsts = pieced.firsts[static_cast<size_t>(z)];
    const std::vector<int64_t>& ends = pieced.ends[static_cast<size_t>(z)];
    auto after = std::upper_bound(firsts.begin(), firsts.end(), y * kSize);
    if (after == firsts.begin()) {
        return false;
    }
    return ends[static_cast<size_t>(after - firsts.begin()) - 1] >= (y + 1) * kSize;
}

// Calls use(qx, qy) for each quadrant of image (x, y) of level z whose image on the level
// below is there and computed whole by no window.
template <typename Use>
void forPiecedChildren(const PiecedJob& pieced, int32_t z, int64_t x, int64_t y, const Use& use) {
    const PyramidGeometry& geometry = pieced.job.geometry;
    if (z >= geometry.top) {
        return;
    }
    int64_t columns = pyramidColumns(geometry, z + 1);
    int64_t rows = pyramidRows(geometry, z + 1);
    for (int32_t qy = 0; qy < 2; ++qy) {
        for (int32_t qx = 0; qx < 2; ++qx) {
            if (2 * x + qx < columns && 2 * y + qy < rows &&
                !someWindowComputesWhole(pieced, z + 1, 2 * y + qy)) {
                use(qx, qy);
            }
        }
    }
}

// Calls visit(z, x, y) for image (x, y) of level z and every image below it that no window
// computes whole, children before their parent. A window that computes an image whole
// computes every image below it whole, so the pieced images hang together from the top.
template <typename Visit>
void visitPieced(const PiecedJob& pieced, int32_t z, int64_t x, int64_t y, Visit& visit) {
    forPiecedChildren(pieced, z, x, y, [&](int32_t qx, int32_t qy) {
        visitPieced(pieced, z + 1, 2 * x + qx, 2 * y + qy, visit);
    });
    visit(z, x, y);
}

}  // namespace

std::vector<PyramidPiece> piecedPyramidImages(const PyramidGeometry& geometry,
                                              const std::vector<PyramidWindow>& windows) {
    PiecedJob pieced;
    setPiecedJob(pieced, geometry, windows);
    std::vector<PyramidPiece> images;
    auto visit = [&](int32_t z, int64_t x, int64_t y) {
        PyramidPiece image;
        image.z = z;
        image.x = x;
        image.y = y;
        images.push_back(image);
    };
    if (!someWindowComputesWhole(pieced, 0, 0)) {
        visitPieced(pieced, 0, 0, 0, visit);
    }
    std::sort(images.begin(), images.end(), [](const PyramidPiece& a, const PyramidPiece& b) {
        return std::make_tuple(a.z, a.y, a.x) < std::make_tuple(b.z, b.y, b.x);
    });
    return images;
}

namespace {

// Images of one level by column and row.
using ImagesByPlace = std::map<std::pair<int64_t, int64_t>, std::vector<uint8_t>>;

// A transparent image for each of `images`.
ImagesByPlace blankImages(const std::vector<PyramidPiece>& images) {
    ImagesByPlace blank;
    for (const PyramidPiece& image : images) {
        blank[std::make_pair(image.x, image.y)].assign(kImageBytes, 0);
    }
    return blank;
}

// Makes pieced image (x, y) of level z in the worker's image of that level and
// saves it, with the pieced images below it first, depth first: the halves of those,
// then the rows the windows computed of it.
void buildPiecedSubtree(PiecedJob& pieced, PyramidWorker& worker, const PyramidPieceSource& source,
                        int32_t z, int64_t x, int64_t y) {
    std::vector<uint8_t>& image = worker.levels[static_cast<size_t>(z)];
    std::fill(image.begin(), image.end(), 0);
    forPiecedChildren(pieced, z, x, y, [&](int32_t qx, int32_t qy) {
        buildPiecedSubtree(pieced, worker, source, z + 1, 2 * x + qx, 2 * y + qy);
        halveInto(worker.levels[static_cast<size_t>(z) + 1], qx, qy, image);
    });
    source(z, x, y, image);
    saveImage(pieced.job, worker, z, x, y, image);
}

}  // namespace

void writePiecedPyramidImages(const MapGeometry& map, const std::vector<PyramidWindow>& windows,
                              const PyramidPieceSource& source, const PyramidSettings& settings) {
    const std::string& mapName = settings.mapName;
    const int32_t jobs = settings.jobs;
    PiecedJob pieced;
    pieced.job.progress = settings.progress;
    setPiecedJob(pieced, pyramidGeometry(map), windows);
    pieced.job.mapName = &mapName;
    pieced.job.format = settings.format;
    const PyramidGeometry& geometry = pieced.job.geometry;
    if (someWindowComputesWhole(pieced, 0, 0)) {
        return;
    }
    makePyramidFolders(mapName, geometry);
    // The pieced images, level by level: subtrees rooted at the first level that holds enough
    // of them to keep every worker busy, the levels above kept whole until saved (fewer).
    std::vector<std::vector<PyramidPiece>> levels(static_cast<size_t>(geometry.top) + 1);
    auto note = [&](int32_t z, int64_t x, int64_t y) {
        PyramidPiece image;
        image.z = z;
        image.x = x;
        image.y = y;
        levels[static_cast<size_t>(z)].push_back(image);
    };
    visitPieced(pieced, 0, 0, 0, note);
    int64_t workerCount = jobs > 0 ? jobs : usableProcessors();
    int32_t split = 0;
    while (split < geometry.top && static_cast<int64_t>(levels[static_cast<size_t>(split)].size()) <
                                       kPiecedSubtreesAtLeast) {
        ++split;
    }
    const std::vector<PyramidPiece>& roots = levels[static_cast<size_t>(split)];
    workerCount = std::max<int64_t>(1, std::min<int64_t>(workerCount, roots.size()));
    std::vector<PyramidWorker> workers(static_cast<size_t>(workerCount));
    for (PyramidWorker& worker : workers) {
        worker.levels.resize(static_cast<size_t>(geometry.top) + 1);
        for (int32_t z = split; z <= geometry.top; ++z) {
            worker.levels[static_cast<size_t>(z)].resize(kImageBytes);
        }
    }
    byteOfLinear(0);
    reserveTemporaryFiles(workers.size() + 2);
    // The images of the level above the roots, each filled quadrant by quadrant by its own
    // subtrees; made before the workers start, so that none is added while they run.
    ImagesByPlace parents;
    if (split > 0) {
        parents = blankImages(levels[static_cast<size_t>(split) - 1]);
    }
    runWorkers(pieced.job, workers, static_cast<int64_t>(roots.size()),
               [&](PyramidWorker& worker, int64_t index) {
                   const PyramidPiece& root = roots[static_cast<size_t>(index)];
                   buildPiecedSubtree(pieced, worker, source, split, root.x, root.y);
                   if (split > 0) {
                       halveInto(worker.levels[static_cast<size_t>(split)],
                                 static_cast<int32_t>(root.x % 2), static_cast<int32_t>(root.y % 2),
                                 parents.at(std::make_pair(root.x / 2, root.y / 2)));
                   }
               });
    // The levels above, level by level up to the one image of level 0.
    for (int32_t z = split - 1; z >= 0; --z) {
        const std::vector<PyramidPiece>& images = levels[static_cast<size_t>(z)];
        ImagesByPlace above;
        if (z > 0) {
            above = blankImages(levels[static_cast<size_t>(z) - 1]);
        }
        runWorkers(pieced.job, workers, static_cast<int64_t>(images.size()),
                   [&](PyramidWorker& worker, int64_t index) {
                       const PyramidPiece& image = images[static_cast<size_t>(index)];
                       std::vector<uint8_t>& pixels = parents.at(std::make_pair(image.x, image.y));
                       source(z, image.x, image.y, pixels);
                       saveImage(pieced.job, worker, z, image.x, image.y, pixels);
                       if (z > 0) {
                           halveInto(pixels, static_cast<int32_t>(image.x % 2),
                                     static_cast<int32_t>(image.y % 2),
                                     above.at(std::make_pair(image.x / 2, image.y / 2)));
                       }
                   });
        parents = std::move(above);
    }
}

#include "pipeline/output_plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/integer.h"
#include "common/output_file.h"
#include "common/parallel.h"
#include "config/config_fields.h"
#include "pipeline/band_store.h"
#include "web/pyramid.h"
#include "web/tile_data.h"

namespace {

void checkFolder(const std::string& folder) {
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            fail(folder, "no such folder (create it; mapbuild never creates folders)");
        }
        failSystem(folder, "cannot use it as a folder", errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        fail(folder, "not a folder");
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        failSystem(folder, "not writable", errno);
    }
}

// Outputs are checked this many at least to a thread: fewer are checked sooner on one.
constexpr int64_t kChecksPerThread = 256;

// Runs check(i, state) for every i in [0, count), split across threads each with a State of its
// own, and rethrows what the lowest i that failed threw: the failure that checking one item
// after another would have met first.
template <typename State, typename Check>
void checkInParts(int64_t count, const Check& check) {
    std::atomic<int64_t> firstFailed{count};
    std::exception_ptr failure;
    std::mutex failureMutex;
    forParts(count, kChecksPerThread, [&](int64_t begin, int64_t end) {
        State state;
        // Past a failure of a lower item, nothing this part finds would be told.
        for (int64_t i = begin; i < end && i < firstFailed.load(std::memory_order_relaxed); ++i) {
            try {
                check(i, state);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (i < firstFailed.load()) {
                    firstFailed.store(i);
                    failure = std::current_exception();
                }
                return;
            }
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// What is known of each folder that outputs go into: what checkFolder threw for it (nothing
// when it is a usable folder) and the longest file name it takes.
struct FolderCheck {
    std::exception_ptr failure;
    long nameMax = 0;
};
using FolderChecks = std::map<std::string, FolderCheck>;

// An output is written in place when its name holds something that is not a regular file
// (a device, a FIFO); otherwise it goes through a new file in the folder of the file it
// names, links followed. Each folder is checked once, into `folders`. Leaves what it found
// at the name in `look`.
void checkTarget(const std::string& target, FolderChecks& folders, OutputLook& look) {
    struct stat info;
    bool exists = false;
    std::string path = outputTargetFile(target, info, exists);
    look.found = exists;
    if (exists) {
        look.status = info;
    }
    if (exists && S_ISDIR(info.st_mode)) {
        fail(target, "cannot replace: Is a directory");
    }
    if (exists && !S_ISREG(info.st_mode)) {
        if (access(path.c_str(), W_OK) != 0) {
            failSystem(target, "not writable", errno);
        }
        return;
    }
    std::string folder = folderOf(path);
    auto known = folders.find(folder);
    if (known == folders.end()) {
        FolderCheck check;
        try {
            checkFolder(folder);
            check.nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
        } catch (...) {
            check.failure = std::current_exception();
        }
        known = folders.emplace(folder, check).first;
    }
    if (known->second.failure) {
        std::rethrow_exception(known->second.failure);
    }
    long nameMax = known->second.nameMax;
    std::string base = baseOf(path);
    if (nameMax > 0 && static_cast<long>(base.size()) > nameMax) {
        fail(target, "file name too long: " + std::to_string(base.size()) +
                         " bytes, more than the " + std::to_string(nameMax) + " that " +
                         shownPath(folder) + " allows");
    }
    if (path.size() >= PATH_MAX) {
        fail(target, "path too long: " + std::to_string(path.size()) + " bytes, more than the " +
                         std::to_string(PATH_MAX - 1) + " allowed");
    }
}

// Whether the whole number `text` (as writtenNumber takes it) is `size` or more.
bool beyond(const std::string& text, int32_t size) {
    const std::string limit = std::to_string(size);
    return text.size() != limit.size() ? text.size() > limit.size() : text >= limit;
}

bool isImageExtension(const std::string& extension) {
    return extension == "bmp" || extension == "png" || extension == "webp";
}

// What follows `prefix` in `name`, or false when `name` does not begin with it.
bool after(const std::string& name, const std::string& prefix, std::string& rest) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    rest = name.substr(prefix.size());
    return true;
}

// Splits "<stem>.<extension>" at its last dot.
bool splitExtension(const std::string& name, std::string& stem, std::string& extension) {
    std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
    return true;
}

// The kind of output of the map whose file names begin with `base` that `name`, in the image
// folder, names, for a build of `geometry` in `format`; false for any other name. Pyramid
// images lie in folders of their own.
bool mapOutputKind(const std::string& name, const std::string& base, ImageFileFormat format,
                   const MapGeometry& geometry, StaleKind& kind) {
    std::string rest, stem, extension;
    if (name == base + ".html") {
        kind = StaleKind::ViewerPage;
        return true;
    }
    if (name == base + ".tmx" || name == base + ".tsx") {
        kind = StaleKind::TiledFile;
        return true;
    }
    if (!after(name, base + "_", rest) || !splitExtension(rest, stem, extension) ||
        !isImageExtension(extension)) {
        return false;
    }
    bool ownFormat = extension == imageExtension(format);
    if (stem == "apercu") {
        // The overview in this build's format is always one of its outputs.
        kind = StaleKind::OverviewOfAnotherFormat;
        return !ownFormat;
    }
    std::string::size_type underscore = stem.find('_');
    if (underscore == std::string::npos || writtenNumber(stem.substr(0, underscore)) < 0 ||
        writtenNumber(stem.substr(underscore + 1)) < 0) {
        return false;
    }
    // Left by a larger map whatever its format: the cause a user must hear of first. The
    // numbers may be beyond any int.
    const std::string column = stem.substr(0, underscore), row = stem.substr(underscore + 1);
    if (beyond(column, geometry.mapWidth) || beyond(row, geometry.mapHeight)) {
        kind = StaleKind::ChunkOutsideMap;
    } else {
        kind = ownFormat ? StaleKind::ChunkOfAnotherSize : StaleKind::ChunkOfAnotherFormat;
    }
    return true;
}

// The kind of a pyramid image at `path` that a build does not write: of an earlier --web build
// when this one has no pyramid, else of another map size or format than this one's.
StaleKind pyramidImageKind(const std::string& path, const OutputPlan& plan) {
    if (plan.viewerPagePath.empty()) {
        return StaleKind::PyramidImage;
    }
    std::string stem, extension;
    splitExtension(baseOf(path), stem, extension);
    return extension == imageExtension(pyramidFormat(plan.format))
               ? StaleKind::PyramidOfAnotherSize
               : StaleKind::PyramidOfAnotherFormat;
}

// The entries of a folder that `wanted` takes by their names and whose lstat says they are of
// `type` (S_IFREG, S_IFDIR): only the names taken are looked at.
template <typename Wanted>
std::vector<std::string> entriesOf(const std::string& folder, mode_t type, const Wanted& wanted) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat info;
        if (name != "." && name != ".." && wanted(name) &&
            lstat((folder + "/" + name).c_str(), &info) == 0 && (info.st_mode & S_IFMT) == type) {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

// Whether `text` is the six letters or digits that mkstemp puts in a temporary file's name.
bool isTemporarySuffix(const std::string& text) {
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

// What tells two names of one file apart from names of two files: the real path of the
// file's folder with the file's name, and the file's device and inode once it exists.
struct FileKey {
    std::string path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    struct stat status;  // once it exists
};

// Real paths of the folders seen so far: the chunk images share one.
class FileKeys {
  public:
    FileKey of(const std::string& name) {
        FileKey key;
        struct stat info;
        bool exists = false;
        std::string path = outputTargetFile(name, info, exists);
        std::string folder = folderOf(path);
        auto known = realFolders_.find(folder);
        if (known == realFolders_.end()) {
            char* real = realpath(folder.c_str(), nullptr);
            known = realFolders_.emplace(folder, real != nullptr ? real : folder).first;
            std::free(real);
        }
        key.path = known->second + "/" + baseOf(path);
        if (exists) {
            key.exists = true;
            key.status = info;
            key.device = info.st_dev;
            key.inode = info.st_ino;
        }
        return key;
    }

  private:
    std::map<std::string, std::string> realFolders_;
};

}  // namespace

OutputPlan planOutputs(const MapConfig& config, const MapGeometry& geometry, ImageFileFormat format,
                       bool tmx) {
    OutputPlan plan;
    plan.gridPath = config.tileIndexGridPath;
    plan.mapName = config.mapName;
    plan.format = format;
    plan.geometry = geometry;
    plan.overviewPath = overviewImagePath(config.mapName, format);
    plan.imageFolder = folderOf(plan.overviewPath);
    if (tmx) {
        plan.tiledPaths = {tiledSetPath(config.mapName), tiledMapPath(config.mapName)};
    }
    return plan;
}

std::vector<std::string> chunkImagePaths(const OutputPlan& plan) {
    std::vector<std::string> paths;
    int64_t count = chunkCount(plan.geometry);
    paths.reserve(static_cast<size_t>(count));
    for (int64_t index = 0; index < count; ++index) {
        ChunkPlace chunk = chunkPlace(plan.geometry, index);
        if (chunk.row >= plan.firstChunkRow && chunk.row < plan.endChunkRow) {
            paths.push_back(
                chunkImagePath(plan.mapName, chunk.firstColumn, chunk.firstRow, plan.format));
        }
    }
    return paths;
}

std::vector<std::string> outputPaths(const OutputPlan& plan) {
    std::vector<std::string> paths = {plan.gridPath};
    paths.insert(paths.end(), plan.tiledPaths.begin(), plan.tiledPaths.end());
    std::vector<std::string> chunks = chunkImagePaths(plan);
    paths.insert(paths.end(), chunks.begin(), chunks.end());
    paths.push_back(plan.overviewPath);
    if (!plan.viewerPagePath.empty()) {
        std::vector<std::string> pyramid = pyramidImagePaths(plan);
        paths.insert(paths.end(), pyramid.begin(), pyramid.end());
        std::vector<std::string> data =
            tileDataPaths(plan.geometry, plan.mapName, plan.firstChunkRow, plan.endChunkRow);
        paths.insert(paths.end(), data.begin(), data.end());
        paths.push_back(plan.viewerPagePath);
    }
    return paths;
}

std::vector<std::string> pyramidImagePaths(const OutputPlan& plan) {
    std::vector<std::string> paths;
    if (plan.viewerPagePath.empty()) {
        return paths;
    }
    PyramidGeometry pyramid = pyramidGeometry(plan.geometry);
    paths.reserve(static_cast<size_t>(pyramidImageCount(pyramid)));
    for (int32_t z = 0; z <= pyramid.top; ++z) {
        for (int64_t x = 0; x < pyramidColumns(pyramid, z); ++x) {
            for (int64_t y = 0; y < pyramidRows(pyramid, z); ++y) {
                paths.push_back(pyramidImagePath(plan.mapName, z, x, y, plan.format));
            }
        }
    }
    return paths;
}

void checkOutputs(const OutputPlan& plan, std::vector<OutputLook>* chunkLooks) {
    // The image folder first: it is the one most often forgotten.
    checkFolder(plan.imageFolder);
    // The pyramid's images go into folders that the pyramid's writer makes.
    std::vector<std::string> targets = {plan.gridPath};
    targets.insert(targets.end(), plan.tiledPaths.begin(), plan.tiledPaths.end());
    std::vector<std::string> chunks = chunkImagePaths(plan);
    targets.insert(targets.end(), chunks.begin(), chunks.end());
    targets.push_back(plan.overviewPath);
    if (!plan.viewerPagePath.empty()) {
        targets.push_back(plan.viewerPagePath);
    }
    std::vector<OutputLook> looks(targets.size());
    checkInParts<FolderChecks>(static_cast<int64_t>(targets.size()),
                               [&](int64_t i, FolderChecks& folders) {
                                   const size_t k = static_cast<size_t>(i);
                                   checkTarget(targets[k], folders, looks[k]);
                               });
    if (chunkLooks != nullptr) {
        const auto firstChunk = static_cast<std::ptrdiff_t>(1 + plan.tiledPaths.size());
        chunkLooks->assign(looks.begin() + firstChunk,
                           looks.begin() + firstChunk + static_cast<std::ptrdiff_t>(chunks.size()));
    }
}

void checkDistinctOutputs(const OutputPlan& plan, const RunFiles& files,
                          std::vector<OutputLook>* looks) {
    // The inputs, the parts, the layers, then the outputs in the order they are written: an
    // input that is also a layer counts as the input.
    std::vector<std::string> names = files.inputs;
    names.insert(names.end(), files.parts.begin(), files.parts.end());
    const size_t firstLayer = names.size();
    names.insert(names.end(), files.layers.begin(), files.layers.end());
    const size_t firstOutput = names.size();
    std::vector<std::string> outputs = outputPaths(plan);
    names.insert(names.end(), outputs.begin(), outputs.end());
    names.insert(names.end(), files.records.begin(), files.records.end());
    // The keys are found on every processor, each with what it failed of; they are compared
    // in order on this thread, so that the first failure in that order is the one told.
    std::vector<FileKey> keys(names.size());
    std::vector<std::exception_ptr> failures(names.size());
    forParts(static_cast<int64_t>(names.size()), kChecksPerThread, [&](int64_t begin, int64_t end) {
        FileKeys folders;
        for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
            try {
                keys[i] = folders.of(names[i]);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    });
    // The grid file, the first output, may replace a layer: the build has read the layers
    // to their ends before it takes their name, as one that names its grid file after a layer
    // expects.
    auto allowed = [&](size_t output, size_t other) {
        return output == firstOutput && other >= firstLayer && other < firstOutput;
    };
    // The index of each name seen so far by its path and by its device and inode.
    std::unordered_map<std::string, size_t> byPath;
    std::map<std::pair<dev_t, ino_t>, size_t> byInode;
    byPath.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        if (failures[i]) {
            std::rethrow_exception(failures[i]);
        }
        const FileKey& key = keys[i];
        const bool input = i < firstOutput;
        auto samePath = byPath.find(key.path);
        auto sameInode = key.exists ? byInode.find({key.device, key.inode}) : byInode.end();
        const size_t* other = nullptr;
        if (samePath != byPath.end() && !allowed(i, samePath->second)) {
            other = &samePath->second;
        } else if (sameInode != byInode.end() && !allowed(i, sameInode->second)) {
            other = &sameInode->second;
        }
        if (!input && other != nullptr) {
            // The output first when it would replace an input, the earlier output first else.
            const bool otherInput = *other < firstOutput;
            const std::string& first = otherInput ? names[i] : names[*other];
            const std::string& second = otherInput ? names[*other] : names[i];
            throw Error(shownPath(first) + " and " + shownPath(second) + " name the same file");
        }
        byPath.emplace(key.path, i);
        if (key.exists) {
            byInode.emplace(std::make_pair(key.device, key.inode), i);
        }
    }
    if (looks != nullptr) {
        looks->assign(outputs.size(), OutputLook());
        for (size_t i = 0; i < outputs.size(); ++i) {
            const FileKey& key = keys[firstOutput + i];
            (*looks)[i].found = key.exists;
            if (key.exists) {
                (*looks)[i].status = key.status;
            }
        }
    }
    // The other shards' parts, by the name each input and output reaches: in the parts' folder
    // as the keys give it, "<prefix><index>-of-<count>" for an index below the count.
    if (files.partCount > 0) {
        const std::string suffix = "-of-" + std::to_string(files.partCount);
        const std::string folder = folderOf(files.partPrefix);
        char* real = realpath(folder.c_str(), nullptr);
        const std::string prefix =
            (real != nullptr ? std::string(real) : folder) + "/" + baseOf(files.partPrefix);
        std::free(real);
        for (size_t i = 0; i < firstOutput + outputs.size(); ++i) {
            if (i >= files.inputs.size() && i < firstLayer) {
                continue;  // the parts themselves
            }
            const std::string& path = keys[i].path;
            if (path.size() <= prefix.size() + suffix.size() ||
                path.compare(0, prefix.size(), prefix) != 0 ||
                path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            std::string index =
                path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
            if (int64_t number = writtenNumber(index); number >= 0 && number < files.partCount) {
                std::string part = files.partPrefix + index + suffix;
                const std::string& name = names[i];
                throw Error((i < firstOutput ? shownPath(part) + " and " + shownPath(name)
                                             : shownPath(name) + " and " + shownPath(part)) +
                            " name the same file");
            }
        }
    }
    // A build removes what killed runs left of the plan's outputs: a regular file of the same
    // folder named ".<output's name>.tmp-" and six letters or digits. An input of such a name
    // would go with them.
    for (size_t i = 0; i < firstOutput; ++i) {
        const std::string& path = keys[i].path;
        std::string::size_type slash = path.rfind('/') + 1;
        std::string::size_type dash = path.rfind(".tmp-");
        if (path.compare(slash, 1, ".") != 0 || dash == std::string::npos || dash <= slash + 1 ||
            !isTemporarySuffix(path.substr(dash + 5))) {
            continue;
        }
        auto target = byPath.find(path.substr(0, slash) + path.substr(slash + 1, dash - slash - 1));
        if (target != byPath.end() && target->second >= firstOutput &&
            target->second < firstOutput + outputs.size()) {
            fail(names[i], "named like a temporary file of " + shownPath(names[target->second]) +
                               ", which a build removes as left by a run that ended; rename it");
        }
    }
}

RunFiles buildFiles(const MapConfig& config, const ListConfig& lists,
                    const std::vector<int32_t>& usedTiles) {
    RunFiles files;
    files.inputs = rereadInputs(lists, usedTiles, config.tileExtension);
    files.layers.assign(std::begin(config.layerImagePath), std::end(config.layerImagePath));
    return files;
}

void addVariantInputs(RunFiles& files, const TileSet& tileSet) {
    for (size_t i = 0; i < tileSet.variants.size(); ++i) {
        if (tileSet.variants[i] > 0) {
            files.inputs.push_back(
                variantPath(tileSet.numbers[i], tileSet.variants[i], tileSet.extension));
        }
    }
}

std::vector<std::string> rereadInputs(const ListConfig& lists,
                                      const std::vector<int32_t>& usedTiles,
                                      const std::string& tileExtension) {
    std::vector<std::string> inputs = {kMapConfigFile, kListConfigFile};
    inputs.insert(inputs.end(), std::begin(lists.classListPath), std::end(lists.classListPath));
    for (int32_t n : usedTiles) {
        inputs.push_back(tilePath(n, tileExtension));
    }
    return inputs;
}

std::vector<StaleFile> staleFiles(const OutputPlan& plan) {
    std::vector<std::string> paths = chunkImagePaths(plan);
    paths.push_back(plan.overviewPath);
    paths.push_back(plan.gridPath);
    paths.insert(paths.end(), plan.tiledPaths.begin(), plan.tiledPaths.end());
    if (!plan.viewerPagePath.empty()) {
        paths.push_back(plan.viewerPagePath);
    }
    std::set<std::string> planned(paths.begin(), paths.end());
    std::string base = baseOf(plan.mapName);
    std::vector<StaleFile> stale;
    // The names first: a folder of the map's own outputs holds many more that the plan writes.
    auto named = [&](const std::string& name) {
        StaleKind kind;
        return mapOutputKind(name, base, plan.format, plan.geometry, kind) &&
               planned.count(plan.imageFolder + "/" + name) == 0;
    };
    for (const std::string& name : entriesOf(plan.imageFolder, S_IFREG, named)) {
        StaleKind kind;
        mapOutputKind(name, base, plan.format, plan.geometry, kind);
        stale.push_back({plan.imageFolder + "/" + name, kind, plan.imageFolder});
    }
    // Without --web the build writes none of the pyramid, as for a map without pixels.
    PyramidGeometry pyramid = pyramidGeometry(plan.geometry);
    if (plan.viewerPagePath.empty()) {
        pyramid = PyramidGeometry{0, 0, 0};
    }
    std::string pyramidTop = pyramidFolder(plan.mapName);
    for (const std::string& path : pyramidImagesNotWritten(plan.mapName, pyramid, plan.format)) {
        stale.push_back({path, pyramidImageKind(path, plan), pyramidTop});
    }
    // The viewer's data files of chunks this map does not have, or all without --web.
    const bool web = !plan.viewerPagePath.empty();
    for (const std::string& path :
         tileDataFilesNotWritten(plan.mapName, web ? &plan.geometry : nullptr)) {
        stale.push_back(
            {path, web ? StaleKind::TileDataOfAnotherSize : StaleKind::TileData, pyramidTop});
    }
    std::sort(stale.begin(), stale.end(),
              [](const StaleFile& a, const StaleFile& b) { return a.path < b.path; });
    return stale;
}

namespace {

// The folder of the last file removed, held open: the files come sorted by path, so that the
// images of one column follow one another.
class RemovalFolder {
  public:
    ~RemovalFolder() { reset(); }

    // The descriptor of the folder that holds `file`: its own folder (file.folder) opened as
    // named, links followed, then each folder below it only where it is no link. -1 when one of
    // them is gone, or a link or a file stands at its place; throws Error "<path>: cannot
    // remove: <reason>" for one that cannot be opened otherwise.
    int of(const StaleFile& file) {
        std::string folder = folderOf(file.path);
        if (fd_ >= 0 && folder == path_) {
            return fd_;
        }
        reset();
        int fd = open(file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Below the map's own folder, one name at a time, never through a link.
        for (std::string::size_type start = file.folder.size() + 1;
             fd >= 0 && start < folder.size() + 1;) {
            std::string::size_type slash = std::min(folder.find('/', start), folder.size());
            int below = openat(fd, folder.substr(start, slash - start).c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            int error = errno;
            close(fd);
            fd = below;
            errno = error;
            start = slash + 1;
        }
        if (fd < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
                return -1;  // nothing of the map's there any more: left as it stands
            }
            failSystem(file.path, "cannot remove", errno);
        }
        fd_ = fd;
        path_ = folder;
        return fd_;
    }

  private:
    void reset() {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = -1;
    }

    int fd_ = -1;
    std::string path_;
};

}  // namespace

std::vector<StaleFile> removeStaleFiles(const std::vector<StaleFile>& files) {
    std::vector<StaleFile> removed;
    RemovalFolder folders;
    for (const StaleFile& file : files) {
        int folder = folders.of(file);
        std::string name = baseOf(file.path);
        struct stat status;
        // Only a regular file goes: whatever else came to its name since it was listed stays.
        if (folder < 0 || fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        if (unlinkat(folder, name.c_str(), 0) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            failSystem(file.path, "cannot remove", errno);
        }
        removed.push_back(file);
    }
    return removed;
}

std::string removedSummary(const std::vector<StaleFile>& removed) {
    struct Group {
        const char* one;
        const char* many;
        int64_t count;
    };
    Group groups[] = {
        {"chunk image", "chunk images", 0},     {"overview image", "overview images", 0},
        {"pyramid image", "pyramid images", 0}, {"viewer page", "viewer pages", 0},
        {"Tiled file", "Tiled files", 0},       {"viewer data file", "viewer data files", 0}};
    for (const StaleFile& file : removed) {
        switch (file.kind) {
            case StaleKind::ChunkOutsideMap:
            case StaleKind::ChunkOfAnotherSize:
            case StaleKind::ChunkOfAnotherFormat:
                ++groups[0].count;
                break;
            case StaleKind::OverviewOfAnotherFormat:
                ++groups[1].count;
                break;
            case StaleKind::PyramidImage:
            case StaleKind::PyramidOfAnotherSize:
            case StaleKind::PyramidOfAnotherFormat:
                ++groups[2].count;
                break;
            case StaleKind::ViewerPage:
                ++groups[3].count;
                break;
            case StaleKind::TiledFile:
                ++groups[4].count;
                break;
            case StaleKind::TileData:
            case StaleKind::TileDataOfAnotherSize:
                ++groups[5].count;
                break;
        }
    }
    std::vector<std::string> parts;
    for (const Group& group : groups) {
        if (group.count > 0) {
            parts.push_back(std::to_string(group.count) + " " +
                            (group.count == 1 ? group.one : group.many));
        }
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "removed " : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    }
    return text;
}

RowRange shardChunkRows(int32_t rows, int32_t index, int32_t count) {
    RowRange range;
    range.first = static_cast<int32_t>(int64_t{index} * rows / count);
    range.end = static_cast<int32_t>((int64_t{index} + 1) * rows / count);
    return range;
}

PyramidWindow shardWindow(const MapGeometry& geometry, int32_t firstChunkRow, int32_t endChunkRow) {
    PyramidWindow window;
    window.first = int64_t{tileRowOf(geometry, firstChunkRow)} * geometry.tileHeight;
    window.end = int64_t{tileRowOf(geometry, endChunkRow)} * geometry.tileHeight;
    window.toBottom = firstChunkRow < endChunkRow && endChunkRow == geometry.rows;
    return window;
}

std::vector<PyramidWindow> shardWindows(const MapGeometry& geometry, int32_t count) {
    std::vector<PyramidWindow> windows;
    for (int32_t index = 0; index < count; ++index) {
        const RowRange rows = shardChunkRows(geometry.rows, index, count);
        windows.push_back(shardWindow(geometry, rows.first, rows.end));
    }
    return windows;
}

std::vector<std::string> mergeOutputPaths(const OutputPlan& plan, int32_t count) {
    std::vector<std::string> paths = {plan.gridPath, plan.overviewPath};
    paths.insert(paths.end(), plan.tiledPaths.begin(), plan.tiledPaths.end());
    if (!plan.viewerPagePath.empty()) {
        const MapGeometry& geometry = plan.geometry;
        for (const PyramidPiece& image :
             piecedPyramidImages(pyramidGeometry(geometry), shardWindows(geometry, count))) {
            paths.push_back(pyramidImagePath(plan.mapName, image.z, image.x, image.y, plan.format));
        }
        paths.push_back(plan.viewerPagePath);
    }
    return paths;
}

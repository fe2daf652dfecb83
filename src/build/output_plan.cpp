/*
 * Works out the paths a build will write, checks them before anything is written, and finds images
 * named after the same map that the plan does not hold. planOutputs fills an OutputPlan, which
 * checkOutputs and imagesNotInPlan then only read; both take the chunk names from chunkImagePaths,
 * so they agree on them. The checks end at the first problem, through fail or failSystem, while
 * the search for other images stays silent when the folder cannot be opened.
 */
#include "build/output_plan.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/error.h"
#include "common/output_file.h"

namespace {

// Works on the text alone: "map/a.bmp" gives "map" and "grid.txt" gives ".". For "/a" the slash
// itself is kept, as cutting before it would leave an empty name.
std::string folderOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash rfind returns npos, and npos + 1 wraps round to 0, so the whole path comes back.
std::string baseOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

void checkFolder(const std::string& folder) {
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        // Only a missing folder earns the advice to create it; other failures keep the system's
        // own reason.
        if (errno == ENOENT) {
            fail(folder, "no such folder (create it; mapbuild never creates folders)");
        }
        failSystem(folder, "cannot use it as a folder", errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        fail(folder, "not a folder");
    }
    // Creating a file in a folder takes search permission as well as write permission.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        failSystem(folder, "not writable", errno);
    }
}

// An output is written in place when its name holds something that is not a regular file
// (a device, a FIFO); otherwise it goes through a new file in the folder of the file it
// names, links followed.
void checkTarget(const std::string& target) {
    // The checks run on the resolved path, while most messages name `target`, as the plan spells
    // it.
    std::string path = outputTargetFile(target);
    struct stat info;
    // A stat that fails for whatever reason counts as no file there yet, which leaves the folder's
    // own check to find the cause.
    bool exists = stat(path.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        fail(target, "cannot replace: Is a directory");
    }
    if (exists && !S_ISREG(info.st_mode)) {
        if (access(path.c_str(), W_OK) != 0) {
            failSystem(target, "not writable", errno);
        }
        // Written in place, so the folder need not accept new files: /dev/null passes even where
        // /dev is not writable.
        return;
    }
    std::string folder = folderOf(path);
    checkFolder(folder);
    // pathconf returns -1 when there is no limit or the query fails; the length of the name is
    // then left unchecked.
    long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
    std::string base = baseOf(path);
    if (nameMax > 0 && static_cast<long>(base.size()) > nameMax) {
        fail(target, "file name too long: " + std::to_string(base.size()) +
                         " bytes, more than the " + std::to_string(nameMax) + " that " + folder +
                         " allows");
    }
    // PATH_MAX counts the terminating null byte, so the longest path allowed is one byte shorter.
    if (path.size() >= PATH_MAX) {
        fail(target, "path too long: " + std::to_string(path.size()) + " bytes, more than the " +
                         std::to_string(PATH_MAX - 1) + " allowed");
    }
}

// Whether `text` is a decimal number without sign.
bool isNumber(const std::string& text) {
    // all_of is true for an empty range, so the empty text has to be refused separately.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` (in the image folder) is a chunk image or an overview of the map whose file
// names begin with `prefix` ("<name>_").
bool namedAfterMap(const std::string& name, const std::string& prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::string rest = name.substr(prefix.size());
    if (rest.compare(0, 7, "apercu.") == 0) {
        return true;
    }
    std::string::size_type dot = rest.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    std::string extension = rest.substr(dot + 1);
    std::string numbers = rest.substr(0, dot);
    // With the prefix "north_", "north_0_16.bmp" has become "0_16", split here into "0" and "16".
    // A second underscore would land in the latter part and fail isNumber.
    std::string::size_type underscore = numbers.find('_');
    return (extension == "bmp" || extension == "png" || extension == "webp") &&
           underscore != std::string::npos && isNumber(numbers.substr(0, underscore)) &&
           isNumber(numbers.substr(underscore + 1));
}

}  // namespace

// Touches no file. viewerPagePath stays empty and the rows of chunks keep their defaults, so a
// caller that wants the page checked sets its path before checkOutputs.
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
        plan.tiledPaths = {"map/" + config.mapName + ".tsx", "map/" + config.mapName + ".tmx"};
    }
    return plan;
}

std::vector<std::string> chunkImagePaths(const OutputPlan& plan) {
    std::vector<std::string> paths;
    int64_t count = chunkCount(plan.geometry);
    paths.reserve(static_cast<size_t>(count));
    for (int64_t index = 0; index < count; ++index) {
        ChunkPlace chunk = chunkPlace(plan.geometry, index);
        paths.push_back(
            chunkImagePath(plan.mapName, chunk.firstColumn, chunk.firstRow, plan.format));
    }
    return paths;
}

void checkOutputs(const OutputPlan& plan) {
    // The image folder first: it is the one most often forgotten.
    checkFolder(plan.imageFolder);
    checkTarget(plan.gridPath);
    for (const std::string& path : plan.tiledPaths) {
        checkTarget(path);
    }
    for (const std::string& path : chunkImagePaths(plan)) {
        checkTarget(path);
    }
    checkTarget(plan.overviewPath);
    if (!plan.viewerPagePath.empty()) {
        checkTarget(plan.viewerPagePath);
    }
}

std::vector<std::string> imagesNotInPlan(const OutputPlan& plan) {
    std::vector<std::string> paths = chunkImagePaths(plan);
    paths.push_back(plan.overviewPath);
    std::set<std::string> planned(paths.begin(), paths.end());
    // Folder entries are bare names, so any folder inside mapName has to go before they are
    // compared.
    std::string prefix = baseOf(plan.mapName) + "_";
    std::vector<std::string> others;
    DIR* folder = opendir(plan.imageFolder.c_str());
    if (folder == nullptr) {
        return others;
    }
    while (dirent* entry = readdir(folder)) {
        // The lookup in `planned` compares text, so this must spell the folder exactly as the
        // planned paths do.
        std::string path = plan.imageFolder + "/" + entry->d_name;
        if (namedAfterMap(entry->d_name, prefix) && planned.count(path) == 0) {
            others.push_back(path);
        }
    }
    closedir(folder);
    // readdir gives entries in no particular order; sorting makes the result repeatable.
    std::sort(others.begin(), others.end());
    return others;
}

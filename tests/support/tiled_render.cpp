/*
 * Runs tmxrasterizer on a map inside a scratch folder and returns the PNG it writes, flattened
 * onto black. The program is looked up before anything is created, and its exit status is checked
 * before the picture is decoded, so a missing program, a failed run and an unreadable picture each
 * throw their own message.
 */
#include "support/tiled_render.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// The first executable file of that name in a folder of the PATH, or "".
std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // With <=, an empty last entry is tried too: in "/bin:" the colon is at 4, so start becomes 5,
    // the string's size, and folder is "".
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string folder = folders.substr(start, end - start);
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// The program runs with the scratch folder as its working folder, so a relative map path has to be
// resolved against this process's folder first.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    std::vector<char> folder(4096);
    if (getcwd(folder.data(), folder.size()) == nullptr) {
        throw std::runtime_error("getcwd failed");
    }
    return std::string(folder.data()) + "/" + path;
}

// Straight alpha over black: each channel scaled by alpha, rounded to the nearest.
uint32_t overBlack(uint32_t pixel) {
    uint32_t alpha = pixel & 0xFF;
    // Channel 200 at alpha 128 gives (25600 + 127) / 255 = 100; alpha 255 leaves a channel as it
    // was.
    uint32_t r = ((pixel >> 24) * alpha + 127) / 255;
    uint32_t g = ((pixel >> 16 & 0xFF) * alpha + 127) / 255;
    uint32_t b = ((pixel >> 8 & 0xFF) * alpha + 127) / 255;
    return rgb(r, g, b);
}

}  // namespace

Image renderTiledMap(const std::string& tmxPath) {
    std::string program = findOnPath("tmxrasterizer");
    if (program.empty()) {
        throw std::runtime_error(
            "tmxrasterizer not found on the PATH: install the Debian package tiled");
    }
    // Qt wants a runtime folder of its own, readable by its owner only.
    TempDir work;
    std::string runtime = work / "runtime";
    // The umask can take bits away from the mode given to mkdir, so chmod sets exactly 0700.
    if (mkdir(runtime.c_str(), 0700) != 0 || chmod(runtime.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot create " + runtime);
    }
    std::string picturePath = work / "picture.png";
    RunOptions options;
    // Scale 1 without smoothing draws every image pixel onto one map pixel.
    options.args = {"--scale",         "1",        "--no-smoothing", "--ignore-visibility",
                    absolute(tmxPath), picturePath};
    options.env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime};
    RunResult result = runIn(work.path, program, options);
    if (result.status != 0) {
        throw std::runtime_error("tmxrasterizer " + tmxPath + " exited with status " +
                                 std::to_string(result.status) + ": " + result.err);
    }
    Image picture = decodeImage(picturePath);
    // A run can exit with 0 and still leave nothing decodable, which decodeImage reports as width
    // 0.
    if (picture.width == 0) {
        throw std::runtime_error("tmxrasterizer left no picture of " + tmxPath + ": " + result.err);
    }
    for (uint32_t& pixel : picture.pixels) {
        pixel = overBlack(pixel);
    }
    return picture;
}

/*
 * Decides which request paths name an output of the map, opens such files below the output folder,
 * and records inodes so that two builds can be compared. servedContentType judges the name alone
 * and openServedFile then walks to the file folder by folder through descriptors. outputStamps
 * walks the same folders and fills maps that changedImages compares. Functions that take a
 * descriptor over close it on each way out, and callers that still need theirs pass a duplicate.
 */
#include "serve/served_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/error.h"
#include "common/text_escape.h"
#include "names/output_names.h"

namespace {

// A whole number as a build writes it in a name: "0", or digits without a leading zero; ten
// digits at most.
bool isPlainNumber(const std::string& text) {
    // A single spelling per number keeps one address per tile: "7" and "0" pass, "07", "-7" and ""
    // do not.
    if (text.empty() || text.size() > 10 || (text[0] == '0' && text.size() > 1)) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Whether `text` is "<a><separator><b>.<ext>" with a and b plain numbers.
bool isNumberPair(const std::string& text, char separator, const std::string& ext) {
    const std::string tail = "." + ext;
    if (text.size() <= tail.size() || text.compare(text.size() - tail.size(), tail.size(), tail)) {
        return false;
    }
    std::string numbers = text.substr(0, text.size() - tail.size());
    // "12_5.png" leaves "12_5" and splits into 12 and 5. Only the first separator splits, so
    // "1_2_3.png" fails: its second half "2_3" is not a number.
    size_t cut = numbers.find(separator);
    return cut != std::string::npos && isPlainNumber(numbers.substr(0, cut)) &&
           isPlainNumber(numbers.substr(cut + 1));
}

// Any extension other than png and webp counts as bmp. The results are literals, so they stay
// valid after the map they were chosen for is gone.
const char* imageType(const std::string& ext) {
    if (ext == "png") {
        return "image/png";
    }
    if (ext == "webp") {
        return "image/webp";
    }
    return "image/bmp";
}

void closeIfOpen(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

// An entry of a folder: its name, its inode, and whether it is a regular file (never what a
// link names).
struct Entry {
    std::string name;
    uint64_t inode = 0;
    bool regular = false;
};

// The entries of the folder open as `fd` (taken over and closed; none for -1), "." and ".."
// left out.
std::vector<Entry> entriesOf(int fd) {
    std::vector<Entry> entries;
    // After success the folder stream owns `fd` and closedir closes it; after failure `fd` is
    // still open and is closed here.
    DIR* folder = fd < 0 ? nullptr : fdopendir(fd);
    if (folder == nullptr) {
        closeIfOpen(fd);
        return entries;
    }
    while (struct dirent* entry = readdir(folder)) {
        Entry found;
        found.name = entry->d_name;
        if (found.name == "." || found.name == "..") {
            continue;
        }
        found.inode = entry->d_ino;
        // A link has a type of its own, so it is not regular even when it points to a regular
        // file.
        found.regular = entry->d_type == DT_REG;
        struct stat info;
        // Where the file system does not tell the type, the entry itself does.
        if (entry->d_type == DT_UNKNOWN &&
            fstatat(dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            found.regular = S_ISREG(info.st_mode);
            found.inode = info.st_ino;
        }
        entries.push_back(std::move(found));
    }
    closedir(folder);
    return entries;
}

// O_NOFOLLOW looks only at the last part of a path, so `name` must be a single part without '/'.
// The callers split their paths for this reason; a link in the folder's place gives -1.
int openFolderBelow(int at, const std::string& name) {
    return openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

const char* servedContentType(const ServedMap& map, const std::string& path) {
    // A path shorter than the name simply compares unequal. An empty name would be a prefix of
    // every path, so it is refused first.
    if (map.name.empty() || path.compare(0, map.name.size(), map.name) != 0) {
        return nullptr;
    }
    const std::string rest = path.substr(map.name.size());
    if (path == belowOutputFolder(viewerPagePath(map.name))) {
        return "text/html; charset=utf-8";
    }
    if (path == belowOutputFolder(overviewImagePath(map.name, imageFileFormat(map.chunkExt)))) {
        return imageType(map.chunkExt);
    }
    const std::string tiles = belowOutputFolder(pyramidFolder(map.name)) + "/";
    // A path below the pyramid folder is settled in this block and does not go on to the chunk
    // test.
    if (path.compare(0, tiles.size(), tiles) == 0) {
        const std::string data = belowOutputFolder(tileDataFolder(map.name)) + "/";
        // Tested before the zoom level, since "data" stands where a level's number would and would
        // be refused as one.
        if (path.compare(0, data.size(), data) == 0) {
            return isNumberPair(path.substr(data.size()), '_', "js")
                       ? "text/javascript; charset=utf-8"
                       : nullptr;
        }
        // For the map "west/isle" with png pyramids, "west/isle_tiles/3/4/5.png" leaves
        // "3/4/5.png": 3 is the level and "4/5.png" must be a pair split by '/'.
        std::string below = path.substr(tiles.size());
        size_t slash = below.find('/');
        if (slash == std::string::npos || !isPlainNumber(below.substr(0, slash))) {
            return nullptr;
        }
        return isNumberPair(below.substr(slash + 1), '/', map.pyramidExt)
                   ? imageType(map.pyramidExt)
                   : nullptr;
    }
    // For the same map with bmp chunks, "west/isle_12_5.bmp" leaves "_12_5.bmp"; without its first
    // '_' that must be a pair.
    if (rest.size() > 1 && rest[0] == '_' && isNumberPair(rest.substr(1), '_', map.chunkExt)) {
        return imageType(map.chunkExt);
    }
    return nullptr;
}

std::string pageAddress(const std::string& mapName) {
    return urlEscaped(mapName + ".html", UrlSlashes::Kept);
}

// Goes down one part at a time, holding one open folder: "west/isle.html" opens "west" in the
// output folder and then "isle.html" in that. Each step starts from a descriptor, so renaming a
// folder already passed does not redirect the walk. `info` has meaning only when the result is not
// -1.
int openServedFile(const std::string& path, struct stat& info) {
    // The map folder itself is where the build writes, as the user set it up; below it no
    // link is followed, so nothing outside it is reached, even through a link made while
    // the file is looked up.
    int folder = open(kOutputFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0;
    while (folder >= 0) {
        size_t slash = path.find('/', at);
        std::string part =
            path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // An empty part comes from a doubled, leading or trailing '/'. Leaving the loop closes the
        // folder below and gives -1.
        if (part.empty() || part == "." || part == "..") {
            break;
        }
        if (slash == std::string::npos) {
            // O_NONBLOCK: a FIFO put in an image's place must not hold the server.
            int fd = openat(folder, part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            close(folder);
            // The check is made on the open descriptor, so it holds for the file that will be
            // read, whatever its name comes to mean later.
            if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
                close(fd);
                fd = -1;
            }
            return fd;
        }
        int next = openFolderBelow(folder, part);
        close(folder);
        folder = next;
        at = slash + 1;
    }
    closeIfOpen(folder);
    return -1;
}

// Collects inodes from folder listings and asks the file system about a single file only for the
// page, or where a listing lacks the type. A folder that cannot be opened leaves its part of the
// result empty.
OutputStamps outputStamps(const ServedMap& map) {
    OutputStamps stamps;
    if (map.name.empty()) {
        return stamps;
    }
    // The map's folders, reached as openServedFile reaches its files: the page's (the map
    // name's folders below map/), then the pyramid's below it.
    const size_t cut = map.name.rfind('/');
    // "west/isle" gives the folders "west" and the last part "isle"; "isle" alone gives no
    // folders, and the loop below is skipped.
    const std::string folders = cut == std::string::npos ? "" : map.name.substr(0, cut);
    const std::string last = map.name.substr(cut == std::string::npos ? 0 : cut + 1);
    int pageFolder = open(kOutputFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0;
    while (pageFolder >= 0 && at < folders.size()) {
        // The last folder has no '/' after it, so the end of the string stands in; `at` then
        // passes the end and stops the loop.
        size_t slash = std::min(folders.find('/', at), folders.size());
        std::string part = folders.substr(at, slash - at);
        int next =
            part.empty() || part == "." || part == ".." ? -1 : openFolderBelow(pageFolder, part);
        close(pageFolder);
        pageFolder = next;
        at = slash + 1;
    }
    if (pageFolder < 0) {
        return stamps;
    }
    struct stat info;
    // Looked at without following a link, so a link in the page's place leaves the inode at 0,
    // just like a missing page.
    if (fstatat(pageFolder, (last + ".html").c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
        stamps.page.inode = info.st_ino;
    }
    int tiles = openFolderBelow(pageFolder, last + "_tiles");
    close(pageFolder);
    if (tiles < 0) {
        return stamps;
    }
    const std::string tail = "." + map.pyramidExt;
    // entriesOf closes what it is given, but `tiles` is still needed to open the levels, so it
    // gets a duplicate. Should dup fail, its -1 yields an empty list.
    for (const Entry& z : entriesOf(dup(tiles))) {
        if (z.name == "data") {
            for (const Entry& file : entriesOf(openFolderBelow(tiles, "data"))) {
                if (file.regular && isNumberPair(file.name, '_', "js")) {
                    // Drops the three characters of ".js": "12_5.js" is stored under "12_5".
                    stamps.data[file.name.substr(0, file.name.size() - 3)].inode = file.inode;
                }
            }
            continue;
        }
        // Anything not named as a number, or that is no real folder, gives -1 and is passed over.
        int level = isPlainNumber(z.name) ? openFolderBelow(tiles, z.name) : -1;
        if (level < 0) {
            continue;
        }
        for (const Entry& x : entriesOf(dup(level))) {
            if (!isPlainNumber(x.name)) {
                continue;
            }
            for (const Entry& y : entriesOf(openFolderBelow(level, x.name))) {
                const std::string& name = y.name;
                if (y.regular && name.size() > tail.size() &&
                    name.compare(name.size() - tail.size(), tail.size(), tail) == 0 &&
                    isPlainNumber(name.substr(0, name.size() - tail.size()))) {
                    // The key carries no extension: the file "5.png" in folder 4 of level 3 is
                    // stored as "3/4/5", the form in which a build event names it.
                    stamps
                        .images[z.name + "/" + x.name + "/" +
                                name.substr(0, name.size() - tail.size())]
                        .inode = y.inode;
                }
            }
        }
        close(level);
    }
    close(tiles);
    return stamps;
}

std::vector<std::string> changedImages(const std::map<std::string, FileStamp>& before,
                                       const std::map<std::string, FileStamp>& after) {
    std::vector<std::string> changed;
    // Only keys in `after` are visited, so a removed file is not reported. The order is that of
    // strings: "10/0/0" comes before "9/0/0".
    for (const auto& [key, stamp] : after) {
        auto found = before.find(key);
        if (found == before.end() || found->second != stamp) {
            changed.push_back(key);
        }
    }
    return changed;
}

// The result holds no raw line break, which buildEventText relies on, and no raw '<', '>' or '&',
// so it cannot form a tag where it stands inside HTML.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    size_t at = 0;
    while (at < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            uint32_t code = 0;
            size_t length = decodeUtf8(text, at, code);
            // A length of 0 marks an invalid sequence. Only one byte is skipped then, so decoding
            // picks up again at the next byte and the text after the bad one is kept.
            if (length == 0) {
                out += "\\ufffd";
                ++at;
            } else {
                out += text.substr(at, length);
                at += length;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
        ++at;
    }
    return out + "\"";
}

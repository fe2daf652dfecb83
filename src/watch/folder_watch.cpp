/*
 * Maps input paths to inotify watches on folders, and queued events back to a single answer:
 * nothing, a change, or a need to watch again. folderInterests works out which names matter in
 * which folder, watchInputs puts a watch on each such folder and records the folders behind each
 * descriptor, and readWatchEvents uses that record to let eventNews judge each name. They share
 * the FolderWatch, whose descriptor startFolderWatch must open first. After a rewatch answer,
 * watchInputs has to run again so that the record matches the folders now on disk.
 */
#include "watch/folder_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/error.h"

namespace {

// Written and closed, moved in, made, removed, moved out; the folder itself removed or moved.
// Reading and opening are no change, and a change while a file is being written is seen once
// it is closed.
constexpr uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE |
                                   IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string withoutTrailingSlashes(const std::string& path) {
    size_t end = path.size();
    // Stopping at one character keeps the root: "a//" becomes "a", while "///" becomes "/".
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    return path.substr(0, end);
}

WatchNews stronger(WatchNews a, WatchNews b) {
    // Compares the enumerators' values, so WatchNews has to stay declared from weakest to
    // strongest.
    return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

}  // namespace

void splitPath(const std::string& path, std::string& folder, std::string& name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
        return;
    }
    // name is written before path is read again for the folder, so name must not be the same
    // string as path.
    name = path.substr(slash + 1);
    folder = withoutTrailingSlashes(path.substr(0, slash));
    if (folder.empty() || folder == std::string(folder.size(), '/')) {
        folder = "/";
    }
}

bool parentFolder(const std::string& folder, std::string& parent, std::string& name) {
    std::string path = withoutTrailingSlashes(folder);
    if (path.empty() || path == "/") {
        return false;
    }
    splitPath(path, parent, name);
    // "a/.." ends in a name that no rename or delete in the parent would report, so it is refused;
    // parent and name are filled all the same.
    return !name.empty() && name != "." && name != "..";
}

bool isWatchedTileName(const std::string& name, const WatchedInputs& inputs) {
    size_t dot = name.find('.');
    // A variant "<n>_<k>.<extension>", k from 1 without a leading zero, counts as tile n.
    const size_t cut = name.find('_');
    if (inputs.variants && cut != std::string::npos && cut < dot) {
        const std::string k = name.substr(cut + 1, dot - cut - 1);
        if (k.empty() || k.size() > 10 || k[0] == '0' ||
            k.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        // "12_3.png" is judged as "12.png". No '_' is left before the dot, so this goes one level
        // deep.
        return isWatchedTileName(name.substr(0, cut) + name.substr(dot), inputs);
    }
    // Ten digits at most, enough for INT32_MAX, so the sum below cannot overflow its 64 bits.
    if (dot == std::string::npos || dot == 0 || dot > 10) {
        return false;
    }
    const std::string digits = name.substr(0, dot);
    const std::string extension = name.substr(dot + 1);
    // "0.png" passes and "07.png" does not, so a tile number has one spelling.
    if (digits.size() > 1 && digits[0] == '0') {
        return false;
    }
    int64_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + (c - '0');
    }
    // Checked before the cast to int32_t below, which would otherwise turn a larger number into
    // some other tile's.
    if (number > INT32_MAX) {
        return false;
    }
    // The extension is all that follows the first dot, compared with its case. While it is
    // unknown, anything but "12." will do.
    if (inputs.tileExtension.empty() ? extension.empty() : extension != inputs.tileExtension) {
        return false;
    }
    return !inputs.tilesKnown || inputs.usedTiles.count(static_cast<int32_t>(number)) > 0;
}

std::map<std::string, FolderInterest> folderInterests(const WatchedInputs& inputs) {
    std::map<std::string, FolderInterest> interests;
    // A folder is watched, and through its parent, so is its replacement.
    auto watchFolder = [&](const std::string& folder) -> FolderInterest& {
        // The reference stays good through the insertion of the parent below, since a std::map
        // does not move its elements.
        FolderInterest& interest = interests[folder];
        std::string parent, name;
        if (parentFolder(folder, parent, name)) {
            // Goes up one level only: for "a/b/c.png", "a/b" and "a" are watched, but not the
            // folder holding "a".
            interests[parent].folders.insert(name);
        }
        return interest;
    };
    for (const std::string& file : inputs.files) {
        std::string folder, name;
        splitPath(file, folder, name);
        watchFolder(folder).files.insert(name);
    }
    if (!inputs.tileFolder.empty()) {
        watchFolder(withoutTrailingSlashes(inputs.tileFolder)).tiles = true;
    }
    for (const std::string& output : inputs.ignored) {
        std::string folder, name;
        splitPath(output, folder, name);
        // Looked up with find, after the inputs are in, so that an output alone never causes a
        // folder to be watched.
        auto found = interests.find(folder);
        if (found != interests.end()) {
            found->second.ignored.insert(name);
        }
    }
    return interests;
}

WatchNews eventNews(const std::map<std::string, FolderInterest>& interests,
                    const WatchedInputs& inputs, const std::vector<std::string>& folders,
                    uint32_t mask, const std::string& name) {
    // These concern the watch or the queue as a whole rather than a named entry, so they are
    // settled before names are compared.
    if ((mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
        return WatchNews::rewatch;
    }
    WatchNews news = WatchNews::none;
    for (const std::string& folder : folders) {
        auto found = interests.find(folder);
        if (found == interests.end()) {
            continue;
        }
        const FolderInterest& interest = found->second;
        // Comes before the other tests, so an output written into the tile folder does not set off
        // another build even if it is named like a tile.
        if (interest.ignored.count(name) > 0) {
            continue;
        }
        if (interest.folders.count(name) > 0) {
            news = stronger(news, WatchNews::rewatch);
        }
        if (interest.files.count(name) > 0 || (interest.tiles && isWatchedTileName(name, inputs))) {
            news = stronger(news, WatchNews::change);
        }
    }
    return news;
}

FolderWatch::~FolderWatch() {
    if (fd >= 0) {
        close(fd);
    }
}

void startFolderWatch(FolderWatch& watch) {
    // IN_NONBLOCK is what lets readWatchEvents end: once the queue is empty, its read fails with
    // EAGAIN instead of waiting.
    watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.fd < 0) {
        failSystem("the inputs", "cannot watch", errno);
    }
}

const char* networkFileSystemName(int64_t type) {
    struct Known {
        int64_t type;
        const char* name;
    };
    static const Known kKnown[] = {
        {0x6969, "NFS"},        {0x517B, "SMB"},      {0xFF534D42, "CIFS"}, {0xFE534D42, "SMB2"},
        {0x65735546, "FUSE"},   {0x73757245, "Coda"}, {0x5346414F, "AFS"},  {0x6B414653, "AFS"},
        {0x01021997, "9P"},     {0x00C36400, "Ceph"}, {0x01161970, "GFS2"}, {0x7461636F, "OCFS2"},
        {0x0BD00BD0, "Lustre"}, {0x47504653, "GPFS"}, {0x564C, "NCP"},      {0x19830326, "FhGFS"},
    };
    for (const Known& known : kKnown) {
        if (known.type == type) {
            return known.name;
        }
    }
    return nullptr;
}

void watchInputs(FolderWatch& watch, const WatchedInputs& inputs) {
    watch.inputs = inputs;
    watch.interests = folderInterests(inputs);
    std::map<int, std::vector<std::string>> next;
    for (const auto& entry : watch.interests) {
        const std::string& folder = entry.first;
        // Watching a folder already watched gives its watch again.
        int wd = inotify_add_watch(watch.fd, folder.c_str(), kFolderEvents);
        if (wd < 0) {
            if (errno == ENOSPC) {
                fail(folder,
                     "cannot watch: the system's limit of inotify watches is reached (raise "
                     "fs.inotify.max_user_watches)");
            }
            if (errno == ENOMEM) {
                failSystem(folder, "cannot watch", errno);
            }
            // Missing or not a folder: its parent's watch tells when it comes.
            continue;
        }
        // Two spellings of one folder, such as "a" and "./a", get the same descriptor, hence a
        // list of folders for each.
        next[wd].push_back(folder);
        struct statfs system;
        // toldNetwork outlives the call, so a rewatch does not repeat the message.
        if (watch.toldNetwork.count(folder) == 0 && statfs(folder.c_str(), &system) == 0) {
            const char* remote = networkFileSystemName(static_cast<int64_t>(system.f_type));
            if (remote != nullptr) {
                watch.toldNetwork.insert(folder);
                std::fprintf(stderr,
                             "mapbuild: %s: on a network file system (%s): changes made from "
                             "other machines are not seen, those made here are\n",
                             escapeForTerminal(shownPath(folder)).c_str(), remote);
            }
        }
    }
    // A watch that no folder stands for any longer watches one moved away, or one no longer
    // an input's.
    for (const auto& old : watch.foldersOfWatch) {
        // Done after the new watches are added, so a folder still wanted keeps its watch without a
        // gap. With 1 and 2 before and 1 and 3 now, only 2 is removed.
        if (next.count(old.first) == 0) {
            // The result is not looked at: the kernel has already dropped the watch itself if the
            // folder was deleted.
            inotify_rm_watch(watch.fd, old.first);
        }
    }
    watch.foldersOfWatch = std::move(next);
}

WatchNews readWatchEvents(FolderWatch& watch) {
    WatchNews news = WatchNews::none;
    // Aligned because the events are read in place through inotify_event pointers.
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t got = read(watch.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return news;
            }
            failSystem("the inputs", "cannot read their changes", errno);
        }
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // Steps past the event and its name before any continue below, which would otherwise
            // meet the same event forever.
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            // An overflow event carries no valid descriptor, so the lookup below would discard it.
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                news = WatchNews::rewatch;
                continue;
            }
            auto found = watch.foldersOfWatch.find(event->wd);
            if (found == watch.foldersOfWatch.end()) {
                // A watch dropped since: its folder is no longer watched.
                continue;
            }
            // len counts the padding after the name too, so the string is taken up to its first
            // null byte.
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            news = stronger(
                news, eventNews(watch.interests, watch.inputs, found->second, event->mask, name));
        }
    }
}

int64_t batchBuildTime(int64_t firstEventMs, int64_t lastEventMs) {
    // The second bound keeps a steady stream of changes from putting the build off forever. With a
    // first event at 1000, a last one at 1100 gives 1300, and a last one at 2900 gives 3000, not
    // 3100.
    return std::min(lastEventMs + 200, firstEventMs + 2000);
}

// Watching a build's inputs for changes: inotify watches on the folders that hold them, the
// events matched by name, so that a file saved through a rename, or deleted and made anew, is
// seen every time; a folder replaced is watched again through a watch on its parent.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// What a watch looks for.
struct WatchedInputs {
    std::vector<std::string> files;  // paths as the configuration names them
    std::string tileFolder;          // the tile images' folder, "tuiles"
    std::string tileExtension;       // "" while unknown: any "<n>.<anything>" is a tile image
    // When set, only the images of these tile numbers are inputs (the map's, those missing
    // too); otherwise every tile image.
    bool tilesKnown = false;
    std::set<int32_t> usedTiles;
    // With --variants: the variant images "<n>_<k>.<extension>" of those tile numbers too.
    bool variants = false;
    // Outputs of the build: never a change, whatever else their names match.
    std::vector<std::string> ignored;
};

// What one watched folder's events are looked at for.
struct FolderInterest {
    std::set<std::string> files;    // names of input files in it
    std::set<std::string> folders;  // names of watched folders in it
    std::set<std::string> ignored;  // names of outputs in it
    bool tiles = false;             // it is the tile folder
};

// A path split at its last '/': "a/b.png" gives "a" and "b.png", "b.png" gives "." and
// "b.png", "/b.png" gives "/" and "b.png". Repeated and trailing slashes go.
void splitPath(const std::string& path, std::string& folder, std::string& name);

// The folder that holds `folder` and its name there, for a folder that can be replaced by
// name: false for ".", "..", "/" and paths ending in them.
bool parentFolder(const std::string& folder, std::string& parent, std::string& name);

// Whether `name` is "<n>.<extension>" (n a tile number as tilePath writes it, without
// leading zeros) for a tile image `inputs` watches.
bool isWatchedTileName(const std::string& name, const WatchedInputs& inputs);

// The folders to watch and what each one's events are looked at for: each input's folder, the
// tile folder, and the parent of each of them.
std::map<std::string, FolderInterest> folderInterests(const WatchedInputs& inputs);

// What a batch of events asks for, the strongest first.
enum class WatchNews {
    none,     // nothing that is an input
    change,   // an input changed: build again
    rewatch,  // a watched folder went or came: watch again, then build
};

// The meaning of one event (`mask` and `name` as inotify gives them) on a watch that stands
// for `folders`: a name that is an output's is never a change.
WatchNews eventNews(const std::map<std::string, FolderInterest>& interests,
                    const WatchedInputs& inputs, const std::vector<std::string>& folders,
                    uint32_t mask, const std::string& name);

// The inotify descriptor and its watches.
struct FolderWatch {
    int fd = -1;
    WatchedInputs inputs;
    std::map<std::string, FolderInterest> interests;
    std::map<int, std::vector<std::string>> foldersOfWatch;  // by watch descriptor
    std::set<std::string> toldNetwork;                       // folders said to be remote

    FolderWatch() = default;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    ~FolderWatch();
};

// Opens the inotify descriptor, not blocking and closed on exec. Throws Error when the system
// gives none (the limit of instances reached).
void startFolderWatch(FolderWatch& watch);

// Watches the folders of `inputs` (again), drops the watches no longer needed or standing for
// a folder that has gone, and says in one line on stderr, once per folder, that a folder lies
// on a network file system, whose changes from other machines inotify does not see. A folder
// that is missing or cannot be read is passed over (its parent's watch sees it come). Throws
// Error when the system's limit of watches is reached.
void watchInputs(FolderWatch& watch, const WatchedInputs& inputs);

// Reads every event queued, without waiting, and returns what they ask for together; a
// queue that overflowed asks for a rewatch. Throws Error when the descriptor cannot be read.
WatchNews readWatchEvents(FolderWatch& watch);

// The name of the network file system type `type` (statfs f_type): "NFS", "SMB", "FUSE", ...;
// nullptr for a local one.
const char* networkFileSystemName(int64_t type);

// When the build of a batch of changes starts, in milliseconds of a monotonic clock: 200 ms
// after the batch's last event, and never more than 2 s after its first.
int64_t batchBuildTime(int64_t firstEventMs, int64_t lastEventMs);

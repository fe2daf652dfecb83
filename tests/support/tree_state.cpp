/*
 * Records a folder tree as a map from relative path to state, and describes how two such snapshots
 * differ. One map is filled through the whole recursion; its sorted keys put the report in path
 * order within each pass.
 */
#include "support/tree_state.h"

#include <sys/stat.h>

#include "support/test_support.h"

namespace {

void collect(const std::string& dir, const std::string& prefix,
             std::map<std::string, FileState>& states) {
    for (const std::string& name : listDir(dir)) {
        std::string path = dir + "/" + name;
        struct stat info;
        // lstat describes a link itself, so a link to a folder is recorded but not entered, and
        // links cannot make the recursion endless. A name that cannot be examined is left out.
        if (lstat(path.c_str(), &info) != 0) {
            continue;
        }
        FileState& state = states[prefix + name];
        state.folder = S_ISDIR(info.st_mode);
        state.inode = info.st_ino;
        state.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
        state.changedNs = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
        if (S_ISREG(info.st_mode)) {
            state.content = readFile(path);
        }
        if (state.folder) {
            collect(path, prefix + name + "/", states);
        }
    }
}

}  // namespace

std::map<std::string, FileState> treeState(const std::string& dir) {
    std::map<std::string, FileState> states;
    collect(dir, "", states);
    return states;
}

// Equal snapshots give "". A renamed file appears as removed and as added, and its parent
// subfolder as changed, since its times move.
std::string treeDifferences(const std::map<std::string, FileState>& before,
                            const std::map<std::string, FileState>& after) {
    std::string text;
    for (const auto& entry : before) {
        auto found = after.find(entry.first);
        if (found == after.end()) {
            text += "removed: " + entry.first + "\n";
        } else if (found->second != entry.second) {
            text += "changed: " + entry.first + "\n";
        }
    }
    for (const auto& entry : after) {
        if (before.count(entry.first) == 0) {
            text += "added: " + entry.first + "\n";
        }
    }
    return text;
}

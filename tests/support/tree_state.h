// What a folder holds, to the byte and to the inode: for tests that a run changed nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

struct FileState {
    bool folder = false;
    ino_t inode = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    std::string content;  // of a regular file

    bool operator==(const FileState& other) const {
        return folder == other.folder && inode == other.inode && modifiedNs == other.modifiedNs &&
               changedNs == other.changedNs && content == other.content;
    }
    bool operator!=(const FileState& other) const { return !(*this == other); }
};

// Every file and folder below `dir` (links not followed), by path relative to it.
std::map<std::string, FileState> treeState(const std::string& dir);

// The paths whose state differs between two snapshots, one per line, for a failure message.
std::string treeDifferences(const std::map<std::string, FileState>& before,
                            const std::map<std::string, FileState>& after);

// What mapbuild --serve serves: the names of one map's outputs in map/ and nothing else, each
// opened below map/ through no link; and the pyramid images' stamps, to tell what a build
// changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The map whose outputs are served, as its last build's configuration names it.
struct ServedMap {
    std::string name;        // the map name, which may hold folders: "west/isle"
    std::string chunkExt;    // of the chunk images and the overview: "bmp", "png" or "webp"
    std::string pyramidExt;  // of the pyramid images: "png" or "webp"
};

// The content type of the served file at `path` (relative to map/, as a request names it once
// decoded, without the leading '/'), or nullptr when it names none of the map's outputs: the
// page <name>.html, the overview <name>_apercu.<chunkExt>, a chunk image
// <name>_<column>_<row>.<chunkExt>, a pyramid image <name>_tiles/<z>/<x>/<y>.<pyramidExt> and a
// data file <name>_tiles/data/<column>_<row>.js, numbers written as a build writes them (no
// sign, no leading zero).
const char* servedContentType(const ServedMap& map, const std::string& path);

// The page's address below the server's root: "<name>.html" with each '/'-separated part
// percent-encoded (all but letters, digits and "-._~").
std::string pageAddress(const std::string& mapName);

// Opens map/<path> for reading, each folder on the way and the file itself without following a
// link (O_NOFOLLOW), and checks that it is a regular file; fills `info`. -1 when any part is
// missing, a link, or not what it should be.
int openServedFile(const std::string& path, struct stat& info);

// A file's stamp: outputs are replaced by rename, so a file written anew has another inode.
// The stamps of outputStamps hold the inode alone, as the folder's entry names it (size and
// time 0): no file is looked at, and a build that replaces a file leaves a new inode there,
// which no file removed since can have lent it, since every build's stamps are taken.
struct FileStamp {
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp& other) const {
        return inode == other.inode && size == other.size && mtimeNs == other.mtimeNs;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamps of the outputs a served page loads again when a build replaced them: the pyramid
// images map/<name>_tiles/<z>/<x>/<y>.<pyramidExt>, keyed "<z>/<x>/<y>"; the data files
// map/<name>_tiles/data/<column>_<row>.js, keyed "<column>_<row>"; and the page.
struct OutputStamps {
    std::map<std::string, FileStamp> images;
    std::map<std::string, FileStamp> data;
    FileStamp page;  // inode 0 when there is none
};

// The stamps of `map`'s outputs, from the entries of their folders (a readdir of each, no
// stat). Links and entries not named as a build names them are passed over. Never fails: what
// cannot be read is missing from the result.
OutputStamps outputStamps(const ServedMap& map);

// The keys of `after` whose stamp differs from that in `before` or that `before` lacks, in
// key order.
std::vector<std::string> changedImages(const std::map<std::string, FileStamp>& before,
                                       const std::map<std::string, FileStamp>& after);

// `text` as a JSON string, quotes included; bytes that are not valid UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);

// What a shard's part file and a merge's record say they were made from, piece by piece (the
// options, each input file's digest, each tile image's digest), how that is compared with the
// current build, and the one line in which a refused merge says what differs and what to run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/digest.h"

// One input file read whole: its role ("map", "list", "classes1" to "classes3", "layer1" to
// "layer3"), its path and its digest.
struct InputRecord {
    std::string role;
    std::string path;
    std::string digest;
};

// What a part or a merge was made from, but for the tile images: the options that change
// output bytes and the input files, in the order of their roles above.
struct Provenance {
    std::string format = "bmp";
    std::string overview = "nearest";
    std::string compression = "fast";
    bool web = false;
    bool seamless = false;
    // With --transitions: "yes", followed by the digests of the top and left masks where the
    // map has its own; "" without.
    std::string transitions;
    bool variants = false;  // --variants
    std::vector<InputRecord> files;
};

// One tile image drawn with: its number (and with --variants which of its images it is), size
// and the digest of its file.
struct PartTile {
    int32_t number = 0, width = 0, height = 0;
    int32_t variant = 0;
    std::string digest;
};

// The roles of the input files, in the order a Provenance holds them.
const std::vector<std::string>& inputRoles();

// Lines "format <f>", "overview <o>", "compression <c>", "web yes|no", with --seamless
// "seamless yes", with --transitions "transitions <t>", with --variants "variants yes", then
// "file <role> <digest> <path>" for each input.
std::string provenanceText(const Provenance& provenance);

// "tiles <count>", then "<number> <width> <height> <digest>" for each tile, "<number>_<k> ..."
// for its variant k.
std::string tilesText(const std::vector<PartTile>& tiles);

// Reads one line into `text`, without its newline, feeding every byte read to `digest`: false
// at the end of the file or for a line longer than these files hold.
bool readRecordLine(std::FILE* stream, Digest& digest, std::string& text);

// Read back what provenanceText and tilesText wrote: false where the lines are not such.
bool readProvenance(std::FILE* stream, Digest& digest, Provenance& provenance);
bool readTiles(std::FILE* stream, Digest& digest, std::vector<PartTile>& tiles);

// The digest of each tile image as it is now, each read once; "" for one that is not there.
// With variants, also the count of each tile number's variants now, the tile folder listed
// once.
struct TileDigests {
    std::string extension;
    std::map<std::pair<int32_t, int32_t>, std::string> known;  // by number and variant
    bool variantsListed = false;
    std::map<int32_t, int32_t> variantCounts;
};

// What differs between what a part or a merge was made from and the current build.
struct Differences {
    std::vector<std::string> options;  // as it was made: "with --format=png", "without --web"
    std::vector<std::string> changed;  // inputs changed since: "configMap.txt", "layer l1.png"
    std::vector<int32_t> tiles;        // tile numbers whose images changed since, ascending
};

bool differs(const Differences& differences);

// Compares `then`, and the tile images `tiles` as they were drawn, with `now`; with variants,
// a tile number whose variants are not those it was drawn with (one added or removed) is among
// the tiles changed. Throws Error when a tile image that is there cannot be read.
Differences differencesOf(const Provenance& then, const std::vector<PartTile>& tiles,
                          const Provenance& now, TileDigests& digests);

// Numbers met in ascending order: the first ten of them, and how many there are.
struct FirstTen {
    std::vector<int32_t> numbers;
    int64_t count = 0;
};

void addNumber(FirstTen& list, int32_t number);

// "3", "0, 2 and 5", "0, 1, 2, 3, 4, 5, 6, 7, 8, 9 and 54 more".
std::string listOf(const FirstTen& list);

// What keeps the parts of a merge from being merged, gathered by what is wrong with them.
struct StaleParts {
    FirstTen missing, unreadable, damaged, otherVersion;
    std::vector<std::pair<std::string, FirstTen>> built;    // by the options they were made with
    std::vector<std::pair<std::string, FirstTen>> changed;  // by the input changed since
    std::set<int32_t> tiles;                                // tile images changed since
    FirstTen tileParts;                                     // the parts that drew them
    FirstTen named;                                         // every part named, once
    int32_t lastNamed = -1;
    Provenance builtWith;  // the options of the last part made with other options
};

// Notes the part `index` under the list that tells what is wrong with it. Parts are noted in
// ascending order.
void notePart(StaleParts& stale, FirstTen StaleParts::*list, int32_t index);

// Notes what differs for the part `index`, made with the options of `then`.
void noteDifferences(StaleParts& stale, int32_t index, const Differences& differences,
                     const Provenance& then);

// The reason a merge of `count` parts with the options of `now` (and --tmx) refuses: what is
// wrong with each part named, then the command that mends it: the shards run again with the
// merge's options, or, where every part is sound but made with other options than the merge's,
// the merge with theirs.
std::string staleReason(const StaleParts& stale, const Provenance& now, bool tmx, int32_t count);

// What a finished merge recorded: its part count, its --tmx, what it was made from, the tile
// images its parts drew, and the digest of each output it wrote (digest, path).
struct MergeRecord {
    bool read = false;  // there, and of this layout
    int32_t count = 0;
    bool tmx = false;
    Provenance provenance;
    std::vector<PartTile> tiles;
    std::vector<std::pair<std::string, std::string>> outputs;
};

// The text of a merge's record; reads every output for its digest (throws as fileDigest).
std::string mergeRecordText(int32_t count, bool tmx, const Provenance& provenance,
                            const std::vector<PartTile>& tiles,
                            const std::vector<std::string>& outputs);

// The record at `path`; `read` false when there is none or it is not one of this layout.
MergeRecord readMergeRecord(const std::string& path);

// The reason a merge refuses when the parts its record merged are gone and what it was made
// from differs from `now` (or `changedOutput`, and `moreOutputs` others, changed since): what
// differs, then the commands that mend it.
std::string mergedReason(const MergeRecord& record, const Differences& differences,
                         const std::string& changedOutput, int64_t moreOutputs,
                         const Provenance& now);

/*
 * Writes the records of what a part or a merge was made from as plain text lines, reads them back
 * and words the reasons why they no longer match. provenanceText and tilesText produce the lines
 * that readProvenance and readTiles expect in the same order, so a writer and its reader must
 * change together. The readers pass each byte they take to the caller's digest. differencesOf sets
 * a record against the current inputs, keeping tile digests and variant counts in TileDigests
 * between calls. noteDifferences gathers its findings part by part in StaleParts for staleReason,
 * while mergedReason words them for a merge record.
 */
#include "pipeline/part_record.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "common/input_file.h"
#include "image/tile_set.h"
#include "names/output_names.h"

namespace {

// Long enough for any path a configuration names, with its role and digest.
const size_t kLongestLine = 8192;

// "a", "a and b", "a, b and c".
std::string joinedWithAnd(const std::vector<std::string>& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            text += i + 1 == words.size() ? " and " : ", ";
        }
        text += words[i];
    }
    return text;
}

// The separator goes in only once there is text before it, so a single clause comes out bare.
// Callers pass "; " because the clauses carry commas and "and" of their own.
std::string joined(const std::vector<std::string>& clauses, const std::string& between) {
    std::string text;
    for (const std::string& clause : clauses) {
        text += (text.empty() ? "" : between) + clause;
    }
    return text;
}

// "part 3" or "parts 0, 1 and 2".
std::string partsNamed(const FirstTen& parts) {
    // Singular or plural follows the full count, not the numbers kept: a count of 12 with ten
    // numbers kept reads "parts", the ten numbers, then "and 2 more".
    return (parts.count == 1 ? "part " : "parts ") + listOf(parts);
}

// How a refusal names an input that changed.
std::string inputName(const InputRecord& file) {
    // The first seven letters cover classes1 to classes3, and the first five below cover layer1 to
    // layer3. The roles "map" and "list" fall through to the bare path.
    if (file.role.compare(0, 7, "classes") == 0) {
        return "class list " + file.path;
    }
    if (file.role.compare(0, 5, "layer") == 0) {
        return "layer " + file.path;
    }
    return file.path;
}

// "mapbuild --format=png --overview=average --web", with the options of `options` that change
// output bytes.
std::string commandWith(const Provenance& options) {
    std::string command = "mapbuild";
    // Values left out here, bmp, nearest and fast, are those the command is taken to use when the
    // option is not given. If such a default changes, this must follow, or the suggested command
    // would build something else.
    if (options.format != "bmp") {
        command += " --format=" + options.format;
    }
    if (options.overview != "nearest") {
        command += " --overview=" + options.overview;
    }
    if (options.compression != "fast") {
        command += " --compression=" + options.compression;
    }
    if (options.seamless) {
        command += " --seamless";
    }
    if (options.web) {
        command += " --web";
    }
    // The transitions text is no option value. That it is not empty means the option was on, so
    // only the bare flag is printed.
    if (!options.transitions.empty()) {
        command += " --transitions";
    }
    if (options.variants) {
        command += " --variants";
    }
    return command;
}

// Reads the line and takes what follows `prefix` in it: false when it does not begin so.
bool readWord(std::FILE* stream, Digest& digest, const std::string& prefix, std::string& value) {
    std::string text;
    // The line goes into a local string first, so `value` keeps its old content when the read or
    // the prefix fails.
    if (!readRecordLine(stream, digest, text) || text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    value = text.substr(prefix.size());
    return true;
}

// Exactly 32 lower-case hex digits; upper-case letters are refused, so digests can be compared as
// plain strings.
bool isDigest(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A count of at most a billion, as these files write it.
bool parseCount(const std::string& text, int64_t& count) {
    // Ten digits at most keep std::stoll within int64_t, and digits only means no sign or blank
    // gets through.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    count = std::stoll(text);
    // Ten digits can still say 9999999999, which is refused here. The limit lets callers narrow
    // the count to int32_t without loss. `count` is already overwritten when this returns false.
    return count <= 1000000000;
}

}  // namespace

// The order matters: readProvenance wants one file line for each role in this order, and
// differencesOf compares files by position. Roles must keep the beginnings "classes" and "layer"
// that inputName looks for.
const std::vector<std::string>& inputRoles() {
    static const std::vector<std::string> roles = {"map",      "list",   "classes1", "classes2",
                                                   "classes3", "layer1", "layer2",   "layer3"};
    return roles;
}

// The fixed lines come first, then the optional ones in the order seamless, transitions, variants,
// then the files. readProvenance looks for them in just this order, so an optional line moved
// elsewhere makes the record unreadable.
std::string provenanceText(const Provenance& provenance) {
    std::string text = "format " + provenance.format + "\noverview " + provenance.overview +
                       "\ncompression " + provenance.compression + "\nweb " +
                       (provenance.web ? "yes" : "no") + "\n";
    // Only with it: the parts of a build without it stay as they were.
    if (provenance.seamless) {
        text += "seamless yes\n";
    }
    // Only where it changes the bytes: parts made without it stay as they were.
    if (!provenance.transitions.empty()) {
        text += "transitions " + provenance.transitions + "\n";
    }
    // Only with the option: the parts of a build without it stay as they were.
    if (provenance.variants) {
        text += "variants yes\n";
    }
    // The path stands last so that it may hold spaces: the reader takes everything after the
    // digest and one space as the path. The files must already be in the order of inputRoles().
    for (const InputRecord& file : provenance.files) {
        text += "file " + file.role + " " + file.digest + " " + file.path + "\n";
    }
    return text;
}

// The count comes first so that the reader knows where the list ends. Tile 12 in variant 3, 64 by
// 64 pixels, gives "12_3 64 64 " and its digest; variant 0 gives plain "12".
std::string tilesText(const std::vector<PartTile>& tiles) {
    std::string text = "tiles " + std::to_string(tiles.size()) + "\n";
    for (const PartTile& tile : tiles) {
        text += std::to_string(tile.number) +
                (tile.variant > 0 ? "_" + std::to_string(tile.variant) : std::string()) + " " +
                std::to_string(tile.width) + " " + std::to_string(tile.height) + " " + tile.digest +
                "\n";
    }
    return text;
}

// Takes one line without its newline. A last line that ends without a newline counts as a failure,
// so a file cut off in mid-line is not taken for a whole one.
bool readRecordLine(std::FILE* stream, Digest& digest, std::string& text) {
    text.clear();
    for (int c; (c = std::fgetc(stream)) != EOF;) {
        char byte = static_cast<char>(c);
        // Fed before the byte is looked at, so the newline counts in the digest although `text`
        // leaves it out.
        feedDigest(digest, &byte, 1);
        if (byte == '\n') {
            return true;
        }
        // Bounds the memory that a file without newlines could take; such a read stops here in
        // mid-line.
        if (text.size() > kLongestLine) {
            return false;
        }
        text += byte;
    }
    return false;
}

// Fills the record as it goes, so after false the provenance may be half filled and the stream
// stands somewhere inside the record.
bool readProvenance(std::FILE* stream, Digest& digest, Provenance& provenance) {
    std::string web;
    if (!readWord(stream, digest, "format ", provenance.format) ||
        !readWord(stream, digest, "overview ", provenance.overview) ||
        !readWord(stream, digest, "compression ", provenance.compression) ||
        !readWord(stream, digest, "web ", web) || (web != "yes" && web != "no")) {
        return false;
    }
    provenance.web = web == "yes";
    // The seamless line stands only in the parts of seamless builds: the lines after it are
    // the inputs', "file ...".
    const int next = std::fgetc(stream);
    // The byte is only peeked at and put back unfed. readRecordLine then reads it again and feeds
    // it to the digest once, whichever branch follows.
    if (next != EOF) {
        std::ungetc(next, stream);
    }
    provenance.seamless = false;
    if (next == 's') {
        std::string seamless;
        if (!readWord(stream, digest, "seamless ", seamless) || seamless != "yes") {
            return false;
        }
        provenance.seamless = true;
    }
    // Optional fields are reset first, so that a provenance used before does not keep values for
    // lines this record lacks.
    provenance.transitions.clear();
    provenance.variants = false;
    provenance.files.clear();
    std::string line;
    if (!readRecordLine(stream, digest, line)) {
        return false;
    }
    const std::string transitions = "transitions ";
    if (line.compare(0, transitions.size(), transitions) == 0) {
        provenance.transitions = line.substr(transitions.size());
        // An empty value is refused because provenanceText leaves the line out in that case. On
        // success `line` moves on to the next line, which may be the variants line or the first
        // file.
        if (provenance.transitions.empty() || !readRecordLine(stream, digest, line)) {
            return false;
        }
    }
    if (line == "variants yes") {
        provenance.variants = true;
        if (!readRecordLine(stream, digest, line)) {
            return false;
        }
    }
    // The search for optional lines has already read the first file line into `line`. The first
    // round therefore uses it as it is; reading again would skip the "map" entry.
    bool first = true;
    for (const std::string& role : inputRoles()) {
        if (!first && !readRecordLine(stream, digest, line)) {
            return false;
        }
        first = false;
        const std::string prefix = "file " + role + " ";
        if (line.compare(0, prefix.size(), prefix) != 0) {
            return false;
        }
        const std::string rest = line.substr(prefix.size());
        // 34 is the shortest rest that can be right: 32 digits, a space and one byte of path.
        // Checking the size first also keeps rest[32] in range.
        if (rest.size() < 34 || !isDigest(rest.substr(0, 32)) || rest[32] != ' ') {
            return false;
        }
        provenance.files.push_back(InputRecord{role, rest.substr(33), rest.substr(0, 32)});
    }
    return true;
}

// Expects exactly the announced number of lines and leaves the stream right after the last, where
// the caller goes on reading. After false, `tiles` may hold the entries read so far.
bool readTiles(std::FILE* stream, Digest& digest, std::vector<PartTile>& tiles) {
    std::string text;
    int64_t count = 0;
    if (!readWord(stream, digest, "tiles ", text) || !parseCount(text, count)) {
        return false;
    }
    tiles.clear();
    for (int64_t t = 0; t < count; ++t) {
        PartTile tile;
        // Room for 33 characters and the closing zero. Reading one more than a digest has lets
        // isDigest refuse a digest that is too long, instead of seeing it cut to 32.
        char hex[34] = {};
        char extra = 0;
        if (!readRecordLine(stream, digest, text)) {
            return false;
        }
        // A variant's number is "<n>_<k>".
        const size_t space = text.find(' ');
        const size_t cut = text.find('_');
        // Only an underscore before the first space belongs to the number. "12_3 64 64 ..." has
        // cut 2 and space 4: k is 3, and erasing two characters leaves "12 64 64 ...", which the
        // scan below can read. Variant 0 is refused, as it is written without a suffix.
        if (cut != std::string::npos && cut < space) {
            int64_t k = 0;
            if (!parseCount(text.substr(cut + 1, space - cut - 1), k) || k < 1) {
                return false;
            }
            tile.variant = static_cast<int32_t>(k);
            text.erase(cut, space - cut);
        }
        // `extra` catches anything left after the digest: the scan then returns 5 instead of 4 and
        // the line is refused.
        if (std::sscanf(text.c_str(), "%d %d %d %33s %c", &tile.number, &tile.width, &tile.height,
                        hex, &extra) != 4 ||
            !isDigest(hex)) {
            return false;
        }
        tile.digest = hex;
        tiles.push_back(tile);
    }
    return true;
}

bool differs(const Differences& differences) {
    return !differences.options.empty() || !differences.changed.empty() ||
           !differences.tiles.empty();
}

// `then` and `tiles` come from the record, `now` from the current build. Options are worded as the
// record had them, so a part made with --web and compared with a build without it gives "with
// --web".
Differences differencesOf(const Provenance& then, const std::vector<PartTile>& tiles,
                          const Provenance& now, TileDigests& digests) {
    Differences found;
    if (then.format != now.format) {
        found.options.push_back("with --format=" + then.format);
    }
    if (then.overview != now.overview) {
        found.options.push_back("with --overview=" + then.overview);
    }
    if (then.compression != now.compression) {
        found.options.push_back("with --compression=" + then.compression);
    }
    if (then.seamless != now.seamless) {
        found.options.push_back(then.seamless ? "with --seamless" : "without --seamless");
    }
    if (then.web != now.web) {
        found.options.push_back(then.web ? "with --web" : "without --web");
    }
    // Option on one side only is a difference of options. On at both sides but with another text,
    // it is a changed input, which merging with other options would not mend.
    if (then.transitions.empty() != now.transitions.empty()) {
        found.options.push_back(then.transitions.empty() ? "without --transitions"
                                                         : "with --transitions");
    } else if (then.transitions != now.transitions) {
        found.changed.push_back("the masks tuiles/masks/top and left");
    }
    if (then.variants != now.variants) {
        found.options.push_back(then.variants ? "with --variants" : "without --variants");
    }
    // Each current file is compared with the record's at the same position. The size test comes
    // first, so a shorter record counts the files it lacks as changed.
    for (size_t i = 0; i < now.files.size(); ++i) {
        const InputRecord& file = now.files[i];
        if (i >= then.files.size() || then.files[i].role != file.role ||
            then.files[i].path != file.path || then.files[i].digest != file.digest) {
            found.changed.push_back(inputName(file));
        }
    }
    // The variants each tile number was drawn with.
    std::map<int32_t, int32_t> drawnCounts;
    for (const PartTile& tile : tiles) {
        const std::pair<int32_t, int32_t> key(tile.number, tile.variant);
        // Tiles recur from part to part, so each image's digest is worked out once and kept for
        // later calls. A tile file changed between those calls is not noticed.
        auto known = digests.known.find(key);
        if (known == digests.known.end()) {
            std::string path = variantPath(tile.number, tile.variant, digests.extension);
            std::string digest = access(path.c_str(), F_OK) == 0 ? fileDigest(path) : "";
            known = digests.known.emplace(key, digest).first;
        }
        if (known->second != tile.digest) {
            found.tiles.push_back(tile.number);
        }
        // Keeps the highest variant number recorded for the tile: 7, 7_1 and 7_2 give 2, and a
        // tile with only its plain image gives 0.
        int32_t& count = drawnCounts[tile.number];
        count = std::max(count, tile.variant);
    }
    // Digests alone miss a variant that was added, since the record does not name it. The counts
    // are compared only when both sides use variants; otherwise the option itself is already a
    // difference.
    if (now.variants && then.variants) {
        if (!digests.variantsListed) {
            std::vector<int32_t> numbers;
            for (const auto& drawn : drawnCounts) {
                numbers.push_back(drawn.first);
            }
            // Every number a merge's parts name, listed once: the first part names the most.
            const std::vector<int32_t> counts = variantCounts(numbers, digests.extension);
            for (size_t i = 0; i < numbers.size(); ++i) {
                digests.variantCounts[numbers[i]] = counts[i];
            }
            digests.variantsListed = true;
        }
        // Later parts may name tiles the first did not. Only those are looked up, in one call, and
        // the results match the numbers by position.
        std::vector<int32_t> unknown;
        for (const auto& drawn : drawnCounts) {
            if (digests.variantCounts.count(drawn.first) == 0) {
                unknown.push_back(drawn.first);
            }
        }
        if (!unknown.empty()) {
            const std::vector<int32_t> counts = variantCounts(unknown, digests.extension);
            for (size_t i = 0; i < unknown.size(); ++i) {
                digests.variantCounts[unknown[i]] = counts[i];
            }
        }
        for (const auto& drawn : drawnCounts) {
            // With 7_2 the highest drawn, a current count of 3 marks tile 7 as changed even though
            // its recorded images still match.
            if (digests.variantCounts[drawn.first] != drawn.second) {
                found.tiles.push_back(drawn.first);
            }
        }
    }
    // One tile can be noted for several variants and again for its count, so doubles are dropped.
    // std::unique removes only neighbours, hence the sort first.
    std::sort(found.tiles.begin(), found.tiles.end());
    found.tiles.erase(std::unique(found.tiles.begin(), found.tiles.end()), found.tiles.end());
    return found;
}

// Numbers past the tenth are only counted, which keeps messages short while `count` stays exact.
void addNumber(FirstTen& list, int32_t number) {
    if (list.numbers.size() < 10) {
        list.numbers.push_back(number);
    }
    ++list.count;
}

std::string listOf(const FirstTen& list) {
    const size_t shown = list.numbers.size();
    const int64_t more = list.count - static_cast<int64_t>(shown);
    std::string text;
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) {
            // " and " joins the last number only when nothing is left over. With more to come the
            // numbers keep their commas, and the "and 2 more" below closes the list.
            text += more == 0 && i + 1 == shown ? " and " : ", ";
        }
        text += std::to_string(list.numbers[i]);
    }
    if (more > 0) {
        text += " and " + std::to_string(more) + " more";
    }
    return text;
}

// `list` picks which of the lists in StaleParts gets the part, while `named` collects each part
// once over all of them. That relies on all notes of one part coming before those of the next.
void notePart(StaleParts& stale, FirstTen StaleParts::*list, int32_t index) {
    addNumber(stale.*list, index);
    // A part noted more than once is noted one time after another.
    if (stale.lastNamed != index) {
        addNumber(stale.named, index);
        stale.lastNamed = index;
    }
}

namespace {

// Notes the part under the group of `key` among `groups`, made when first met.
void noteInGroup(StaleParts& stale, std::vector<std::pair<std::string, FirstTen>>& groups,
                 const std::string& key, int32_t index) {
    // A linear search in a vector keeps the groups in the order they were first met, which is the
    // order of the clauses in the message.
    auto group =
        std::find_if(groups.begin(), groups.end(),
                     [&](const std::pair<std::string, FirstTen>& g) { return g.first == key; });
    if (group == groups.end()) {
        groups.emplace_back(key, FirstTen());
        // The iterator is taken anew because emplace_back may have moved the vector's storage.
        group = groups.end() - 1;
    }
    addNumber(group->second, index);
    // The same guard as in notePart: a part that falls into several groups still counts once in
    // `named`, so the message can say "that shard" for it.
    if (stale.lastNamed != index) {
        addNumber(stale.named, index);
        stale.lastNamed = index;
    }
}

}  // namespace

// One part can land in several places: one group for all its differing options together, one for
// each changed input, and the tile list.
void noteDifferences(StaleParts& stale, int32_t index, const Differences& differences,
                     const Provenance& then) {
    if (!differences.options.empty()) {
        noteInGroup(stale, stale.built, joinedWithAnd(differences.options), index);
        // Each part overwrites what the last one left. staleReason uses builtWith only when a
        // single group of options holds all parts. The input files are not copied, as commandWith
        // needs options only.
        stale.builtWith.format = then.format;
        stale.builtWith.overview = then.overview;
        stale.builtWith.compression = then.compression;
        stale.builtWith.web = then.web;
        stale.builtWith.seamless = then.seamless;
        stale.builtWith.transitions = then.transitions;
        stale.builtWith.variants = then.variants;
    }
    for (const std::string& input : differences.changed) {
        noteInGroup(stale, stale.changed, input, index);
    }
    if (!differences.tiles.empty()) {
        // The tiles of all parts go into one set, so the message names which tiles changed and
        // which parts are affected, but not which tile belongs to which part.
        stale.tiles.insert(differences.tiles.begin(), differences.tiles.end());
        notePart(stale, &StaleParts::tileParts, index);
    }
}

namespace {

// "tile 3" or "tiles 2, 5 and 7", the first ten of them named.
std::string tilesNamed(const std::set<int32_t>& tiles) {
    FirstTen list;
    for (int32_t tile : tiles) {
        addNumber(list, tile);
    }
    return (tiles.size() == 1 ? "tile " : "tiles ") + listOf(list);
}

}  // namespace

// Needs at least one noted part, or the text would begin with "; run". With default options and
// part 2 of 4 missing it gives "missing part 2 of 4; run that shard again (mapbuild --shard=2/4)".
std::string staleReason(const StaleParts& stale, const Provenance& now, bool tmx, int32_t count) {
    std::vector<std::string> clauses;
    if (stale.missing.count > 0) {
        clauses.push_back("missing " + partsNamed(stale.missing) + " of " + std::to_string(count));
    }
    if (stale.unreadable.count > 0) {
        clauses.push_back(partsNamed(stale.unreadable) + " unreadable");
    }
    if (stale.damaged.count > 0) {
        clauses.push_back(partsNamed(stale.damaged) + " damaged");
    }
    if (stale.otherVersion.count > 0) {
        clauses.push_back(partsNamed(stale.otherVersion) + " of another version");
    }
    for (const auto& group : stale.built) {
        clauses.push_back(partsNamed(group.second) + " built " + group.first);
    }
    for (const auto& group : stale.changed) {
        clauses.push_back(group.first + " changed since " + partsNamed(group.second));
    }
    if (!stale.tiles.empty()) {
        clauses.push_back(tilesNamed(stale.tiles) + " changed since " +
                          partsNamed(stale.tileParts));
    }
    const bool one = stale.named.count == 1;
    std::string text = joined(clauses, "; ") + "; run " + (one ? "that shard" : "those shards") +
                       " again (" + commandWith(now) + " --shard=" +
                       (one ? std::to_string(stale.named.numbers[0]) : std::string("I")) + "/" +
                       std::to_string(count) + ")";
    // Every part there and sound, all made with the same other options: the merge with those
    // mends it too.
    const bool asBuilt = stale.missing.count == 0 && stale.unreadable.count == 0 &&
                         stale.damaged.count == 0 && stale.otherVersion.count == 0 &&
                         stale.changed.empty() && stale.tiles.empty() && stale.built.size() == 1 &&
                         stale.built[0].second.count == count;
    // A group's key is the wording of its differing options, so one group holding `count` parts
    // means that they all differ from the current options in the same way.
    if (asBuilt) {
        text += ", or merge as they were built (" + commandWith(stale.builtWith) +
                (tmx ? " --tmx" : "") + " --merge=" + std::to_string(count) + ")";
    }
    return text;
}

// The lines stand in the order readMergeRecord takes them: heading, parts, tmx, provenance, tiles,
// outputs. A change of layout needs another heading in both functions, so that older records are
// turned away at the first line.
std::string mergeRecordText(int32_t count, bool tmx, const Provenance& provenance,
                            const std::vector<PartTile>& tiles,
                            const std::vector<std::string>& outputs) {
    std::string text = "mapbuild merge 2\nparts " + std::to_string(count) + "\ntmx " +
                       (tmx ? "yes" : "no") + "\n" + provenanceText(provenance) + tilesText(tiles) +
                       "outputs " + std::to_string(outputs.size()) + "\n";
    for (const std::string& path : outputs) {
        // The digest is taken during this call, so the outputs must already be complete at their
        // paths.
        text += fileDigest(path) + " " + path + "\n";
    }
    return text;
}

// Does not throw for a record that is absent or malformed; it returns early instead. Fields may
// then be partly filled, so callers must look at `read` before using them.
MergeRecord readMergeRecord(const std::string& path) {
    MergeRecord record;
    std::string why;
    std::unique_ptr<std::FILE, FileCloser> stream(openInputStream(path, why));
    if (!stream) {
        return record;
    }
    std::FILE* in = stream.get();
    // The readers need a digest to feed, but a merge record has no closing digest to compare it
    // with.
    Digest unused = newDigest();
    std::string text, tmx;
    int64_t count = 0, outputs = 0;
    if (!readRecordLine(in, unused, text) || text != "mapbuild merge 2" ||
        !readWord(in, unused, "parts ", text) || !parseCount(text, count) || count < 1 ||
        !readWord(in, unused, "tmx ", tmx) || (tmx != "yes" && tmx != "no") ||
        !readProvenance(in, unused, record.provenance) || !readTiles(in, unused, record.tiles) ||
        !readWord(in, unused, "outputs ", text) || !parseCount(text, outputs)) {
        return record;
    }
    for (int64_t o = 0; o < outputs; ++o) {
        if (!readRecordLine(in, unused, text) || text.size() < 34 ||
            !isDigest(text.substr(0, 32)) || text[32] != ' ') {
            return record;
        }
        record.outputs.emplace_back(text.substr(0, 32), text.substr(33));
    }
    // Bytes after the last announced output mean that the record is not what mergeRecordText
    // writes, so it is refused.
    if (std::fgetc(in) != EOF) {
        return record;
    }
    // The cast fits because parseCount stops at a billion. `read` is set last, after all the
    // checks have passed.
    record.count = static_cast<int32_t>(count);
    record.tmx = tmx == "yes";
    record.read = true;
    return record;
}

// `changedOutput` is one path and `moreOutputs` counts the others: "a.png" with 2 gives "a.png and
// 2 more outputs changed since the merge". An empty path means that no output changed.
std::string mergedReason(const MergeRecord& record, const Differences& differences,
                         const std::string& changedOutput, int64_t moreOutputs,
                         const Provenance& now) {
    std::vector<std::string> clauses;
    if (!differences.options.empty()) {
        clauses.push_back("merged " + joinedWithAnd(differences.options));
    }
    for (const std::string& input : differences.changed) {
        clauses.push_back(input + " changed since the merge");
    }
    if (!differences.tiles.empty()) {
        std::set<int32_t> tiles(differences.tiles.begin(), differences.tiles.end());
        clauses.push_back(tilesNamed(tiles) + " changed since the merge");
    }
    if (!changedOutput.empty()) {
        clauses.push_back(changedOutput +
                          (moreOutputs > 0
                               ? " and " + std::to_string(moreOutputs) +
                                     (moreOutputs > 1 ? " more outputs" : " more output")
                               : std::string()) +
                          " changed since the merge");
    }
    // The shard count comes from the record, so the new run is split as the merged one was, but
    // with the options of `now`.
    const std::string count = std::to_string(record.count);
    std::string text = joined(clauses, "; ") +
                       "; the parts it merged are gone: run the shards again (" + commandWith(now) +
                       " --shard=I/" + count + "), then the merge";
    // Only the options differ: the merge with those finds its record as it left it.
    if (differences.changed.empty() && differences.tiles.empty() && changedOutput.empty() &&
        !differences.options.empty()) {
        // This command uses the record's own options, and --tmx where that merge had it, since the
        // record keeps tmx apart from the provenance.
        text += ", or merge as before (" + commandWith(record.provenance) +
                (record.tmx ? " --tmx" : "") + " --merge=" + count + ")";
    }
    return text;
}

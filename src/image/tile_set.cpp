/*
 * Loads the images of given tile numbers into a set that owns them, finds numbered variants by
 * listing a folder, and folds counts kept by entry back into one per tile number. Both public
 * loaders share one loop; a failure list decides whether a bad image leaves a null entry or
 * throws. Counts from the folder listing can go to the noting loader, whose entries then form the
 * runs of equal numbers that the folding relies on.
 */
#include "image/tile_set.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "config/config_fields.h"
#include "image/surface.h"

// Null entries left by noted failures come through here too: SDL_FreeSurface ignores null.
TileSet::~TileSet() {
    for (SDL_Surface* tile : tiles) {
        SDL_FreeSurface(tile);
    }
}

namespace {

// Blit positions are 16-bit: a larger tile could not be placed.
constexpr int64_t kMaxTileSize = kSdlMaxBlitPosition;

SurfacePtr loadTile(const std::string& path) {
    SurfacePtr tile = loadImage(path);
    if (tile->w > kMaxTileSize || tile->h > kMaxTileSize) {
        fail(path, "cannot load image: it is too large (" + std::to_string(tile->w) + " x " +
                       std::to_string(tile->h) + "), at most " + std::to_string(kMaxTileSize) +
                       " pixels either way");
    }
    return tile;
}

TileSet loadTiles(const std::vector<int32_t>& numbers, const std::string& tileExtension,
                  std::vector<std::pair<int32_t, std::string>>* failures,
                  std::atomic<int64_t>* tilesLoaded, const std::vector<int32_t>* variantCounts) {
    TileSet tileSet;
    tileSet.extension = tileExtension;
    bool variants = false;
    // Counts that are all zero are treated like no counts: `variants` stays empty and entries
    // match `numbers` one to one. A list, when given, needs a count for each number.
    for (size_t i = 0; variantCounts != nullptr && i < numbers.size(); ++i) {
        variants = variants || (*variantCounts)[i] > 0;
    }
    if (!variants) {
        tileSet.numbers = numbers;
    }
    tileSet.tiles.reserve(numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) {
        const int32_t n = numbers[i];
        const int32_t count = variants ? (*variantCounts)[i] : 0;
        // Numbers {3, 5} with counts {2, 0} give the entries 3, 3, 3, 5 with variants 0, 1, 2, 0.
        for (int32_t k = 0; k <= count; ++k) {
            std::string path = variantPath(n, k, tileExtension);
            if (variants) {
                tileSet.numbers.push_back(n);
                tileSet.variants.push_back(k);
            }
            // A throw from here destroys `tileSet`, which frees the tiles loaded so far.
            if (failures == nullptr) {
                tileSet.tiles.push_back(loadTile(path).release());
            } else {
                try {
                    tileSet.tiles.push_back(loadTile(path).release());
                } catch (const Error& error) {
                    // The null keeps `tiles` in step with `numbers` and `variants`, already
                    // extended for this entry. A number is noted once per failing image, so it can
                    // appear repeatedly.
                    tileSet.tiles.push_back(nullptr);
                    failures->emplace_back(n, error.what());
                }
            }
            if (tilesLoaded != nullptr) {
                ++*tilesLoaded;
            }
        }
    }
    return tileSet;
}

// The value of `text` as a build writes a number in a file name (decimal, no sign, no leading
// zero), below 2^31: -1 for anything else.
int64_t plainNumber(const std::string& text) {
    // The limit of 10 digits keeps std::stoll in range; the INT32_MAX test below then drops values
    // such as 3000000000. "0" passes and "07" does not, so each value has one spelling.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0')) {
        return -1;
    }
    const int64_t value = std::stoll(text);
    return value <= INT32_MAX ? value : -1;
}

}  // namespace

TileSet loadTileSet(const std::vector<int32_t>& numbers, const std::string& tileExtension,
                    std::atomic<int64_t>* tilesLoaded) {
    return loadTiles(numbers, tileExtension, nullptr, tilesLoaded, nullptr);
}

TileSet loadTileSetNoting(const std::vector<int32_t>& numbers, const std::string& tileExtension,
                          std::vector<std::pair<int32_t, std::string>>& failures,
                          std::atomic<int64_t>* tilesLoaded,
                          const std::vector<int32_t>* variantCounts) {
    return loadTiles(numbers, tileExtension, &failures, tilesLoaded, variantCounts);
}

std::vector<int32_t> variantCounts(const std::vector<int32_t>& numbers,
                                   const std::string& tileExtension, const std::string& folder) {
    std::vector<int32_t> counts(numbers.size(), 0);
    DIR* listing = opendir(folder.c_str());
    // `closer` does not exist yet, so this early return closes the folder itself.
    if (listing == nullptr || numbers.empty()) {
        if (listing != nullptr) {
            closedir(listing);
        }
        return counts;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, closedir);
    // The variants found of each number, by its position: sorted once the folder is read.
    std::vector<std::vector<int32_t>> found(numbers.size());
    const std::string suffix = "." + tileExtension;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const size_t cut = name.find('_');
        // An underscore inside the extension is no separator. Past this test the length taken for
        // k cannot wrap below zero: "3_12.png" leaves 8 - 4 - 1 - 1 = 2 characters, and "9_.png"
        // leaves 0, which plainNumber rejects.
        if (cut == std::string::npos || cut + suffix.size() >= name.size()) {
            continue;
        }
        const int64_t n = plainNumber(name.substr(0, cut));
        const int64_t k = plainNumber(name.substr(cut + 1, name.size() - suffix.size() - cut - 1));
        if (n < 0 || k < 1) {
            continue;
        }
        // The binary search needs `numbers` ascending. The cast loses nothing, as plainNumber
        // returns at most INT32_MAX.
        auto at = std::lower_bound(numbers.begin(), numbers.end(), static_cast<int32_t>(n));
        if (at != numbers.end() && *at == n) {
            found[static_cast<size_t>(at - numbers.begin())].push_back(static_cast<int32_t>(k));
        }
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        std::vector<int32_t>& ks = found[i];
        // readdir promises no order, and the gap search needs one: 4, 1, 2 becomes 1, 2, 4 and
        // gives 2.
        std::sort(ks.begin(), ks.end());
        // Consecutive from 1: the first gap ends them.
        int32_t count = 0;
        for (int32_t k : ks) {
            if (k != count + 1) {
                break;
            }
            count = k;
        }
        counts[i] = count;
    }
    return counts;
}

bool hasVariants(const TileSet& tileSet) {
    return std::any_of(tileSet.variants.begin(), tileSet.variants.end(),
                       [](int32_t k) { return k > 0; });
}

std::vector<int64_t> countsByTileNumber(const TileSet& tileSet,
                                        const std::vector<int64_t>& entryCounts) {
    std::vector<int64_t> counts;
    for (size_t i = 0; i < entryCounts.size(); ++i) {
        // Equal numbers must be adjacent, and `entryCounts` no longer than `tileSet.numbers`. The
        // first entry opens a sum before back() is used.
        if (i == 0 || tileSet.numbers[i] != tileSet.numbers[i - 1]) {
            counts.push_back(0);
        }
        counts.back() += entryCounts[i];
    }
    return counts;
}

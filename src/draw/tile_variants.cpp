/*
 * Picks which image of a tile a cell shows, its own or a numbered variant, by hashing the cell's
 * place and tile number, so the same map gives the same picture with no stored choice.
 * variantCounts reads from a folder how many variants a number has. The entry tables list a
 * number's images side by side, its own (0) first, and pickVariants rewrites a grid in place from
 * positions among the distinct numbers to positions in that table, so it must run once per grid.
 * countsByTileNumber folds counts per entry back into counts per number.
 */
#include "draw/tile_variants.h"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "common/parallel.h"

namespace {

// The value of `text` as a build writes a number in a file name (decimal, no sign, no leading
// zero), below 2^31: -1 for anything else.
int64_t plainNumber(const std::string& text) {
    // Ten digits at most keep stoll from throwing; 2147483648 passes here and is refused by the
    // range test below. A lone 0 gives 0, while 07 gives -1.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos ||
        (text.size() > 1 && text[0] == '0')) {
        return -1;
    }
    const int64_t value = std::stoll(text);
    return value <= INT32_MAX ? value : -1;
}

}  // namespace

uint64_t variantMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

uint64_t variantHash(uint32_t column, uint32_t row, uint32_t n) {
    // n is mixed on its own first: a plain xor would give row 1 of tile 0 and row 0 of tile 1 the
    // same hash.
    return variantMix(((uint64_t{column} << 32) | row) ^ variantMix(n));
}

int32_t pickedVariant(uint32_t column, uint32_t row, uint32_t n, int32_t variantCount) {
    // The remainder runs from 0, the tile's own image, to variantCount. A count of -1 would divide
    // by zero.
    return static_cast<int32_t>(variantHash(column, row, n) % (uint64_t(variantCount) + 1));
}

std::string variantPath(int32_t n, int32_t k, const std::string& tileExtension) {
    if (k == 0) {
        return tilePath(n, tileExtension);
    }
    return "tuiles/" + std::to_string(n) + "_" + std::to_string(k) + "." + tileExtension;
}

// numbers must be ascending for the binary search below. A folder that does not open gives a count
// of 0 for them all.
std::vector<int32_t> variantCounts(const std::vector<int32_t>& numbers,
                                   const std::string& tileExtension, const std::string& folder) {
    std::vector<int32_t> counts(numbers.size(), 0);
    DIR* listing = opendir(folder.c_str());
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
        // An underscore inside the suffix is refused here, so the unsigned length taken below
        // cannot wrap: 12_3.png gives 8 - 4 - 2 - 1 = 1 digit.
        if (cut == std::string::npos || cut + suffix.size() >= name.size()) {
            continue;
        }
        const int64_t n = plainNumber(name.substr(0, cut));
        const int64_t k = plainNumber(name.substr(cut + 1, name.size() - suffix.size() - cut - 1));
        if (n < 0 || k < 1) {
            continue;
        }
        auto at = std::lower_bound(numbers.begin(), numbers.end(), static_cast<int32_t>(n));
        if (at != numbers.end() && *at == n) {
            found[static_cast<size_t>(at - numbers.begin())].push_back(static_cast<int32_t>(k));
        }
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        std::vector<int32_t>& ks = found[i];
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

void pickVariants(const IntGrid& grid, int32_t firstRow, const std::vector<int32_t>& entryNumbers,
                  const std::vector<int32_t>& entryVariants) {
    // Without variants there is one entry per number, so the positions in the grid are already
    // entry positions.
    if (std::none_of(entryVariants.begin(), entryVariants.end(), [](int32_t k) { return k > 0; })) {
        return;
    }
    // By position among the distinct numbers: the first entry, the count of images (variants
    // and the tile's own) and mix(n), which every cell of n shares.
    std::vector<int32_t> firstEntry;
    std::vector<uint64_t> images, mixed;
    for (size_t i = 0; i < entryNumbers.size(); ++i) {
        // Numbers 5, 5, 5, 8 with variants 0, 1, 2, 0 give firstEntry 0, 3 and images 3, 1. The
        // table must open with a variant 0, or back() has no element.
        if (entryVariants[i] == 0) {
            firstEntry.push_back(static_cast<int32_t>(i));
            images.push_back(1);
            mixed.push_back(variantMix(static_cast<uint32_t>(entryNumbers[i])));
        } else {
            ++images.back();
        }
    }
    forParts(grid.width, columnsPerPart(grid.height), [&](int64_t begin, int64_t end) {
        for (int64_t column = begin; column < end; ++column) {
            int32_t* cells = grid[static_cast<int32_t>(column)];
            const uint64_t high = uint64_t(column) << 32;
            for (int32_t row = 0; row < grid.height; ++row) {
                const size_t p = static_cast<size_t>(cells[row]);
                // Must stay equal to variantHash, with mix(n) taken ready. firstRow turns the row
                // into the map's, so a band picks what the whole map would.
                const uint64_t h = variantMix((high | uint32_t(firstRow + row)) ^ mixed[p]);
                cells[row] =
                    firstEntry[p] + static_cast<int32_t>(images[p] == 1 ? 0 : h % images[p]);
            }
        }
    });
}

void pickVariants(const IntGrid& grid, int32_t firstRow, const TileSet& tileSet) {
    pickVariants(grid, firstRow, tileSet.numbers, tileSet.variants);
}

std::vector<int64_t> countsByTileNumber(const TileSet& tileSet,
                                        const std::vector<int64_t>& entryCounts) {
    std::vector<int64_t> counts;
    for (size_t i = 0; i < entryCounts.size(); ++i) {
        // Equal numbers must be adjacent: numbers 5, 5, 8 with counts 2, 3, 4 give 5, 4.
        if (i == 0 || tileSet.numbers[i] != tileSet.numbers[i - 1]) {
            counts.push_back(0);
        }
        counts.back() += entryCounts[i];
    }
    return counts;
}

#include "grid/tile_variants.h"

#include <gtest/gtest.h>

namespace {

TEST(TileVariants, TheHashGivesTheDocumentedVectorsInColumnRowNumberOrder) {
    EXPECT_EQ(variantHash(0, 0, 0), 0xa706dd2f4d197e6fu);
    // Column 5, row 7, tile number 3: any other order of the three gives another value.
    EXPECT_EQ(variantHash(5, 7, 3), 0xadf48da023d8b761u);
    EXPECT_NE(variantHash(7, 5, 3), 0xadf48da023d8b761u);
    EXPECT_NE(variantHash(3, 7, 5), 0xadf48da023d8b761u);
    // The finaliser's own well-known first output, of the seed 0.
    EXPECT_EQ(variantMix(0), 0xe220a8397b1dcdafu);
    EXPECT_EQ(pickedVariant(5, 7, 3, 0), 0);
    EXPECT_EQ(pickedVariant(5, 7, 3, 2), static_cast<int32_t>(0xadf48da023d8b761u % 3));
    // The whole map's columns and rows: beyond 16 bits, up to 2^31 - 1.
    EXPECT_EQ(variantHash(0x7fffffffu, 1, 9),
              variantMix((uint64_t{0x7fffffffu} << 32 | 1) ^ variantMix(9)));
}

TEST(TileVariants, CellsPickTheirEntryByTheirPlaceInTheWholeMap) {
    // Tile numbers 2 (two variants), 6 (none) and 9 (one): entries 0-2, 3, 4-5.
    const std::vector<int32_t> numbers = {2, 2, 2, 6, 9, 9};
    const std::vector<int32_t> variants = {0, 1, 2, 0, 0, 1};
    const int32_t first[] = {0, 3, 4}, count[] = {2, 0, 1}, number[] = {2, 6, 9};
    // A band of the map from row 100, its cells positions among 2, 6 and 9.
    IntGrid band = allocGrid(5, 4);
    for (int32_t column = 0; column < band.width; ++column) {
        for (int32_t row = 0; row < band.height; ++row) {
            band[column][row] = (column + row) % 3;
        }
    }
    pickVariants(band, 100, numbers, variants);
    for (int32_t column = 0; column < band.width; ++column) {
        for (int32_t row = 0; row < band.height; ++row) {
            const int32_t p = (column + row) % 3;
            const uint64_t h =
                variantHash(static_cast<uint32_t>(column), static_cast<uint32_t>(100 + row),
                            static_cast<uint32_t>(number[p]));
            EXPECT_EQ(band[column][row], first[p] + static_cast<int32_t>(h % (count[p] + 1)))
                << column << ", " << row;
        }
    }
    freeGrid(band);
    // Without variants the positions stay as they are.
    IntGrid plain = allocGrid(2, 1);
    plain[0][0] = 1;
    plain[1][0] = 0;
    pickVariants(plain, 0, {4, 8}, {});
    pickVariants(plain, 0, {4, 8}, {0, 0});
    EXPECT_EQ(plain[0][0], 1);
    EXPECT_EQ(plain[1][0], 0);
    freeGrid(plain);
}

}  // namespace

/*
 * Runs the legend writer on streams held in memory and compares its text with lines built the
 * plain way, so its block copies and carried digits are checked against simple string joining. A
 * stream that refuses every write covers failure, and the warning for empty legends is tested
 * apart, without any stream.
 */
#include "legend/write_legend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "grid/tile_number.h"

namespace {

using Names = std::vector<std::string>;

// The lines writeLegendLines gives for three lists, as one string.
std::string legendOf(const Names& first, const Names& second, const Names& third) {
    const Names names[3] = {first, second, third};
    char* buffer = nullptr;
    size_t size = 0;
    // The stream allocates the buffer and sets its address and size when flushed or closed, so
    // both are read only after fclose. The buffer then belongs to the caller, who must free it.
    std::FILE* stream = open_memstream(&buffer, &size);
    writeLegendLines(stream, names);
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// Gives prefix0, prefix1 and so on, so a name in a line shows which index produced it.
Names numbered(const std::string& prefix, int count) {
    Names names;
    for (int i = 0; i < count; ++i)
        names.push_back(prefix + std::to_string(i));
    return names;
}

TEST(WriteLegendLines, ThirdListVariesFastestAndLineNIsTileNumberN) {
    std::string legend = legendOf(numbered("a", 2), numbered("b", 3), numbered("c", 4));
    std::istringstream lines(legend);
    std::string line;
    int n = 0;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j) {
            // n runs on through all three loops without a reset, from 0 to 23.
            for (int k = 0; k < 4; ++k, ++n) {
                ASSERT_TRUE(std::getline(lines, line));
                EXPECT_EQ(n, tileNumber(i, j, k, 3, 4));
                EXPECT_EQ(line, std::to_string(n) + " : a" + std::to_string(i) + ", b" +
                                    std::to_string(j) + ", c" + std::to_string(k) + ".");
            }
        }
    }
    // No line may follow the last one. getline would also accept a final line without its newline,
    // hence the separate check of the last character.
    EXPECT_FALSE(std::getline(lines, line));
    EXPECT_EQ(legend.back(), '\n');
}

TEST(WriteLegendLines, NumbersCarryIntoEveryNewDigitAndLinesCrossEveryBuffer) {
    // 2 × 30 × 1000 lines: numbers from 0 to 59999, and long names that fill many buffers.
    Names first = {std::string(300, 'x'), "y"};
    Names second = numbered("b", 30);
    // A thousand endings per pair of names make the number carry, as from 999 to 1000, both inside
    // the inner loop and where the middle text changes.
    Names third = numbered("c", 1000);
    std::string expected;
    for (int i = 0, n = 0; i < 2; ++i)
        for (int j = 0; j < 30; ++j)
            for (int k = 0; k < 1000; ++k, ++n)
                expected += std::to_string(n) + " : " + first[i] + ", " + second[j] + ", " +
                            third[k] + ".\n";
    std::string legend = legendOf(first, second, third);
    EXPECT_EQ(legend.size(), expected.size());
    // Compared as a plain truth value so that a mismatch does not print two texts of several
    // megabytes.
    EXPECT_TRUE(legend == expected);
}

TEST(WriteLegendLines, AnEmptyListGivesNoLine) {
    EXPECT_EQ(legendOf({}, {"x", "y"}, {"z"}), "");
    EXPECT_EQ(legendOf({"x"}, {}, {"z"}), "");
    EXPECT_EQ(legendOf({"x"}, {"y"}, {}), "");
}

TEST(WriteLegendLines, NamesAreWrittenByteForByteWhateverTheirLength) {
    std::string longName(5000, 'q');
    // The explicit length keeps the b after the NUL; built from the pointer alone, the string
    // would stop at three characters.
    std::string odd = std::string("a%s\0b", 5);  // no format directive, NUL kept
    EXPECT_EQ(legendOf({longName}, {odd}, {"-"}), "0 : " + longName + ", " + odd + ", -.\n");
}

// A stream whose every write fails (0, as the C library wants a failure told), counting how
// often it is asked.
ssize_t failingWrite(void* cookie, const char*, size_t) {
    // The cookie is the address of the test's counter, handed over by fopencookie.
    ++*static_cast<int*>(cookie);
    return 0;
}

TEST(WriteLegendLines, StopsAtTheFirstFailedWrite) {
    int writes = 0;
    cookie_io_functions_t functions = {nullptr, failingWrite, nullptr, nullptr};
    std::FILE* stream = fopencookie(&writes, "w", functions);
    // A stream buffer of 64 bytes is far smaller than the writer's own, so its first full buffer
    // reaches failingWrite at once.
    std::setvbuf(stream, nullptr, _IOFBF, 64);
    // These lists stand for 100 million lines, so a writer that carried on after the failure would
    // ask many more times.
    const Names names[3] = {numbered("a", 1000), numbered("b", 1000), numbered("c", 100)};
    writeLegendLines(stream, names);
    EXPECT_TRUE(std::ferror(stream));
    // Read before fclose, which may try to flush again and raise the counter.
    EXPECT_LE(writes, 2);
    std::fclose(stream);
}

TEST(EmptyLegendWarning, NamesTheFirstListWithACountBelowOne) {
    const std::string paths[3] = {"soils.txt", "relief.txt", "climate.txt"};
    // Each row pairs with the expected text at the same position. In the last row all three counts
    // are below 1, and only the first list is named.
    const int32_t counts[][3] = {{2, 3, 4}, {2, 0, 4}, {1, 1, -7}, {0, -1, 0}};
    const char* expected[] = {
        "",
        "relief.txt: class count 0: the legend has no lines",
        "climate.txt: class count -7: the legend has no lines",
        "soils.txt: class count 0: the legend has no lines",
    };
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(emptyLegendWarning(paths, counts[c]), expected[c]);
}

}  // namespace

/*
 * Exercises the list configuration and class list readers on texts held in memory. Each case opens
 * a text as a stream and calls the readers on it in file order, since a later call goes on where
 * the one before stopped. Where an error's message is compared, it is compared whole, which pins
 * the value's position and the field's name.
 */
#include "config/list_config.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace {

// A read-only stream over a string. The file reads straight from the buffer of `text`, so it is
// opened on the member after the move, not on the parameter, and closed in the destructor body
// before `text` is destroyed. Passing the size lets a text hold NUL bytes.
struct Stream {
    std::string text;
    std::FILE* file;
    explicit Stream(std::string t) : text(std::move(t)) {
        file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    }
    ~Stream() { std::fclose(file); }
};

TEST(ReadListConfig, ReadsThreeOrFourPaths) {
    Stream three("soil.txt\r\nrelief.txt\r\nclimate.txt\r\n");
    ListConfig config = readListConfig(three.file, false, "configListe.txt");
    EXPECT_EQ(config.classListPath[0], "soil.txt");
    EXPECT_EQ(config.classListPath[1], "relief.txt");
    EXPECT_EQ(config.classListPath[2], "climate.txt");
    EXPECT_EQ(config.legendPath, "");

    Stream four("a b c legend.txt");
    EXPECT_EQ(readListConfig(four.file, true, "configListe.txt").legendPath, "legend.txt");

    // Three words with the legend path wanted: the fourth read meets the end of the file, hence
    // value 4.
    Stream short_("a b c");
    try {
        readListConfig(short_.file, true, "configListe.txt");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(),
                     "configListe.txt: value 4 (legendPath): expected a path, found the end of the "
                     "file");
    }
}

TEST(ReadClassList, CountThenExactlyThatManyNames) {
    // Newline, spaces, tab and CRLF all separate words here, and the two words after "ice" stay
    // unread because the count is 3.
    Stream list("3\n  sea\tland\r\nice extra names\n");
    EXPECT_EQ(readClassCount(list.file, "l.txt"), 3);
    std::vector<std::string> names = readClassNames(list.file, 3, "l.txt");
    EXPECT_EQ(names, (std::vector<std::string>{"sea", "land", "ice"}));

    Stream none("0 a b");
    EXPECT_EQ(readClassCount(none.file, "l.txt"), 0);
    EXPECT_TRUE(readClassNames(none.file, 0, "l.txt").empty());
    EXPECT_TRUE(readClassNames(none.file, -4, "l.txt").empty());
}

TEST(ReadClassList, NamesPresentAreAsManyAsTheFileHoldsUpToTheCount) {
    const struct {
        const char* text;
        int32_t count;
        std::vector<std::string> names;
    } cases[] = {
        {"3 sea sand", 3, {"sea", "sand"}},
        {"2 sea sand ice", 2, {"sea", "sand"}},
        {"2147483647 a", 2147483647, {"a"}},
        {"0 a", 0, {}},
        {"-1 a", -1, {}},
    };
    for (const auto& c : cases) {
        Stream list(c.text);
        // Called only to move the stream past the count; the limit used below comes from the
        // table.
        readClassCount(list.file, "l.txt");
        EXPECT_EQ(readClassNamesPresent(list.file, c.count, "l.txt"), c.names) << c.text;
    }
}

TEST(ReadClassList, TheWordsAfterTheNamesAreCounted) {
    const struct {
        const char* text;
        int32_t count;
        int64_t left;
    } cases[] = {
        {"2 sea sand", 2, 0},     {"2 sea sand\n\n", 2, 0},
        {"2 sea sand ice", 2, 1}, {"2\nsea\r\nsand\r\nice\r\nrock\r\nmud\r\n", 2, 3},
        {"3 sea sand", 3, 0},
    };
    for (const auto& c : cases) {
        Stream list(c.text);
        readClassCount(list.file, "l.txt");
        // For the text with count 3 and two names this already reaches the end of the file, so 0
        // words are left.
        readClassNamesPresent(list.file, c.count, "l.txt");
        EXPECT_EQ(countWordsLeft(list.file, "l.txt"), c.left) << c.text;
    }
}

TEST(ReadClassList, ErrorsSayWhatIsMissing) {
    Stream shortList("5 a b c");
    readClassCount(shortList.file, "soils.txt");
    try {
        readClassNames(shortList.file, 5, "soils.txt");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "soils.txt: 5 class names expected, the file ends after 3");
    }

    // A huge count in a short file fails on what is there, without reserving for the count.
    Stream hugeCount("2147483647 a");
    readClassCount(hugeCount.file, "l.txt");
    EXPECT_THROW(readClassNames(hugeCount.file, 2147483647, "l.txt"), Error);

    // Names that hold a NUL byte, anywhere in the word, at any place in the list.
    const struct {
        // Built with an explicit length, since a plain literal would end at its first NUL: "3 ab",
        // the NUL and "cd x y" make 11 bytes. In the second text the NUL is a word by itself, at
        // index 2 and so value 4.
        std::string text;
        const char* error;
    } nulCases[] = {
        {std::string("3 ab\0cd x y", 11),
         "l.txt: value 2 (className[0]): expected a class name, found \"ab\\x00cd\", which holds "
         "a NUL byte"},
        {std::string("3\nx y\n\0", 7),
         "l.txt: value 4 (className[2]): expected a class name, found \"\\x00\", which holds a "
         "NUL byte"},
    };
    for (const auto& c : nulCases) {
        Stream list(c.text);
        readClassCount(list.file, "l.txt");
        try {
            readClassNames(list.file, 3, "l.txt");
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }

    Stream badCount("three a b c");
    try {
        readClassCount(badCount.file, "l.txt");
        FAIL() << "no error";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(),
                     "l.txt: value 1 (classCount): expected an integer, found \"three\"");
    }
}

}  // namespace

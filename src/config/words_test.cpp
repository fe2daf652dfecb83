/*
 * Exercises the word reader directly, below the configuration formats, and checks how quoteWord
 * renders words in messages. Error cases go through errorOf, which runs a few reads on a fresh
 * stream and hands back the message.
 */
#include "config/words.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace {

// The name readers put the kind text into their messages; the integer reader does not use it, so
// integer fields carry nullptr.
const ConfigField kFirst = {1, "first", "a path", 0, 0};
const ConfigField kSecond = {2, "second", nullptr, 0, 0};
const ConfigField kN = {1, "n", nullptr, 0, 0};
const ConfigField kPath = {1, "path", "a path", 0, 0};

// The reads come as a plain function pointer, so the lambdas passed in cannot capture anything. An
// empty result means that no Error was thrown.
std::string errorOf(const char* text, void (*read)(WordReader&)) {
    std::FILE* stream =
        fmemopen(const_cast<char*>(text), std::char_traits<char>::length(text), "r");
    WordReader reader = startReading(stream, "f.txt");
    std::string message;
    try {
        read(reader);
    } catch (const Error& error) {
        message = error.what();
    }
    std::fclose(stream);
    return message;
}

TEST(ReadWord, SplitsOnEveryKindOfWhitespaceAndCountsValues) {
    char text[] = " \t\r\nalpha\vbeta\f\r\ngamma  \n";
    // The size leaves out the terminating NUL, which is not whitespace and would otherwise be read
    // as a fourth word.
    std::FILE* stream = fmemopen(text, sizeof text - 1, "r");
    WordReader reader = startReading(stream, "f.txt");
    std::string word;
    ASSERT_TRUE(readWord(reader, word));
    EXPECT_EQ(word, "alpha");
    ASSERT_TRUE(readWord(reader, word));
    EXPECT_EQ(word, "beta");
    ASSERT_TRUE(readWord(reader, word));
    EXPECT_EQ(word, "gamma");
    EXPECT_EQ(reader.position, 3);
    EXPECT_FALSE(readWord(reader, word));
    // Asking again after the end must give the same answer, not an error.
    EXPECT_FALSE(readWord(reader, word));
    std::fclose(stream);
}

TEST(ReadValues, ErrorsNameFilePositionFieldAndWhatWasFound) {
    EXPECT_EQ(errorOf("a 12abc",
                      [](WordReader& r) {
                          readNameValue(r, kFirst);
                          readIntValue(r, kSecond);
                      }),
              "f.txt: value 2 (second): expected an integer, found \"12abc\"");
    EXPECT_EQ(errorOf("a",
                      [](WordReader& r) {
                          readNameValue(r, kFirst);
                          readIntValue(r, kSecond);
                      }),
              "f.txt: value 2 (second): expected an integer, found the end of the file");
    EXPECT_EQ(errorOf("  \n", [](WordReader& r) { readNameValue(r, kFirst); }),
              "f.txt: value 1 (first): expected a path, found the end of the file");
    // The escape byte appears as the four characters \x1b, so a message holds no raw control
    // character.
    EXPECT_EQ(errorOf("\x1b[2J", [](WordReader& r) { readIntValue(r, kN); }),
              "f.txt: value 1 (n): expected an integer, found \"\\x1b[2J\"");
}

TEST(ReadValues, NameWithNulByteIsRefused) {
    char text[] = "ab\0cd";
    // The length of 5 covers the bytes on both sides of the NUL, so the reader meets it inside the
    // word.
    std::FILE* stream = fmemopen(text, 5, "r");
    WordReader reader = startReading(stream, "f.txt");
    EXPECT_THROW(readNameValue(reader, kPath), Error);
    std::fclose(stream);
}

TEST(QuoteWord, CutsLongWordsAndSaysTheirLength) {
    std::string longWord(500, 'x');
    // The first 60 bytes are shown and the full length follows the closing quote.
    EXPECT_EQ(quoteWord(longWord), "\"" + std::string(60, 'x') + "\" (500 bytes)");
    // A quote inside the word is written as \x22, so it cannot be mistaken for the closing one.
    EXPECT_EQ(quoteWord("a\"b"), "\"a\\x22b\"");
}

}  // namespace

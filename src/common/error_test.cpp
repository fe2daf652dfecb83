#include "common/error.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeForTerminal, ControlsAndStrayBytesAreShownAsValuesAre) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain.png: cannot open", "plain.png: cannot open"},
        {"\x1b]0;pwn\x07", "\\x1b]0;pwn\\x07"},
        {"a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd"},
        {"del\x7f", "del\\x7f"},
        // C1 controls in UTF-8, which terminals obey as they do ESC sequences.
        {"\xc2\x80\xc2\x85\xc2\x9b", "\\xc2\\x80\\xc2\\x85\\xc2\\x9b"},
        {"\xc2\xa0\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\x94",
         "\xc2\xa0\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8f\x94"},
        // Bytes that start no valid sequence: alone, cut short, overlong, a surrogate.
        {"\xff\x9b", "\\xff\\x9b"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        // Already escaped values stay as they are.
        {"value \"\\x1b\"", "value \"\\x1b\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeForTerminal(c.text), c.shown) << c.shown;
}

}  // namespace

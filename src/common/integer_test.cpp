/*
 * Runs parseInt32 and writtenNumber over tables of words at the edges of what they take. The two
 * differ on purpose in the tables: "007" and "+8" are numbers to the first and refused by the
 * second, and a value too large is refused by the first but saturates in the second.
 */
#include "common/integer.h"

#include <gtest/gtest.h>

namespace {

struct IntCase {
    const char* word;
    bool valid;
    // Compared only when `valid` is true; refused rows carry 0 as filler.
    int32_t value;
};

TEST(ParseInt32, AcceptsWholeWordsOfSignAndDigitsWithin32Bits) {
    const IntCase cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"007", true, 7},
        {"+8", true, 8},
        {"-5", true, -5},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"00000000000000000000042", true, 42},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999", false, 0},
        {"99999999999999999999999999999", false, 0},
        {"12abc", false, 0},
        {"x", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {"", false, 0},
        {"0x10", false, 0},
        {"1.5", false, 0},
        {"+-1", false, 0},
        {"1e3", false, 0},
    };
    for (const IntCase& c : cases) {
        // No row expects -12345, so a word accepted without setting `value` fails the comparison.
        int32_t value = -12345;
        EXPECT_EQ(parseInt32(c.word, value), c.valid) << c.word;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.word;
        }
    }
}

TEST(WrittenNumber, TakesDigitsWithoutSignOrLeadingZero) {
    // The row INT64_MAX - 1 shows that saturation does not start too early. For "-1" the result -1
    // means refused, not the number read.
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {"10", 10},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775806", INT64_MAX - 1},
        {"99999999999999999999999999999", INT64_MAX},
        {"00", -1},
        {"07", -1},
        {"+1", -1},
        {"-1", -1},
        {"1a", -1},
        {" 1", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writtenNumber(c.text), c.value) << c.text;
    }
}

}  // namespace

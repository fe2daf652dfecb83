#include "serve/served_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ServedFiles, OnlyTheMapsOutputsByTheirNamesHaveAType) {
    ServedMap map{"west/isle", "bmp", "png"};
    struct Case {
        const char* path;
        const char* type;  // nullptr: not served
    };
    const Case cases[] = {
        {"west/isle.html", "text/html; charset=utf-8"},
        {"west/isle_apercu.bmp", "image/bmp"},
        {"west/isle_16_32.bmp", "image/bmp"},
        {"west/isle_0_0.bmp", "image/bmp"},
        {"west/isle_tiles/0/0/0.png", "image/png"},
        {"west/isle_tiles/3/12/7.png", "image/png"},
        {"west/isle_tiles/data/16_0.js", "text/javascript; charset=utf-8"},
        // Other formats, names and numbers not as a build writes them.
        {"west/isle_apercu.png", nullptr},
        {"west/isle_16_32.png", nullptr},
        {"west/isle_tiles/0/0/0.webp", nullptr},
        {"west/isle_016_32.bmp", nullptr},
        {"west/isle_-1_32.bmp", nullptr},
        {"west/isle_1_32_4.bmp", nullptr},
        {"west/isle_tiles/0/0/0.png.tmp-abc", nullptr},
        {"west/.isle_0_0.bmp.tmp-abc", nullptr},
        {"west/isle_tiles/0/0", nullptr},
        {"west/isle_tiles/", nullptr},
        {"west/isle_tiles/x/0/0.png", nullptr},
        {"west/isle_tiles/data/16.js", nullptr},
        {"west/isle_tiles/../../isle.html", nullptr},
        {"west/isle.part-0-of-2", nullptr},
        {"west/isle.merge", nullptr},
        {"west/isle.tmx", nullptr},
        {"west/isle", nullptr},
        {"isle.html", nullptr},
        {"", nullptr},
        {"west/isle_99999999999_0.bmp", nullptr},
    };
    for (const Case& c : cases) {
        const char* type = servedContentType(map, c.path);
        if (c.type == nullptr) {
            EXPECT_EQ(type, nullptr) << c.path;
        } else {
            ASSERT_NE(type, nullptr) << c.path;
            EXPECT_STREQ(type, c.type) << c.path;
        }
    }
    ServedMap webp{"isle", "webp", "webp"};
    EXPECT_STREQ(servedContentType(webp, "isle_tiles/1/0/1.webp"), "image/webp");
    EXPECT_STREQ(servedContentType(webp, "isle_0_0.webp"), "image/webp");
}

TEST(ServedFiles, ThePageAddressEncodesEachPartOfTheName) {
    EXPECT_EQ(pageAddress("isle"), "isle.html");
    EXPECT_EQ(pageAddress("west/my isle"), "west/my%20isle.html");
    EXPECT_EQ(pageAddress("a#b?c%d"), "a%23b%3Fc%25d.html");
    EXPECT_EQ(pageAddress("\xc3\xa9t\xc3\xa9"), "%C3%A9t%C3%A9.html");
}

TEST(ServedFiles, ChangedImagesAreThoseOfAnotherStampOrNew) {
    std::map<std::string, FileStamp> before = {
        {"0/0/0", {1, 10, 5}}, {"1/0/0", {2, 10, 5}}, {"1/1/0", {3, 10, 5}}};
    std::map<std::string, FileStamp> after = {
        {"0/0/0", {1, 10, 5}}, {"1/0/0", {7, 10, 5}}, {"1/1/0", {3, 11, 5}}, {"1/0/1", {8, 10, 5}}};
    EXPECT_EQ(changedImages(before, after), (std::vector<std::string>{"1/0/0", "1/0/1", "1/1/0"}));
    EXPECT_TRUE(changedImages(after, after).empty());
}

TEST(ServedFiles, JsonStringsEscapeQuotesControlsAndMarkup) {
    EXPECT_EQ(jsonString("a\"b\\c\n</script>"), "\"a\\\"b\\\\c\\u000a\\u003c/script\\u003e\"");
    EXPECT_EQ(jsonString("\xc3\xa9"), "\"\xc3\xa9\"");
    EXPECT_EQ(jsonString("\xff"), "\"\\ufffd\"");
}

}  // namespace

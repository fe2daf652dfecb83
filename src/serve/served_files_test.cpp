/*
 * Checks which paths a map's outputs answer to and with which content type, how page addresses and
 * JSON strings are encoded, and how output files are told apart by their stamps. The cases on
 * names and texts compare plain values. One test builds a small tree in a temporary folder, calls
 * outputStamps before and after files are rewritten, and hands both results to changedImages. It
 * uses relative paths, so it enters that folder first and leaves it again before deleting the
 * tree.
 */
#include "serve/served_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

TEST(ServedFiles, OnlyTheMapsOutputsByTheirNamesHaveAType) {
    // The cases below tie "bmp" to the isle_apercu and isle_16_32 images and "png" to the tiles,
    // so the right name with the other format has no type.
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
            // A missing type ends the test; a wrong one is reported by the next check and the loop
            // goes on.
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
    // The slash stays, as it separates the parts. A raw # or ? would end the path of a URL, and a
    // raw % would start an escape.
    EXPECT_EQ(pageAddress("west/my isle"), "west/my%20isle.html");
    EXPECT_EQ(pageAddress("a#b?c%d"), "a%23b%3Fc%25d.html");
    // Bytes outside ASCII are encoded one by one, so one two-byte character gives two escapes.
    EXPECT_EQ(pageAddress("\xc3\xa9t\xc3\xa9"), "%C3%A9t%C3%A9.html");
}

TEST(ServedFiles, ChangedImagesAreThoseOfAnotherStampOrNew) {
    std::map<std::string, FileStamp> before = {
        {"0/0/0", {1, 10, 5}}, {"1/0/0", {2, 10, 5}}, {"1/1/0", {3, 10, 5}}};
    std::map<std::string, FileStamp> after = {
        {"0/0/0", {1, 10, 5}}, {"1/0/0", {7, 10, 5}}, {"1/1/0", {3, 11, 5}}, {"1/0/1", {8, 10, 5}}};
    // 1/0/0 and 1/1/0 differ in one field each, 1/0/1 is new and 0/0/0 is equal in both. The names
    // come sorted.
    EXPECT_EQ(changedImages(before, after), (std::vector<std::string>{"1/0/0", "1/0/1", "1/1/0"}));
    EXPECT_TRUE(changedImages(after, after).empty());
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Writes `path` anew as a build does: beside it, then renamed over it.
void replaceText(const std::string& path, const std::string& text) {
    writeText(path + ".part", text);
    // The old file still exists while the new one is written, so the two cannot share an inode.
    ASSERT_EQ(std::rename((path + ".part").c_str(), path.c_str()), 0);
}

TEST(ServedFiles, TheOutputStampsNameThePyramidImagesTheDataFilesAndThePage) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char folder[] = "/tmp/served-files-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    char* was = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(folder), 0);
    // Parents come before their children, since mkdir makes one level at a time.
    for (const char* made : {"map", "map/west", "map/west/isle_tiles", "map/west/isle_tiles/0",
                             "map/west/isle_tiles/0/0", "map/west/isle_tiles/1",
                             "map/west/isle_tiles/1/1", "map/west/isle_tiles/data"}) {
        ASSERT_EQ(mkdir(made, 0777), 0) << made;
    }
    const std::string tiles = "map/west/isle_tiles/";
    for (const std::string& file : {tiles + "0/0/0.png", tiles + "1/1/0.png", tiles + "data/0_0.js",
                                    tiles + "data/16_0.js", std::string("map/west/isle.html"),
                                    // Not as a build names them, or of another format: passed over.
                                    tiles + "1/1/00.png", tiles + "1/1/0.webp",
                                    tiles + "1/1/.0.png.tmp-abcdef", tiles + "data/16.js"}) {
        writeText(file, "x");
    }
    // A link is no output.
    ASSERT_EQ(symlink("0.png", (tiles + "1/1/1.png").c_str()), 0);
    const ServedMap map{"west/isle", "bmp", "png"};
    OutputStamps before = outputStamps(map);
    auto keys = [](const std::map<std::string, FileStamp>& stamps) {
        std::vector<std::string> names;
        // A std::map iterates in key order, so the expected lists below are sorted.
        for (const auto& entry : stamps) {
            names.push_back(entry.first);
        }
        return names;
    };
    EXPECT_EQ(keys(before.images), (std::vector<std::string>{"0/0/0", "1/1/0"}));
    EXPECT_EQ(keys(before.data), (std::vector<std::string>{"0_0", "16_0"}));
    EXPECT_NE(before.page.inode, 0u);

    // Replaced by rename: another stamp; written over in place, or left: the same.
    replaceText(tiles + "1/1/0.png", "y");
    replaceText(tiles + "data/16_0.js", "y");
    // Opening an existing file for writing truncates it but keeps its inode, unlike the two
    // renames above.
    writeText(tiles + "0/0/0.png", "z");
    OutputStamps after = outputStamps(map);
    EXPECT_EQ(changedImages(before.images, after.images), (std::vector<std::string>{"1/1/0"}));
    EXPECT_EQ(changedImages(before.data, after.data), (std::vector<std::string>{"16_0"}));
    EXPECT_EQ(after.page, before.page);
    replaceText("map/west/isle.html", "y");
    EXPECT_NE(outputStamps(map).page, before.page);
    // Another map's name, or none: nothing of this one.
    EXPECT_TRUE(outputStamps(ServedMap{"isle", "bmp", "png"}).images.empty());
    // Inode 0 is how a page that was not found shows.
    EXPECT_EQ(outputStamps(ServedMap{"", "bmp", "png"}).page.inode, 0u);

    // The path in `was` was allocated by getcwd, so it is freed once the working folder is
    // restored.
    ASSERT_EQ(chdir(was), 0);
    std::free(was);
    ASSERT_EQ(std::system(("rm -rf '" + std::string(folder) + "'").c_str()), 0);
}

TEST(ServedFiles, JsonStringsEscapeQuotesControlsAndMarkup) {
    // With < and > escaped, a string placed inside a script element cannot close it.
    EXPECT_EQ(jsonString("a\"b\\c\n</script>"), "\"a\\\"b\\\\c\\u000a\\u003c/script\\u003e\"");
    EXPECT_EQ(jsonString("\xc3\xa9"), "\"\xc3\xa9\"");
    // A byte that is not valid UTF-8 comes out as the escape of the replacement character.
    EXPECT_EQ(jsonString("\xff"), "\"\\ufffd\"");
}

}  // namespace

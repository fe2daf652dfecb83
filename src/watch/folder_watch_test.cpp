/*
 * Checks the decisions behind watching a build's inputs, using plain values, so no real folder or
 * inotify watch is needed. Paths are split into folder and name, the inputs are grouped into the
 * folders to watch, and an event's mask and name are then judged against that grouping as no news,
 * a change, or a need to watch again. The inotify header supplies only the mask bits. The grouping
 * and event tests share one sample set of inputs, so a change to it affects both. The rest covers
 * when a burst of events leads to a build and which file systems are named as network ones.
 */
#include "watch/folder_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <string>
#include <vector>

TEST(SplitPath, FolderAndNameOfEachForm) {
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
    };
    const Case cases[] = {
        {"layer.png", ".", "layer.png"}, {"a/b.png", "a", "b.png"},
        {"a//b.png", "a", "b.png"},      {"/b.png", "/", "b.png"},
        {"/x/y/z.txt", "/x/y", "z.txt"}, {"../up.png", "..", "up.png"},
        {"./here.png", ".", "here.png"}, {"//b.png", "/", "b.png"},
    };
    for (const Case& c : cases) {
        std::string folder, name;
        // Repeated slashes count as one separator, and a file directly below the root keeps "/" as
        // its folder: "//b.png" gives "/" and "b.png".
        splitPath(c.path, folder, name);
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
    }
}

TEST(ParentFolder, OnlyForFoldersThatCanBeReplacedByName) {
    std::string parent, name;
    // ASSERT rather than EXPECT: the two strings are worth checking only when the call returned
    // true.
    ASSERT_TRUE(parentFolder("tuiles", parent, name));
    EXPECT_EQ(parent, ".");
    EXPECT_EQ(name, "tuiles");
    // A trailing slash is dropped first, so "a/b/" is folder "b" in "a", not an empty name in
    // "a/b".
    ASSERT_TRUE(parentFolder("a/b/", parent, name));
    EXPECT_EQ(parent, "a");
    EXPECT_EQ(name, "b");
    ASSERT_TRUE(parentFolder("/top", parent, name));
    EXPECT_EQ(parent, "/");
    EXPECT_EQ(name, "top");
    // None of these ends in a name that an event in a parent folder could carry, so there is no
    // parent to watch for a replacement.
    for (const char* folder : {".", "..", "/", "a/..", "a/."}) {
        EXPECT_FALSE(parentFolder(folder, parent, name)) << folder;
    }
}

TEST(TileNames, NumbersAsTilePathWritesThemWithTheExtension) {
    WatchedInputs inputs;
    inputs.tileExtension = "png";
    for (const char* name : {"0.png", "7.png", "123.png", "2147483647.png"}) {
        EXPECT_TRUE(isWatchedTileName(name, inputs)) << name;
    }
    // The name must match exactly: a leading zero, other case or added suffix rules it out, and
    // 2147483648 is one past the largest 32-bit signed number.
    for (const char* name : {"07.png", "7.bmp", "7.png~", ".7.png.swp", "7", "x7.png", ".png",
                             "2147483648.png", "7.PNG", "7.png.tmp", "-1.png"}) {
        EXPECT_FALSE(isWatchedTileName(name, inputs)) << name;
    }
    // Once the used tiles are known, the number must be among them too: 7.png, accepted above, is
    // now refused.
    inputs.tilesKnown = true;
    inputs.usedTiles = {3, 9};
    EXPECT_TRUE(isWatchedTileName("9.png", inputs));
    EXPECT_FALSE(isWatchedTileName("7.png", inputs));
    // With --variants, the variants of the tile numbers used, named as a build reads them.
    EXPECT_FALSE(isWatchedTileName("9_1.png", inputs));
    inputs.variants = true;
    // A variant is the tile number, "_" and a number from 1 without leading zeros; the plain tile
    // still counts. 7_1.png fails below only because tile 7 is not used.
    for (const char* name : {"9_1.png", "3_12.png", "9.png"}) {
        EXPECT_TRUE(isWatchedTileName(name, inputs)) << name;
    }
    for (const char* name : {"7_1.png", "9_0.png", "9_01.png", "9_.png", "9_1.bmp", "_1.png",
                             "9_1_2.png", "9_x.png"}) {
        EXPECT_FALSE(isWatchedTileName(name, inputs)) << name;
    }
    // Before the extension is known, any tile number's image.
    WatchedInputs unknown;
    EXPECT_TRUE(isWatchedTileName("5.webp", unknown));
    // Even with no extension known, an empty one is refused.
    EXPECT_FALSE(isWatchedTileName("5.", unknown));
}

WatchedInputs sampleInputs() {
    WatchedInputs inputs;
    inputs.files = {"configMap.txt",  "configListe.txt", "layers/one.png",
                    "layers/two.png", "/abs/three.png",  "classes.txt"};
    inputs.tileFolder = "tuiles";
    inputs.tileExtension = "png";
    inputs.ignored = {"grid.txt", "map/test_0_0.bmp"};
    return inputs;
}

TEST(FolderInterests, EachInputsFolderAndItsParent) {
    std::map<std::string, FolderInterest> interests = folderInterests(sampleInputs());
    std::vector<std::string> folders;
    for (const auto& entry : interests) {
        folders.push_back(entry.first);
    }
    // The map's keys come out sorted, so the order is fixed. "/" is there only as the parent of
    // "/abs".
    EXPECT_EQ(folders, (std::vector<std::string>{".", "/", "/abs", "layers", "tuiles"}));
    EXPECT_EQ(interests["."].files,
              (std::set<std::string>{"classes.txt", "configListe.txt", "configMap.txt"}));
    EXPECT_EQ(interests["."].folders, (std::set<std::string>{"layers", "tuiles"}));
    EXPECT_EQ(interests["."].ignored, (std::set<std::string>{"grid.txt"}));
    EXPECT_EQ(interests["/"].folders, (std::set<std::string>{"abs"}));
    EXPECT_TRUE(interests["tuiles"].tiles);
    EXPECT_FALSE(interests["layers"].tiles);
    // An output's folder that holds no input is not watched at all.
    EXPECT_EQ(interests.count("map"), 0u);
}

TEST(EventNews, MatchedByNameInTheWatchedFolder) {
    const WatchedInputs inputs = sampleInputs();
    const std::map<std::string, FolderInterest> interests = folderInterests(inputs);
    struct Case {
        const char* folder;
        uint32_t mask;
        const char* name;
        WatchNews news;
    };
    // Events on the watched folder itself carry no name, hence the empty strings; there the mask
    // alone decides.
    const Case cases[] = {
        {".", IN_CLOSE_WRITE, "configMap.txt", WatchNews::change},
        {"layers", IN_MOVED_TO, "one.png", WatchNews::change},
        {"layers", IN_DELETE, "two.png", WatchNews::change},
        {"layers", IN_CREATE, "two.png", WatchNews::change},
        {"layers", IN_MOVED_FROM, "one.png", WatchNews::change},
        // An editor's own files, and inputs' names in other folders.
        {"layers", IN_CLOSE_WRITE, ".one.png.swp", WatchNews::none},
        {"layers", IN_CLOSE_WRITE, "configMap.txt", WatchNews::none},
        {".", IN_CLOSE_WRITE, "one.png", WatchNews::none},
        // The outputs.
        {".", IN_CLOSE_WRITE, "grid.txt", WatchNews::none},
        {".", IN_MOVED_TO, "grid.txt", WatchNews::none},
        {"tuiles", IN_CLOSE_WRITE, "4.png", WatchNews::change},
        {"tuiles", IN_MOVED_TO, "4.bmp", WatchNews::none},
        // A folder replaced, seen from its parent or by its own watch.
        {".", IN_CREATE | IN_ISDIR, "tuiles", WatchNews::rewatch},
        {".", IN_MOVED_FROM | IN_ISDIR, "layers", WatchNews::rewatch},
        {"/", IN_MOVED_TO | IN_ISDIR, "abs", WatchNews::rewatch},
        {"tuiles", IN_DELETE_SELF, "", WatchNews::rewatch},
        {"tuiles", IN_MOVE_SELF, "", WatchNews::rewatch},
        {"tuiles", IN_IGNORED, "", WatchNews::rewatch},
        {".", IN_CREATE | IN_ISDIR, "map", WatchNews::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eventNews(interests, inputs, {c.folder}, c.mask, c.name), c.news)
            << c.folder << " " << c.name;
    }
    // One watch for two spellings of a folder: either one's names count.
    EXPECT_EQ(eventNews(interests, inputs, {"tuiles", "."}, IN_CLOSE_WRITE, "configMap.txt"),
              WatchNews::change);
}

// The build time is the earlier of last event + 200 and first event + 2000. With the first at
// 1000, a last event at 2900 would give 3100 but is held to 3000, so a steady stream of events
// cannot put off the build forever.
TEST(BatchBuildTime, QuietOf200MsAtMost2SAfterTheFirstEvent) {
    EXPECT_EQ(batchBuildTime(1000, 1000), 1200);
    EXPECT_EQ(batchBuildTime(1000, 1700), 1900);
    EXPECT_EQ(batchBuildTime(1000, 1800), 2000);
    EXPECT_EQ(batchBuildTime(1000, 2900), 3000);
}

// inotify does not report changes that other machines make on a network file system, so these
// types need telling apart. A null result means the type is not one of the named ones.
TEST(NetworkFileSystems, KnownTypesAreNamedLocalOnesNot) {
    EXPECT_STREQ(networkFileSystemName(0x6969), "NFS");
    EXPECT_STREQ(networkFileSystemName(0xFF534D42), "CIFS");
    EXPECT_STREQ(networkFileSystemName(0x65735546), "FUSE");
    EXPECT_EQ(networkFileSystemName(0xEF53), nullptr);      // ext4
    EXPECT_EQ(networkFileSystemName(0x01021994), nullptr);  // tmpfs
}

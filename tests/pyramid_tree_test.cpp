// End to end: the folders of the zoom pyramid as a user's disk may hold them. --clean reaches
// the pyramid's images through the map's own folders, which may be links, and through no link
// below them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

RunResult run(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

// Makes the folders of `path` below `dir` that are not there and writes it.
void writeBelow(const TempDir& dir, const std::string& path, const std::string& content) {
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (!fileExists(dir / path.substr(0, slash)))
            makeDir(dir / path.substr(0, slash));
    writeFile(dir / path, content);
}

bool isLink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The map "isle" (or `name`): 33 x 9 tiles of 32 pixels, 1056 x 288 pixels, one chunk. Its
// pyramid has levels 0 to 3: level 3 has 5 columns of 2 images, level 2 3 columns of 1, level
// 1 2 of 1, level 0 one image; 16 images. Layers of the map's shape, so that --check warns of
// nothing else.
void writeIsle(const TempDir& dir, const std::string& name = "isle") {
    BuildSetup setup;
    setup.mapName = name;
    setup.mapWidth = 33;
    setup.mapHeight = 9;
    setup.tileWidth = 32;
    setup.tileHeight = 32;
    writeBuildFolder(dir, setup);
    for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"})
        writeRedImage(dir / layer, 33, 9, std::vector<int>(33 * 9, 0));
}

// The line of a --check's warnings that sums up the pyramid images it would not write, or "".
std::string pyramidWarning(const std::string& err) {
    std::string::size_type at = err.find("pyramid image");
    if (at == std::string::npos)
        return "";
    std::string::size_type start = err.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return err.substr(start, err.find('\n', at) - start);
}

TEST(PyramidTree, CleanRemovesNothingBeyondALinkBelowThePyramidsFolder) {
    TempDir dir;
    writeIsle(dir);
    ASSERT_EQ(run(dir, {"--web"}).status, 0);
    // A user's folders outside map/, each holding files named like pyramid images.
    writeBelow(dir, "user/0/0.png", "the user's");
    writeBelow(dir, "user/0/7.webp", "the user's");
    writeBelow(dir, "photos/0.png", "a photo");
    writeBelow(dir, "photos/12.webp", "a photo");
    // Linked in at a level and at a column that this build does not write, and at an image's
    // name in a column it writes.
    ASSERT_EQ(symlink("../../user", (dir / "map/isle_tiles/7").c_str()), 0);
    ASSERT_EQ(symlink("../../../photos", (dir / "map/isle_tiles/3/9").c_str()), 0);
    ASSERT_EQ(symlink("../../../../photos/0.png", (dir / "map/isle_tiles/3/0/7.png").c_str()), 0);
    // Left over from a larger map: this one goes.
    writeFile(dir / "map/isle_tiles/3/0/5.png", "old");

    // --check names what --clean removes, and only that.
    RunResult check = run(dir, {"--check", "--web"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(pyramidWarning(check.err).find("map/isle_tiles/3/0/5.png: a web pyramid image"),
              std::string::npos)
        << check.err;

    RunResult clean = run(dir, {"--web", "--clean"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "mapbuild: removed 1 pyramid image\n");
    EXPECT_FALSE(fileExists(dir / "map/isle_tiles/3/0/5.png"));
    for (const char* path : {"user/0/0.png", "user/0/7.webp"})
        EXPECT_EQ(readFile(dir / path), "the user's") << path;
    for (const char* path : {"photos/0.png", "photos/12.webp"})
        EXPECT_EQ(readFile(dir / path), "a photo") << path;
    for (const char* link : {"map/isle_tiles/7", "map/isle_tiles/3/9", "map/isle_tiles/3/0/7.png"})
        EXPECT_TRUE(isLink(dir / link)) << link;

    // Without --web the whole pyramid is left over, and the viewer page: what is the map's goes,
    // what lies beyond a link stays.
    clean = run(dir, {"--clean"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "mapbuild: removed 16 pyramid images and 1 viewer page\n");
    EXPECT_FALSE(fileExists(dir / "map/isle_tiles/0/0/0.png"));
    EXPECT_FALSE(fileExists(dir / "map/isle.html"));
    for (const char* path : {"user/0/0.png", "user/0/7.webp"})
        EXPECT_EQ(readFile(dir / path), "the user's") << path;
    for (const char* path : {"photos/0.png", "photos/12.webp"})
        EXPECT_EQ(readFile(dir / path), "a photo") << path;
    for (const char* link : {"map/isle_tiles/7", "map/isle_tiles/3/9", "map/isle_tiles/3/0/7.png"})
        EXPECT_TRUE(isLink(dir / link)) << link;
    EXPECT_EQ(run(dir, {"--clean"}).err, "");
}

TEST(PyramidTree, TheMapsOwnFoldersMayBeLinksForTheBuildAndTheClean) {
    struct Layout {
        const char* mapName;
        std::vector<std::pair<const char*, const char*>> links;  // name, then what it links to
        const char* pyramid;  // where the pyramid's images then lie
    };
    const Layout layouts[] = {
        {"isle", {{"map", "disk/maps"}}, "disk/maps/isle_tiles"},
        {"isle", {{"map/isle_tiles", "../big/tiles"}}, "big/tiles"},
        {"isle", {{"map", "disk/maps"}, {"disk/maps/isle_tiles", "../../big/tiles"}}, "big/tiles"},
        {"west/isle", {{"map/west", "../disk/west"}}, "disk/west/isle_tiles"},
    };
    for (const Layout& layout : layouts) {
        TempDir dir;
        writeIsle(dir, layout.mapName);
        rmdir((dir / "map").c_str());
        for (const char* folder : {"disk", "disk/maps", "disk/west", "big", "big/tiles"})
            makeDir(dir / folder);
        if (layout.links.front().first != std::string("map"))
            makeDir(dir / "map");
        for (const auto& link : layout.links)
            ASSERT_EQ(symlink(link.second, (dir / link.first).c_str()), 0) << link.first;
        const std::string name = layout.mapName;
        const std::string pyramid = std::string(layout.pyramid);

        RunResult build = run(dir, {"--web"});
        ASSERT_EQ(build.status, 0) << name << ": " << build.err;
        EXPECT_EQ(decodeImage(dir / (pyramid + "/3/4/1.png")).width, 256) << pyramid;
        EXPECT_TRUE(fileExists(dir / ("map/" + name + "_0_0.bmp"))) << name;

        writeFile(dir / (pyramid + "/3/4/2.png"), "old");
        writeFile(dir / ("map/" + name + "_0_9.bmp"), "old");
        RunResult check = run(dir, {"--check", "--web"});
        EXPECT_EQ(check.status, 0) << name << ": " << check.err;
        EXPECT_NE(check.err.find("/3/4/2.png: a web pyramid image"), std::string::npos)
            << check.err;
        RunResult clean = run(dir, {"--web", "--clean"});
        EXPECT_EQ(clean.status, 0) << name << ": " << clean.err;
        EXPECT_EQ(clean.err, "mapbuild: removed 1 chunk image and 1 pyramid image\n") << name;
        EXPECT_FALSE(fileExists(dir / (pyramid + "/3/4/2.png"))) << pyramid;
        EXPECT_FALSE(fileExists(dir / ("map/" + name + "_0_9.bmp"))) << name;
        EXPECT_TRUE(fileExists(dir / (pyramid + "/3/4/1.png"))) << pyramid;
        for (const auto& link : layout.links)
            EXPECT_TRUE(isLink(dir / link.first)) << link.first;
    }
}

TEST(PyramidTree, WholeNumbersAsABuildWritesThemOrTheNameIsKept) {
    TempDir dir;
    writeIsle(dir);
    ASSERT_EQ(run(dir, {"--web"}).status, 0);
    // Named as no build writes a number: a leading zero, a sign, or no number at all.
    const std::vector<std::string> kept = {
        "map/isle_tiles/3/0/00.png", "map/isle_tiles/3/0/01.png", "map/isle_tiles/3/0/+1.png",
        "map/isle_tiles/03/0/0.png", "map/isle_tiles/3/00/0.png", "map/isle_tiles/3/0/0x1.png",
        "map/isle_00_0.bmp",         "map/isle_0_01.bmp"};
    // Numbers a build writes, of images this build does not write.
    const std::vector<std::string> removed = {
        "map/isle_tiles/3/0/2.png", "map/isle_tiles/3/0/0.webp", "map/isle_tiles/9/0/0.png",
        "map/isle_tiles/3/0/99999999999999999999999.png"};
    for (const std::string& path : kept)
        writeBelow(dir, path, "mine");
    for (const std::string& path : removed)
        writeBelow(dir, path, "old");

    RunResult check = run(dir, {"--check", "--web"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(pyramidWarning(check.err).find("mapbuild: 4 "), 0u) << check.err;
    EXPECT_EQ(check.err.find("01"), std::string::npos) << check.err;

    RunResult clean = run(dir, {"--web", "--clean"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "mapbuild: removed 4 pyramid images\n");
    for (const std::string& path : kept)
        EXPECT_EQ(readFile(dir / path), "mine") << path;
    for (const std::string& path : removed)
        EXPECT_FALSE(fileExists(dir / path)) << path;
}

}  // namespace

// End to end: the folders of the zoom pyramid as a user's disk may hold them. --clean reaches
// the pyramid's images through the map's own folders, which may be links, and through no link
// below them; a level or column folder that the build would write into must be a folder of its
// own, usable, and is checked before any output is opened.
#include <gtest/gtest.h>

#include <pwd.h>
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

const char* const kLinkHint =
    " (below map/isle_tiles every folder must be one of its own; to keep the pyramid elsewhere, "
    "make map/isle_tiles itself the link)";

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
    // The viewer data file of the map's one chunk with them.
    EXPECT_EQ(clean.err,
              "mapbuild: removed 16 pyramid images, 1 viewer page and 1 viewer data file\n");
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
    // Three of another map size (levels, columns or rows beyond this map's) and one of another
    // format: the four that --clean removes.
    EXPECT_EQ(pyramidWarning(check.err).find("mapbuild: 3 web pyramid images of another map size, "
                                             "e.g. map/isle_tiles/3/0/2.png"),
              0u)
        << check.err;
    EXPECT_NE(check.err.find("mapbuild: map/isle_tiles/3/0/0.webp: a web pyramid image of another "
                             "format"),
              std::string::npos)
        << check.err;
    EXPECT_EQ(check.err.find("01"), std::string::npos) << check.err;

    RunResult clean = run(dir, {"--web", "--clean"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "mapbuild: removed 4 pyramid images\n");
    for (const std::string& path : kept)
        EXPECT_EQ(readFile(dir / path), "mine") << path;
    for (const std::string& path : removed)
        EXPECT_FALSE(fileExists(dir / path)) << path;
}

TEST(PyramidTree, ALinkAtALevelOrColumnFolderIsRefusedBeforeAnyWrite) {
    struct Case {
        const char* link;
        const char* target;
        std::vector<const char*> folders;  // made before the link
    };
    const Case cases[] = {
        // Another level: level 3's images would hold level 2's.
        {"map/isle_tiles/2", "3", {"map/isle_tiles", "map/isle_tiles/3"}},
        {"map/isle_tiles/0", "../../elsewhere", {"map/isle_tiles"}},
        {"map/isle_tiles/3/1", "../../../elsewhere", {"map/isle_tiles", "map/isle_tiles/3"}},
        // Another column, there already or made by the build before the link is reached.
        {"map/isle_tiles/3/4", "0", {"map/isle_tiles", "map/isle_tiles/3", "map/isle_tiles/3/0"}},
        {"map/isle_tiles/3/4", "0", {"map/isle_tiles", "map/isle_tiles/3"}},
    };
    for (const Case& c : cases) {
        // Before the first build: only the folders and the link.
        TempDir dir;
        writeIsle(dir);
        makeDir(dir / "elsewhere");
        for (const char* folder : c.folders)
            makeDir(dir / folder);
        ASSERT_EQ(symlink(c.target, (dir / c.link).c_str()), 0) << c.link;
        auto before = treeState(dir.path);
        const std::string message =
            std::string("mapbuild: ") + c.link + ": a link, not a folder" + kLinkHint + "\n";
        RunResult check = run(dir, {"--check", "--web"});
        EXPECT_EQ(check.status, 1) << c.link;
        EXPECT_EQ(check.err, message);
        RunResult build = run(dir, {"--web"});
        EXPECT_EQ(build.status, 1) << c.link;
        EXPECT_EQ(build.err, message);
        auto after = treeState(dir.path);
        EXPECT_TRUE(after == before) << c.link << ":\n" << treeDifferences(before, after);
        EXPECT_FALSE(fileExists(dir / "grid.txt")) << c.link;

        // A build without --web writes no pyramid: the link is none of its business.
        RunResult plain = run(dir, {});
        EXPECT_EQ(plain.status, 0) << c.link << ": " << plain.err;
        EXPECT_TRUE(isLink(dir / c.link)) << c.link;
    }
}

// Runs mapbuild in `dir` as the user nobody where this runs as root (a folder's mode binds
// everyone else), as this user otherwise; false where nobody cannot run it here.
bool runAsAnotherUser(const TempDir& dir, const std::vector<std::string>& args, RunResult& result) {
    RunOptions options;
    if (geteuid() != 0) {
        options.args = args;
        result = runIn(dir.path, kMapbuild, options);
        return true;
    }
    const std::string setpriv = "/usr/bin/setpriv";
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || access(setpriv.c_str(), X_OK) != 0)
        return false;
    options.args = {"--reuid=" + std::to_string(nobody->pw_uid),
                    "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", kMapbuild};
    options.args.insert(options.args.end(), args.begin(), args.end());
    RunOptions probe = options;
    probe.args.resize(4);
    probe.args.push_back("--version");
    // The program's own folder may be closed to that user.
    if (runIn(dir.path, setpriv, probe).status != 0)
        return false;
    result = runIn(dir.path, setpriv, options);
    return true;
}

TEST(PyramidTree, FoldersInThePyramidsWayAreRefusedBeforeAnyOutputIsOpened) {
    struct Case {
        const char* path;
        const char* kind;  // "file" or "dangling link"
        const char* message;
    };
    const Case cases[] = {
        {"map/isle_tiles/3/0", "file", "map/isle_tiles/3/0: not a folder"},
        {"map/isle_tiles/3/4", "file", "map/isle_tiles/3/4: not a folder"},
        {"map/isle_tiles/2", "file", "map/isle_tiles/2: not a folder"},
        {"map/isle_tiles", "dangling link",
         "map/isle_tiles: a link to no folder (make the folder it names, or remove the link)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeIsle(dir);
        ASSERT_EQ(run(dir, {"--web"}).status, 0);
        // The next build would write every output anew: the grid file is gone and the tile
        // image has another colour.
        std::remove((dir / "grid.txt").c_str());
        Image tile(32, 32, rgb(200, 10, 10));
        writePngRgb(dir / "tuiles/0.png", tile);
        ASSERT_EQ(system(("rm -rf '" + (dir / c.path) + "'").c_str()), 0);
        if (c.kind == std::string("file"))
            writeFile(dir / c.path, "in the way");
        else
            ASSERT_EQ(symlink("../nowhere", (dir / c.path).c_str()), 0);
        auto before = treeState(dir.path);
        RunResult check = run(dir, {"--check", "--web"});
        EXPECT_EQ(check.status, 1) << c.path;
        EXPECT_EQ(check.err, std::string("mapbuild: ") + c.message + "\n");
        RunResult build = run(dir, {"--web"});
        EXPECT_EQ(build.status, 1) << c.path;
        EXPECT_EQ(build.err, std::string("mapbuild: ") + c.message + "\n");
        auto after = treeState(dir.path);
        EXPECT_TRUE(after == before) << c.path << ":\n" << treeDifferences(before, after);
        EXPECT_FALSE(fileExists(dir / "grid.txt")) << c.path;
    }
}

TEST(PyramidTree, AnUnwritableColumnFolderIsRefusedBeforeAnyOutputIsOpened) {
    TempDir dir;
    writeIsle(dir);
    ASSERT_EQ(run(dir, {"--web"}).status, 0);
    std::remove((dir / "grid.txt").c_str());
    Image tile(32, 32, rgb(200, 10, 10));
    writePngRgb(dir / "tuiles/0.png", tile);
    if (geteuid() == 0) {
        // The scratch folder becomes that user's, as a map folder of their own would be.
        struct passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr)
            GTEST_SKIP() << "no user nobody to run mapbuild as";
        std::string owner = std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid);
        ASSERT_EQ(system(("chown -R " + owner + " '" + dir.path + "'").c_str()), 0);
    }
    ASSERT_EQ(chmod((dir / "map/isle_tiles/3/2").c_str(), 0555), 0);
    auto before = treeState(dir.path);
    const std::string message = "mapbuild: map/isle_tiles/3/2: not writable: Permission denied\n";
    RunResult check;
    if (!runAsAnotherUser(dir, {"--check", "--web"}, check))
        GTEST_SKIP() << "no other user can run mapbuild here";
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, message);
    RunResult build;
    ASSERT_TRUE(runAsAnotherUser(dir, {"--web"}, build));
    EXPECT_EQ(build.status, 1);
    EXPECT_EQ(build.err, message);
    auto after = treeState(dir.path);
    EXPECT_TRUE(after == before) << treeDifferences(before, after);
    EXPECT_FALSE(fileExists(dir / "grid.txt"));

    // Writable again, the same user builds the map.
    ASSERT_EQ(chmod((dir / "map/isle_tiles/3/2").c_str(), 0755), 0);
    ASSERT_TRUE(runAsAnotherUser(dir, {"--web"}, build));
    EXPECT_EQ(build.status, 0) << build.err;
    EXPECT_TRUE(fileExists(dir / "grid.txt"));
}

}  // namespace

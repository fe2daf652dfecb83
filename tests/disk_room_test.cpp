// End to end: mapbuild reckons the bytes a build writes before it opens any output, refuses a
// build that cannot fit its disk in one line, and --check tells the reckoning.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"
#include "support/tree_state.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

// A tmpfs of a fixed size mounted on a folder of its own, unmounted however the test ends.
// Mounting needs root (or the right capability): where it is refused, the test is skipped.
struct SmallDisk {
    TempDir dir;
    std::string path;
    bool mounted = false;
    std::string refusal;

    explicit SmallDisk(const std::string& size) : path(dir / "disk") {
        makeDir(path);
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
            mounted = true;
        } else {
            refusal = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
};

#define MOUNT_SMALL_DISK(name, size)                                   \
    SmallDisk name(size);                                              \
    if (!name.mounted) {                                               \
        GTEST_SKIP() << "cannot mount a tmpfs here: " << name.refusal; \
    }

RunResult run(const std::string& dir, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {}) {
    RunOptions options;
    options.args = args;
    options.env = env;
    return runIn(dir, kMapbuild, options);
}

// 24 bits a pixel, rows padded to 4 bytes, behind a header of 54 bytes.
uint64_t bmpBytes(uint64_t width, uint64_t height) {
    return 54 + (width * 3 + 3) / 4 * 4 * height;
}

// A map of 64 x 48 tiles of `tile` pixels, in 4 x 3 chunks of 16 x 16 tiles, every tile
// number 0; an overview of 100 x 90 pixels.
BuildSetup squareMap(int tile) {
    BuildSetup setup;
    setup.mapWidth = 64;
    setup.mapHeight = 48;
    setup.tileWidth = setup.tileHeight = tile;
    setup.chunkWidth = setup.chunkHeight = 16;
    setup.overviewWidth = 100;
    setup.overviewHeight = 90;
    return setup;
}

void writeMap(const std::string& folder, const BuildSetup& setup) {
    writeBuildFolder(folder, setup);
    for (const std::string& layer : setup.layerPaths) {
        writeSolidLayer(folder + "/" + layer, 0);
    }
}

uint64_t fileBytes(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// The "at least N bytes" of the first folder's line of a --check report's room on the disk.
uint64_t reckonedBytes(const std::string& report) {
    std::string::size_type room = report.find("room on the disk:\n");
    std::string::size_type at = report.find(": at least ", room);
    if (room == std::string::npos || at == std::string::npos) {
        return 0;
    }
    return std::stoull(report.substr(at + std::strlen(": at least ")));
}

TEST(RoomOnTheDisk, ABuildThatCannotFitItsDiskIsRefusedInOneLineBeforeAnythingIsWritten) {
    MOUNT_SMALL_DISK(disk, "1m");
    // 13 images of 256 x 256 pixels (12 chunks and the overview's 100 x 90) and a grid file
    // of 64 x 48 zeros: more than the disk's megabyte.
    BuildSetup setup = squareMap(16);
    writeBuildFolder(disk.path, setup);
    const uint64_t needed = 2 * 64 * 48 + 48 + 12 * bmpBytes(256, 256) + bmpBytes(100, 90);
    ASSERT_EQ(needed, 6192u + 12 * 196662 + 27054);
    const std::string start = "mapbuild: . and map: not enough room: the build needs " +
                              std::to_string(needed) + " bytes (2.3 MB) here, ";
    const std::string end = " free; make room, or write the map to another disk\n";
    std::map<std::string, FileState> before = treeState(disk.path);
    // The layer images are not there yet: the room is reckoned before they are read. And
    // --check answers as the build does.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--check"}, {"--force", "-j", "1"}}) {
        RunResult result = run(disk.path, args);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(lineCount(result.err), 1) << result.err;
        EXPECT_EQ(result.err.compare(0, start.size(), start), 0) << result.err;
        ASSERT_GE(result.err.size(), end.size());
        EXPECT_EQ(result.err.substr(result.err.size() - end.size()), end) << result.err;
        EXPECT_EQ(treeDifferences(before, treeState(disk.path)), "");
    }

    // A shard needs room only for its own chunk rows and part: shard 1 of 2 draws chunk rows 1
    // and 2, the part holding their 32 grid rows and their 2 x 30 overview rows of 4-byte pixels.
    writeMap(disk.path, setup);
    before = treeState(disk.path);
    RunResult shard = run(disk.path, {"--shard=1/2"});
    const uint64_t shardNeeds =
        8 * bmpBytes(256, 256) + (2 * 64 * 32 + 32) + uint64_t{2} * 30 * 100 * 4;
    EXPECT_EQ(shard.status, 1);
    const std::string shardStart =
        "mapbuild: map: not enough room: the build needs " + std::to_string(shardNeeds) + " bytes";
    EXPECT_EQ(shard.err.compare(0, shardStart.size(), shardStart), 0) << shard.err;
    EXPECT_EQ(lineCount(shard.err), 1) << shard.err;
    EXPECT_EQ(treeDifferences(before, treeState(disk.path)), "");
}

TEST(RoomOnTheDisk, ABuildInBandsNeedsRoomForItsScratchFileWhereTmpdirSays) {
    MOUNT_SMALL_DISK(disk, "1m");
    TempDir dir;
    // 1100 x 1000 tiles of one tile number: a byte each in the scratch file, 1100000 bytes,
    // more than the megabyte of the disk TMPDIR names.
    BuildSetup setup;
    setup.mapWidth = 1100;
    setup.mapHeight = 1000;
    setup.tileWidth = setup.tileHeight = 1;
    setup.chunkWidth = setup.chunkHeight = 100;
    setup.overviewWidth = setup.overviewHeight = 64;
    writeMap(dir.path, setup);
    const std::string tmpdir = "TMPDIR=" + disk.path;
    std::map<std::string, FileState> before = treeState(dir.path);
    RunResult banded = run(dir.path, {"--band-rows=1"}, {tmpdir});
    EXPECT_EQ(banded.status, 1);
    EXPECT_EQ(lineCount(banded.err), 1) << banded.err;
    const std::string start = "mapbuild: " + disk.path +
                              ": not enough room: the build needs 1100000 bytes (1.1 MB) here, ";
    EXPECT_EQ(banded.err.compare(0, start.size(), start), 0) << banded.err;
    EXPECT_NE(banded.err.find(" free; set TMPDIR to a folder on a disk with more room\n"),
              std::string::npos)
        << banded.err;
    EXPECT_EQ(treeDifferences(before, treeState(dir.path)), "");

    // The check tells it, as its own line beside the outputs' file system.
    RunResult checked = run(dir.path, {"--check", "--band-rows=1"}, {tmpdir});
    EXPECT_EQ(checked.status, 1);
    EXPECT_EQ(checked.err.compare(0, start.size(), start), 0) << checked.err;

    // The whole map at once keeps no scratch file: it builds, silently.
    RunResult whole = run(dir.path, {}, {tmpdir});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, "");
    EXPECT_EQ(whole.err, "");
    EXPECT_TRUE(fileExists(dir / "map/test_1000_900.bmp"));
}

TEST(RoomOnTheDisk, TheCheckReckonsTheBytesTheBuildThenWritesToTheByte) {
    TempDir dir;
    // Chunk rows of 48 pixels, a last column of 18 (padded to 56 bytes) and a last row of 4
    // pixels; every tile number 0, so that the grid file is its least size.
    BuildSetup setup;
    setup.mapWidth = 70;
    setup.mapHeight = 50;
    setup.tileWidth = 3;
    setup.tileHeight = 2;
    setup.chunkWidth = setup.chunkHeight = 16;
    setup.overviewWidth = 50;
    setup.overviewHeight = 30;
    writeMap(dir.path, setup);
    RunResult checked = run(dir.path, {"--check"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("room on the disk:\n  . and map: at least "), std::string::npos)
        << checked.out;

    RunResult built = run(dir.path, {});
    EXPECT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out, "");
    EXPECT_EQ(built.err, "");
    uint64_t written = fileBytes(dir / "grid.txt");
    int images = 0;
    for (const std::string& name : listDir(dir / "map")) {
        written += fileBytes(dir / ("map/" + name));
        ++images;
    }
    EXPECT_EQ(images, 5 * 4 + 1);
    EXPECT_EQ(fileBytes(dir / "map/test_64_48.bmp"), bmpBytes(18, 4));
    EXPECT_EQ(reckonedBytes(checked.out), written) << checked.out;

    // Built again, every output replaces one of its own size: the build needs room for the
    // largest beside the file it replaces, the grid file of 7050 bytes.
    RunResult again = run(dir.path, {"--check"});
    EXPECT_EQ(reckonedBytes(again.out), written) << again.out;
    EXPECT_NE(again.out.find(") in place of files of "), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(", needing 7050 bytes (7.0 kB); "), std::string::npos) << again.out;
}

TEST(RoomOnTheDisk, ARebuildOnADiskItFillsNeedsRoomOnlyBesideItsLargestOutput) {
    MOUNT_SMALL_DISK(disk, "1m");
    // 13 images of 49206 bytes (12 chunks of 128 x 128 pixels, the overview as large) and the
    // grid file: 646 kB of the disk's megabyte, so that a second copy of them would not fit.
    BuildSetup setup = squareMap(8);
    setup.overviewWidth = setup.overviewHeight = 128;
    writeMap(disk.path, setup);
    RunResult first = run(disk.path, {});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    // Every image written anew, one at a time: each new file stands beside the old one only
    // until it takes its place.
    RunResult forced = run(disk.path, {"--force", "-j", "1"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "");
    EXPECT_EQ(forced.err, "");
    RunResult checked = run(disk.path, {"--check"});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_NE(checked.out.find("room on the disk:\n  . and map: at least 645870 bytes (645.8 kB) "
                               "in place of files of "),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find(", needing 49206 bytes (49.2 kB); "), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find(" free (tmpfs)\n"), std::string::npos) << checked.out;
}

}  // namespace

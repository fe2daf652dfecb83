// mapbuild --web under an address space limit, as `ulimit -v` sets it for the user: the zoom
// pyramid's workers are fitted to the memory left, as the drawers are, so that a build with
// many threads either writes every output or is refused before writing, never running out of
// memory part-way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/test_support.h"

// AddressSanitizer's shadow memory needs terabytes of address space: no such limit can be
// tested under it (GCC and Clang tell it apart as common/sanitizer.h does).
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

// Every file below `dir` with its bytes.
[[maybe_unused]] std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : filesBelow(dir))
        files[name] = readFile(dir + "/" + name);
    return files;
}

// The most address space a started program takes (VmPeak), read until it ends; the program
// is left to finishRun.
[[maybe_unused]] int64_t peakAddressSpace(const StartedRun& run) {
    int64_t peak = 0;
    for (;;) {
        std::string status = readFile("/proc/" + std::to_string(run.pid) + "/status");
        std::string::size_type at = status.find("VmPeak:");
        if (at != std::string::npos)
            peak = std::max<int64_t>(peak, std::stoll(status.substr(at + 7)) * 1024);
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
            info.si_pid != 0)
            return peak;
        usleep(100);
    }
}

// The build folder of `setup` with 2 x 3 x 3 classes (18 tile numbers) and layers of 64 x 64 pixels
// sampled across the map.
[[maybe_unused]] void writeEighteenTileMap(const TempDir& dir, BuildSetup setup) {
    setup.classCounts[0] = 2;
    setup.classCounts[1] = 3;
    setup.classCounts[2] = 3;
    writeBuildFolder(dir, setup);
    std::vector<int> a, b, c;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            a.push_back((x * y) % 7 < 3 ? 0 : 255);
            b.push_back((x + 2 * y) % 5 * 60);
            c.push_back((3 * x + y) % 9 * 30);
        }
    writeRedImage(dir / "layer1.png", 64, 64, a);
    writeRedImage(dir / "layer2.png", 64, 64, b);
    writeRedImage(dir / "layer3.png", 64, 64, c);
}

// A map of 64 x 64 tiles of 32 px in 16 chunks: a pyramid of 2048 x 2048 pixels, levels 0 to
// 3, 85 images, made in 64 subtrees of one image, so that up to 64 workers have one each.
[[maybe_unused]] void writeWebMap(const TempDir& dir) {
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 64;
    setup.chunkWidth = setup.chunkHeight = 16;
    setup.tileWidth = setup.tileHeight = 32;
    setup.overviewWidth = setup.overviewHeight = 256;
    writeEighteenTileMap(dir, setup);
}

TEST(WebMemory, ManyThreadsUnderAnAddressSpaceLimitWriteTheWholePyramidAndThePage) {
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer needs more address space than any such limit leaves";
#else
    // The outputs and the address space of a build on one thread, without a limit.
    TempDir reference;
    writeWebMap(reference);
    RunOptions one;
    one.args = {"--web", "-j", "1"};
    StartedRun measured = startIn(reference.path, kMapbuild, one);
    const int64_t peak = peakAddressSpace(measured);
    RunResult built = finishRun(measured);
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_GT(peak, 0);
    const std::map<std::string, std::string> expected = snapshot(reference / "map");
    size_t images = 0;
    for (const auto& file : expected)
        images += file.first.compare(0, 11, "test_tiles/") == 0 &&
                          file.first.compare(0, 16, "test_tiles/data/") != 0
                      ? 1
                      : 0;
    ASSERT_EQ(images, 85u);
    ASSERT_EQ(expected.count("test.html"), 1u);

    // Room for a few threads more, with their stacks and arenas, but not for 64: a build on 64
    // threads, as on a machine of as many processors, runs fewer and writes the same files
    // (before, the pyramid's 64 threads took the address space their images needed, and the
    // build failed "out of memory" part-way, with no page). --check agrees that it fits.
    RunOptions limited;
    limited.args = {"--web", "-j", "64"};
    limited.addressSpaceLimit = static_cast<rlim_t>(peak + (int64_t{150} << 20));
    for (int run = 0; run < 5; ++run) {
        TempDir dir;
        writeWebMap(dir);
        RunOptions check = limited;
        check.args.push_back("--check");
        RunResult checked = runIn(dir.path, kMapbuild, check);
        EXPECT_EQ(checked.status, 0) << "run " << run << ": " << checked.err;
        RunResult result = runIn(dir.path, kMapbuild, limited);
        ASSERT_EQ(result.status, 0) << "run " << run << ": " << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(snapshot(dir / "map") == expected) << "run " << run;
    }

    // A build in bands and shards with their merge make the pyramid beside their bands: the
    // same limit holds them, and they write the same files.
    const std::vector<std::vector<std::string> > ways = {
        {"--band-rows=1"}, {"--shard=0/2", "--shard=1/2", "--merge=2"}};
    for (const std::vector<std::string>& runs : ways) {
        TempDir dir;
        writeWebMap(dir);
        for (const std::string& way : runs) {
            RunOptions options = limited;
            options.args.push_back(way);
            RunResult result = runIn(dir.path, kMapbuild, options);
            ASSERT_EQ(result.status, 0) << way << ": " << result.err;
            EXPECT_EQ(result.err, "") << way;
        }
        // The records of how they were built aside.
        std::map<std::string, std::string> written = snapshot(dir / "map"), whole = expected;
        for (auto* files : {&written, &whole}) {
            for (auto file = files->begin(); file != files->end();)
                file = file->first[0] == '.' ? files->erase(file) : std::next(file);
        }
        EXPECT_TRUE(written == whole) << runs.front();
    }
#endif
}

}  // namespace

namespace {

// A map whose four grids of 4096 x 4096 tiles (268 MB) outweigh all else, of cells of one pixel
// in chunks of 64 x 64 tiles. Unused where the test that takes it skips itself, under
// AddressSanitizer.
[[maybe_unused]] void writeGridHeavyMap(const TempDir& dir) {
    BuildSetup setup;
    setup.mapWidth = setup.mapHeight = 4096;
    setup.tileWidth = setup.tileHeight = 1;
    setup.chunkWidth = setup.chunkHeight = 64;
    setup.overviewWidth = setup.overviewHeight = 1024;
    writeEighteenTileMap(dir, setup);
}

}  // namespace

TEST(MemoryRunsOut, EveryLineNamesWhereItRanOut) {
#ifdef UNDER_ADDRESS_SANITIZER
    GTEST_SKIP() << "AddressSanitizer needs more address space than any such limit leaves";
#else
    // Under limits about the size of the grids, the build in bands runs out here and there:
    // where the checks foresee it they say what did not fit, and where they do not (a block
    // the address space had no room for) the line still names the stage, never a bare "out of
    // memory".
    TempDir dir;
    writeGridHeavyMap(dir);
    int failed = 0;
    for (rlim_t megabytes = 150; megabytes <= 240; megabytes += 5) {
        RunOptions options;
        options.args = {"--band-rows=32", "-j", "8"};
        options.addressSpaceLimit = megabytes * 1000 * 1024;
        RunResult result = runIn(dir.path, kMapbuild, options);
        const std::string limit = "under " + std::to_string(megabytes) + " MB";
        ASSERT_TRUE(result.status == 0 || result.status == 1) << limit << ": " << result.err;
        if (result.status == 0)
            continue;
        ++failed;
        EXPECT_EQ(lineCount(result.err), 1) << limit << ": " << result.err;
        EXPECT_EQ(result.err.rfind("mapbuild: ", 0), 0u) << limit << ": " << result.err;
        EXPECT_NE(result.err.find(": ", 10), std::string::npos)
            << limit << ": the line names nothing: " << result.err;
    }
    EXPECT_GT(failed, 0) << "no limit was small enough to fail";
#endif
}

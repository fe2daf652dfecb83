// End to end: a build in bands of one chunk row, the chunks of each band drawn while the next
// is prepared, gives the bytes of a whole build around the band size from which the bands are
// read on threads of their own (below it, read several at once), and fails at a chunk image as
// a whole build fails.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/shard_fixture.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

RunResult build(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

// A map `width` tiles wide and 578 high of 1-pixel tiles in chunks of 64 x 64: ten bands of one
// chunk row, of width x 64 tile numbers, the last one of 2 rows.
void writeWideMap(const TempDir& dir, int width) {
    BuildSetup setup;
    setup.mapWidth = width;
    setup.mapHeight = 578;
    setup.tileWidth = setup.tileHeight = 1;
    setup.chunkWidth = setup.chunkHeight = 64;
    setup.overviewWidth = 97;
    setup.overviewHeight = 289;
    setup.classCounts[0] = 2;
    setup.classCounts[1] = 3;
    setup.classCounts[2] = 4;
    writeBuildFolder(dir, setup);
    Random random(5);
    for (const char* layer : {"layer1.png", "layer2.png", "layer3.png"}) {
        std::vector<int> reds;
        for (int i = 0; i < width * 578; ++i)
            reds.push_back(static_cast<int>(random.byte()));
        writeRedImage(dir / layer, width, 578, reds);
    }
}

TEST(SmallBands, BandsJustBelowAndAtTheSizeReadOnThreadsGiveTheBytesOfTheWholeBuild) {
    // Bands of 1023 x 64 tile numbers are read eight at once, then the last two, on threads of
    // their own; bands of 1024 x 64 one at a time on threads of their own, the last band of 2
    // rows on the build's own thread.
    for (int width : {1023, 1024}) {
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"--tmx"}, {"--format=png"}, {"--format=webp", "-j", "3"}}) {
            const std::string label = std::to_string(width) + " " + options[0];
            TempDir whole;
            writeWideMap(whole, width);
            RunResult made = build(whole, options);
            ASSERT_EQ(made.status, 0) << label << ": " << made.err;
            const std::map<std::string, std::string> expected = mapFiles(whole);
            const std::string extension =
                options[0] == "--tmx" ? "bmp" : options[0].substr(options[0].find('=') + 1);
            ASSERT_EQ(expected.count("map/test_960_576." + extension), 1u) << label;
            std::vector<std::string> banded = options;
            banded.push_back("--band-rows=1");
            TempDir dir;
            writeWideMap(dir, width);
            RunResult result = build(dir, banded);
            ASSERT_EQ(result.status, 0) << label << ": " << result.err;
            EXPECT_EQ(result.err, "") << label;
            EXPECT_EQ(fileDifferences(mapFiles(dir), expected), "") << label;
        }
    }
}

TEST(SmallBands, AChunkImageThatCannotBeWrittenEndsTheBuildAsAWholeBuildEnds) {
    // A folder where a chunk image goes: in the band drawn first, one in the middle, and the
    // one drawn last (BMP bands are drawn from the bottom, PNG bands from the top). The build
    // fails with the whole build's one line, leaves no temporary file and no overview.
    struct Case {
        const char* format;
        const char* chunk;
    };
    const Case cases[] = {{"bmp", "test_0_8.bmp"}, {"bmp", "test_4_4.bmp"},
                          {"bmp", "test_0_0.bmp"}, {"png", "test_0_0.png"},
                          {"png", "test_4_4.png"}, {"png", "test_4_8.png"}};
    for (const Case& c : cases) {
        const std::string label = std::string(c.format) + " " + c.chunk;
        const std::string format = std::string("--format=") + c.format;
        std::string wholeErr;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{format}, {format, "--band-rows=1"}}) {
            TempDir dir;
            writeFiveChunkRows(dir);
            makeDir(dir / ("map/" + std::string(c.chunk)));
            writeFile(dir / ("map/" + std::string(c.chunk) + "/kept"), "");
            RunResult result = build(dir, args);
            EXPECT_EQ(result.status, 1) << label << " " << args.size();
            if (args.size() == 1) {
                wholeErr = result.err;
                EXPECT_NE(result.err.find(c.chunk), std::string::npos) << label << result.err;
            } else {
                EXPECT_EQ(result.err, wholeErr) << label;
            }
            EXPECT_FALSE(fileExists(dir / ("map/test_apercu." + std::string(c.format))))
                << label << " " << args.size();
            for (const std::string& name : listDir(dir / "map"))
                EXPECT_NE(name[0], '.') << label << " " << args.size() << ": " << name;
        }
    }
}

}  // namespace

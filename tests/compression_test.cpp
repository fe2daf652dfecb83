// End to end: mapbuild --compression=small writes PNG and WebP chunk images, overviews and zoom
// pyramids that decode to the pixels of the default build's, in bytes that are the same for
// every number of drawers, bands and shards; without the option the bytes are those of before.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/png_reader.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

// 9 x 8 tiles of 40 x 30 pixels in chunks of 2 x 3: 15 chunks, edge chunks, a pyramid of two
// levels, tiles of flat colours and of noise, and a tall tile reaching across chunk rows.
void writeMap(const TempDir& dir) {
    BuildSetup setup;
    setup.mapWidth = 9;
    setup.mapHeight = 8;
    setup.tileWidth = 40;
    setup.tileHeight = 30;
    setup.chunkWidth = 2;
    setup.chunkHeight = 3;
    setup.overviewWidth = 41;
    setup.overviewHeight = 37;
    setup.classCounts[2] = 4;
    writeBuildFolder(dir, setup);
    Random random(12);
    Image noise(40, 30);
    for (uint32_t& pixel : noise.pixels)
        pixel = rgb(random.byte(), random.byte(), random.byte());
    writePngRgb(dir / "tuiles/1.png", noise);
    Image tall(40, 45);
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 40; ++x)
            tall.at(x, y) = rgba(6 * x, 5 * y, 90, y < 15 && x % 2 == 0 ? 0 : 255);
    writePngRgba(dir / "tuiles/2.png", tall);
    std::vector<int> reds;
    for (int i = 0; i < 72; ++i)
        reds.push_back(static_cast<int>(random.next() % 4) * 85);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeRedImage(dir / "layer3.png", 9, 8, reds);
}

RunResult build(const TempDir& dir, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = args;
    return runIn(dir.path, kMapbuild, options);
}

// The PNG and WebP files below map/, by path, with their bytes.
std::map<std::string, std::string> imageFiles(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& path : filesBelow(dir / "map")) {
        const size_t dot = path.rfind('.');
        const std::string extension = dot == std::string::npos ? "" : path.substr(dot);
        if (extension == ".png" || extension == ".webp")
            files[path] = readFile(dir / ("map/" + path));
    }
    return files;
}

// Every file below map/ and the grid file, by path, with their bytes.
std::map<std::string, std::string> allOutputs(const TempDir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& path : filesBelow(dir / "map"))
        files["map/" + path] = readFile(dir / ("map/" + path));
    files["grid.txt"] = readFile(dir / "grid.txt");
    return files;
}

Image decodeOutput(const std::string& path) {
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".webp") == 0)
        return decodeWebp(path);
    std::string error;
    Image image = readPngByZlib(readFile(path), error);
    EXPECT_EQ(error, "") << path;
    return image;
}

// FNV-1a over the files' paths and bytes, in path order.
uint64_t digestOf(const std::map<std::string, std::string>& files) {
    uint64_t hash = 14695981039346656037ull;
    auto feed = [&](const std::string& text) {
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        hash ^= 0xFF;
        hash *= 1099511628211ull;
    };
    for (const auto& file : files) {
        feed(file.first);
        feed(file.second);
    }
    return hash;
}

TEST(Compression, AWrongValueOrNothingToCompressIsAUsageErrorBeforeAnyOutput) {
    struct Case {
        std::vector<std::string> args;
        std::string firstLine;
    };
    const std::string notImages =
        "mapbuild: option '--compression=small' compresses PNG and WebP images: it takes "
        "'--format=png', '--format=webp' or '--web'";
    const Case cases[] = {
        {{"--compression=tiny", "--format=png"},
         "mapbuild: option '--compression': expected fast or small, found 'tiny'"},
        {{"--format=webp", "--compression", "SMALL"},
         "mapbuild: option '--compression': expected fast or small, found 'SMALL'"},
        {{"--compression="}, "mapbuild: option '--compression': expected fast or small, found ''"},
        {{"--format=png", "--compression"}, "mapbuild: option '--compression' needs a value"},
        {{"--compression=small"}, notImages},
        {{"--compression=small", "--format=bmp", "--tmx"}, notImages},
        {{"--check", "--compression=small"}, notImages},
    };
    TempDir dir;
    writeMap(dir);
    for (const Case& c : cases) {
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        RunResult result = build(dir, c.args);
        EXPECT_EQ(result.status, 2) << what;
        EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.firstLine) << what;
        EXPECT_EQ(result.out, "") << what;
        EXPECT_TRUE(listDir(dir / "map").empty()) << what;
        EXPECT_FALSE(fileExists(dir / "grid.txt")) << what;
    }
}

TEST(Compression, SmallImagesDecodeToThePixelsOfTheFastOnes) {
    // PNG and WebP chunks with their pyramids, and the PNG pyramid of BMP chunks.
    const std::vector<std::vector<std::string>> formats = {
        {"--format=png", "--web"}, {"--format=webp", "--web"}, {"--web"}};
    for (const std::vector<std::string>& format : formats) {
        SCOPED_TRACE(format[0]);
        TempDir fast, small;
        writeMap(fast);
        writeMap(small);
        RunResult result = build(fast, format);
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> args = format;
        args.push_back("--compression=small");
        result = build(small, args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::map<std::string, std::string> fastImages = imageFiles(fast);
        const std::map<std::string, std::string> smallImages = imageFiles(small);
        ASSERT_EQ(smallImages.size(), fastImages.size());
        // Chunks and the overview (but with BMP chunks), and the pyramid's three images.
        EXPECT_EQ(fastImages.size(), format.size() == 1 ? 3u : 19u);
        int64_t fastBytes = 0, smallBytes = 0;
        for (const auto& image : fastImages) {
            ASSERT_EQ(smallImages.count(image.first), 1u) << image.first;
            Image fromFast = decodeOutput(fast / ("map/" + image.first));
            Image fromSmall = decodeOutput(small / ("map/" + image.first));
            EXPECT_GT(fromSmall.width, 0) << image.first;
            EXPECT_EQ(fromSmall.width, fromFast.width) << image.first;
            EXPECT_EQ(fromSmall.height, fromFast.height) << image.first;
            EXPECT_TRUE(fromSmall.pixels == fromFast.pixels) << image.first;
            fastBytes += static_cast<int64_t>(image.second.size());
            smallBytes += static_cast<int64_t>(smallImages.at(image.first).size());
        }
        EXPECT_LT(smallBytes, fastBytes);
        // The other outputs are those of the fast build.
        std::map<std::string, std::string> fastOthers = allOutputs(fast),
                                           smallOthers = allOutputs(small);
        for (const auto& image : fastImages) {
            fastOthers.erase("map/" + image.first);
            smallOthers.erase("map/" + image.first);
        }
        EXPECT_TRUE(smallOthers == fastOthers);
    }
}

TEST(Compression, SmallBytesAreTheSameForEveryJobCountBandAndShard) {
    for (const char* format : {"--format=png", "--format=webp"}) {
        SCOPED_TRACE(format);
        TempDir alone;
        writeMap(alone);
        RunResult result = build(alone, {format, "--compression=small", "--web", "-j", "1"});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::map<std::string, std::string> expected = allOutputs(alone);
        const std::vector<std::vector<std::string>> runs = {
            {"-j", "4"}, {"-j", "9"}, {"-j", "3", "--band-rows=1"}, {"--band-rows=2", "-j", "1"}};
        for (const std::vector<std::string>& run : runs) {
            TempDir dir;
            writeMap(dir);
            std::vector<std::string> args = {format, "--compression=small", "--web"};
            args.insert(args.end(), run.begin(), run.end());
            result = build(dir, args);
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(allOutputs(dir) == expected) << run[0] << " " << run[1];
        }

        // Two shards and their merge, each with the option.
        TempDir sharded;
        writeMap(sharded);
        for (const char* shard : {"--shard=0/2", "--shard=1/2"}) {
            result = build(sharded, {format, "--compression=small", "--web", shard, "-j", "2"});
            ASSERT_EQ(result.status, 0) << result.err;
        }
        // A merge without it does not take the shards' parts for its own.
        result = build(sharded, {format, "--web", "--merge=2"});
        EXPECT_EQ(result.status, 1);
        // It names the option and both ways to mend it.
        const std::string ext = std::string(format).substr(9);
        EXPECT_EQ(result.err,
                  "mapbuild: map/.test.part-*-of-2: cannot merge: parts 0 and 1 built "
                  "with --compression=small; run those shards again (mapbuild "
                  "--format=" +
                      ext +
                      " --web --shard=I/2), or merge as they were "
                      "built (mapbuild --format=" +
                      ext + " --compression=small --web --merge=2)\n")
            << result.err;
        result = build(sharded, {format, "--compression=small", "--web", "--merge=2"});
        ASSERT_EQ(result.status, 0) << result.err;
        std::map<std::string, std::string> merged = allOutputs(sharded);
        for (const auto& file : expected) {
            ASSERT_EQ(merged.count(file.first), 1u) << file.first;
            EXPECT_EQ(merged.at(file.first), file.second) << file.first;
        }
    }
}

TEST(Compression, WithoutTheOptionTheBytesAreThoseOfBefore) {
    // The digests of these builds' images as mapbuild wrote them before --compression was
    // added (commit f24f489), the same with the default build's and --compression=fast's.
    struct Case {
        std::vector<std::string> args;
        uint64_t digest;
    };
    const Case cases[] = {
        {{"--format=png", "--web"}, 15673899124434690305ull},
        {{"--format=webp", "--web"}, 8083541466749105179ull},
        {{"--web", "--band-rows=1"}, 14513005601977898449ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TempDir plain, fast;
        writeMap(plain);
        writeMap(fast);
        RunResult result = build(plain, c.args);
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> args = c.args;
        args.push_back("--compression=fast");
        result = build(fast, args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(allOutputs(fast) == allOutputs(plain));
        EXPECT_EQ(digestOf(imageFiles(plain)), c.digest);
    }
}

}  // namespace

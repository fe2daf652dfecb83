// End to end: mapbuild --format=png and --format=webp write images whose pixels, decoded by
// libpng and by the tests' own PNG reader, and by libwebp, are those of the BMP images the same
// build writes, and fail as they do for BMP.
#include <gtest/gtest.h>

#include <png.h>

#include <string>
#include <vector>

#include "support/build_fixture.h"
#include "support/png_reader.h"
#include "support/test_support.h"

namespace {

const std::string kMapbuild = MAPBUILD_PATH;

// Decodes a PNG file with libpng's simplified reader into 0xRRGGBBAA pixels; width 0 when it
// is no PNG. Fails the test when the file is not 8-bit RGB without alpha.
Image decodePng(const std::string& path) {
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    Image decoded;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": " << image.message;
        return decoded;
    }
    EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB)) << path;
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
        ADD_FAILURE() << path << ": " << image.message;
        return decoded;
    }
    decoded = Image(static_cast<int>(image.width), static_cast<int>(image.height));
    for (size_t i = 0; i < decoded.pixels.size(); ++i)
        decoded.pixels[i] = rgb(bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]);
    return decoded;
}

// The images of map/ with the given extension, by name without it.
std::vector<std::string> imagesWith(const std::string& folder, const std::string& extension) {
    std::vector<std::string> names;
    for (const std::string& name : listDir(folder))
        if (name.size() > extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            names.push_back(name.substr(0, name.size() - extension.size()));
    return names;
}

// Decodes a PNG (by libpng, and checked against the own reader) or a WebP (by libwebp).
Image decodeOutput(const std::string& path, const std::string& format) {
    if (format == "webp")
        return decodeWebp(path);
    Image decoded = decodePng(path);
    std::string error;
    Image own = readPngByZlib(readFile(path), error);
    EXPECT_EQ(error, "") << path;
    EXPECT_TRUE(own.pixels == decoded.pixels) << path << ": the own reader reads other pixels";
    return decoded;
}

// Builds `dir` as BMP, then as `format`, and expects every image to decode to its BMP's pixels.
void expectImagesAsBmps(const TempDir& dir, const std::string& format,
                        const std::vector<std::string>& more = {}) {
    RunResult bmp = runIn(dir.path, kMapbuild);
    ASSERT_EQ(bmp.status, 0) << bmp.err;
    RunOptions options;
    options.args = {"--format=" + format};
    options.args.insert(options.args.end(), more.begin(), more.end());
    RunResult png = runIn(dir.path, kMapbuild, options);
    ASSERT_EQ(png.status, 0) << png.err;
    EXPECT_EQ(png.err, "");
    std::vector<std::string> names = imagesWith(dir / "map", "." + format);
    EXPECT_EQ(names, imagesWith(dir / "map", ".bmp"));
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) {
        Image fromPng = decodeOutput(dir / ("map/" + name + "." + format), format);
        Image fromBmp = readBmp24(dir / ("map/" + name + ".bmp"));
        EXPECT_EQ(fromPng.width, fromBmp.width) << name;
        EXPECT_EQ(fromPng.height, fromBmp.height) << name;
        EXPECT_TRUE(fromPng.pixels == fromBmp.pixels) << name;
    }
}

TEST(PngOutput, TheExampleMapsImagesDecodeToTheirBmpPixels) {
    for (const char* format : {"png", "webp"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        ASSERT_EQ(std::system(("cp -R '" EXAMPLE_FOLDER "/.' '" + dir.path + "/'").c_str()), 0);
        RunOptions withTmx;
        withTmx.args = {"--tmx"};
        ASSERT_EQ(runIn(dir.path, kMapbuild, withTmx).status, 0);
        std::string tmx = readFile(dir / "map/isle.tmx"), tsx = readFile(dir / "map/isle.tsx");
        expectImagesAsBmps(dir, format, {"--tmx", "--force"});
        // The Tiled map names the same tiles whatever the images' format.
        EXPECT_EQ(readFile(dir / "map/isle.tmx"), tmx);
        EXPECT_EQ(readFile(dir / "map/isle.tsx"), tsx);
    }
}

TEST(PngOutput, SeveralChunksEdgeChunksAndAnOverviewWithBlackStrips) {
    // 10 x 7 tiles in chunks of 4: edge chunks, and an overview of 23 x 17 pixels whose cells
    // of 9 x 9 leave black strips.
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 10;
    setup.mapHeight = 7;
    setup.tileWidth = 5;
    setup.tileHeight = 3;
    setup.chunkWidth = setup.chunkHeight = 4;
    setup.overviewWidth = 23;
    setup.overviewHeight = 17;
    setup.classCounts[2] = 4;
    writeBuildFolder(dir, setup);
    Random random(10);
    Image alpha(5, 6);
    for (uint32_t& pixel : alpha.pixels)
        pixel = rgba(random.byte(), random.byte(), random.byte(), random.byte());
    writePngRgba(dir / "tuiles/3.png", alpha);
    std::vector<int> reds;
    for (int i = 0; i < 70; ++i)
        reds.push_back(static_cast<int>(random.next() % 4) * 85);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeRedImage(dir / "layer3.png", 10, 7, reds);
    for (const char* format : {"png", "webp"}) {
        SCOPED_TRACE(format);
        expectImagesAsBmps(dir, format, {"-j", "3"});
        Image overview = decodeOutput(dir / ("map/test_apercu." + std::string(format)), format);
        EXPECT_EQ(overview.at(22, 0), rgb(0, 0, 0));
        EXPECT_EQ(overview.at(0, 16), rgb(0, 0, 0));
    }
}

TEST(PngOutput, TheImagesBytesAreTheSameWhateverTheDrawersAndBands) {
    // 9 x 8 tiles in chunks of 2 x 3: 15 chunks, edge chunks, an overview larger than a chunk.
    TempDir dir;
    BuildSetup setup;
    setup.mapWidth = 9;
    setup.mapHeight = 8;
    setup.chunkWidth = 2;
    setup.chunkHeight = 3;
    setup.overviewWidth = 41;
    setup.overviewHeight = 37;
    setup.classCounts[2] = 4;
    writeBuildFolder(dir, setup);
    Random random(12);
    std::vector<int> reds;
    for (int i = 0; i < 72; ++i)
        reds.push_back(static_cast<int>(random.next() % 4) * 85);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeRedImage(dir / "layer3.png", 9, 8, reds);
    const std::vector<std::vector<std::string>> runs = {
        {"-j", "8"}, {"-j", "15"}, {"-j", "5", "--band-rows=1"}, {"-j", "2"}};
    for (const char* format : {"png", "webp"}) {
        SCOPED_TRACE(format);
        RunOptions options;
        options.args = {"--format=" + std::string(format), "--force", "-j", "1"};
        RunResult alone = runIn(dir.path, kMapbuild, options);
        ASSERT_EQ(alone.status, 0) << alone.err;
        std::vector<std::string> names = listDir(dir / "map");
        ASSERT_EQ(names.size(), 16u);
        std::vector<std::string> bytes;
        for (const std::string& name : names)
            bytes.push_back(readFile(dir / ("map/" + name)));
        for (const std::vector<std::string>& run : runs) {
            options.args = {"--format=" + std::string(format), "--force"};
            options.args.insert(options.args.end(), run.begin(), run.end());
            RunResult result = runIn(dir.path, kMapbuild, options);
            ASSERT_EQ(result.status, 0) << result.err;
            ASSERT_EQ(listDir(dir / "map"), names);
            for (size_t i = 0; i < names.size(); ++i)
                EXPECT_EQ(readFile(dir / ("map/" + names[i])), bytes[i])
                    << names[i] << " " << run[1];
        }
        for (const std::string& name : names)
            std::remove((dir / ("map/" + name)).c_str());
    }
}

TEST(PngOutput, AWriteFailureIsReportedAsForBmpAndLeavesNothingHalfWritten) {
    TempDir dir;
    BuildSetup setup;
    setup.tileWidth = setup.tileHeight = 64;
    writeBuildFolder(dir, setup);
    // Noise, which compresses badly: the chunk image outgrows the limit.
    Image noise(64, 64);
    Random random(3);
    for (uint32_t& pixel : noise.pixels)
        pixel = rgb(random.byte(), random.byte(), random.byte());
    writePngRgb(dir / "tuiles/0.png", noise);
    writeSolidLayer(dir / "layer1.png", 0);
    writeSolidLayer(dir / "layer2.png", 0);
    writeSolidLayer(dir / "layer3.png", 0);
    for (std::string format : {"png", "webp"}) {
        std::string image = "map/test_0_0." + format;
        writeFile(dir / image, "an earlier image");
        RunOptions options;
        options.args = {"--format=" + format};
        options.fileSizeLimit = 5000;
        RunResult result = runIn(dir.path, kMapbuild, options);
        EXPECT_EQ(result.status, 1) << format;
        EXPECT_EQ(result.err, "mapbuild: " + image + ": cannot write: File too large\n");
        EXPECT_EQ(readFile(dir / image), "an earlier image") << format;
        EXPECT_EQ(listDir(dir / "map"), std::vector<std::string>{"test_0_0." + format});
        std::remove((dir / image).c_str());
    }
}

}  // namespace

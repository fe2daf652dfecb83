/*
 * Compares whole BMP files byte for byte, first with bytes put together by hand, then with what
 * SDL's own writer gives, and lastly checks which errors are thrown. Each test writes into a
 * temporary folder of its own and lists it at the end, so a temporary file left beside the image
 * would fail the test. The pixels of the compared surfaces come from fixed formulas or a fixed
 * seed, so a failure can be repeated.
 */
#include "encode/save_bmp.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "common/error.h"
#include "image/pixel_access.h"
#include "image/surface.h"

namespace {

// Owns its folder from construction to destruction. It must not be copied, as the first copy
// destroyed would delete the folder under the other.
struct Scratch {
    std::string path;
    Scratch() {
        char pattern[] = "/tmp/save_bmp_test.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        path = mkdtemp(pattern);
    }
    ~Scratch() {
        // The list is complete before the first removal, and rmdir takes only an empty folder, so
        // the files go first.
        for (const std::string& name : names())
            std::remove((path + "/" + name).c_str());
        rmdir(path.c_str());
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        DIR* folder = opendir(path.c_str());
        while (dirent* entry = readdir(folder)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                found.push_back(name);
        }
        closedir(folder);
        return found;
    }
};

// A file that cannot be opened reads as an empty string, which then fails the comparison.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Appends the lowest byte first: 78 in 4 bytes becomes 4E 00 00 00.
void little(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// saveBmp with a buffer of its own.
OutputResult save(SDL_Surface* surface, const std::string& path) {
    std::vector<uint8_t> buffer;
    return saveBmp(surface, path, buffer);
}

// An empty result means nothing was thrown; exceptions other than Error pass through to the test.
std::string errorOf(SDL_Surface* surface, const std::string& path) {
    try {
        save(surface, path);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

TEST(SaveBmp, A32BitSurfaceBecomesA24BitBmpWithPaddedRowsBottomFirst) {
    // 3 pixels a row: 9 bytes, padded to 12.
    SurfacePtr surface(SDL_CreateRGBSurface(SDL_HWSURFACE, 3, 2, 32, 0, 0, 0, 0));
    {
        SurfaceLock lock(surface.get());
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                putPixel(surface.get(), x, y,
                         SDL_MapRGB(surface->format, 10 * x + 1, 100 + y, 200));
    }
    std::string expected = "BM";
    // The file size: 54 + 2 × 12 = 78.
    little(expected, 54 + 2 * 12, 4);
    little(expected, 0, 4);
    little(expected, 54, 4);
    // The info header's own size, then width and height; a positive height means the rows run from
    // the bottom up.
    for (uint32_t value : {40u, 3u, 2u})
        little(expected, value, 4);
    little(expected, 1, 2);
    little(expected, 24, 2);
    for (uint32_t value : {0u, 24u, 0u, 0u, 0u, 0u})
        little(expected, value, 4);
    // The first pixel written is (0, 1), as blue 200, green 101, red 1.
    for (int y = 1; y >= 0; --y) {
        for (int x = 0; x < 3; ++x) {
            expected += static_cast<char>(200);
            expected += static_cast<char>(100 + y);
            expected += static_cast<char>(10 * x + 1);
        }
        expected += std::string(3, '\0');
    }

    Scratch dir;
    std::string path = dir.path + "/image.bmp";
    // The unnamed stream closes at the end of the statement, so the old content is on disk before
    // the save replaces it.
    std::ofstream(path) << "an earlier image";
    EXPECT_EQ(errorOf(surface.get(), path), "");
    EXPECT_EQ(readBytes(path), expected);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"image.bmp"});
}

// What SDL's own writer gives for the surface, read back from memory.
std::string libraryBmp(SDL_Surface* surface) {
    // Room enough for any size: 64 exceeds the 54 header bytes, and 4 × (w + 4) exceeds a padded
    // row of at most 3 × w + 3.
    std::vector<char> memory(64 + 4 * static_cast<size_t>(surface->w + 4) * surface->h);
    SDL_RWops* stream = SDL_RWFromMem(memory.data(), static_cast<int>(memory.size()));
    EXPECT_EQ(SDL_SaveBMP_RW(surface, stream, 0), 0);
    // The position after writing is the image's length, which cuts off the unused rest of the
    // memory.
    int size = SDL_RWtell(stream);
    SDL_RWclose(stream);
    return std::string(memory.data(), size);
}

TEST(SaveBmp, ChunkSurfacesGiveTheLibraryWritersBytes) {
    // Odd widths need row padding of 1 to 3 bytes; every pixel random, the unused top byte too.
    const int sizes[][2] = {{1, 1}, {3, 2}, {5, 7}, {2, 300}, {512, 3}, {1023, 5}, {4, 4}};
    Scratch dir;
    std::string path = dir.path + "/image.bmp";
    std::vector<uint8_t> buffer;  // shared by all sizes: a larger image leaves it larger
    uint32_t random = 12345;
    for (const auto& size : sizes) {
        SurfacePtr surface(SDL_CreateRGBSurface(SDL_HWSURFACE, size[0], size[1], 32, 0, 0, 0, 0));
        {
            SurfaceLock lock(surface.get());
            for (int y = 0; y < size[1]; ++y)
                for (int x = 0; x < size[0]; ++x) {
                    // The shift mixes high bits into the low ones, which repeat after short
                    // periods in such a generator.
                    random = random * 1103515245u + 12345u;
                    putPixel(surface.get(), x, y, random ^ (random >> 15));
                }
        }
        std::string expected = libraryBmp(surface.get());
        saveBmp(surface.get(), path, buffer);
        EXPECT_EQ(readBytes(path), expected) << size[0] << " x " << size[1];
        // The file already holds the expected bytes, so only a differing result would replace it.
        save(surface.get(), path);
        EXPECT_EQ(readBytes(path), expected) << size[0] << " x " << size[1] << ", own buffer";
    }
    // Another layout, converted to the chunk layout, gives what SDL's writer gives for it.
    SurfacePtr other(
        SDL_CreateRGBSurface(SDL_SWSURFACE, 3, 3, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000));
    SDL_FillRect(other.get(), nullptr, 0x80402010);
    SurfacePtr chunkLayout(SDL_CreateRGBSurface(SDL_HWSURFACE, 3, 3, 32, 0, 0, 0, 0));
    // With blending left on, the alpha of 0x80 would mix the colour with the black target. Copied
    // plainly, 0x80402010 becomes red 0x10, green 0x20, blue 0x40.
    SDL_SetAlpha(other.get(), 0, 255);
    SDL_BlitSurface(other.get(), nullptr, chunkLayout.get(), nullptr);
    saveBmp(chunkLayout.get(), path, buffer);
    EXPECT_EQ(readBytes(path), libraryBmp(other.get()));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"image.bmp"});
}

TEST(SaveBmp, FailuresNameTheFileAndLeaveNothingBehind) {
    SurfacePtr surface(SDL_CreateRGBSurface(SDL_HWSURFACE, 2, 2, 32, 0, 0, 0, 0));
    // Only surfaces in the chunk layout are written.
    SurfacePtr fourBits(SDL_CreateRGBSurface(SDL_SWSURFACE, 2, 2, 4, 0, 0, 0, 0));
    Scratch dir;
    EXPECT_EQ(errorOf(surface.get(), dir.path + "/absent/image.bmp"),
              dir.path + "/absent/image.bmp: cannot create: No such file or directory");
    std::ofstream(dir.path + "/image.bmp") << "an earlier image";
    // The layout is checked before any output is created, so the earlier image stays.
    EXPECT_EQ(errorOf(fourBits.get(), dir.path + "/image.bmp"),
              dir.path + "/image.bmp: cannot write: not a surface in the chunk layout");
    EXPECT_EQ(readBytes(dir.path + "/image.bmp"), "an earlier image");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"image.bmp"});
}

}  // namespace

/*
 * Checks the reckoning of the disk space a map build needs, from the size of one image up to the
 * refusal or warning the user reads. The tests follow the data's path: plannedWrites turns an
 * output plan into a list of writes, addFilesInPlace notes what the files already there give back,
 * reckonRoom groups the writes by file system, and checkRoom and roomReport judge and word the
 * result. Expected sums are worked out apart from that path, by hand or by adding up chunk after
 * chunk. Most cases use invented plans and rooms; the last two tests ask the real file system, one
 * of them with files in a temporary folder.
 */
#include "pipeline/disk_room.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "encode/save_bmp.h"
#include "grid/map_geometry.h"
#include "pipeline/band_build.h"

namespace {

// The small map the tests share. Its tiles are 3 x 2 pixels, so 70 x 50 tiles make an image of 210
// x 100 pixels, and a BMP row of an odd number of tiles needs padding. The grid path has no
// folder, so its write is counted under ".". The overview is 50 x 30 pixels, from which later
// tests derive their numbers.
MapConfig mapOf(int32_t width, int32_t height, int32_t chunkWidth, int32_t chunkHeight) {
    MapConfig config;
    config.tileIndexGridPath = "grid.txt";
    config.mapWidth = width;
    config.mapHeight = height;
    config.tileExtension = "png";
    config.tileWidth = 3;
    config.tileHeight = 2;
    config.mapName = "isle";
    config.chunkWidth = chunkWidth;
    config.chunkHeight = chunkHeight;
    config.overviewWidth = 50;
    config.overviewHeight = 30;
    return config;
}

OutputPlan planOf(const MapConfig& config, ImageFileFormat format = ImageFileFormat::Bmp,
                  bool tmx = false) {
    return planOutputs(config, mapGeometry(config), format, tmx);
}

// The chunk images of rows [first, end) added up one by one, as the render writes them.
void everyChunk(const MapGeometry& g, int32_t first, int32_t end, uint64_t& total,
                uint64_t& largest) {
    // Both results are reset first, so an empty range of rows leaves them at 0 whatever the caller
    // passed in.
    total = largest = 0;
    for (int64_t index = 0; index < chunkCount(g); ++index) {
        ChunkPlace chunk = chunkPlace(g, index);
        if (chunk.row >= first && chunk.row < end) {
            // A chunk's size is in tiles, an image's in pixels. tilesAcross and tilesDown are
            // already cut at the map's edge, so a 70 tile wide map with chunks of 16 has a last
            // column of 6 tiles, 18 pixels.
            uint64_t bytes = static_cast<uint64_t>(
                bmpFileSize(chunk.tilesAcross * g.tileWidth, chunk.tilesDown * g.tileHeight));
            total += bytes;
            largest = std::max(largest, bytes);
        }
    }
}

TEST(DiskRoom, TheGridFileHoldsADigitAndASpaceForEachTileAndALineEndForEachRow) {
    // Each tile costs at least 2 bytes and each row 1 more: 4 x 2 tiles make 2 * 8 + 2 = 18.
    EXPECT_EQ(gridFileLeastBytes(1, 1), 3u);
    EXPECT_EQ(gridFileLeastBytes(4, 2), 18u);
    EXPECT_EQ(gridFileLeastBytes(0, 0), 0u);
    // The map of the performance figures: 200,000 tiles each way.
    EXPECT_EQ(gridFileLeastBytes(200000, 200000), 80000200000u);
}

TEST(DiskRoom, BmpImagesPadTheirRowsToFourBytes) {
    struct Case {
        int32_t width, height;
        uint64_t bytes;
    } cases[] = {
        {1, 1, 54 + 4},  {2, 1, 54 + 8},      {3, 1, 54 + 12},
        {4, 1, 54 + 12}, {5, 3, 54 + 16 * 3}, {512, 512, 54 + 1536 * 512},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(imageLeastBytes(ImageFileFormat::Bmp, c.width, c.height), c.bytes)
            << c.width << " x " << c.height;
    }
    // A compressed image is at least its file's frame, however it is drawn.
    EXPECT_EQ(imageLeastBytes(ImageFileFormat::Png, 512, 512), 57u);
    EXPECT_EQ(imageLeastBytes(ImageFileFormat::Webp, 512, 512), 20u);
}

TEST(DiskRoom, ChunkImagesAddUpAsEveryChunkWrittenOneByOne) {
    // Whole chunks only, a narrower last column, a lower last row, both, one chunk, one column.
    struct Case {
        // The range takes in row first and leaves out row end. The last case, 3 to 3, is thus
        // empty and must give 0 for both results; 2 to 4 takes in the low last row, 50 - 48 = 2
        // tiles high.
        int32_t width, height, chunkWidth, chunkHeight, first, end;
    } cases[] = {
        {64, 48, 16, 16, 0, 3}, {70, 48, 16, 16, 0, 3}, {64, 50, 16, 16, 0, 4},
        {70, 50, 16, 16, 0, 4}, {70, 50, 16, 16, 1, 3}, {70, 50, 16, 16, 2, 4},
        {7, 5, 16, 16, 0, 1},   {7, 50, 16, 16, 0, 4},  {70, 5, 16, 16, 0, 1},
        {70, 50, 16, 16, 3, 3},
    };
    for (const Case& c : cases) {
        MapGeometry g = mapGeometry(mapOf(c.width, c.height, c.chunkWidth, c.chunkHeight));
        uint64_t total = 0, largest = 0, expected = 0, expectedLargest = 0;
        // The reckoning under test must agree with the plain loop over every chunk, in the sum as
        // well as in the largest single image, which reckonRoom needs when files are replaced.
        chunkImagesBytes(g, ImageFileFormat::Bmp, c.first, c.end, total, largest);
        everyChunk(g, c.first, c.end, expected, expectedLargest);
        EXPECT_EQ(total, expected) << c.width << " x " << c.height << " rows " << c.first;
        EXPECT_EQ(largest, expectedLargest) << c.width << " x " << c.height << " rows " << c.first;
    }
}

// The bytes of each folder's writes, and of the scratch files.
std::map<std::string, uint64_t> bytesPerFolder(const std::vector<FolderWrite>& writes) {
    std::map<std::string, uint64_t> bytes;
    for (const FolderWrite& write : writes) {
        // The prefix keeps scratch bytes apart from outputs even where both go to the same folder.
        bytes[(write.scratch ? "scratch " : "") + write.folder] += write.bytes;
    }
    return bytes;
}

TEST(DiskRoom, AWholeBuildWritesItsGridFileChunksAndOverviewEachInItsFolder) {
    MapConfig config = mapOf(70, 50, 16, 16);
    config.tileIndexGridPath = "out/grid.txt";
    OutputPlan plan = planOf(config, ImageFileFormat::Bmp, true);
    plan.viewerPagePath = "map/isle.html";
    std::vector<FolderWrite> writes = plannedWrites(plan, WriteShape());
    std::vector<std::string> paths;
    for (const FolderWrite& w : writes) {
        paths.push_back(w.path);
    }
    // The order matters, as the checks below pick writes by index. An empty path stands for a
    // write of many files: the chunk images at 3, the pyramid's images at 5 and its data files at
    // 6.
    EXPECT_EQ(paths, (std::vector<std::string>{"out/grid.txt", "map/isle.tsx", "map/isle.tmx", "",
                                               "map/isle_apercu.bmp", "", "", "map/isle.html"}));
    // 210 x 100 pixels: one PNG image of 256 x 256 pixels, of at least 57 bytes.
    EXPECT_TRUE(writes[5].pyramid);
    EXPECT_EQ(writes[5].bytes, 57u);
    uint64_t chunks = 0, largest = 0;
    everyChunk(plan.geometry, 0, plan.geometry.rows, chunks, largest);
    EXPECT_EQ(writes[3].bytes, chunks);
    EXPECT_EQ(writes[3].largest, largest);
    const uint64_t overview = static_cast<uint64_t>(bmpFileSize(50, 30));
    // The viewer's data files: 5 x 4 chunks of 16 x 16 tiles but for the last column, 6 wide,
    // and the last row, 2 high; each a frame of 32 bytes and 4 letters for every 3 tiles.
    EXPECT_TRUE(writes[6].pyramid);
    // Letters come in fours, a started group counting whole: 256 tiles need 86 groups, 344
    // letters; 6 x 16 = 96 tiles need 128; 16 x 2 = 32 need 44; the corner's 12 need 16. With the
    // frames that is 4512 + 480 + 304 + 48 = 5344 bytes.
    const uint64_t data = 4 * 3 * (32 + 344) + 3 * (32 + 128) + 4 * (32 + 44) + (32 + 16);
    EXPECT_EQ(writes[6].bytes, data);
    EXPECT_EQ(writes[6].largest, 32u + 344u);
    // The Tiled map holds a number and a separator for each tile.
    EXPECT_EQ(bytesPerFolder(writes), (std::map<std::string, uint64_t>{
                                          {"out", 2u * 70 * 50 + 50},
                                          {"map", 2u * 70 * 50 + chunks + overview + 57 + data}}));
    EXPECT_EQ(writes[0].largest, 2u * 70 * 50 + 50);
}

TEST(DiskRoom, ABuildInBandsKeepsItsTileNumbersInTheScratchFolderInTheFewestBytes) {
    OutputPlan plan = planOf(mapOf(70, 50, 16, 16));
    struct Case {
        // The map has 4 chunk rows, so a band of 4 or more holds it whole and needs no scratch
        // file. Otherwise each of the 3500 tiles takes 1, 2 or 4 bytes: 256 tile images have
        // numbers 0 to 255 and fit in one byte, 257 need two, 65537 need four.
        int32_t bandRows, tileCount;
        uint64_t scratch;  // 0: none
    } cases[] = {
        {1, 256, 70 * 50 * 1},
        {2, 257, 70 * 50 * 2},
        {3, 65536, 70 * 50 * 2},
        {1, 65537, 70 * 50 * 4},
        {4, 8, 0},
        {9, 8, 0},
    };
    for (const Case& c : cases) {
        WriteShape shape;
        shape.inBands = true;
        shape.bandRows = c.bandRows;
        shape.tileCount = c.tileCount;
        shape.scratchFolder = "/scratch";
        std::map<std::string, uint64_t> bytes = bytesPerFolder(plannedWrites(plan, shape));
        // The key is looked for first, as a build without a scratch file has no such entry and
        // must count as 0.
        EXPECT_EQ(bytes.count("scratch /scratch") ? bytes["scratch /scratch"] : 0, c.scratch)
            << c.bandRows << " " << c.tileCount;
    }
}

TEST(DiskRoom, AShardWritesItsChunkRowsAndItsPartAndTheMergeTheRest) {
    MapConfig config = mapOf(70, 50, 16, 16);
    OutputPlan plan = planOf(config);
    // Shard 1 of 2 of the 4 chunk rows: rows 2 and 3, tile rows 32 to 49.
    const RowRange rows = shardChunkRows(plan.geometry.rows, 1, 2);
    // The plan itself carries the shard's rows, and the shape below carries the shard's index and
    // count; both have to describe the same shard.
    plan.firstChunkRow = rows.first;
    plan.endChunkRow = rows.end;
    WriteShape shape;
    shape.inBands = true;
    // A band as high as the whole map rules out a scratch file of tile numbers, so what is left in
    // the scratch folder is the shard's own grid rows.
    shape.bandRows = plan.geometry.rows;
    shape.shardIndex = 1;
    shape.shardCount = 2;
    shape.tileCount = 8;
    shape.scratchFolder = "/scratch";
    std::vector<FolderWrite> writes = plannedWrites(plan, shape);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1].path, "map/.isle.part-1-of-2");
    uint64_t chunks = 0, largest = 0;
    everyChunk(plan.geometry, 2, 4, chunks, largest);
    // The overview's cells are 11 x 9 pixels, the last row's 1 pixel high: 10 rows of 50
    // pixels of 4 bytes in the part.
    const uint64_t gridRows = 2u * 70 * 18 + 18;
    // The grid rows, 2 * 70 * 18 + 18 = 2538 bytes, count twice: once in the scratch file and once
    // in the part, which also holds 2000 bytes of overview pixels.
    EXPECT_EQ(bytesPerFolder(writes),
              (std::map<std::string, uint64_t>{{"map", chunks + gridRows + 10u * 50 * 4},
                                               {"scratch /scratch", gridRows}}));

    OutputPlan merge = planOf(config);
    // An empty range of chunk rows: the shards have written the chunk images, so the merge plans
    // none. Although it is in bands of one row, it is expected to need no scratch file either.
    merge.endChunkRow = 0;
    WriteShape merging;
    merging.inBands = true;
    merging.bandRows = 1;
    merging.mergeCount = 2;
    EXPECT_EQ(
        bytesPerFolder(plannedWrites(merge, merging)),
        (std::map<std::string, uint64_t>{{".", gridFileLeastBytes(70, 50)},
                                         {"map", static_cast<uint64_t>(bmpFileSize(50, 30))}}));
}

// An invented answer of the system about a folder. Folders given the same device count as one file
// system and share its free bytes; local decides whether too little room refuses the build or just
// warns.
FolderRoom roomOn(dev_t device, uint64_t free, bool local = true) {
    FolderRoom room;
    room.known = true;
    room.device = device;
    room.freeBytes = free;
    room.local = local;
    room.fileSystem = local ? "ext4" : "nfs";
    return room;
}

// An invented write for reckonRoom, which needs no path. The largest single file is given apart
// from the total because it sets the least room needed.
FolderWrite write(const std::string& folder, uint64_t bytes, uint64_t largest,
                  uint64_t replaced = 0, bool scratch = false) {
    FolderWrite w;
    w.folder = folder;
    w.bytes = bytes;
    w.largest = largest;
    w.replaced = replaced;
    w.scratch = scratch;
    return w;
}

TEST(DiskRoom, FoldersOfOneFileSystemAddUpLessWhatTheirReplacedFilesGiveBack) {
    std::map<std::string, FolderRoom> rooms = {
        {".", roomOn(1, 1000)}, {"map", roomOn(1, 1000)}, {"/tmp", roomOn(2, 50)}};
    auto roomOf = [&](const std::string& folder) {
        // A folder missing from the table gets a default FolderRoom, whose room is not known. That
        // is the case of "gone" below, which must form no group.
        auto found = rooms.find(folder);
        return found != rooms.end() ? found->second : FolderRoom();
    };
    std::vector<RoomGroup> groups =
        reckonRoom({write(".", 300, 300, 100), write("map", 500, 200, 50),
                    write("/tmp", 40, 40, 0, true), write("gone", 7, 7)},
                   roomOf);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].folders, (std::vector<std::string>{".", "map"}));
    EXPECT_EQ(groups[0].bytes, 800u);
    EXPECT_EQ(groups[0].replaced, 150u);
    // 800 bytes written less 150 given back leave 650, more than the largest file of 300, so the
    // difference is what counts.
    EXPECT_EQ(groups[0].needed, 650u);
    EXPECT_TRUE(groups[1].scratch);
    EXPECT_EQ(groups[1].needed, 40u);
    EXPECT_EQ(checkRoom(groups), std::vector<std::string>());

    // Replacing as much as it writes, a build still needs room for its largest output, which
    // stands beside the file it replaces until it is whole.
    groups = reckonRoom({write(".", 900, 800, 2000)}, roomOf);
    // Here 2000 bytes given back exceed the 900 written. The need must not drop below the largest
    // file, nor the unsigned difference wrap around.
    EXPECT_EQ(groups[0].needed, 800u);
}

TEST(DiskRoom, AShortLocalFileSystemRefusesTheBuildAnotherOneWarns) {
    // Both folders answer with device 1, so their needs are added and the message names both. The
    // second amount is the grid file of 200,000 x 200,000 tiles.
    std::vector<RoomGroup> groups =
        reckonRoom({write("map", 120000000000u, 5000000), write(".", 80000200000u, 80000200000u)},
                   [](const std::string&) { return roomOn(1, 67000000000u); });
    try {
        checkRoom(groups);
        FAIL() << "no refusal";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(),
                     "map and .: not enough room: the build needs 200000200000 bytes (200.0 GB) "
                     "here, 67000000000 bytes (67.0 GB) free; make room, or write the map to "
                     "another disk");
    }
    // One byte short is enough to refuse. A scratch folder gets other advice than an output
    // folder: TMPDIR moves it, while writing the map elsewhere would not.
    groups = reckonRoom({write("/tmp", 2000, 2000, 0, true)},
                        [](const std::string&) { return roomOn(2, 1999); });
    EXPECT_THROW(
        {
            try {
                checkRoom(groups);
            } catch (const Error& error) {
                EXPECT_STREQ(error.what(),
                             "/tmp: not enough room: the build needs 2000 bytes (2.0 kB) here, "
                             "1999 bytes (1.9 kB) free; set TMPDIR to a folder on a disk with "
                             "more room");
                // Thrown again so that EXPECT_THROW sees it: the inner block checks the text, the
                // outer one that an Error was thrown at all.
                throw;
            }
        },
        Error);

    // The same shortage on a file system that is not local comes back as a warning in the returned
    // list instead of an exception.
    groups = reckonRoom({write("map", 2000, 2000)},
                        [](const std::string&) { return roomOn(3, 1000, false); });
    EXPECT_EQ(checkRoom(groups),
              std::vector<std::string>{
                  "map: the build needs 2000 bytes (2.0 kB) here, 1000 bytes (1.0 kB) free by "
                  "what its file system (nfs) tells, which may not be the truth: the build goes "
                  "on"});
    EXPECT_EQ(roomReport(groups),
              "room on the disk:\n  map: at least 2000 bytes (2.0 kB); 1000 bytes (1.0 kB) free "
              "(nfs), too little as far as it tells\n");
    // The comparison gives "map" device 1 and "/tmp" device 0, hence two groups. For "map", 2000 -
    // 1000 = 1000 is less than its largest file of 1500, so 1500 is reported as needed.
    groups = reckonRoom({write("map", 2000, 1500, 1000), write("/tmp", 3000, 3000, 0, true)},
                        [](const std::string& folder) { return roomOn(folder == "map", 5000); });
    EXPECT_EQ(roomReport(groups),
              "room on the disk:\n  map: at least 2000 bytes (2.0 kB) in place of files of 1000 "
              "bytes (1.0 kB), needing 1500 bytes (1.5 kB); 5000 bytes (5.0 kB) free (ext4)\n"
              "  /tmp: the scratch file of a build in bands, at least 3000 bytes (3.0 kB); 5000 "
              "bytes (5.0 kB) free (ext4)\n");
}

TEST(DiskRoom, BytesAreToldExactlyAndInAUnitCutTowardsZero) {
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1000 bytes (1.0 kB)"},
        {1999, "1999 bytes (1.9 kB)"},
        {999999, "999999 bytes (999.9 kB)"},
        {1000000, "1000000 bytes (1.0 MB)"},
        {67108864000, "67108864000 bytes (67.1 GB)"},
        {UINT64_MAX, "18446744073709551615 bytes (18.4 EB)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytesText(c.bytes), c.text);
    }
}

// A scratch folder of its own, removed with what is in it.
struct Folder {
    std::string path;
    Folder() {
        // mkdtemp writes the folder's real name over the X's, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/disk-room-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    // Being a destructor, this also runs when a failed ASSERT leaves the test early.
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

void writeBytes(const std::string& path, size_t count) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::string bytes(count, 'x');
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// The space a file takes on the disk, not its length: st_blocks counts units of 512 bytes whatever
// the file system's block size. With blocks of 4096 bytes a file of 9000 takes 3 of them, 12288
// bytes.
uint64_t blocksOf(const std::string& path) {
    struct stat info;
    stat(path.c_str(), &info);
    return static_cast<uint64_t>(info.st_blocks) * 512;
}

TEST(DiskRoom, OnlyTheFilesInPlaceThatThePlanReplacesGiveTheirBlocksBack) {
    Folder folder;
    const std::string map = folder.path + "/map";
    mkdir(map.c_str(), 0755);
    MapConfig config = mapOf(70, 50, 16, 16);
    config.tileIndexGridPath = folder.path + "/grid.txt";
    OutputPlan plan = planOutputs(config, mapGeometry(config), ImageFileFormat::Bmp, false);
    plan.imageFolder = map;
    plan.overviewPath = map + "/isle_apercu.bmp";
    // Chunk rows 1 to 3 only, as a shard's.
    plan.firstChunkRow = 1;
    writeBytes(config.tileIndexGridPath, 10000);
    writeBytes(plan.overviewPath, 5000);
    // Chunk images are named by the column and row of their first tile. This one is the second
    // chunk of chunk row 1; the next, 64 and 48, is the corner chunk, narrower and lower than the
    // others.
    writeBytes(map + "/isle_16_16.bmp", 9000);
    writeBytes(map + "/isle_64_48.bmp", 9000);
    // Not written by the plan: above its rows, no chunk's first tile, leading zeros, another
    // format, another map.
    for (const char* name : {"isle_16_0.bmp", "isle_8_16.bmp", "isle_16_016.bmp", "isle_16_16.png",
                             "other_16_16.bmp", "isle_80_16.bmp"}) {
        writeBytes(map + "/" + name, 9000);
    }
    // A file of two names keeps its blocks under the other one.
    writeBytes(map + "/isle_0_32.bmp", 9000);
    // A hard link: replacing the name in the map folder would free nothing, so this image must be
    // missing from the sum expected below.
    ASSERT_EQ(link((map + "/isle_0_32.bmp").c_str(), (folder.path + "/kept.bmp").c_str()), 0);

    // An output that names a device is written into it, and one behind a link beside the file
    // the link names.
    const std::string elsewhere = folder.path + "/elsewhere";
    mkdir(elsewhere.c_str(), 0755);
    writeBytes(elsewhere + "/page.html", 3000);
    ASSERT_EQ(symlink((elsewhere + "/page.html").c_str(), (map + "/isle.html").c_str()), 0);
    plan.viewerPagePath = map + "/isle.html";
    // The .tsx file does not exist yet and gives nothing back; /dev/null stands in the place of
    // the .tmx file, third in the list of writes.
    plan.tiledPaths = {map + "/isle.tsx", "/dev/null"};

    std::vector<FolderWrite> writes = plannedWrites(plan, WriteShape());
    // This changes the planned writes in place, so it has to follow plannedWrites: it fills in the
    // replaced bytes and moves a write's folder to where its file really lies.
    addFilesInPlace(writes, plan);
    std::map<std::string, uint64_t> replaced;
    for (const FolderWrite& w : writes) {
        replaced[w.folder] += w.replaced;
    }
    EXPECT_EQ(replaced[folder.path], blocksOf(config.tileIndexGridPath));
    EXPECT_EQ(replaced[map], blocksOf(plan.overviewPath) + blocksOf(map + "/isle_16_16.bmp") +
                                 blocksOf(map + "/isle_64_48.bmp"));
    // The page's write is now counted under the folder of the link's target, which may be on
    // another file system than the map folder.
    EXPECT_EQ(replaced[elsewhere], blocksOf(elsewhere + "/page.html"));
    ASSERT_EQ(writes[2].path, "/dev/null");
    EXPECT_EQ(writes[2].folder, "/dev");
    EXPECT_EQ(writes[2].bytes, 0u);
    EXPECT_EQ(writes[2].largest, 0u);
    // A fresh plan still has the map's 7000 bytes for this path, which shows that addFilesInPlace,
    // not the planning, sets a device's bytes to 0.
    EXPECT_EQ(plannedWrites(plan, WriteShape())[2].bytes, 2u * 70 * 50);
}

TEST(DiskRoom, TheSystemTellsTheRoomOfAFolderAndItsFileSystem) {
    FolderRoom room = folderRoom("/");
    EXPECT_TRUE(room.known);
    EXPECT_FALSE(room.fileSystem.empty());
    // A folder that cannot be looked up is reported as not known rather than by an exception.
    EXPECT_FALSE(folderRoom("/no/such/folder/here").known);
}

}  // namespace

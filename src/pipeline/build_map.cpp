#include "pipeline/build_map.h"

#include <SDL.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "classify/classify_layer.h"
#include "classify/png_layer.h"
#include "classify/tile_index_grid.h"
#include "common/error.h"
#include "common/first_failure.h"
#include "common/input_file.h"
#include "common/memory.h"
#include "common/output_file.h"
#include "common/parallel.h"
#include "common/termination.h"
#include "config/config_fields.h"
#include "config/list_config.h"
#include "config/map_config.h"
#include "config/words.h"
#include "draw/placeholder_tile.h"
#include "draw/render_map.h"
#include "draw/render_memory.h"
#include "draw/transitions.h"
#include "encode/image_compression.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "grid/tile_number.h"
#include "grid/tile_variants.h"
#include "grid/used_tiles.h"
#include "image/image_header.h"
#include "image/surface.h"
#include "pipeline/band_build.h"
#include "pipeline/band_read.h"
#include "pipeline/band_store.h"
#include "pipeline/build_plan.h"
#include "pipeline/build_record.h"
#include "pipeline/check_report.h"
#include "pipeline/config_check.h"
#include "pipeline/digest.h"
#include "pipeline/disk_room.h"
#include "pipeline/merge_parts.h"
#include "pipeline/output_plan.h"
#include "pipeline/progress.h"
#include "pipeline/render_setup.h"
#include "pipeline/sdl_session.h"
#include "tiled/tiled_map.h"
#include "web/pyramid.h"
#include "web/tile_data.h"
#include "web/viewer_page.h"

namespace {

IntGrid newGrid(const MapConfig& config) {
    IntGrid grid = allocGrid(config.mapWidth, config.mapHeight);
    if (grid.columns == nullptr) {
        failPlain("out of memory", "a grid of " + std::to_string(config.mapWidth) + " x " +
                                       std::to_string(config.mapHeight) + " tiles");
    }
    return grid;
}

// Samples a layer image's reds into the grid, one per tile (with `classes`, their classes),
// and tells the image's size and whether its format is lossy, when it is a PNG image: read row
// by row, whatever its size; any thread may do it. Returns false, having sampled nothing, for a
// layer in another format, which goes to sampleOtherLayer.
bool samplePngLayer(const std::string& path, const IntGrid& reds, LayerFindings& findings,
                    const ClassTable* classes, std::atomic<int64_t>* rowsDone) {
    InputFile file = openInput(path);
    ImageHeader header = readImageHeader(file.get(), path);
    findings.lossy = isLossy(header.format);
    findings.formatName = imageFormatName(header.format);
    if (header.format != DetectedFormat::Png) {
        return false;
    }
    LayerSize size =
        readPngLayerReds(file.get(), path, reds, classes ? classes->classOf : nullptr, rowsDone);
    findings.width = size.width;
    findings.height = size.height;
    return true;
}

// Samples a layer in a format other than PNG through SDL_image, which holds images up to 16383
// pixels wide; on the main thread only.
void sampleOtherLayer(const std::string& path, const IntGrid& reds, LayerFindings& findings) {
    SurfacePtr layer = loadImage(path, "; save it as PNG");
    findings.width = layer->w;
    findings.height = layer->h;
    sampleLayerReds(layer.get(), reds);
}

// Prints a report or warnings line by line; the paths in them may hold bytes a terminal would
// obey.
void print(std::FILE* stream, const std::string& text) {
    std::string shown;
    for (size_t start = 0; start < text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        shown += escapeForTerminal(text.substr(start, end - start));
        shown += end < text.size() ? "\n" : "";
        start = end + 1;
    }
    if (std::fputs(shown.c_str(), stream) < 0 || std::fflush(stream) != 0) {
        failPlain(stream == stdout ? "standard output" : "standard error",
                  std::string("cannot write: ") + std::strerror(errno));
    }
}

// The grids of a build: the three class grids, allocated before SDL starts, then the tile
// numbers, formed in the first class grid's cells.
struct BuildGrids {
    IntGrid classGrids[3];
    IntGrid tileNumbers;
};

// Reads "configMap.txt", "configListe.txt" and the class count of each class list; with
// --check or `gather` (the warnings wanted after a build), counts what follows the map
// configuration's last value and keeps the class lists open for their names.
BuildInput readBuildInput(const CommandLine& line, bool gather) {
    BuildInput input;
    {
        InputFile mapFile;
        try {
            mapFile = openInput(kMapConfigFile);
        } catch (const Error& error) {
            throw Error(error.what() + missingMapConfigHint());
        }
        input.config = readMapConfig(mapFile.get(), kMapConfigFile);
        if (line.check || gather) {
            WordReader rest = startReading(mapFile.get(), kMapConfigFile);
            std::string word;
            while (readWord(rest, word)) {
                if (input.extraMapValues++ == 0) {
                    input.firstExtraMapValue = word;
                }
            }
        }
    }
    input.lists = readListConfig(openInput(kListConfigFile).get(), false, kListConfigFile);
    for (int layer = 0; layer < 3; ++layer) {
        const std::string& path = input.lists.classListPath[layer];
        InputFile list = openInput(path);
        input.classCounts[layer] = readClassCount(list.get(), path);
        if (line.tmx || line.check || gather || line.web) {
            input.classListFiles[layer] = std::move(list);
        }
    }
    return input;
}

// The class names as far as each list gives them, for --check: those the Tiled map read, or
// what each list holds.
void readLegendNames(BuildInput& input, const BuildPlan& plan, bool tmx,
                     LayerFindings (&layers)[3]) {
    for (int layer = 0; layer < 3; ++layer) {
        layers[layer].path = input.config.layerImagePath[layer];
        layers[layer].classListPath = input.lists.classListPath[layer];
        layers[layer].classCount = input.classCounts[layer];
        if (tmx) {
            layers[layer].classNames = plan.tiled.classNames[layer];
            layers[layer].wordsAfterNames = input.wordsAfterNames[layer];
            continue;
        }
        const std::string& path = input.lists.classListPath[layer];
        std::FILE* list = input.classListFiles[layer].get();
        layers[layer].classNames = readClassNamesPresent(list, input.classCounts[layer], path);
        layers[layer].wordsAfterNames = countWordsLeft(list, path);
        input.classListFiles[layer].reset();
    }
}

// Reckons the bytes the build writes on each file system, from its plan alone, against the
// room free there. Throws Error for a local file system short of room; warns of any other.
std::vector<RoomGroup> checkBuildRoom(const BuildPlan& plan, const CommandLine& line,
                                      const std::vector<OutputLook>& chunkLooks) {
    WriteShape shape;
    shape.bandRows = plan.bandRows;
    shape.inBands = plan.stage != WriteStage::Whole;
    shape.shardIndex = line.shardIndex;
    shape.shardCount = line.shardCount;
    shape.mergeCount = line.mergeCount;
    shape.tileCount = plan.tileCount;
    shape.scratchFolder = scratchFolder();
    std::vector<FolderWrite> writes = plannedWrites(plan.outputs, shape);
    addFilesInPlace(writes, plan.outputs, &chunkLooks);
    std::vector<RoomGroup> groups = reckonRoom(writes, folderRoom);
    std::string warnings;
    for (const std::string& warning : checkRoom(groups)) {
        warnings += "mapbuild: " + warning + "\n";
    }
    print(stderr, warnings);
    return groups;
}

// Checks the configuration, the Tiled map's texts and every output before anything is loaded,
// and settles the map's geometry and the files a build writes.
BuildPlan checkBuild(BuildInput& input, const CommandLine& line) {
    const MapConfig& config = input.config;
    BuildPlan plan;
    plan.geometry = checkBuildConfig(config, input.lists, input.classCounts);
    if (line.tmx) {
        // The Tiled map names each tile's classes: only it needs the class names.
        TiledMap& tiled = plan.tiled;
        tiled.mapName = config.mapName;
        tiled.tileExtension = config.tileExtension;
        tiled.geometry = plan.geometry;
        for (int layer = 0; layer < 3; ++layer) {
            const std::string& path = input.lists.classListPath[layer];
            tiled.classListPaths[layer] = path;
            tiled.classNames[layer] =
                readClassNames(input.classListFiles[layer].get(), input.classCounts[layer], path);
            if (line.check) {
                input.wordsAfterNames[layer] =
                    countWordsLeft(input.classListFiles[layer].get(), path);
            }
            input.classListFiles[layer].reset();
        }
        checkTiledNames(tiled);
    }
    checkImageFormat(config, imageFileFormat(line.format));
    // Placeholders and cleaning hold the whole map's grids, and a shard's pyramid the shard's
    // rows; a build and a check hold a band's.
    const bool webShard = line.web && line.shardCount > 0;
    const bool whole = line.placeholders || line.clean || webShard;
    plan.bandRows = whole ? plan.geometry.rows
                          : chooseBandRows(line.bandRows, plan.geometry, availableMemory());
    plan.transitions = line.transitions;
    if (webShard) {
        checkShardGridMemory(line.shardIndex, line.shardCount, plan.geometry, availableMemory());
    } else if (whole) {
        checkGridMemory(config, availableMemory());
    }
    // The one choice of how the outputs are written: every stage after the checks follows it.
    plan.stage = writeStage(line, plan.geometry, plan.bandRows);
    plan.outputs = planOutputs(config, plan.geometry, imageFileFormat(line.format), line.tmx);
    if (line.web) {
        plan.outputs.viewerPagePath = viewerPagePath(config.mapName);
    }
    // A shard writes only its own rows' chunk images, and a merge none: the checks of the
    // outputs are not repeated for every shard over the whole map's.
    if (plan.stage == WriteStage::Shard) {
        const RowRange rows = shardChunkRows(plan.geometry.rows, line.shardIndex, line.shardCount);
        plan.outputs.firstChunkRow = rows.first;
        plan.outputs.endChunkRow = rows.end;
    } else if (plan.stage == WriteStage::Merge) {
        plan.outputs.endChunkRow = 0;
    }
    std::vector<OutputLook> chunkLooks;
    checkOutputs(plan.outputs, &chunkLooks);
    if (line.web) {
        checkPyramidFolders(config.mapName, pyramidGeometry(plan.geometry));
    }
    // Within 32 bits: checked with the configuration.
    tileCount(input.classCounts[0], input.classCounts[1], input.classCounts[2], plan.tileCount);
    plan.room = checkBuildRoom(plan, line, chunkLooks);
    return plan;
}

BuildGrids allocateGrids(const MapConfig& config) {
    BuildGrids grids;
    for (IntGrid& grid : grids.classGrids) {
        grid = newGrid(config);
    }
    return grids;
}

// Classifies the three layers and leaves the tile numbers in grids.tileNumbers, in the first
// class grid's cells (used memory, where a grid of its own would be fresh pages to fault in);
// the other class grids are freed. With `check`, tells what each layer's reds are. Each image
// is released as soon as its tiles are sampled. Nothing is written before all three are read,
// so a grid file named like a layer replaces it only once it has served.
void classifyLayers(const BuildInput& input, BuildGrids& grids, bool check,
                    LayerFindings (&layers)[3], BuildProgress& progress,
                    std::atomic<int64_t>* rowsDone) {
    progress.rowCount = 3 * int64_t{input.config.mapHeight};
    enterPhase(progress, BuildPhase::Classifying);
    // PNG layers are read on threads of their own at once, each into its own grid; a layer in
    // another format then on this thread, since SDL_image keeps its errors in one place for all
    // threads. The layers' failures are told in layer order, as if read one after another.
    std::exception_ptr failures[3];
    bool sampled[3] = {false, false, false};
    auto samplePng = [&](int layer) {
        try {
            // Stored as classes at once, where a check first tells the reds.
            const ClassTable classes = classTable(input.classCounts[layer] - 1);
            sampled[layer] = samplePngLayer(layers[layer].path, grids.classGrids[layer],
                                            layers[layer], check ? nullptr : &classes, rowsDone);
        } catch (...) {
            failures[layer] = std::current_exception();
        }
    };
    // Small stacks: the default's 8 MB each would stay reserved once the threads end, where
    // an address space limit would miss them for the tiles.
    PlainThread threads[3];
    for (int layer = 0; layer < 3; ++layer) {
        LayerFindings& findings = layers[layer];
        findings.path = input.config.layerImagePath[layer];
        findings.classListPath = input.lists.classListPath[layer];
        findings.classCount = input.classCounts[layer];
        if (!startPlainThread(threads[layer], [&samplePng, layer] { samplePng(layer); })) {
            samplePng(layer);
        }
    }
    // The passes after the layers run on worker threads: started while the layers are read,
    // and meanwhile the grids' pages are had for the layer threads.
    startWorkers();
    forParts(3, 1, [&](int64_t begin, int64_t end) {
        for (int64_t layer = begin; layer < end; ++layer) {
            populateGrid(grids.classGrids[layer]);
        }
    });
    for (PlainThread& thread : threads) {
        joinPlainThread(thread);
    }
    for (int layer = 0; layer < 3; ++layer) {
        LayerFindings& findings = layers[layer];
        const IntGrid& grid = grids.classGrids[layer];
        if (failures[layer]) {
            std::rethrow_exception(failures[layer]);
        }
        if (!sampled[layer]) {
            sampleOtherLayer(findings.path, grid, findings);
            if (rowsDone != nullptr) {
                *rowsDone += grid.height;
            }
        }
        if (check) {
            findLayerReds(findings, grid);
        }
        if (!sampled[layer] || check) {
            quantiseReds(grid, input.classCounts[layer] - 1);
        }
    }
    computeTileNumbers(grids.classGrids[0], grids.classGrids[1], grids.classGrids[2],
                       grids.classGrids[0], input.classCounts[1], input.classCounts[2]);
    grids.tileNumbers = std::move(grids.classGrids[0]);
    for (IntGrid& grid : grids.classGrids) {
        freeGrid(grid);
    }
}

// What the work beside the grid file's writer is told of the grid file.
struct GridFileStatus {
    const std::atomic<bool>* failed;  // becomes true once the grid file has failed
    // Waits until the grid file is committed (true) or has failed (false), its text formed on
    // every processor meanwhile: for work that no longer needs them.
    std::function<bool()> awaitWritten;
};

// Runs `work` while the tile index grid file is written from `grid` (through `tileNumbers`,
// when given) and committed on a thread of its own; `work` must leave the grid as it is, and is
// told when the grid file has failed, for it to stop early, and may wait for its end. Waits for
// both, then throws the grid file's failure before work's: it is the first output in the
// build's order. Without a thread to be had, writes the grid file first.
void writeGridFileBeside(OutputFile& gridFile, const IntGrid& grid, const int32_t* tileNumbers,
                         const std::function<void(const GridFileStatus&)>& work) {
    std::exception_ptr gridFailure;
    std::atomic<bool> gridFailed{false};
    // Set once the work is done: what text is left is then formed on every processor.
    std::atomic<bool> workDone{false};
    std::mutex endLock;
    std::condition_variable ended;
    bool gridEnded = false;
    auto writeGrid = [&] {
        try {
            writeTileIndexGrid(gridFile.stream, grid, tileNumbers, &workDone);
            commitOutput(gridFile);
        } catch (...) {
            gridFailure = std::current_exception();
            gridFailed.store(true);
        }
        std::lock_guard<std::mutex> lock(endLock);
        gridEnded = true;
        ended.notify_all();
    };
    GridFileStatus beside;
    beside.failed = &gridFailed;
    beside.awaitWritten = [&] {
        workDone.store(true);
        std::unique_lock<std::mutex> lock(endLock);
        ended.wait(lock, [&] { return gridEnded; });
        return !gridFailed.load();
    };
    std::thread writer;
    try {
        writer = std::thread(writeGrid);
    } catch (const std::system_error&) {
        workDone.store(true);
        writeGrid();
        if (gridFailure) {
            std::rethrow_exception(gridFailure);
        }
    }
    std::exception_ptr workFailure;
    try {
        work(beside);
    } catch (...) {
        workFailure = std::current_exception();
    }
    workDone.store(true);
    if (writer.joinable()) {
        writer.join();
    }
    const std::exception_ptr failures[] = {gridFailure, workFailure};
    rethrowFirstInOrder(failures);
}

// How a whole build writes its outputs, once the checks before writing have passed.
struct WholeWriting {
    DrawWorkers workers;
    // The grid file written on a thread of its own while the Tiled files are written or the
    // chunks drawn, rather than first.
    bool gridFileOnThread = false;
    // What the check of the outputs found at each of outputPaths, for the rebuild's plan.
    std::vector<OutputLook> looks;
};

// The overview in place read back on a thread of its own; joined when it is dropped.
struct OverviewReader {
    DecodedImage image;
    bool read = false;
    PlainThread thread;
    ~OverviewReader() { joinPlainThread(thread); }
};

void startOverviewReader(OverviewReader& reader, const std::string& path, ImageFileFormat format) {
    auto read = [&reader, path, format] {
        reader.read = readRenderedImage(path, format, reader.image);
    };
    if (!startPlainThread(reader.thread, read)) {
        read();
    }
}

// Waits for the reader: whether it read the image (none was started: false).
bool awaitOverview(OverviewReader& reader) {
    joinPlainThread(reader.thread);
    return reader.read;
}

// What a whole build draws and writes again, from its build record: every output whose inputs
// or file are not as the record says, and what they feed.
struct RebuildPlan {
    std::string settings;  // the options and sizes that change every output's bytes
    OutputDigests digests;
    bool fromRecord = false;  // a usable record, and no --force: only changed outputs
    bool gridChanged = true, tiledChanged = true, overviewChanged = true;
    bool overviewInPlace = false;     // the overview's file is as recorded: its cells are reused
    std::vector<uint8_t> chunkModes;  // by chunk number: 0 left alone, 2 drawn and saved
    std::vector<std::vector<uint8_t>> pyramidChanged;  // by level, row by row of images
    // The marks of the files that found them up to date, as chunkModes and pyramidChanged
    // are laid out (empty without a usable record), for the record of those left alone.
    std::vector<FileMark> chunkMarks;
    std::vector<std::vector<FileMark>> pyramidMarks;
    int64_t imagesToDraw = 0, imageCount = 0;
    BuildRecord record;
};

// The options and sizes that every output's bytes depend on, as one line.
std::string recordSettings(const BuildInput& input, const BuildPlan& plan,
                           const CommandLine& line) {
    const MapGeometry& g = plan.geometry;
    auto size = [](int64_t a, int64_t b) { return std::to_string(a) + "x" + std::to_string(b); };
    std::string text = std::string("format=") + imageExtension(plan.outputs.format) +
                       " overview=" + line.overview + " map=" + size(g.mapWidth, g.mapHeight) +
                       " tile=" + size(g.tileWidth, g.tileHeight) +
                       " chunk=" + size(g.chunkWidth, g.chunkHeight) +
                       " overview-size=" + size(g.overviewWidth, g.overviewHeight) +
                       " tiles=" + input.config.tileExtension;
    // Only where it changes the bytes: the records of a build without it stay as they were.
    if (imageCompression(line.compression.c_str()) == ImageCompression::Small) {
        text += " compression=small";
    }
    if (line.transitions) {
        text += " transitions";
        // The masks' own pixels are the tiles' inputs as much as the tile images are.
        for (const std::string& path :
             {topMaskPath(input.config.tileExtension), leftMaskPath(input.config.tileExtension)}) {
            struct stat status;
            if (stat(path.c_str(), &status) == 0) {
                text += " mask=" + fileDigest(path);
            }
        }
    }
    for (char& c : text) {
        c = c == '\n' ? ' ' : c;
    }
    return text;
}

// What the Tiled files say besides the tile numbers and the tile images.
std::string tiledTexts(const BuildPlan& plan) {
    const TiledMap& tiled = plan.tiled;
    std::string text = tiled.mapName + "\n" + tiled.tileExtension + "\n";
    for (int layer = 0; layer < 3; ++layer) {
        text += tiled.classListPaths[layer] + "\n";
        for (const std::string& name : tiled.classNames[layer]) {
            text += name + "\n";
        }
    }
    return text;
}

// Compares the digests of this build's outputs with the record's, and the files the check of
// the outputs found at their names (`looks`, as outputPaths orders them) with the record's
// marks. `tileNumbers` holds tile numbers, not yet renumbered.
RebuildPlan planRebuild(const BuildInput& input, const BuildPlan& plan, const IntGrid& tileNumbers,
                        const std::vector<int32_t>& used, const TileSet& tileSet,
                        const CommandLine& line, const std::vector<OutputLook>& looks) {
    RebuildPlan rebuild;
    rebuild.settings = recordSettings(input, plan, line);
    rebuild.digests =
        outputDigests(tileNumbers, used, tileSet, plan.geometry, rebuild.settings,
                      line.tmx ? tiledTexts(plan) : std::string(), line.web, line.seamless);
    const OutputDigests& digests = rebuild.digests;
    const std::vector<std::string> chunkPaths = chunkImagePaths(plan.outputs);
    rebuild.chunkModes.assign(chunkPaths.size(), 2);
    const PyramidGeometry pyramid = pyramidGeometry(plan.geometry);
    if (line.web) {
        for (const std::vector<std::string>& level : digests.pyramid) {
            rebuild.pyramidChanged.emplace_back(level.size(), 1);
        }
    }
    BuildRecord& record = rebuild.record;
    if (!line.force) {
        record = readBuildRecord(input.config.mapName, rebuild.settings);
    }
    rebuild.fromRecord = record.usable;
    if (rebuild.fromRecord) {
        rebuild.gridChanged = !outputUpToDate(record, input.config.tileIndexGridPath, digests.grid);
        rebuild.tiledChanged = false;
        for (const std::string& path : plan.outputs.tiledPaths) {
            rebuild.tiledChanged =
                rebuild.tiledChanged || !outputUpToDate(record, path, digests.tiled);
        }
        // outputPaths: the grid file, the Tiled files, the chunk images, the overview, then
        // the pyramid's images level by level, column by column.
        const size_t firstChunk = 1 + plan.outputs.tiledPaths.size();
        // A caller without the check's looks has them taken here.
        auto markAt = [&](size_t i, const std::string& path) {
            if (i >= looks.size()) {
                return fileMark(path);
            }
            return looks[i].found ? fileMarkOf(looks[i].status) : FileMark();
        };
        rebuild.chunkMarks.resize(chunkPaths.size());
        forParts(static_cast<int64_t>(chunkPaths.size()), 64, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const size_t k = static_cast<size_t>(i);
                rebuild.chunkMarks[k] = markAt(firstChunk + k, chunkPaths[k]);
                rebuild.chunkModes[k] =
                    outputUpToDate(record, chunkPaths[k], digests.chunks[k], rebuild.chunkMarks[k])
                        ? 0
                        : 2;
            }
        });
        const std::string& overview = plan.outputs.overviewPath;
        rebuild.overviewInPlace = fileAsRecorded(record, overview);
        rebuild.overviewChanged = !outputUpToDate(record, overview, digests.overview);
        size_t firstImage = firstChunk + chunkPaths.size() + 1;
        for (int32_t z = 0; line.web && z <= pyramid.top; ++z) {
            const int64_t columns = pyramidColumns(pyramid, z);
            const int64_t rows = pyramidRows(pyramid, z);
            std::vector<uint8_t>& changed = rebuild.pyramidChanged[static_cast<size_t>(z)];
            const std::vector<std::string>& level = digests.pyramid[static_cast<size_t>(z)];
            rebuild.pyramidMarks.emplace_back(level.size());
            std::vector<FileMark>& marks = rebuild.pyramidMarks.back();
            forParts(columns, 1, [&](int64_t begin, int64_t end) {
                for (int64_t x = begin; x < end; ++x) {
                    for (int64_t y = 0; y < rows; ++y) {
                        const size_t i = static_cast<size_t>(y * columns + x);
                        const std::string path =
                            pyramidImagePath(input.config.mapName, z, x, y, plan.outputs.format);
                        marks[i] = markAt(firstImage + static_cast<size_t>(x * rows + y), path);
                        changed[i] = outputUpToDate(record, path, level[i], marks[i]) ? 0 : 1;
                    }
                }
            });
            firstImage += level.size();
        }
        // An image made again is halved into each one below it, which is made again too.
        for (int32_t z = pyramid.top; line.web && z > 0; --z) {
            const int64_t columns = pyramidColumns(pyramid, z);
            const int64_t belowColumns = pyramidColumns(pyramid, z - 1);
            const std::vector<uint8_t>& changed = rebuild.pyramidChanged[static_cast<size_t>(z)];
            std::vector<uint8_t>& below = rebuild.pyramidChanged[static_cast<size_t>(z) - 1];
            for (size_t i = 0; i < changed.size(); ++i) {
                if (changed[i] != 0) {
                    const int64_t x = static_cast<int64_t>(i) % columns;
                    const int64_t y = static_cast<int64_t>(i) / columns;
                    below[static_cast<size_t>(y / 2 * belowColumns + x / 2)] = 1;
                }
            }
        }
    }
    for (uint8_t mode : rebuild.chunkModes) {
        rebuild.imagesToDraw += mode == 2 ? 1 : 0;
        rebuild.overviewChanged = rebuild.overviewChanged || mode == 2;
    }
    rebuild.imagesToDraw += rebuild.overviewChanged ? 1 : 0;
    rebuild.imageCount = static_cast<int64_t>(chunkPaths.size()) + 1;
    for (const std::vector<uint8_t>& level : rebuild.pyramidChanged) {
        for (uint8_t changed : level) {
            rebuild.imagesToDraw += changed;
        }
        rebuild.imageCount += static_cast<int64_t>(level.size());
    }
    return rebuild;
}

// The outputs of a whole build with the digests of their inputs, for the record. The files a
// rebuild left alone are recorded with the marks that found them up to date.
std::vector<RecordedOutput> recordedOutputs(const BuildInput& input, const BuildPlan& plan,
                                            const RebuildPlan& rebuild, bool web) {
    const OutputDigests& digests = rebuild.digests;
    std::vector<RecordedOutput> outputs;
    auto add = [&](const std::string& path, const std::string& digest, const FileMark* mark) {
        RecordedOutput output;
        output.path = path;
        output.digest = digest;
        if (mark != nullptr) {
            output.marked = true;
            output.mark = *mark;
        }
        outputs.push_back(std::move(output));
    };
    add(input.config.tileIndexGridPath, digests.grid, nullptr);
    for (const std::string& path : plan.outputs.tiledPaths) {
        add(path, digests.tiled, nullptr);
    }
    const std::vector<std::string> chunkPaths = chunkImagePaths(plan.outputs);
    for (size_t k = 0; k < chunkPaths.size(); ++k) {
        const bool left = rebuild.fromRecord && rebuild.chunkModes[k] == 0;
        add(chunkPaths[k], digests.chunks[k], left ? &rebuild.chunkMarks[k] : nullptr);
    }
    add(plan.outputs.overviewPath, digests.overview, nullptr);
    if (web) {
        const PyramidGeometry pyramid = pyramidGeometry(plan.geometry);
        for (int32_t z = 0; z <= pyramid.top; ++z) {
            const int64_t columns = pyramidColumns(pyramid, z);
            const size_t level = static_cast<size_t>(z);
            for (size_t i = 0; i < digests.pyramid[level].size(); ++i) {
                const int64_t x = static_cast<int64_t>(i) % columns;
                const int64_t y = static_cast<int64_t>(i) / columns;
                const bool left = rebuild.fromRecord && rebuild.pyramidChanged[level][i] == 0;
                add(pyramidImagePath(input.config.mapName, z, x, y, plan.outputs.format),
                    digests.pyramid[level][i], left ? &rebuild.pyramidMarks[level][i] : nullptr);
            }
        }
        add(plan.outputs.viewerPagePath, digests.page, nullptr);
    }
    return outputs;
}

// The tile images the map uses.
struct MapTiles {
    std::vector<int32_t> used;  // the tile numbers the grid holds, ascending
    TileSet tileSet;
    std::vector<std::pair<int32_t, std::string>> failures;  // numbers ascending
    std::vector<MissingTile> missing;                       // with --check
    // With --transitions, why the masks or the spills could not be made, for a build to fail
    // with once the tiles that do not load are told of.
    std::exception_ptr transitionsFailure;
    std::vector<int32_t> variantCounts;   // with --variants, of each number of `used`
    std::vector<int32_t> failedVariants;  // with variants, the variant of each failure
};

// Writes the tile index grid file, the Tiled files with --tmx, then renders the map, and last
// the build record; of what the record shows in place and unchanged, only what the changed
// outputs feed. The tile number grid is renumbered to index the tile set on the way, and freed
// at the end. The grid file is written beside the Tiled files or the drawing with
// `writing.gridFileOnThread`. `overviewReader` reads the overview in place back, of PNG or WebP.
void writeOutputs(const CheckedBuild& build, IntGrid& tileNumbers, const MapTiles& tiles,
                  const WholeWriting& writing, OverviewReader& overviewReader,
                  const LayerFindings (&layers)[3], const std::vector<int32_t>& placeholders) {
    const BuildInput& input = build.input;
    const BuildPlan& plan = build.plan;
    const CommandLine& line = build.line;
    BuildProgress& buildProgress = build.progress;
    const std::vector<int32_t>& used = tiles.used;
    const TileSet& tileSet = tiles.tileSet;
    const DecodedImage* overviewInPlace = nullptr;
    const RebuildPlan rebuild =
        planRebuild(input, plan, tileNumbers, used, tileSet, line, writing.looks);
    // What killed runs left of this build's outputs goes first; what may be another run's stays.
    std::vector<std::string> outputs = outputPaths(plan.outputs);
    outputs.push_back(buildRecordPath(input.config.mapName));
    removeLeftTemporaries(outputs);
    // Room for the grid file's temporary beside those of the drawers (one chunk image each)
    // and the overview's, made before the grid file's writer may release its entry: the
    // render's own reservation, for as many drawers at most, then finds it made.
    reserveTemporaryFiles(static_cast<size_t>(writing.workers.drawers) + 3);
    OutputFile gridFile;
    bool gridLeft = rebuild.gridChanged;
    if (gridLeft) {
        gridFile = createOutput(input.config.tileIndexGridPath);
    }
    if (gridLeft && !writing.gridFileOnThread) {
        writeTileIndexGrid(gridFile.stream, tileNumbers);
        commitOutput(gridFile);
        gridLeft = false;
    }
    // With variants the grid indexes the tile set's entries before the Tiled files are
    // written, whose cells name the variant each draws; the grid file's text is formed through
    // the entries' tile numbers.
    const bool entries = hasVariants(tileSet);
    if (entries) {
        renumberTiles(tileNumbers, used);
        pickVariants(tileNumbers, 0, tileSet.numbers, tileSet.variants);
    }
    if (line.tmx && rebuild.tiledChanged) {
        // Without variants the Tiled files take the tile numbers as they are, before the
        // renumbering.
        auto writeTiled = [&] { writeTiledMap(plan.tiled, tileNumbers); };
        if (gridLeft) {
            writeGridFileBeside(gridFile, tileNumbers, entries ? tileSet.numbers.data() : nullptr,
                                [&](const GridFileStatus&) { writeTiled(); });
            gridLeft = false;
        } else {
            writeTiled();
        }
    }

    if (!entries) {
        renumberTiles(tileNumbers, used);
    }
    RenderProgress& progress = buildProgress.render;
    progress.chunkCount = chunkCount(plan.geometry);
    // Every chunk image, the overview and with --web every pyramid image.
    progress.pyramidCount = line.web ? pyramidImageCount(pyramidGeometry(plan.geometry)) : 0;
    buildProgress.images = progress.chunkCount + 1 + progress.pyramidCount;
    RenderSettings settings;
    settings.jobs = writing.workers.drawers;
    settings.format = plan.outputs.format;
    settings.overview = overviewFilter(line.overview);
    settings.seamless = line.seamless;
    settings.progress = &progress;
    // Only the chunks whose inputs or files changed, the others' overview cells taken from the
    // overview in place (or, where it is not as recorded, drawn for their cells alone).
    std::vector<uint8_t> chunkModes;
    DecodedImage bmpInPlace;
    bool drawing = true;
    if (rebuild.fromRecord) {
        chunkModes = rebuild.chunkModes;
        // The overview in place, once it is known to be needed: a BMP file read now, a PNG or
        // WebP one decoded while the layers were read; its file looked at again after, since
        // it may have changed while it was read.
        const std::string& overviewPath = plan.outputs.overviewPath;
        if (rebuild.overviewInPlace && rebuild.overviewChanged) {
            bool read = false;
            if (plan.outputs.format == ImageFileFormat::Bmp) {
                read = readRenderedImage(overviewPath, ImageFileFormat::Bmp, bmpInPlace);
                overviewInPlace = &bmpInPlace;
            } else {
                read = awaitOverview(overviewReader);
                overviewInPlace = &overviewReader.image;
            }
            if (!read || !fileAsRecorded(rebuild.record, overviewPath)) {
                overviewInPlace = nullptr;
            }
        }
        // The overview in place is used once read back whole, its file as recorded.
        const bool cellsInPlace =
            rebuild.overviewInPlace && overviewInPlace != nullptr && overviewInPlace->width > 0;
        int64_t left = 0, toDraw = 0;
        for (uint8_t& mode : chunkModes) {
            left += mode == 0 ? 1 : 0;
            // Their cells are wanted only for an overview written again.
            if (mode == 0 && !cellsInPlace && rebuild.overviewChanged) {
                mode = 1;
            }
            toDraw += mode != 0 ? 1 : 0;
        }
        progress.imagesUnchanged += left + (rebuild.overviewChanged ? 0 : 1);
        progress.chunksDone += left;
        settings.chunkModes = &chunkModes;
        // No more drawers than chunks to draw.
        settings.jobs = static_cast<int32_t>(
            std::max<int64_t>(1, std::min<int64_t>(writing.workers.drawers, toDraw)));
        if (cellsInPlace) {
            settings.overviewInPlace = overviewInPlace;
        }
        // Its cells laid, the overview read back goes before the drawers take their memory:
        // held on, it put a rebuild's peak above the first build's.
        settings.overviewInPlaceDone = [&] {
            awaitOverview(overviewReader);
            overviewReader.image = DecodedImage();
            bmpInPlace = DecodedImage();
        };
        settings.overviewImage = rebuild.overviewChanged;
        drawing = rebuild.overviewChanged || left < progress.chunkCount;
    }
    enterPhase(buildProgress, BuildPhase::Drawing);
    auto render = [&] {
        if (drawing) {
            renderMap(tileNumbers, plan.geometry, input.config.mapName, tileSet, settings);
        }
    };
    if (gridLeft) {
        // Written from the renumbered grid through the tile numbers it now indexes. Its failure
        // ends the build: the drawers stop then rather than draw chunks for nothing, and the
        // overview, named last as the mark of a finished map, waits for it.
        writeGridFileBeside(gridFile, tileNumbers, tileSet.numbers.data(),
                            [&](const GridFileStatus& grid) {
                                settings.stop = grid.failed;
                                settings.beforeOverview = grid.awaitWritten;
                                render();
                            });
    } else {
        render();
    }
    // The overview in place, read back for the cells the render took from it, is of no more
    // use (nor when no render took them): held on, it added its size to the pyramid's workers.
    awaitOverview(overviewReader);
    overviewReader.image = DecodedImage();
    bmpInPlace = DecodedImage();
    if (line.web) {
        enterPhase(buildProgress, BuildPhase::Pyramid);
        if (!rebuild.fromRecord) {
            writePyramid(tileNumbers, plan.geometry, tileSet,
                         {input.config.mapName, plan.outputs.format, writing.workers.pyramidWorkers,
                          &progress});
        } else {
            int64_t changed = 0;
            for (const std::vector<uint8_t>& level : rebuild.pyramidChanged) {
                changed += std::count(level.begin(), level.end(), 1);
            }
            progress.imagesUnchanged += progress.pyramidCount - changed;
            progress.pyramidDone += progress.pyramidCount - changed;
            if (changed > 0) {
                writePyramidChanged(tileNumbers, plan.geometry, tileSet, rebuild.pyramidChanged,
                                    {input.config.mapName, plan.outputs.format,
                                     writing.workers.pyramidWorkers, &progress});
            }
        }
        // The data files and the page are written whole every time: each one whose bytes are
        // those in place is left as it is.
        const std::string& name = input.config.mapName;
        writeTileData(tileNumbers, 0, &tileSet.numbers, plan.geometry, name, 0, plan.geometry.rows);
        std::vector<int64_t> entryCounts(tileSet.numbers.size());
        addTileCounts(tileNumbers, entryCounts);
        const std::vector<int64_t> counts = countsByTileNumber(tileSet, entryCounts);
        const std::vector<std::string> names[3] = {layers[0].classNames, layers[1].classNames,
                                                   layers[2].classNames};
        writeViewerPage(name, plan.geometry, plan.outputs.format,
                        viewerTiles(used, counts, names, input.classCounts, placeholders));
    }
    // Its pages go back on every processor, where the exit would free them on one.
    releaseGridPages(tileNumbers);
    freeGrid(tileNumbers);
    if (line.clean) {
        // Only now: a build that failed leaves everything as it was.
        std::string removed = removedSummary(removeStaleFiles(staleFiles(plan.outputs)));
        if (!removed.empty()) {
            print(stderr, "mapbuild: " + removed + "\n");
        }
    }
    // Last, as the mark of outputs that are all in place.
    writeBuildRecord(input.config.mapName, rebuild.settings,
                     recordedOutputs(input, plan, rebuild, line.web));
}

// Loads every tile image the map uses, before anything is written, noting each that does not
// load: --check lists them, --placeholders draws them, and a build fails at the first. With --tmx,
// settles the Tiled map's tiles.
MapTiles loadMapTiles(const CheckedBuild& build, std::vector<int32_t> used) {
    RunTiles loaded = loadRunTiles(build, used);
    MapTiles tiles{
        std::move(used), std::move(loaded.tileSet),       std::move(loaded.failures),      {},
        nullptr,         std::move(loaded.variantCounts), std::move(loaded.failedVariants)};
    if (build.line.placeholders) {
        fillWithPlaceholders(tiles.tileSet, build.plan.geometry.tileWidth,
                             build.plan.geometry.tileHeight);
    }
    if (tiles.failures.empty() || build.line.placeholders) {
        settleTiledTiles(build, tiles.used, tiles.tileSet);
    }
    try {
        settleTransitions(build, tiles.tileSet);
    } catch (const Error&) {
        tiles.transitionsFailure = std::current_exception();
    }
    return tiles;
}

// Checks that no output replaces another or an input, and that the drawers and with --web the
// pyramid's workers fit: returns how many do and how the grid file is written, or throws
// before anything is written.
WholeWriting checkBeforeWriting(const CheckedBuild& build, const MapTiles& tiles) {
    // No output may replace another, nor a file that the next run reads again.
    WholeWriting writing;
    checkDistinctOutputs(build.plan.outputs, runFiles(build, tiles.used, {}, &tiles.tileSet),
                         &writing.looks);
    // As many drawers as the memory left holds, or a failure before anything is written.
    const uint64_t available = availableMemory();
    writing.workers = workersThatFit(build, tiles.tileSet, available);
    // The grid file's writer takes its text and a thread's stack while the drawers draw: beside
    // them only where that costs no drawer, so that a build short of memory goes as it was
    // reckoned.
    const MapGeometry& geometry = build.plan.geometry;
    const uint64_t kThreadStackBytes = uint64_t{8} << 20;
    const uint64_t writer =
        tileIndexGridTextRoom(geometry.mapWidth, geometry.mapHeight) + kThreadStackBytes;
    try {
        writing.gridFileOnThread =
            available > writer &&
            drawersThatFit(geometry, tiles.tileSet, build.plan.outputs.format, build.line.jobs,
                           available - writer) == writing.workers.drawers;
    } catch (const Error&) {
        writing.gridFileOnThread = false;
    }
    return writing;
}

// What --check warns of: every warning of the build, and the placeholders it would draw.
std::vector<std::string> checkWarnings(const BuildInput& input, const BuildPlan& plan,
                                       const LayerFindings (&layers)[3], const MapTiles& tiles,
                                       const CommandLine& line) {
    WarningFindings findings;
    findings.layers = &layers;
    findings.geometry = plan.geometry;
    findings.extraMapValues = input.extraMapValues;
    findings.firstExtraMapValue = input.firstExtraMapValue;
    findings.tmx = line.tmx;
    findings.transitions = line.transitions;
    findings.tileExtension = input.config.tileExtension;
    findings.leftTemporaries = findLeftTemporaries(outputPaths(plan.outputs));
    const TileSet& tileSet = tiles.tileSet;
    for (size_t i = 0; i < tileSet.tiles.size(); ++i) {
        if (tileSet.tiles[i] != nullptr) {
            findings.tileSizes.push_back({tileSet.numbers[i], tileSet.tiles[i]->w,
                                          tileSet.tiles[i]->h,
                                          tileSet.variants.empty() ? 0 : tileSet.variants[i]});
        }
    }
    findings.stale = staleFiles(plan.outputs);
    if (line.placeholders) {
        // Ascending, as the tiles were loaded; with variants, one for each image that does not.
        for (const auto& failure : tiles.failures) {
            findings.placeholders.push_back(failure.first);
        }
        findings.placeholderVariants = tiles.failedVariants;
    }
    return buildWarnings(findings);
}

void printWarnings(const std::vector<std::string>& warnings) {
    std::string text;
    for (const std::string& warning : warnings) {
        text += "mapbuild: " + warning + "\n";
    }
    print(stderr, text);
}

// --check, once the tiles are loaded: the report on stdout and the warnings on stderr, which
// come whatever fails. A build would fail first at the lowest tile number whose image does
// not load, with the same message; else what it checks before writing is checked, and the
// surfaces a render makes first are made, so that a build that could not have them fails
// here as well.
void finishCheck(const CheckedBuild& build, const LayerFindings (&layers)[3], const MapTiles& tiles,
                 const IntGrid* tileNumbers = nullptr) {
    const BuildInput& input = build.input;
    const BuildPlan& plan = build.plan;
    const CommandLine& line = build.line;
    const std::vector<std::string> warnings = checkWarnings(input, plan, layers, tiles, line);
    const std::vector<MissingTile>& missing = tiles.missing;
    auto report = [&] {
        return checkReport(plan.outputs, layers, plan.tileCount, tiles.used.size(), missing,
                           line.placeholders,
                           line.variants ? variantReport(tiles.used, tiles.variantCounts, layers,
                                                         input.config.tileExtension)
                                         : std::string()) +
               roomReport(plan.room);
    };
    if (!missing.empty() && !line.placeholders) {
        const MissingTile* first = &missing.front();
        for (const MissingTile& tile : missing) {
            if (tile.number < first->number) {
                first = &tile;
            }
        }
        const std::vector<std::string> names[3] = {layers[0].classNames, layers[1].classNames,
                                                   layers[2].classNames};
        print(stdout, report());
        printWarnings(warnings);
        throw Error(missingTileMessage(*first, names, input.classCounts));
    }
    std::vector<OutputLook> looks;
    try {
        if (tiles.transitionsFailure) {
            std::rethrow_exception(tiles.transitionsFailure);
        }
        looks = checkBeforeWriting(build, tiles).looks;
        const MapGeometry& geometry = plan.geometry;
        createRenderSurface(geometry.overviewWidth, geometry.overviewHeight, "overview surface");
        createRenderSurface(geometry.chunkWidth * geometry.tileWidth,
                            geometry.chunkHeight * geometry.tileHeight, "chunk surface");
    } catch (...) {
        printWarnings(warnings);
        throw;
    }
    std::string again;
    if (tileNumbers != nullptr) {
        RebuildPlan rebuild =
            planRebuild(input, plan, *tileNumbers, tiles.used, tiles.tileSet, line, looks);
        again = "a build would draw " + std::to_string(rebuild.imagesToDraw) + " of its " +
                std::to_string(rebuild.imageCount) + " images again" +
                (rebuild.fromRecord ? "" : " (no build record of this map and its settings)") +
                "\n";
    } else {
        again = "a build would draw every image again (a build in bands keeps no build record)\n";
    }
    print(stdout, report() + again);
    printWarnings(warnings);
}

// The progress display of a build with --progress, from the end of the checks of its
// configuration; endDisplay forms the closing line.
struct Display {
    BuildProgress& progress;
    std::unique_ptr<ProgressDisplay> shown;

    Display(BuildProgress& progress, bool wanted) : progress(progress) {
        if (wanted) {
            shown.reset(new ProgressDisplay(progress));
            progress.display = shown.get();
        }
    }
    // Erases the line, before a check's report.
    void end() {
        progress.display = nullptr;
        shown.reset();
    }
};

// --check of a map built in bands: classifies it band by band, as the build would, and
// reports as a check of the whole map does.
void checkInBands(const CheckedBuild& build, LayerFindings (&layers)[3], Display& display) {
    SdlSession sdl;
    std::vector<std::pair<int32_t, int64_t>> counts = countTilesInBands(build, layers);
    std::vector<int32_t> used;
    for (const auto& count : counts) {
        used.push_back(count.first);
    }
    MapTiles tiles = loadMapTiles(build, std::move(used));
    tiles.missing = missingTilesCounted(counts, tiles.failures);
    display.end();
    finishCheck(build, layers, tiles);
}

// The warnings that --check would print for this build that has succeeded, for the closing line
// of --progress and a watching build: those of buildWarnings, of the layers only once they are
// read (the class lists are known from the start), the stale files of the whole map's plan.
std::vector<std::string> finishedWarnings(const BuildInput& input, const BuildPlan& plan,
                                          const BuildFindings& findings,
                                          const std::vector<int32_t>& placeholders) {
    WarningFindings warning;
    warning.layers = findings.layersRead ? &findings.layers : nullptr;
    warning.geometry = plan.geometry;
    warning.extraMapValues = input.extraMapValues;
    warning.firstExtraMapValue = input.firstExtraMapValue;
    warning.tmx = plan.outputs.tiledPaths.size() > 0;
    warning.transitions = plan.transitions;
    warning.tileExtension = input.config.tileExtension;
    warning.tileSizes = findings.tiles;
    // Those of the whole map's plan: a shard's or a merge's leaves the other chunk rows out.
    OutputPlan whole = plan.outputs;
    whole.firstChunkRow = 0;
    whole.endChunkRow = plan.geometry.rows;
    warning.stale = staleFiles(whole);
    warning.placeholders = placeholders;
    warning.placeholderVariants = findings.placeholderVariants;
    std::vector<std::string> warnings = buildWarnings(warning);
    if (!findings.layersRead) {
        std::vector<std::string> lists = classListWarnings(findings.layers);
        for (std::string& list : lists) {
            list = shownPath(list);
        }
        warnings.insert(warnings.begin(), lists.begin(), lists.end());
    }
    return warnings;
}

// Ends the display and returns the closing line of --progress for a build that has
// succeeded, to be written once anything else it prints is out (empty without --progress),
// and fills `report`, when given, with the same counts and the warnings.
std::string endDisplay(Display& display, const BuildInput& input, const BuildPlan& plan,
                       const BuildFindings& findings, const std::vector<int32_t>& placeholders,
                       BuildReport* report) {
    if (!display.shown && report == nullptr) {
        return "";
    }
    const BuildProgress& progress = display.progress;
    std::vector<std::string> warnings = finishedWarnings(input, plan, findings, placeholders);
    const int64_t written = progress.render.imagesWritten.load();
    const int64_t unchanged = progress.render.imagesUnchanged.load();
    std::string line;
    if (display.shown) {
        line = closingLine(progressClockNs() - progress.startNs, progress.images, written,
                           unchanged, static_cast<int64_t>(warnings.size()));
        display.end();
    }
    if (report != nullptr) {
        report->images = progress.images;
        report->written = written;
        report->unchanged = unchanged;
        report->warnings = std::move(warnings);
    }
    return line;
}

// The last stages of a build in bands, of a shard or of a merge: the writing in the way the
// plan settled, then what is left of a whole build's record goes and the closing line.
void buildOtherwise(const CheckedBuild& build, BuildFindings& findings, Display& display,
                    BuildReport* report) {
    const LayerFindings(&layers)[3] = findings.layers;
    const std::vector<std::string> names[3] = {layers[0].classNames, layers[1].classNames,
                                               layers[2].classNames};
    CheckedBuild named = build;
    named.classNames = &names;
    build.plan.stage == WriteStage::Merge ? mergeParts(named) : buildInBands(named);
    // Built whole every time, band by band: once it has succeeded (a build refused leaves
    // the outputs and their record as they were), the record of an earlier whole build
    // goes, so that the next whole build is a full one.
    removeBuildRecord(build.input.config.mapName);
    std::string closing = endDisplay(display, build.input, build.plan, findings, {}, report);
    // A caller given the report prints its own line.
    if (report == nullptr) {
        writeClosingLine(closing);
    }
}

// The stages of a build that holds the map's grids whole, or of its check: classify the
// layers, load the tiles, then write (what changed since the build record) or report.
void buildWhole(const CheckedBuild& build, BuildFindings& findings, Display& display,
                BuildReport* report) {
    const CommandLine& line = build.line;
    const BuildInput& input = build.input;
    const BuildPlan& plan = build.plan;
    BuildProgress& progress = build.progress;
    LayerFindings(&layers)[3] = findings.layers;
    const bool gather = build.findings != nullptr;
    // The overview in place, of PNG or WebP, which take long to decode: read back while the
    // layers are read, for a rebuild that takes the cells of the chunks it does not draw again
    // from it (the record tells, once read, whether it may).
    OverviewReader overviewReader;
    if (!line.check && !line.force && plan.outputs.format != ImageFileFormat::Bmp) {
        startOverviewReader(overviewReader, plan.outputs.overviewPath, plan.outputs.format);
    }
    BuildGrids grids = allocateGrids(input.config);
    SdlSession sdl;
    // With --progress the reds are found as --check finds them, for its warnings.
    findings.layersRead = gather;
    classifyLayers(input, grids, line.check || gather, layers, progress,
                   line.progress ? &progress.rowsClassified : nullptr);
    std::vector<int32_t> used = usedTileNumbers(grids.tileNumbers, plan.tileCount);
    if (report != nullptr) {
        report->usedKnown = true;
        report->usedTiles = used;
    }
    MapTiles tiles = loadMapTiles(build, std::move(used));
    if (line.check) {
        tiles.missing = missingTiles(grids.tileNumbers, tiles.failures);
        display.end();
        finishCheck(build, layers, tiles, &grids.tileNumbers);
        return;
    }
    if (!tiles.failures.empty() && !line.placeholders) {
        throw Error(missingTileMessage(missingTiles(grids.tileNumbers, {tiles.failures.front()})[0],
                                       input.lists, input.classCounts));
    }
    if (tiles.transitionsFailure) {
        std::rethrow_exception(tiles.transitionsFailure);
    }
    noteTileSizes(build, tiles.tileSet);
    const WholeWriting writing = checkBeforeWriting(build, tiles);
    // Ascending, as the tiles were loaded; with variants, a number for each of its images that
    // does not load.
    std::vector<int32_t> placeholders;
    for (const auto& failure : tiles.failures) {
        placeholders.push_back(failure.first);
    }
    findings.placeholderVariants = tiles.failedVariants;
    writeOutputs(build, grids.tileNumbers, tiles, writing, overviewReader, layers, placeholders);
    std::string closing = endDisplay(display, input, plan, findings, placeholders, report);
    // A caller given the report prints the warnings, the placeholders' among them.
    if (!placeholders.empty() && report == nullptr) {
        print(stderr, "mapbuild: " +
                          placeholderWarning(
                              placeholders, input.config.tileExtension,
                              tiles.failedVariants.empty() ? nullptr : &tiles.failedVariants) +
                          "\n");
    }
    if (report == nullptr) {
        writeClosingLine(closing);
    }
}

// What a build does in `phase`, for a line that tells where it stopped.
const char* phaseDoing(BuildPhase phase) {
    switch (phase) {
        case BuildPhase::None:
        case BuildPhase::Classifying:
            return "reading the layers";
        case BuildPhase::LoadingTiles:
            return "loading the tile images";
        case BuildPhase::Drawing:
            return "drawing the chunks";
        case BuildPhase::Pyramid:
            return "making the pyramid's images";
        case BuildPhase::CheckingParts:
            return "checking the parts";
        case BuildPhase::Merging:
            return "merging the parts";
    }
    return "building the map";
}

}  // namespace

void buildMap(const CommandLine& line, BuildReport* report) {
    // What an earlier build in this process learnt of its folders is not this one's to trust.
    forgetFolderLimits();
#ifdef __GLIBC__
    // glibc settles the bound on its heap arenas once, when the first thread beside the main
    // one wants an arena (here a thread reading a layer): a bound set later, as the renderer
    // sets one per drawer, changes nothing. One arena per drawer: with one for all, the drawers
    // allocate under one lock, and a WebP build at -j 15 took 1.12 x the CPU it takes with an
    // arena each (libwebp allocates its encoder's buffers for every image). But the threads
    // share one under an address space limit, as each arena of its own reserves 64 MB of
    // address space that the memory left for the drawers would be reckoned without; and with
    // --compression=small, whose encoders are the largest: what a drawer frees stays in its own
    // arena, out of the others' reach (a small WebP build's peak 162 to 169 MiB with an arena
    // each, 133 to 137 MiB with one). And one for a watching build, run again and again:
    // malloc_trim gives back only the free top of the main arena, so what the builds left in
    // the others would add up under the next build's peak (as --serve sets before its server's
    // threads start).
    struct rlimit addressLimit;
    const bool addressLimited =
        getrlimit(RLIMIT_AS, &addressLimit) == 0 && addressLimit.rlim_cur != RLIM_INFINITY;
    const bool oneArena = addressLimited || line.compression == "small" || line.watch || line.serve;
    mallopt(M_ARENA_MAX,
            oneArena ? 1 : static_cast<int>(line.jobs > 0 ? line.jobs : usableProcessors()));
    // Blocks of up to 32 MiB (chunk surfaces, image and text buffers, the grids of most maps)
    // come from the heap and stay there once freed, for the next to reuse: each mapping of
    // its own would be faulted in afresh, and unmapping it interrupts every running thread.
    // Larger ones are still mapped, and given back as soon as they are freed.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    // Before any image is written, for every writer of this run.
    setImageCompression(imageCompression(line.compression.c_str()));
    BuildProgress progress;
    progress.startNs = progressClockNs();
    // What the warnings of --check need, gathered only with --progress, for its closing line,
    // or for a caller that asks for them.
    const bool gather = line.progress || report != nullptr;
    BuildInput input = readBuildInput(line, gather);
    BuildPlan plan = checkBuild(input, line);
    BuildFindings findings;
    LayerFindings(&layers)[3] = findings.layers;
    // The viewer page names each tile's classes.
    if (line.check || gather || line.web) {
        readLegendNames(input, plan, line.tmx, layers);
    }
    Display display(progress, line.progress);
    CheckedBuild build{line, input, plan, progress, gather ? &findings : nullptr};
    // Then classify, load the tiles, draw and write, in the one way the plan settled.
    try {
        if (line.check && plan.bandRows < plan.geometry.rows) {
            checkInBands(build, layers, display);
        } else if (line.check || plan.stage == WriteStage::Whole) {
            buildWhole(build, findings, display, report);
        } else {
            buildOtherwise(build, findings, display, report);
        }
    } catch (const std::bad_alloc&) {
        // Memory that ran out where no check foresaw it (the address space fragmented, or taken
        // by another part of the process): the line names the stage it ran out in.
        fail(phaseDoing(static_cast<BuildPhase>(progress.phase.load())),
             "out of memory; fewer drawers (-j) or smaller bands (--band-rows) take less");
    }
}

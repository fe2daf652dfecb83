#include "build/build_map.h"

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "build/check_report.h"
#include "build/config_check.h"
#include "build/output_plan.h"
#include "build/progress.h"
#include "classify/classify_layer.h"
#include "classify/image_header.h"
#include "classify/png_layer.h"
#include "classify/surface.h"
#include "classify/tile_index_grid.h"
#include "classify/tile_number.h"
#include "common/error.h"
#include "common/input_file.h"
#include "common/output_file.h"
#include "common/termination.h"
#include "config/config_fields.h"
#include "config/list_config.h"
#include "config/map_config.h"
#include "grid/int_grid.h"
#include "grid/map_geometry.h"
#include "render/render_map.h"
#include "render/tiled_map.h"

namespace {

// SDL for the length of a scope, started headless: the dummy video driver never opens a
// window, and unlike the text-mode fallback never writes to the terminal.
struct SdlSession {
    SdlSession() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE) != 0) {
            fail("cannot start SDL", SDL_GetError());
        }
        // SDL takes SIGINT and SIGTERM for a quit event that nothing here reads.
        installTerminationHandlers("mapbuild");
    }
    ~SdlSession() { SDL_Quit(); }
    SdlSession(const SdlSession&) = delete;
    SdlSession& operator=(const SdlSession&) = delete;
};

IntGrid newGrid(const MapConfig& config) {
    IntGrid grid = allocGrid(config.mapWidth, config.mapHeight);
    if (grid.columns == nullptr) {
        fail("out of memory", "a grid of " + std::to_string(config.mapWidth) + " x " +
                                  std::to_string(config.mapHeight) + " tiles");
    }
    return grid;
}

// Samples a layer image's reds into the grid, one per tile, and tells the image's size and
// whether its format is lossy. PNG layers are read row by row, whatever their size; others go
// through SDL_image, which holds images up to 16383 pixels wide.
void sampleLayer(const std::string& path, const IntGrid& reds, LayerFindings& findings) {
    InputFile file = openInput(path);
    ImageHeader header = readImageHeader(file.get(), path);
    findings.lossy = isLossy(header.format);
    findings.formatName = imageFormatName(header.format);
    if (header.format == ImageFormat::Png) {
        LayerSize size = readPngLayerReds(file.get(), path, reds);
        findings.width = size.width;
        findings.height = size.height;
        return;
    }
    file.reset();
    SurfacePtr layer = loadImage(path, "; save it as PNG");
    findings.width = layer->w;
    findings.height = layer->h;
    sampleLayerReds(layer.get(), reds);
}

// The image formats Tiled reads on every system, by file name extension.
bool tiledReads(const std::string& extension) {
    std::string lower;
    for (char c : extension) {
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (const char* known : {"png", "bmp", "gif", "jpg", "jpeg", "ppm", "pgm", "pbm", "xpm"}) {
        if (lower == known) {
            return true;
        }
    }
    return false;
}

void print(std::FILE* stream, const std::string& text) {
    if (std::fputs(text.c_str(), stream) < 0 || std::fflush(stream) != 0) {
        failSystem(stream == stdout ? "standard output" : "standard error", "cannot write", errno);
    }
}

}  // namespace

void buildMap(const CommandLine& line) {
    MapConfig config = readMapConfig(openInput(kMapConfigFile).get(), kMapConfigFile);
    ListConfig lists = readListConfig(openInput(kListConfigFile).get(), false, kListConfigFile);
    int32_t classCounts[3];
    for (int layer = 0; layer < 3; ++layer) {
        const std::string& path = lists.classListPath[layer];
        classCounts[layer] = readClassCount(openInput(path).get(), path);
    }
    const MapGeometry geometry = checkBuildConfig(config, lists, classCounts);
    // The Tiled map names each tile's classes: only it needs the class names.
    TiledMap tiled;
    if (line.tmx) {
        tiled.mapName = config.mapName;
        tiled.tileExtension = config.tileExtension;
        tiled.geometry = geometry;
        for (int layer = 0; layer < 3; ++layer) {
            const std::string& path = lists.classListPath[layer];
            InputFile list = openInput(path);
            int32_t classCount = readClassCount(list.get(), path);
            tiled.classListPaths[layer] = path;
            tiled.classNames[layer] = readClassNames(list.get(), classCount, path);
        }
        checkTiledNames(tiled);
    }
    checkGridMemory(config, availableMemory());
    OutputPlan plan = planOutputs(config, geometry, imageFileFormat(line.format), line.tmx);
    checkOutputs(plan);
    int32_t count = 0;
    tileCount(classCounts[0], classCounts[1], classCounts[2], count);  // within 32 bits, checked

    IntGrid classGrids[3] = {newGrid(config), newGrid(config), newGrid(config)};
    IntGrid tileNumberGrid = newGrid(config);

    SdlSession sdl;
    // Layer by layer: each image is released as soon as its tiles are sampled. Nothing is
    // written before all three are read, so a grid file named like a layer replaces it only
    // once it has served.
    LayerFindings layers[3];
    for (int layer = 0; layer < 3; ++layer) {
        LayerFindings& findings = layers[layer];
        findings.path = config.layerImagePath[layer];
        findings.classListPath = lists.classListPath[layer];
        findings.classCount = classCounts[layer];
        const IntGrid& grid = classGrids[layer];
        sampleLayer(findings.path, grid, findings);
        if (line.check) {
            findLayerReds(findings, grid);
        }
        quantiseReds(grid, classCounts[layer] - 1);
    }
    computeTileNumbers(classGrids[0], classGrids[1], classGrids[2], tileNumberGrid, classCounts[1],
                       classCounts[2]);
    for (IntGrid& grid : classGrids) {
        freeGrid(grid);
    }

    // Every tile image the map uses must load before anything is written.
    std::vector<int32_t> used = usedTileNumbers(tileNumberGrid, count);
    TileSet tileSet = loadTileSet(used, config.tileExtension);
    if (line.tmx) {
        checkTiledTileNumbers(used.back());
        tiled.tiles = tiledTiles(tileSet);
    }

    if (line.check) {
        // The surfaces a render makes first, so that a build that could not have them fails
        // here as well.
        createRenderSurface(geometry.overviewWidth, geometry.overviewHeight, "overview surface");
        createRenderSurface(geometry.chunkWidth * geometry.tileWidth,
                            geometry.chunkHeight * geometry.tileHeight, "chunk surface");
        print(stdout, checkReport(plan, layers, count, used.size()));
        std::string warnings;
        for (const LayerFindings& findings : layers) {
            for (const std::string& warning : layerWarnings(findings, geometry)) {
                warnings += "mapbuild: " + warning + "\n";
            }
        }
        if (line.tmx && !tiledReads(config.tileExtension)) {
            warnings +=
                "mapbuild: " + fieldLabel(kMapConfigFile, mapField(MapField::TileExtension)) + " " +
                quoteWord(config.tileExtension) +
                ": Tiled may not read such images (it reads png, bmp, gif, jpg, jpeg, "
                "ppm, pgm, pbm and xpm)\n";
        }
        for (const std::string& path : imagesNotInPlan(plan)) {
            warnings += "mapbuild: " + path +
                        ": an image of this map that this build would not write (left from an "
                        "earlier chunk size or format?)\n";
        }
        print(stderr, warnings);
        return;
    }

    OutputFile gridFile = createOutput(config.tileIndexGridPath);
    writeTileIndexGrid(gridFile.stream, tileNumberGrid);
    commitOutput(gridFile);
    if (line.tmx) {
        writeTiledMap(tiled, tileNumberGrid);
    }

    renumberTiles(tileNumberGrid, used);
    RenderProgress progress;
    progress.chunkCount = chunkCount(geometry);
    RenderSettings settings;
    settings.jobs = line.jobs;
    settings.format = plan.format;
    settings.overview = overviewFilter(line.overview);
    settings.progress = &progress;
    std::unique_ptr<ProgressDisplay> display;
    if (line.progress) {
        display.reset(new ProgressDisplay(progress));
    }
    renderMap(tileNumberGrid, geometry, config.mapName, tileSet, settings);
    display.reset();
    freeGrid(tileNumberGrid);
}

#include "build/build_map.h"

#include <SDL.h>

#include <cstdlib>

#include "build/config_check.h"
#include "build/int_grid.h"
#include "classify/classify_layer.h"
#include "classify/surface.h"
#include "classify/tile_index_grid.h"
#include "classify/tile_number.h"
#include "common/error.h"
#include "common/input_file.h"
#include "common/output_file.h"
#include "common/termination.h"
#include "config/list_config.h"
#include "config/map_config.h"
#include "render/render_map.h"

namespace {

const char* const kMapFile = "configMap.txt";
const char* const kListFile = "configListe.txt";

// SDL for the length of a scope, started headless: the dummy video driver
// never opens a window, and unlike the text-mode fallback never writes to the terminal.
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
    if (grid == nullptr) {
        fail("out of memory", "a grid of " + std::to_string(config.mapWidth) + " x " +
                                  std::to_string(config.mapHeight) + " tiles");
    }
    return grid;
}

}  // namespace

void buildMap() {
    MapConfig config = readMapConfig(openInput(kMapFile).get(), kMapFile);
    ListConfig lists = readListConfig(openInput(kListFile).get(), false, kListFile);
    int32_t classCounts[3];
    for (int layer = 0; layer < 3; ++layer) {
        const std::string& path = lists.classListPath[layer];
        classCounts[layer] = readClassCount(openInput(path).get(), path);
    }
    checkBuildConfig(config, lists, classCounts);
    checkGridMemory(config, availableMemory());

    OwnedGrid classGrid1(newGrid(config), config.mapWidth);
    OwnedGrid classGrid2(newGrid(config), config.mapWidth);
    OwnedGrid classGrid3(newGrid(config), config.mapWidth);
    OwnedGrid tileNumberGrid(newGrid(config), config.mapWidth);
    OwnedGrid* classGrids[3] = {&classGrid1, &classGrid2, &classGrid3};

    SdlSession media;
    SurfacePtr layers[3];
    for (int layer = 0; layer < 3; ++layer) {
        layers[layer] = loadImage(config.layerImagePath[layer]);
    }

    // Created after the layers are loaded, so that a grid file named like a layer image
    // replaces it only once that image has been read.
    OutputFile gridFile = createOutput(config.tileIndexGridPath);
    for (int layer = 0; layer < 3; ++layer) {
        classifyLayer(layers[layer].get(), classGrids[layer]->cells, config.mapWidth,
                      config.mapHeight, classCounts[layer] - 1);
        layers[layer].reset();
    }
    writeTileIndexGrid(gridFile.stream, classGrid1.cells, classGrid2.cells, classGrid3.cells,
                       tileNumberGrid.cells, config.mapWidth, config.mapHeight, classCounts[1],
                       classCounts[2]);
    commitOutput(gridFile);
    classGrid1.release();
    classGrid2.release();
    classGrid3.release();

    int32_t count = 0;
    tileCount(classCounts[0], classCounts[1], classCounts[2], count);  // within 32 bits, checked
    renderMap(tileNumberGrid.cells, config.mapWidth, config.mapHeight, config.tileWidth,
              config.tileHeight, config.tileExtension, config.mapName, count, config.chunkWidth,
              config.chunkHeight, config.overviewWidth, config.overviewHeight);
    tileNumberGrid.release();
}

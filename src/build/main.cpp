// mapbuild: builds the tile index grid and the rendered map described by the configuration
// files in the working directory. mapbuild --help lists the options.
#include "build/build_map.h"
#include "build/serve_build.h"
#include "build/watch_build.h"
#include "common/command_line.h"

int main(int argc, char** argv) {
    return runCommandLine(Program::Mapbuild, argc, argv, [](const CommandLine& line) {
        if (line.serve) {
            return runServe(line);
        }
        if (line.watch) {
            return runWatch(line);
        }
        buildMap(line);
        return 0;
    });
}

// mapbuild: builds the tile index grid and the rendered map described by the configuration
// files in the working directory. mapbuild --help lists the options.
#include "common/command_line.h"
#include "pipeline/build_map.h"
#include "pipeline/serve_build.h"
#include "pipeline/watch_build.h"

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

// mapbuild: builds the tile index grid and the rendered map described by the configuration
// files in the working directory. Takes no options; arguments are ignored.
#include "build/build_map.h"
#include "common/error.h"
#include "common/termination.h"

int main() {
    installTerminationHandlers("mapbuild");
    return runProgram("mapbuild", [] {
        buildMap();
        return 0;
    });
}

// mapbuild --watch: a build, then another after each change of an input, until a signal ends
// the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "pipeline/build_map.h"

// The tile index grid file named in "configMap.txt" when it is also one of the layer images
// (the same path or the same file): the message that refuses it with --watch, where each build
// would replace an input it watches. Empty when they differ or the file cannot be read.
std::string gridLayerClash();

// Builds as buildMap does with the other options of `line`, then watches every input (the
// configuration files, the class lists, the layer images and the map's tile images) and builds
// again 200 ms after a batch of changes has gone quiet (2 s after its first change at most).
// After each build one line on stderr: the time and the images, or the build's error; then the
// watch goes on. Waits in poll() in between. Ends only through a signal, as a build does.
// Throws Error (before the first build) for a grid file that is a layer image, and when the
// inputs cannot be watched (the system's limit of watches reached).
// With `hooks` (--serve), calls afterBuild after each build, with the build's error line (""
// for a build that succeeded), on this thread.
struct WatchHooks {
    std::function<void(const std::string& failedLine)> afterBuild;
};
int runWatch(const CommandLine& line, const WatchHooks* hooks = nullptr);

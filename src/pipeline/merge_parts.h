// Merging the part files of the shards into the files of one whole build.
#pragma once

#include "pipeline/band_build.h"

// With --merge=N: checks the N part files and writes the grid file, the overview, the Tiled
// files and with --web the pyramid's images left from them, then its record, then removes
// them. A merge whose record is of the current inputs, tile images and options, its outputs as
// recorded, only removes what is left of its parts. Throws Error before anything is written
// naming, for each missing or stale part, what differs and the command that mends it.
void mergeParts(const CheckedBuild& build);

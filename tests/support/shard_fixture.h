// Maps for the tests of bands, shards and their merge, and the comparison of what two runs left.
#pragma once

#include <map>
#include <string>

#include "support/build_fixture.h"
#include "support/test_support.h"

// A map of 6 x 9 tiles in chunks of 4 x 2: two chunk columns, the last one 2 tiles wide, and 5
// chunk rows, the last one 1 tile high. The layers are a PNG larger than the map, a BMP and a
// PNG smaller than the map, so that tile rows share image rows across bands.
BuildSetup fiveChunkRows();

// Writes the folder of fiveChunkRows with its three layers of reds that look random.
void writeFiveChunkRows(const TempDir& dir);

// The map of writeFiveChunkRows with tiles of 100 x 70 pixels whose images are up to 295
// pixels high (reaching 4 rows up) and 220 wide, some of them translucent: 600 x 630 pixels, a
// pyramid of three levels whose images straddle every cut between shards at every level.
void writeTallTiles(const TempDir& dir);

// The files below the folder and their bytes, but for the merge's record.
std::map<std::string, std::string> mapFiles(const TempDir& dir);

// The paths that differ between two sets of files, one per line, for a failure message.
std::string fileDifferences(const std::map<std::string, std::string>& a,
                            const std::map<std::string, std::string>& b);

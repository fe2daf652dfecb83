// The builder's one build sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/command_line.h"

// What a build that succeeded tells its caller: the counts of the closing line of --progress
// and the warnings that --check would print (see buildMap).
struct BuildReport {
    // Every image of the build (chunks, overview, pyramid), those written anew, and those left
    // in place because their bytes were those of the file there.
    int64_t images = 0;
    int64_t written = 0;
    int64_t unchanged = 0;
    // Each a whole line without the program's name, in the order --check prints them.
    std::vector<std::string> warnings;
    // The tile numbers the map uses, ascending, once the layers are classified (`usedKnown`).
    bool usedKnown = false;
    std::vector<int32_t> usedTiles;
};

// Reads "configMap.txt", "configListe.txt" and the three class counts from the working
// directory and checks them and every output's folder and name; classifies the three layer
// images, computes the tile numbers and loads the tile images the map uses; only then writes
// the tile index grid file and renders the map. With `line.check`, stops before the first
// write and prints a report on stdout and one warning per finding on stderr instead. Throws
// Error on the first failure; outputs already complete stay, and none is ever left
// half-written. With `report`, fills it in as far as the build goes and leaves its warnings
// (the placeholders') to the caller rather than printing them.
void buildMap(const CommandLine& line, BuildReport* report = nullptr);

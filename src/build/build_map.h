// The builder's one build sequence.
#pragma once

#include "common/command_line.h"

// Reads "configMap.txt", "configListe.txt" and the three class counts from the working
// directory and checks them and every output's folder and name; classifies the three layer
// images, computes the tile numbers and loads the tile images the map uses; only then writes
// the tile index grid file and renders the map. With `line.check`, stops before the first
// write and prints a report on stdout and one warning per finding on stderr instead. Throws
// Error on the first failure; outputs already complete stay, and none is ever left
// half-written.
void buildMap(const CommandLine& line);

// The builder's one build sequence.
#pragma once

// Reads "configMap.txt", "configListe.txt" and the three class counts from the working
// directory, checks them, classifies the three layer images and writes the tile index grid
// file, then renders the map. Throws Error on the first failure; outputs already complete
// stay, and none is ever left half-written.
void buildMap();

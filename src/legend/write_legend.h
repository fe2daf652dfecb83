// The legend lister's run: reads "configListe.txt" and the three class lists it names, and
// writes the legend file, one line "n : first, second, third.\n" per tile number n.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Writes one line per tile number to `stream`, numbered by tileNumber, the first list's names
// varying slowest and the third's fastest; nothing when any list is empty. The caller keeps the
// tile count within 32 bits. Lines are formed into a buffer of 1 MiB (or of one line, for a
// longer one), written whole each time it fills; memory does not grow with the number of
// lines. Stops at the first write that fails, leaving the stream's
// error flag set for the caller to report. Returns only once everything is written.
void writeLegendLines(std::FILE* stream, const std::vector<std::string> (&names)[3]);

// The warning for a legend left empty by a class count of 0 or below: "<list>: class count
// <n>: the legend has no lines", naming the first such list; empty when every count is above 0.
std::string emptyLegendWarning(const std::string (&classListPaths)[3],
                               const int32_t (&classCounts)[3]);

// Reads the whole configuration, checks it, then writes the legend at its legendPath through a
// temporary file renamed over it once complete. Returns 0; prints the warning of an empty
// legend on stderr. Throws Error, leaving an earlier legend as it was, when a file cannot be
// opened or read, a count is malformed, a list ends before its count of names, the tile count
// exceeds 2147483647 or the legend cannot be written.
int writeLegend();

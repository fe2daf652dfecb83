// "configListe.txt" and the class list files: which class list belongs to which layer,
// where the legend goes, and each layer's class count and class names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct ListConfig {
    std::string classListPath[3];
    std::string legendPath;  // read only with withLegendPath
};

struct ClassList {
    int32_t classCount;
    std::vector<std::string> classNames;
};

// Reads the three class list paths and, when `withLegendPath` is set, the legend path.
// Throws Error for a read error or a missing value.
ListConfig readListConfig(std::FILE* stream, bool withLegendPath, const std::string& fileName);

// Reads the first value of a class list file, its class count.
// Throws Error for a read error or a missing or malformed integer.
int32_t readClassCount(std::FILE* stream, const std::string& fileName);

// Reads at most `classCount` words after the count, as many as the file holds: fewer when it
// ends first, none for a count of 0 or below. Throws Error only for a read error.
std::vector<std::string> readClassNamesPresent(std::FILE* stream, int32_t classCount,
                                               const std::string& fileName);

// Counts the words left in a class list after its names, which no program reads: 0 when the
// file ends with them. Throws Error only for a read error.
int64_t countWordsLeft(std::FILE* stream, const std::string& fileName);

// Reads the next `classCount` words after the count; none for a count of 0 or below.
// Throws Error when the file ends first ("N class names expected, the file ends after M"), or
// naming the value's position when a name holds a NUL byte.
std::vector<std::string> readClassNames(std::FILE* stream, int32_t classCount,
                                        const std::string& fileName);

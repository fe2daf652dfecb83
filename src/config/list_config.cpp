/*
 * Reads configuration and class list files as words taken strictly by position. A class list is
 * read in stages, the count, then the names, then whatever is left, and each stage wraps the same
 * stream in a new WordReader. The place in the file is therefore carried by the stream alone, so
 * the calls must be made in that order on one stream.
 */
#include "config/list_config.h"

#include "common/error.h"
#include "config/words.h"

ListConfig readListConfig(std::FILE* stream, bool withLegendPath, const std::string& fileName) {
    WordReader reader = startReading(stream, fileName);
    ListConfig config;
    config.classListPath[0] = readNameValue(reader, listField(0));
    config.classListPath[1] = readNameValue(reader, listField(1));
    config.classListPath[2] = readNameValue(reader, listField(2));
    if (withLegendPath) {
        config.legendPath = readNameValue(reader, listField(3));
    }
    return config;
}

int32_t readClassCount(std::FILE* stream, const std::string& fileName) {
    WordReader reader = startReading(stream, fileName);
    return readIntValue(reader, kClassCountField);
}

std::vector<std::string> readClassNamesPresent(std::FILE* stream, int32_t classCount,
                                               const std::string& fileName) {
    WordReader reader = startReading(stream, fileName);
    std::vector<std::string> names;
    // Grow with what the file really holds: a huge count in a short file must not
    // allocate for names that are not there.
    std::string word;
    // The size is tested first, so that once the count is reached no further word is taken and
    // countWordsLeft still finds it. Comparing as signed 64-bit makes a count of -4 stop at once;
    // as size_t it would be huge.
    while (static_cast<int64_t>(names.size()) < classCount && readWord(reader, word)) {
        names.push_back(word);
    }
    return names;
}

int64_t countWordsLeft(std::FILE* stream, const std::string& fileName) {
    WordReader reader = startReading(stream, fileName);
    int64_t count = 0;
    std::string word;
    while (readWord(reader, word)) {
        ++count;
    }
    return count;
}

std::vector<std::string> readClassNames(std::FILE* stream, int32_t classCount,
                                        const std::string& fileName) {
    std::vector<std::string> names = readClassNamesPresent(stream, classCount, fileName);
    // This check runs before the one for length, so a list that is both short and holds a NUL
    // reports the NUL.
    for (size_t index = 0; index < names.size(); ++index) {
        if (names[index].find('\0') != std::string::npos) {
            // A legend line would carry it verbatim. Value 1 is the count.
            fail(fileName + ": value " + std::to_string(index + 2) + " (className[" +
                     std::to_string(index) + "])",
                 "expected a class name, found " + quoteWord(names[index]) +
                     ", which holds a NUL byte");
        }
    }
    if (static_cast<int64_t>(names.size()) < classCount) {
        fail(fileName, std::to_string(classCount) + " class names expected, the file ends after " +
                           std::to_string(names.size()));
    }
    return names;
}

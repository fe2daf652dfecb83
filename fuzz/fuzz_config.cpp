// Fuzzes the configuration readers: any bytes, read as "configMap.txt", as "configListe.txt"
// (with and without the legend path) and as a class list file, must give either a value or an
// Error whose message is one printable line naming the file. Anything else aborts the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/list_config.h"
#include "config/map_config.h"
#include "fuzz/memory_file.h"

namespace {

[[noreturn]] void broken(const std::string& fileName, const std::string& what) {
    std::fprintf(stderr, "fuzz_config: %s: %s\n", fileName.c_str(), what.c_str());
    std::abort();
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A word read as a value: at least one byte, none of them whitespace.
void checkWord(const std::string& fileName, const std::string& word, bool isName) {
    if (word.empty()) {
        broken(fileName, "an empty word was read");
    }
    for (char c : word) {
        if (isSpace(c)) {
            broken(fileName, "a word holds whitespace");
        }
    }
    if (isName && word.find('\0') != std::string::npos) {
        broken(fileName, "a name holds a NUL byte");
    }
}

// A failure's message: "<file>: ...", one line of printable characters.
void checkMessage(const std::string& fileName, const Error& error) {
    std::string message = error.what();
    if (message.compare(0, fileName.size() + 2, fileName + ": ") != 0 ||
        message.size() <= fileName.size() + 2) {
        broken(fileName, "message does not start with the file name: " + message);
    }
    for (char c : message) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            broken(fileName, "message holds a control character: " + message);
        }
    }
}

void readAsMapConfig(const uint8_t* data, size_t size) {
    const std::string name = "configMap.txt";
    MemoryFile file(data, size);
    try {
        MapConfig config = readMapConfig(file.stream, name);
        for (const std::string& path : config.layerImagePath) {
            checkWord(name, path, true);
        }
        checkWord(name, config.tileIndexGridPath, true);
        checkWord(name, config.tileExtension, true);
        checkWord(name, config.mapName, true);
    } catch (const Error& error) {
        checkMessage(name, error);
    }
}

// Reads the list configuration, with or without the legend path; false when it failed.
bool readAsListConfig(const uint8_t* data, size_t size, bool withLegendPath, ListConfig& config) {
    const std::string name = "configListe.txt";
    MemoryFile file(data, size);
    try {
        config = readListConfig(file.stream, withLegendPath, name);
        for (const std::string& path : config.classListPath) {
            checkWord(name, path, true);
        }
        if (withLegendPath) {
            checkWord(name, config.legendPath, true);
        } else if (!config.legendPath.empty()) {
            broken(name, "a legend path was read without being asked for");
        }
        return true;
    } catch (const Error& error) {
        checkMessage(name, error);
        return false;
    }
}

void readAsClassList(const uint8_t* data, size_t size) {
    const std::string name = "layers/classes.txt";
    MemoryFile file(data, size);
    int32_t classCount;
    try {
        classCount = readClassCount(file.stream, name);
    } catch (const Error& error) {
        checkMessage(name, error);
        return;
    }
    try {
        // The count comes from the input itself, so huge counts over short files are tried.
        std::vector<std::string> names = readClassNames(file.stream, classCount, name);
        size_t expected = classCount > 0 ? static_cast<size_t>(classCount) : 0;
        if (names.size() != expected) {
            broken(name, "read " + std::to_string(names.size()) + " names for a count of " +
                             std::to_string(classCount));
        }
        for (const std::string& word : names) {
            checkWord(name, word, false);
        }
    } catch (const Error& error) {
        checkMessage(name, error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readAsMapConfig(data, size);

    ListConfig threeWords;
    ListConfig fourWords;
    bool threeRead = readAsListConfig(data, size, false, threeWords);
    bool fourRead = readAsListConfig(data, size, true, fourWords);
    // The legend path comes after the three class list paths and changes nothing before it.
    if (fourRead && !threeRead) {
        broken("configListe.txt", "four words read where three could not be");
    }
    if (fourRead) {
        for (int layer = 0; layer < 3; ++layer) {
            if (threeWords.classListPath[layer] != fourWords.classListPath[layer]) {
                broken("configListe.txt", "the legend path changed a class list path");
            }
        }
    }

    readAsClassList(data, size);
    return 0;
}

#include "write_legend.h"

#include <charconv>

#include "error.h"
#include "files.h"
#include "list_config.h"
#include "tile_number.h"

namespace {

const char* const kProgramName = "maplegend";
const char* const kListFile = "configListe.txt";

}  // namespace

void writeLegendLines(std::FILE* stream, const std::vector<std::string> (&names)[3]) {
    const int32_t n1 = static_cast<int32_t>(names[0].size());
    const int32_t n2 = static_cast<int32_t>(names[1].size());
    const int32_t n3 = static_cast<int32_t>(names[2].size());
    // One buffer serves every line, so that a legend of millions of lines allocates nothing
    // per line and reaches the stream in one write each.
    std::string middle;
    std::string line;
    char digits[16];
    for (int32_t i = 0; i < n1; ++i) {
        for (int32_t j = 0; j < n2; ++j) {
            // Everything between the number and the third name stays the same while k runs.
            middle.assign(" : ").append(names[0][i]).append(", ").append(names[1][j]).append(", ");
            for (int32_t k = 0; k < n3; ++k) {
                char* end =
                    std::to_chars(digits, digits + sizeof digits, tileNumber(i, j, k, n2, n3)).ptr;
                line.assign(digits, end).append(middle).append(names[2][k]).append(".\n");
                // Nothing written after a failure could be kept: stop at the first one.
                if (std::fwrite(line.data(), 1, line.size(), stream) != line.size()) {
                    return;
                }
            }
        }
    }
}

std::string emptyLegendWarning(const std::string (&classListPaths)[3],
                               const int32_t (&classCounts)[3]) {
    for (int layer = 0; layer < 3; ++layer) {
        if (classCounts[layer] < 1) {
            return classListPaths[layer] + ": class count " + std::to_string(classCounts[layer]) +
                   ": the legend has no lines";
        }
    }
    return std::string();
}

int writeLegend() {
    InputFile listFile = openInput(kListFile);
    ListConfig lists = readListConfig(listFile.get(), true, kListFile);

    // Each list gets a stream of its own, even when one file is named for several lists, so
    // that each is read from its start.
    InputFile classFiles[3];
    int32_t classCounts[3];
    for (int layer = 0; layer < 3; ++layer) {
        const std::string& path = lists.classListPath[layer];
        classFiles[layer] = openInput(path);
        classCounts[layer] = readClassCount(classFiles[layer].get(), path);
    }
    // Checked before any name is read: counts this large would have the lists read in vain.
    int32_t count;
    if (!tileCount(classCounts[0], classCounts[1], classCounts[2], count)) {
        fail(kListFile, "the class counts " + std::to_string(classCounts[0]) + " x " +
                            std::to_string(classCounts[1]) + " x " +
                            std::to_string(classCounts[2]) +
                            " give more tile numbers than the largest, 2147483647");
    }
    std::vector<std::string> names[3];
    for (int layer = 0; layer < 3; ++layer) {
        names[layer] =
            readClassNames(classFiles[layer].get(), classCounts[layer], lists.classListPath[layer]);
    }

    // Only now is every name read: a legend named like one of the inputs replaces it only
    // after it has served.
    OutputFile legend = createOutput(lists.legendPath);
    writeLegendLines(legend.stream, names);
    listFile.reset();
    for (InputFile& classFile : classFiles) {
        classFile.reset();
    }
    commitOutput(legend);

    std::string warning = emptyLegendWarning(lists.classListPath, classCounts);
    if (!warning.empty()) {
        std::fprintf(stderr, "%s: %s\n", kProgramName, warning.c_str());
    }
    return 0;
}

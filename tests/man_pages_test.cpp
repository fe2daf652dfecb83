// The man pages' OPTIONS sections list exactly the options of the table that parsing and
// --help come from, with the same short names and values.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "common/command_line.h"

namespace {

// Checks the man pages against the option table by turning both into sets of ListedOption: one is
// scraped from a page's OPTIONS section with regular expressions, the other is built from
// optionsOf. describe flattens each set to text with one option a line, so a mismatch shows as
// readable lines in the failure. A second test reads just the title line of each page and looks
// there for the version that versionText gives.
struct ListedOption {
    std::string longName;
    char shortName;
    std::string valueName;
    // The set orders and tells apart options by long name alone, so a second item with the same
    // long name is dropped even if its short name differs.
    bool operator<(const ListedOption& other) const { return longName < other.longName; }
    bool operator==(const ListedOption& other) const {
        return longName == other.longName && shortName == other.shortName &&
               valueName == other.valueName;
    }
};

std::string describe(const std::set<ListedOption>& options) {
    std::string text;
    for (const ListedOption& option : options) {
        // A short name of 0 stands for none; short j, long jobs and value N give "-j --jobs=N".
        text += std::string(option.shortName != 0 ? std::string("-") + option.shortName + " "
                                                  : std::string()) +
                "--" + option.longName +
                (option.valueName.empty() ? std::string() : "=" + option.valueName) + "\n";
    }
    return text;
}

// The item lines after ".TP" in the OPTIONS section: ".BR \-j ", " \-\-jobs =\fIN\fR".
std::set<ListedOption> manPageOptions(const std::string& page) {
    std::ifstream in(std::string(MAN_FOLDER) + "/" + page + ".1");
    std::set<ListedOption> options;
    std::string line;
    bool inOptions = false, item = false;
    // Only the two leading dashes may be escaped: a name with "\-" inside it would be cut off
    // there.
    const std::regex longName(R"(\\-\\-([a-z][a-z-]*))");
    const std::regex shortName(R"(^\.BR? \\-([A-Za-z]) )");
    const std::regex valueName(R"(=\\fI([A-Z/]+)\\fR)");
    while (std::getline(in, line)) {
        if (line.rfind(".SH", 0) == 0) {
            inOptions = line == ".SH OPTIONS";
            continue;
        }
        if (!inOptions) {
            continue;
        }
        if (line == ".TP") {
            item = true;
            continue;
        }
        if (item) {
            std::smatch match;
            // An item without a recognisable long name is still inserted, so it shows up as a bare
            // "--" in the comparison.
            ListedOption option{"", 0, ""};
            if (std::regex_search(line, match, longName))
                option.longName = match[1];
            if (std::regex_search(line, match, shortName))
                option.shortName = match.str(1)[0];
            if (std::regex_search(line, match, valueName))
                option.valueName = match[1];
            options.insert(option);
            // Only the line right after ".TP" counts, so options mentioned in a description are
            // not taken for items.
            item = false;
        }
    }
    return options;
}

TEST(ManPages, ListEveryOptionOfTheTableAndNoOther) {
    for (Program program : {Program::Mapbuild, Program::Maplegend}) {
        std::set<ListedOption> table;
        for (const OptionSpec& option : optionsOf(program)) {
            // A null valueName becomes "", because a std::string must not be built from a null
            // pointer.
            table.insert({option.longName, option.shortName,
                          option.valueName != nullptr ? option.valueName : ""});
        }
        EXPECT_EQ(describe(manPageOptions(programName(program))), describe(table))
            << programName(program) << ".1";
    }
}

TEST(ManPages, CarryTheVersionTheProgramsTell) {
    for (Program program : {Program::Mapbuild, Program::Maplegend}) {
        std::ifstream in(std::string(MAN_FOLDER) + "/" + programName(program) + ".1");
        std::string title;
        std::getline(in, title);
        // "mapbuild 1.1.0" gives "tilemap 1.1.0" in the title line.
        std::string version = versionText(program).substr(std::string(programName(program)).size());
        // The version keeps its leading space, and the closing quote stops 1.1.0 from matching a
        // longer 1.1.01.
        EXPECT_NE(title.find("\"tilemap" + version + "\""), std::string::npos) << title;
    }
}

}  // namespace

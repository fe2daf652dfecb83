/*
 * Turns the arguments of two programs into a CommandLine, prints their help and version, and runs
 * a program's body in the folder asked for. One option table drives it: parseCommandLine builds
 * getopt_long's tables from the rows a program takes, setOption stores each value, and usageText
 * prints the same rows. A wrong command line is thrown as UsageError, which runCommandLine turns
 * into a message and exit status 2. runCommandLine first fills closed standard descriptors and
 * installs the signal handlers, then parses, and changes folder last, just before the body.
 * getopt_long keeps its place in process-wide variables, so two threads must not parse at once.
 */
#include "common/command_line.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/error.h"
#include "common/integer.h"
#include "common/output_file.h"
#include "common/termination.h"

#ifndef TILEMAP_VERSION
// Stands in when the build defines no version. A definition from the build has to be a string
// literal too, since versionText appends it to a std::string.
#define TILEMAP_VERSION "unknown"
#endif

namespace {

// Option values getopt_long returns for options without a short name.
constexpr int kLongOnly = 256;

// usageText puts this between the usage line and the list of options. It must end in a newline, as
// the "\nOptions:\n" that follows counts on that for its blank line.
const char* const kMapbuildSummary =
    "Builds the tile map that the configuration files of the working folder describe.\n"
    "\n"
    "Reads:  configMap.txt (layer images, grid file, map, tile, chunk and overview sizes),\n"
    "        configListe.txt and the three class lists it names,\n"
    "        the three layer images (only their red counts), and the tile images\n"
    "        tuiles/<n>.<extension> of every tile number n the map uses.\n"
    "Writes: the tile index grid file named in configMap.txt, the chunk images\n"
    "        map/<name>_<column>_<row>.bmp and the overview map/<name>_apercu.bmp (.png or\n"
    "        .webp with --format); with --tmx the Tiled map map/<name>.tmx and map/<name>.tsx;\n"
    "        with --web the zoom pyramid map/<name>_tiles/<z>/<x>/<y>.png (.webp with\n"
    "        --format=webp) and the viewer page map/<name>.html, to open in a browser.\n"
    "An output whose bytes are unchanged is left as it is, its time too (--force rewrites it).\n"
    "The map folder must exist: mapbuild creates no folders but the pyramid's, inside it.\n";

const char* const kMaplegendSummary =
    "Writes the legend of the tile numbers: one line \"<n> : <first>, <second>, <third>.\"\n"
    "per tile number n, naming the class of each layer that tile image n stands for.\n"
    "\n"
    "Reads:  configListe.txt in the working folder and the three class lists it names.\n"
    "Writes: the legend file named fourth in configListe.txt; an unchanged legend is left as\n"
    "        it is, its time too (--force rewrites it).\n";

// The order of the rows is the order of the help text. 0 stands for no short name and nullptr for
// an option without a value; the two flags at the end say whether mapbuild and maplegend take the
// option. A new row also needs a branch in setOption under the same long name: without one the
// option is accepted and changes nothing.
const std::vector<OptionSpec> kOptions = {
    {"directory", 'C', "DIR",
     "work in DIR as if started there; a second -C is taken relative to "
     "the first",
     true, true},
    {"jobs", 'j', "N", "draw the chunks with at most N threads (default: one per processor)", true,
     false},
    {"check", 'n', nullptr,
     "read and check everything, write nothing: a report on stdout, warnings on stderr", true,
     false},
    {"progress", 0, nullptr,
     "show progress on stderr phase by phase, and at the end the images written and unchanged",
     true, false},
    {"format", 0, "FORMAT",
     "image format of the chunk images and the overview: bmp (the default), "
     "png or webp (lossless)",
     true, false},
    {"compression", 0, "LEVEL",
     "how hard the PNG and WebP images are compressed (the zoom pyramid's too): fast (the "
     "default) or small (smaller files, slower to write)",
     true, false},
    {"overview", 0, "FILTER",
     "how chunks are reduced into the overview: nearest (one sample per pixel, the default) or "
     "average (the mean of each pixel's area, in linear light)",
     true, false},
    {"seamless", 0, nullptr,
     "draw each chunk image as its part of the map drawn whole: tiles taller or wider than "
     "their cells reach across chunk cuts",
     true, false},
    {"tmx", 0, nullptr, "also write the map for Tiled: map/<name>.tmx and map/<name>.tsx", true,
     false},
    {"web", 0, nullptr,
     "also write the map for the browser: its zoom pyramid map/<name>_tiles/<z>/<x>/<y>.png "
     "(.webp with --format=webp) and the viewer page map/<name>.html",
     true, false},
    {"placeholders", 0, nullptr,
     "draw each missing or unloadable tile image the map uses as a numbered placeholder", true,
     false},
    {"transitions", 0, nullptr,
     "draw terrain transitions: where cells of two first-layer classes meet, the higher class's "
     "tile spills over the lower one's edge through a mask (tuiles/masks/top and left, or built "
     "in)",
     true, false},
    {"variants", 0, nullptr,
     "draw tile number n's cells from tuiles/<n>.<ext> and its variants tuiles/<n>_<k>.<ext>, "
     "k = 1, 2, ..., each cell's picked by a hash of its column, row and n",
     true, false},
    {"watch", 0, nullptr,
     "build, then watch every input and build again after each change, until interrupted", true,
     false},
    {"serve", 0, "PORT",
     "watch as --watch does and serve the map as --web writes it on http://127.0.0.1:PORT/ "
     "(8080 by default, 0 for any free port), telling open pages of each build",
     true, false},
    {"clean", 0, nullptr,
     "after a build that succeeded, remove the files named after the map in its folder that "
     "the build did not write",
     true, false},
    {"band-rows", 0, "N",
     "build the map in bands of N chunk rows, holding only a band's grids (default: as many as "
     "fit the memory)",
     true, false},
    {"shard", 0, "I/N",
     "build only shard I of N (0 <= I < N <= 65536): its chunk rows, their images and a part "
     "file for the merge",
     true, false},
    {"merge", 0, "N",
     "merge the part files of N shards: the grid file, the overview, the Tiled files and the "
     "pyramid's images no shard wrote",
     true, false},
    {"force", 0, nullptr, "rewrite every output, also one whose bytes are unchanged", true, true},
    {"help", 'h', nullptr, "show this help and exit", true, true},
    {"version", 'V', nullptr, "show the version and exit", true, true},
};

// Puts text from the user in single quotes for a message, with control bytes made visible: a tab
// comes out as \x09. Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable. Quotes and
// backslashes within the text are not escaped.
std::string quoted(const std::string& text) {
    std::string out = "'";
    // Unsigned matters here: where char is signed, bytes from 0x80 up would be negative, pass the
    // test for less than 0x20 and be escaped as control bytes.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

bool takes(Program program, const OptionSpec& option) {
    return program == Program::Mapbuild ? option.mapbuild : option.maplegend;
}

// "--jobs" or "-j", as the user wrote the option in `argument`.
std::string writtenAs(const OptionSpec& option, const char* argument) {
    // An empty word has its terminator at [0] and so counts as the long form. The letter is taken
    // from the option and not from the word, so "-hj" with the value of j missing is reported as
    // "-j".
    bool shortForm = argument != nullptr && argument[0] == '-' && argument[1] != '-';
    if (shortForm && option.shortName != 0) {
        return std::string("-") + option.shortName;
    }
    return std::string("--") + option.longName;
}

// The long options that begin with `prefix`, as "--a, --b".
std::string longOptionsStartingWith(const std::vector<OptionSpec>& options,
                                    const std::string& prefix) {
    std::string names;
    for (const OptionSpec& option : options) {
        // An empty prefix matches every option. For mapbuild "for" gives "--format, --force", in
        // table order.
        if (std::strncmp(option.longName, prefix.c_str(), prefix.size()) == 0) {
            names += (names.empty() ? "--" : ", --") + std::string(option.longName);
        }
    }
    return names;
}

// What is wrong with a long option that getopt_long did not know: unknown or ambiguous.
std::string unknownLongOption(const std::vector<OptionSpec>& options, const std::string& text) {
    // The text must begin with "--". For "--for=x" the '=' is at 5, so 3 characters are taken:
    // "for". Without an '=' find returns npos; npos - 2 is still a huge count, which substr cuts
    // at the end of the text.
    std::string name = text.substr(2, text.find('=') - 2);
    std::string candidates = longOptionsStartingWith(options, name);
    // The list holds a comma just when two or more options match. A sole match is no ambiguity,
    // since getopt_long accepts a unique beginning as the option itself.
    if (candidates.find(',') != std::string::npos) {
        return "option " + quoted("--" + name) + " is ambiguous: it may be " + candidates;
    }
    return "unknown option " + quoted("--" + name);
}

// Checks one option's value and stores it. `value` is null for an option without a value and for
// '--serve' given alone; for the other options getopt_long has already made sure of one. An option
// given twice keeps its last value, except '--directory', whose values add up in order.
void setOption(CommandLine& line, const OptionSpec& option, const char* value) {
    std::string name = option.longName;
    if (name == "help") {
        line.help = true;
    } else if (name == "version") {
        line.version = true;
    } else if (name == "directory") {
        line.directories.push_back(value);
    } else if (name == "jobs") {
        int32_t jobs = 0;
        if (!parseInt32(value, jobs) || jobs < 1) {
            throw UsageError{"option '--" + name +
                             "': expected a whole number of at least 1, found " + quoted(value)};
        }
        line.jobs = jobs;
    } else if (name == "check") {
        line.check = true;
    } else if (name == "progress") {
        line.progress = true;
    } else if (name == "format") {
        std::string format = value;
        if (format != "bmp" && format != "png" && format != "webp") {
            throw UsageError{"option '--format': expected bmp, png or webp, found " +
                             quoted(value)};
        }
        line.format = format;
    } else if (name == "compression") {
        std::string compression = value;
        if (compression != "fast" && compression != "small") {
            throw UsageError{"option '--compression': expected fast or small, found " +
                             quoted(value)};
        }
        line.compression = compression;
    } else if (name == "overview") {
        std::string filter = value;
        if (filter != "nearest" && filter != "average") {
            throw UsageError{"option '--overview': expected nearest or average, found " +
                             quoted(value)};
        }
        line.overview = filter;
    } else if (name == "band-rows") {
        int32_t rows = 0;
        if (!parseInt32(value, rows) || rows < 1) {
            throw UsageError{"option '--band-rows': expected a whole number of at least 1, found " +
                             quoted(value)};
        }
        line.bandRows = rows;
    } else if (name == "merge") {
        int32_t count = 0;
        if (!parseInt32(value, count) || count < 1 || count > kMostShards) {
            throw UsageError{"option '--merge': expected a whole number from 1 to " +
                             std::to_string(kMostShards) + ", found " + quoted(value)};
        }
        line.mergeCount = count;
    } else if (name == "shard") {
        std::string text = value;
        // "3/8" gives index 3 of count 8. Indices start at 0, so "7/8" is the last shard and "8/8"
        // is refused. The slash is tested first, because the two substr calls rely on its
        // position.
        size_t slash = text.find('/');
        int32_t index = 0, count = 0;
        if (slash == std::string::npos || !parseInt32(text.substr(0, slash), index) ||
            !parseInt32(text.substr(slash + 1), count) || count < 1 || count > kMostShards ||
            index < 0 || index >= count) {
            throw UsageError{
                "option '--shard': expected I/N, two whole numbers with 0 <= I < N <= " +
                std::to_string(kMostShards) + ", found " + quoted(value)};
        }
        line.shardIndex = index;
        // Index 0 is a valid shard, so it is the count being above 0 that tells later code a shard
        // was asked for.
        line.shardCount = count;
    } else if (name == "seamless") {
        line.seamless = true;
    } else if (name == "tmx") {
        line.tmx = true;
    } else if (name == "web") {
        line.web = true;
    } else if (name == "force") {
        line.force = true;
    } else if (name == "placeholders") {
        line.placeholders = true;
    } else if (name == "transitions") {
        line.transitions = true;
    } else if (name == "variants") {
        line.variants = true;
    } else if (name == "clean") {
        line.clean = true;
    } else if (name == "watch") {
        line.watch = true;
    } else if (name == "serve") {
        // The default stands when '--serve' comes without a value. A port must be attached, as in
        // "--serve=9000": in "--serve 9000" the number is a separate word, which parseCommandLine
        // refuses as an unexpected argument.
        int32_t port = 8080;
        if (value != nullptr && (!parseInt32(value, port) || port < 0 || port > 65535)) {
            throw UsageError{"option '--serve': expected a port from 0 to 65535, found " +
                             quoted(value)};
        }
        line.serve = true;
        // Serving includes watching and the browser output. Setting both here lets the checks at
        // the end of parseCommandLine treat '--serve' as '--watch' and '--web' without cases of
        // its own.
        line.watch = true;
        line.web = true;
        line.servePort = port;
    }
}

// Puts /dev/null on each of descriptors 0, 1 and 2 that was closed when the program started
// (`2>&-`), so that no file the run opens becomes one of them: a message or a progress line
// written to a closed stderr would otherwise land in an image file, and the image loader's
// muting of stderr would replace a tile image's descriptor. False when /dev/null cannot be
// opened; nothing can be reported then.
bool openClosedStandardDescriptors() {
    // Has to go upwards from 0: open() takes the lowest free number, so a gap left below fd would
    // be filled instead of fd.
    for (int fd = 0; fd <= 2; ++fd) {
        // errno is read just when fcntl has failed; EBADF then means that the descriptor is
        // closed. One that is open stays as the caller set it up.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor: this one, as those below it are open by now.
        int opened = open("/dev/null", O_RDWR);
        if (opened < 0) {
            return false;
        }
        // When open() returned fd itself it must stay open, as that is the result wanted.
        // Otherwise dup2 makes the copy at fd, and the extra descriptor is closed whether or not
        // the copy worked.
        if (opened != fd) {
            bool moved = dup2(opened, fd) == fd;
            close(opened);
            if (!moved) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Decides two things that must agree: whether getopt_long accepts the option without a value, and
// whether the help shows the value as "[=PORT]" or "=PORT".
bool hasOptionalValue(const OptionSpec& option) {
    return std::strcmp(option.longName, "serve") == 0;
}

// Gives the rows of both programs by reference, without a copy. The table is filled during static
// initialisation, so the initialiser of a global in another source file must not rely on it.
const std::vector<OptionSpec>& allOptions() {
    return kOptions;
}

// Copies a program's rows in table order. An option of the other program is thereby simply
// unknown: maplegend answers '--jobs' as it would a misspelt name. Row numbers in parseCommandLine
// count in this shorter list, not in kOptions.
std::vector<OptionSpec> optionsOf(Program program) {
    std::vector<OptionSpec> options;
    for (const OptionSpec& option : kOptions) {
        if (takes(program, option)) {
            options.push_back(option);
        }
    }
    return options;
}

const char* programName(Program program) {
    return program == Program::Mapbuild ? "mapbuild" : "maplegend";
}

// Builds getopt_long's tables, takes the options one by one, then checks combinations. Throws
// UsageError at the first thing wrong. argv is not const because GNU getopt_long may reorder it,
// moving words that are no options to the end.
CommandLine parseCommandLine(Program program, int argc, char** argv) {
    const std::vector<OptionSpec> options = optionsOf(program);
    // ':' first: a missing value is told apart from an unknown option.
    std::string shortOptions = ":";
    // `option` is the struct of getopt.h here; inside the loop below the same name means a row of
    // the table.
    std::vector<option> longOptions;
    for (size_t i = 0; i < options.size(); ++i) {
        const OptionSpec& option = options[i];
        // Values from 256 up cannot collide with a letter, nor with the ':' and '?' that
        // getopt_long returns for errors. In mapbuild's list "progress" is row 3 and gets 259,
        // while "jobs" gets 'j'.
        int value = option.shortName != 0 ? option.shortName : kLongOnly + static_cast<int>(i);
        if (option.shortName != 0) {
            shortOptions += option.shortName;
            // The colon marks a required value, giving ":C:j:nhV" for mapbuild and ":C:hV" for
            // maplegend. The optional form would need two colons; '--serve', which has an optional
            // value, has no short name.
            if (option.valueName != nullptr) {
                shortOptions += ':';
            }
        }
        // With a null flag pointer getopt_long returns `value` instead of storing it, so the short
        // and the long form of an option arrive as the same number.
        longOptions.push_back({option.longName,
                               option.valueName == nullptr ? no_argument
                               : hasOptionalValue(option)  ? optional_argument
                                                           : required_argument,
                               nullptr, value});
    }
    // getopt_long finds the end of the array by this entry of zeros, as it is given no length.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // getopt_long returns an option's value: its short name, or kLongOnly + its row.
    auto valueOf = [&](size_t row) {
        // Must give the same numbers as the loop that filled longOptions, or a result would be
        // matched to the wrong row.
        return options[row].shortName != 0 ? options[row].shortName
                                           : kLongOnly + static_cast<int>(row);
    };
    // -1 means that no row has this value: an unknown letter, or the 0 of an unknown long option.
    // No row is numbered 0, since a missing short name is replaced by kLongOnly plus the row.
    auto rowOf = [&](int value) {
        for (size_t row = 0; row < options.size(); ++row) {
            if (valueOf(row) == value) {
                return static_cast<int>(row);
            }
        }
        return -1;
    };

    CommandLine line;
    // Messages are ours; optind = 0 starts getopt afresh, also when called again.
    opterr = 0;
    optind = 0;
    for (;;) {
        int got = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (got == -1) {
            break;
        }
        // The word being parsed: for a value missing at the end, the option itself.
        std::string argument = optind - 1 < argc ? argv[optind - 1] : "";
        if (got == ':' || got == '?') {
            // For a known option getopt_long sets optopt to its value, for an unknown short
            // option to the letter, and for an unknown or ambiguous long option to 0.
            int row = rowOf(optopt);
            // ':' is returned for a missing value, as in "-j" at the end of the line. It is the
            // one message that repeats the form the user wrote, short or long.
            if (row >= 0 && got == ':') {
                throw UsageError{"option '" + writtenAs(options[row], argument.c_str()) +
                                 "' needs a value"};
            }
            // A known option with '?' was given a value it does not take, as in "--check=yes".
            // Just the long form can carry such a value, so the message names that form.
            if (row >= 0) {
                throw UsageError{"option '--" + std::string(options[row].longName) +
                                 "' takes no value"};
            }
            if (optopt != 0) {
                throw UsageError{"unknown option " +
                                 quoted(std::string("-") + static_cast<char>(optopt))};
            }
            throw UsageError{unknownLongOption(options, argument)};
        }
        // rowOf finds a row here, because getopt_long returns nothing else than the values put in
        // its tables once -1, ':' and '?' are dealt with.
        setOption(line, options[rowOf(got)], optarg);
    }
    // Combinations are checked after the loop, so the order in which the options were given makes
    // no difference. A count above 0 stands for "this option was given".
    if (line.shardCount > 0 && line.mergeCount > 0) {
        throw UsageError{"options '--shard' and '--merge' are separate runs: give one of them"};
    }
    // With both '--placeholders' and '--clean' given, the message names '--placeholders'.
    const char* whole = line.placeholders ? "placeholders" : line.clean ? "clean" : nullptr;
    if (whole != nullptr && (line.bandRows > 0 || line.shardCount > 0 || line.mergeCount > 0)) {
        throw UsageError{"option '--" + std::string(whole) +
                         "' builds the whole map at once: it takes no '--band-rows', '--shard' or "
                         "'--merge'"};
    }
    // '--web' goes with either of the two alone; it is the three together that are refused.
    if (line.web && line.bandRows > 0 && line.shardCount > 0) {
        throw UsageError{
            "option '--web' builds a shard's rows at once: with '--shard' it takes no "
            "'--band-rows'"};
    }
    // '--web' is enough because the pyramid's images are PNG or WebP even when the chunk images
    // are BMP. So "--serve --compression=small" passes: '--serve' has set web by now.
    if (line.compression == "small" && line.format == "bmp" && !line.web) {
        throw UsageError{
            "option '--compression=small' compresses PNG and WebP images: it takes "
            "'--format=png', '--format=webp' or '--web'"};
    }
    if (line.check && (line.shardCount > 0 || line.mergeCount > 0)) {
        throw UsageError{
            "option '--check' checks a whole build: it takes no '--shard' or "
            "'--merge'"};
    }
    // '--serve' comes through here too, as it sets watch; the message then names '--serve', the
    // option the user gave. With several conflicts the first in the order check, shard, merge,
    // clean is named.
    if (line.watch && (line.check || line.shardCount > 0 || line.mergeCount > 0 || line.clean)) {
        const char* other = line.check            ? "--check"
                            : line.shardCount > 0 ? "--shard"
                            : line.mergeCount > 0 ? "--merge"
                                                  : "--clean";
        throw UsageError{"option '" + std::string(line.serve ? "--serve" : "--watch") +
                         "' builds the whole map again and again: it takes no '" +
                         std::string(other) + "'"};
    }
    // After the last option optind is the index of the first word that is no option. Neither
    // program takes such words.
    if (optind < argc) {
        throw UsageError{"unexpected argument " + quoted(argv[optind]) + " (" +
                         programName(program) +
                         " takes its configuration from the working folder; -C DIR works in "
                         "another)"};
    }
    return line;
}

// Reads the same rows as the parser, so an option added to the table for a program shows up in
// that program's help.
std::string usageText(Program program) {
    const char* name = programName(program);
    std::string text = std::string("Usage: ") + name + " [OPTION]...\n";
    text += program == Program::Mapbuild ? kMapbuildSummary : kMaplegendSummary;
    text += "\nOptions:\n";
    for (const OptionSpec& option : optionsOf(program)) {
        // The six spaces are as wide as "  -j, ", which lines up the long names of options with
        // and without a short one.
        std::string left = option.shortName != 0 ? std::string("  -") + option.shortName + ", "
                                                 : std::string("      ");
        left += std::string("--") + option.longName;
        if (option.valueName != nullptr) {
            left += hasOptionalValue(option) ? std::string("[=") + option.valueName + "]"
                                             : std::string("=") + option.valueName;
        }
        // Leaves at least two spaces before the help and starts it at column 24 where it fits: "
        // -j, --jobs=N" has 14 characters and is padded to 24. "      --compression=LEVEL" has 25
        // and grows to 27, so its help starts further right.
        left.resize(std::max<size_t>(left.size() + 2, 24), ' ');
        text += left + option.help + "\n";
    }
    text += "\nExit status: 0 done, 1 failed (one line on stderr says why), 2 wrong usage.\n";
    text += std::string("See ") + name + "(1).\n";
    return text;
}

// No newline at the end; runCommandLine adds it when printing.
std::string versionText(Program program) {
    return std::string(programName(program)) + " " + TILEMAP_VERSION;
}

// Runs a program from its arguments to its exit status. Wrong usage gives 2, and help or version 0
// unless they cannot be written. Otherwise the status is what runProgram returns for the folder
// changes and `body`, which gets the parsed options.
int runCommandLine(Program program, int argc, char** argv, int (*body)(const CommandLine&)) {
    const char* name = programName(program);
    // Comes before anything that could open a file. The failure shows in the exit status alone,
    // since stderr may be the descriptor that is closed.
    if (!openClosedStandardDescriptors()) {
        return 1;
    }
    // From the start: a signal removes the run's temporary files, a file size limit is a
    // write error.
    installTerminationHandlers(name);
    CommandLine line;
    try {
        line = parseCommandLine(program, argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name,
                     escapeForTerminal(error.message).c_str(), name);
        return 2;
    }
    // Decided before any folder is entered, so "-C missing --help" still prints the help. The
    // whole line has been parsed by then: '--help' beside a wrong option ends with status 2 above.
    if (line.help || line.version) {
        std::string text = line.help ? usageText(program) : versionText(program) + "\n";
        bool written = std::fputs(text.c_str(), stdout) >= 0;
        // stdout is buffered, so a full disk may show up just at the flush. fflush stands first in
        // the expression so that it runs even after fputs has failed.
        written = std::fflush(stdout) == 0 && written;
        if (!written) {
            std::fprintf(stderr, "%s: standard output: cannot write: %s\n", name,
                         std::strerror(errno));
            return 1;
        }
        return 0;
    }
    // Set before the body starts, so that it holds from the first output on.
    setForceRewrite(line.force);
    return runProgram(name, [&] {
        // Entered one after another, each from the folder before: "-C a -C b" ends in a/b, while
        // an absolute second path replaces the first. This happens inside runProgram's callback,
        // so a folder that cannot be entered fails like any error of the body.
        for (const std::string& directory : line.directories) {
            if (chdir(directory.c_str()) != 0) {
                failSystem(directory, "cannot enter", errno);
            }
            // Follows the successful chdir, so a folder that could not be entered is not recorded.
            enterShownFolder(directory);
        }
        // By now the working folder is the last one entered, and relative paths the body opens are
        // resolved from there.
        return body(line);
    });
}

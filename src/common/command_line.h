// The command line of both programs: one table of options, from which parsing, --help, the
// man pages' option lists and the tests' argument table are all kept in step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Program { Mapbuild, Maplegend };

// One row of the options table.
struct OptionSpec {
    const char* longName;   // without the dashes
    char shortName;         // 0 when there is none
    const char* valueName;  // nullptr for an option that takes no value
    const char* help;       // one line of --help
    bool mapbuild;          // the programs that take it
    bool maplegend;
};

// Whether the option's value may be left out ("--serve" or "--serve=PORT"); given, it is
// joined with '=' only.
bool hasOptionalValue(const OptionSpec& option);

// Every option of both programs, in the order --help lists them.
const std::vector<OptionSpec>& allOptions();

// The options one program takes, in table order.
std::vector<OptionSpec> optionsOf(Program program);

// The most shards a map is built in (--shard=I/N and --merge=N): a merge keeps a small entry
// for each part, and names at most ten of them.
constexpr int32_t kMostShards = 65536;

// What a command line asks for. Only the fields of options the program takes can be set.
struct CommandLine {
    bool help = false;                     // --help: print the usage text and stop
    bool version = false;                  // --version: print the version and stop
    std::vector<std::string> directories;  // each -C, in order
    int32_t jobs = 0;                      // -j: 0 (the default) for one drawer per processor
    bool check = false;                    // --check: report what a build would do, write nothing
    bool progress = false;                 // --progress: show the render's progress on stderr
    std::string format = "bmp";  // of the chunk images and the overview: "bmp", "png" or "webp"
    std::string overview = "nearest";  // how chunks are reduced into it: "nearest" or "average"
    std::string compression = "fast";  // of the PNG and WebP images: "fast" or "small"
    bool seamless = false;             // --seamless: chunks as their parts of the map drawn whole
    bool tmx = false;                  // --tmx: also write the Tiled map
    bool web = false;                  // --web: also write the zoom pyramid
    int32_t bandRows = 0;       // --band-rows: chunk rows per band; 0 (the default): as fit memory
    int32_t shardIndex = 0;     // --shard=I/N: I, the shard this run builds
    int32_t shardCount = 0;     // --shard=I/N: N; 0 (the default): not a shard
    int32_t mergeCount = 0;     // --merge=N: the shards whose parts to merge; 0: no merge
    bool force = false;         // --force: rewrite every output, also one whose bytes are unchanged
    bool placeholders = false;  // --placeholders: draw missing tile images as placeholders
    bool transitions = false;   // --transitions: higher terrain spills over lower neighbours
    bool variants = false;      // --variants: cells draw the variants tuiles/<n>_<k>.<ext> too
    bool clean = false;  // --clean: remove this map's files the build did not write, after it
    bool watch = false;  // --watch: build, then build again after every change of an input
    // --serve[=PORT]: serve the map on 127.0.0.1:PORT while watching (implies watch and web);
    // 0 for a free port
    bool serve = false;
    int32_t servePort = 8080;
};

// A command line that the program cannot take; its text says what is wrong.
struct UsageError {
    std::string message;
};

// Parses argv[1] to argv[argc - 1] with getopt_long. Throws UsageError for an unknown,
// ambiguous or misspelt option, a missing, unwanted or malformed value, and any operand.
CommandLine parseCommandLine(Program program, int argc, char** argv);

// The text of --help: synopsis, files, options, exit statuses and the man page to read.
std::string usageText(Program program);

// "mapbuild 1.1.0".
std::string versionText(Program program);

const char* programName(Program program);

// A program's whole run: installs the handlers that end it cleanly on a signal, parses the
// command line (a usage error prints "<program>: <what>" and "Try '<program> --help'." on
// stderr and returns 2), answers --help and --version on stdout, sets --force for every
// output, enters each -C folder in turn, then runs `body`. Every failure, there or in
// `body`, prints one line "<program>: <what>: <why>" on stderr and returns 1; otherwise
// returns what `body` returns.
int runCommandLine(Program program, int argc, char** argv, int (*body)(const CommandLine&));

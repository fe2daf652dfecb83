// Timing: one run of a program, and the write floor, the time to write a set of files from
// memory the way an output must be written (under a temporary name, then renamed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Sample {
    int64_t wallNs = 0;
    int64_t userNs = 0;
    int64_t systemNs = 0;
    int64_t peakKib = 0;  // peak resident memory; 0 where not measured
};

struct TimedRun {
    Sample sample;
    int64_t bytesWritten = 0;  // what the program handed to write(), all files together
    int status = 0;            // exit status, or 128 + signal number when killed
    std::string firstLine;     // the first line the program printed, on either stream
};

// Runs `program` with `args` and `dir` as its working directory, no standard input, and its
// output and errors captured in `logPrefix`.out and .err. Wall time on the monotonic clock,
// user and system time, peak memory and the bytes written of the child as the kernel accounts
// them. Throws std::runtime_error when the program cannot be started.
TimedRun runTimed(const std::string& dir, const std::string& program,
                  const std::vector<std::string>& args, const std::string& logPrefix);

// The resident memory that a child of this process starts with (the kernel counts a forked
// copy of the parent into the child's peak): the floor under every peak that runTimed reports.
int64_t forkBaselineKib();

struct FloorFile {
    std::string path;
    int64_t size;
};

// Writes every file from one buffer already in memory, on this thread with plain write():
// each under a new temporary name in its folder, closed, then renamed over its path. Returns
// the wall, user and system time taken. Throws std::runtime_error on any failure.
Sample writeFloor(const std::vector<FloorFile>& files);

// Set by SIGINT and SIGTERM once installInterruptHandlers has run; long loops check it.
bool interrupted();
void installInterruptHandlers();

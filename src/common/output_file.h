// Writing outputs so that a failed run never leaves one half-written: each output is written
// under a temporary name in the target's folder and renamed over the target only once it is
// complete and closed without error.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

// Where an output's stream writes: the temporary file, and the first error the system gave.
struct OutputSink {
    int fd;
    int error;
};

// An output being written: `stream` writes to `tempPath`, which becomes `target` on commit.
// Dropping an uncommitted output closes and removes its temporary file.
struct OutputFile {
    std::string target;
    std::string tempPath;
    std::FILE* stream = nullptr;
    std::unique_ptr<OutputSink> sink;

    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// Creates a new temporary file with a unique name beside `target`, with the permissions a
// newly created target would get. Throws Error "<target>: cannot create: <reason>".
OutputFile createOutput(const std::string& target);

// Flushes and closes the stream, checking both, then renames the temporary file over the
// target. Throws Error "<target>: cannot write: <reason>" (or "cannot replace") and removes the
// temporary file on any failure, leaving an earlier target as it was.
void commitOutput(OutputFile& output);

// Closes and removes the temporary file of an output that is not to be kept. Never fails.
void discardOutput(OutputFile& output) noexcept;

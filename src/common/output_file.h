// Writing outputs so that a failed run never leaves one half-written: each output is written
// under a temporary name in the folder of the file it replaces and renamed over that file only
// once it is complete and closed without error. Where no file is at the target, the temporary
// file has no name (where the system allows it) and gets the target's once complete. An output
// whose bytes turn out to be those of the file in place leaves that file as it is. A target that is
// a link is written through to the file it names; one that is a device or a FIFO is written in
// place, as a plain open for writing would.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// How an output meets a regular file already at its target.
enum class OutputMode {
    // Its bytes are compared with the file's as they come; an identical file is kept.
    compare,
    // Always written to a new file: for writers that seek back into what they wrote.
    replace,
};

// Where an output's bytes are going.
enum class SinkState {
    comparing,  // still the same as the file in place
    temporary,  // into the temporary file that replaces the target at commit
    inPlace,    // into the target itself, which is not a regular file
};

// A running hash of a stream of bytes, the same however the stream is cut into pieces.
struct StreamHash;
struct StreamHashFreer {
    void operator()(StreamHash* hash) const noexcept;
};

// Where an output's stream writes, and the first error the system gave.
struct OutputSink {
    SinkState state = SinkState::temporary;
    int fd = -1;     // the temporary file or the target written in place; -1 while comparing
    int oldFd = -1;  // the file in place, read while comparing
    int error = 0;
    const char* action = "cannot write";  // what failed, for the message
    uint64_t size = 0;                    // bytes the output holds so far
    uint64_t written = 0;                 // bytes written into files so far
    // While comparing: of the bytes found identical to the file in place.
    std::unique_ptr<StreamHash, StreamHashFreer> compared;
    bool dropping = false;    // discarded: what the stream still holds goes nowhere
    mode_t mode = 0;          // the permissions of the temporary file
    bool replacing = false;   // a file is at the target: the rename replaces it
    std::string finalPath;    // the file the target names, links followed
    std::string tempPattern;  // for mkstemp
    std::string tempPath;     // once the temporary file exists
    int slot = -1;            // its entry in the table of temporary files
    int lockFd = -1;          // holds the temporary file's lock from its creation past its rename
    // The temporary file has no name: no file was at the target, and it is linked there once
    // complete. Gone with the process however that ends.
    bool unnamed = false;
};

// An output being written through `stream`, which becomes `target` on commit.
// Dropping an uncommitted output closes and removes its temporary file.
struct OutputFile {
    std::string target;
    std::FILE* stream = nullptr;
    std::unique_ptr<OutputSink> sink;

    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

// What a committed output did.
struct OutputResult {
    uint64_t size;          // the output's length in bytes
    uint64_t bytesWritten;  // bytes written into files: 0 when the file in place was kept
    bool replaced;          // a new file took the target's place (not: kept, or written in place)
};

// Starts an output for `target`. A new file gets the permissions a newly created target would
// get, a replaced one keeps its own. Throws Error "<target>: cannot create: <reason>".
OutputFile createOutput(const std::string& target, OutputMode mode = OutputMode::compare);

// Flushes and closes the stream, checking both, then renames the temporary file over the
// file the target names, or links one without a name there (none when the bytes were those
// of the file in place). Throws Error
// "<target>: cannot write: <reason>" (or "cannot create", "cannot replace", "cannot read the
// file in place", and "changed by another program during the build" when the file in place
// no longer holds the bytes found identical to this output's: none of them is ever committed)
// and removes the temporary file on any failure, leaving an earlier file as it was.
OutputResult commitOutput(OutputFile& output);

// Closes and removes the temporary file of an output that is not to be kept. Never fails.
void discardOutput(OutputFile& output) noexcept;

// The folder that holds `path` ("." for a bare name, "/" for one at the root), and the name
// after its last slash.
std::string folderOf(const std::string& path);
std::string baseOf(const std::string& path);

// The file an output for `target` writes: `target` with its links followed, as createOutput
// follows them. Throws Error "<target>: cannot follow the link: <reason>".
std::string outputTargetFile(const std::string& target);

// outputTargetFile, with what the look that ended the links found there: `found` is false
// where no file is, and `status` is then left as it was. One look at the file, for a caller
// that needs both. Throws Error as outputTargetFile.
std::string outputTargetFile(const std::string& target, struct stat& status, bool& found);

// A temporary file that an earlier run left beside an output.
struct LeftTemporary {
    std::string path;
    // Its writer is gone: nothing holds its lock. False where that cannot be told: a file
    // system without locks, or one shared over a network, where a run on another machine
    // may hold it.
    bool stale;
};

// The temporary files beside the files that `targets` name (links followed), left by runs
// that may have been killed: every writer holds its temporary file under a lock until the file
// is renamed or removed, so one whose lock can be taken has lost its writer. With
// StaleTemporaries::Removed, removes each stale one and returns the others; with Listed, returns
// them all, sorted by path. Never fails: a folder or file that cannot be read is passed over.
enum class StaleTemporaries { Removed, Listed };
std::vector<LeftTemporary> leftTemporaries(const std::vector<std::string>& targets,
                                           StaleTemporaries stale);

// Forgets the longest file name of each folder, which createOutput and leftTemporaries ask
// of the system once for each folder and keep: for a process that runs one build after
// another, whose folders may meanwhile lie on other file systems.
void forgetFolderLimits();

// With `force` set, outputs started from then on are written whole even when the file in
// place holds the same bytes.
void setForceRewrite(bool force) noexcept;

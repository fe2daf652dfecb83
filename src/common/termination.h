// How a run ends when it is stopped from outside (Ctrl-C, kill, a closed terminal) or when a
// library crashes on an input: every temporary file of the run is removed first, so that
// nothing half-written remains, and outputs already renamed stay.
//
// The temporary files are entered in a table that the signal handlers read: each name is
// entered before its file is created, by the thread that creates it.
#pragma once

#include <cstddef>
#include <string>

// Ignores SIGXFSZ and SIGPIPE, so that a write beyond the file size limit or into a FIFO
// without a reader fails with an error that is reported, and installs handlers for SIGINT,
// SIGTERM and SIGHUP that remove every temporary file in the table and end the process with
// the signal's usual status. A signal that was ignored at the first call (nohup, background
// jobs) stays ignored. A thread that ends the process while a handler runs on another waits
// for the handler to end it. Call at the program's start and again after a library has put in its
// own handlers (SDL_Init). `programName` starts the lines of crash reports. Never fails.
void installTerminationHandlers(const char* programName);

// Makes room in the table for `count` temporary files open at once (16 without it). Call
// before the threads that create outputs start, while no other thread creates one.
// Throws std::bad_alloc.
void reserveTemporaryFiles(size_t count);

// Creates a new file from `pattern`, a path ending in "XXXXXX" that is filled in as mkstemp
// does, with close-on-exec set, after entering its name in the table. The file is held under
// an exclusive lock (flock) from the moment its name exists, where the system allows it, so
// that a run can tell the temporary files of a run still going from those of a killed one. Returns
// the descriptor and sets `slot` and `path`; returns -1 with errno set when it fails (EMFILE: the
// table is full, ENAMETOOLONG: the name does not fit in it).
int createTemporaryFile(const std::string& pattern, int& slot, std::string& path);

// Takes a temporary file out of the table once it has been renamed or removed. Never fails.
void releaseTemporaryFile(int slot) noexcept;

// Returns at once, unless a handler is ending the process on another thread: then waits for
// the end. For a failure the handler's own removals may have caused (a temporary file gone
// before its rename), which must not be reported as the run's.
void waitIfTerminating() noexcept;

// Whether a progress line stands on the terminal once a progress text is written.
enum class ProgressLine { None, Shown };

// Writes `text` to standard error for a thread that shows progress, unless a handler has
// begun to end the process: then writes nothing and returns false. A text that standard error
// cannot take at once (a full pipe, a stopped terminal) is dropped, so that the display never
// waits on a reader. `line` tells the handlers whether a progress line stands on the
// terminal once the text is written, which they erase ("\r\033[K") before the process ends. A
// handler that begins while the text is being written waits for it (a second at most), so
// that its erase comes last. Never fails: a failed write only costs the display.
bool writeProgressText(const std::string& text, ProgressLine line) noexcept;

// Says where the handlers write to standard error while descriptor 2 points elsewhere (-1:
// descriptor 2 again).
void setErrorDescriptor(int fd) noexcept;

// Until endCrashReport, a crash on this thread or any other (SIGSEGV, SIGBUS, SIGFPE, SIGILL)
// writes "<program>: <what>: <why>" to standard error (`what` a path, as shownPath shows it) (see
// setErrorDescriptor), removes every temporary file and ends the process with status 1. For a call
// into a library that is known to crash on some inputs; does nothing in a build with
// AddressSanitizer, which reports the crash itself. Throws std::bad_alloc.
void beginCrashReport(const std::string& what, const std::string& why);

// Puts back the handlers in place before beginCrashReport. Never fails.
void endCrashReport() noexcept;

// Opening the files a program reads: only regular files are opened, links followed, so that a
// FIFO, a device or a folder named as an input is refused at once instead of blocking the run
// or failing later with a puzzling reason.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for reading, with close-on-exec set. Returns the descriptor, or -1 with `why`
// set: "cannot open: <reason>", or "not a regular file (a FIFO)" (a folder, a device, a
// socket).
int openRegularFile(const std::string& path, std::string& why);

// The same as a stream in text mode; nullptr with `why` set on failure.
std::FILE* openInputStream(const std::string& path, std::string& why);

// The same. Throws Error "<path>: <why>".
InputFile openInput(const std::string& path);

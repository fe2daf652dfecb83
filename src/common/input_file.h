// Opening the files a program reads.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for reading in text mode. Throws Error "<path>: cannot open: <reason>".
InputFile openInput(const std::string& path);

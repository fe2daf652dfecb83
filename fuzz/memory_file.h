// A fuzz input as a stream of its own, as the programs open their files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

struct MemoryFile {
    std::vector<char> bytes;
    std::FILE* stream;

    MemoryFile(const uint8_t* data, size_t size) : bytes(data, data + size) {
        // fmemopen needs a buffer even for an empty input.
        bytes.push_back('\0');
        stream = fmemopen(bytes.data(), size, "r");
        if (stream == nullptr) {
            std::perror("fmemopen");
            std::abort();
        }
    }
    ~MemoryFile() { std::fclose(stream); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
};

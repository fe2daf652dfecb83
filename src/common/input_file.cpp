#include "common/input_file.h"

#include <cerrno>

#include "common/error.h"

InputFile openInput(const std::string& path) {
    std::FILE* stream = std::fopen(path.c_str(), "r");
    if (stream == nullptr) {
        failSystem(path, "cannot open", errno);
    }
    return InputFile(stream);
}

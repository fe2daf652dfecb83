#include "common/error.h"

#include <cstdio>
#include <cstring>
#include <new>

void fail(const std::string& what, const std::string& why) {
    throw Error(what + ": " + why);
}

void failSystem(const std::string& what, const std::string& action, int errorNumber) {
    fail(what, action + ": " + std::strerror(errorNumber));
}

std::string quoteWord(const std::string& word) {
    static const size_t kShown = 60;
    std::string quoted = "\"";
    for (size_t i = 0; i < word.size() && i < kShown; ++i) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    quoted += "\"";
    if (word.size() > kShown) {
        quoted += " (" + std::to_string(word.size()) + " bytes)";
    }
    return quoted;
}

int runProgram(const char* programName, const std::function<int()>& body) {
    try {
        return body();
    } catch (const Error& error) {
        std::fprintf(stderr, "%s: %s\n", programName, error.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "%s: out of memory\n", programName);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", programName, error.what());
    }
    return 1;
}

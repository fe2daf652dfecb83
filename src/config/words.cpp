/*
 * Splits a stream into words and converts them to names or integers, with errors that say which
 * value failed. readNameValue and readIntValue both go through readWord, which advances the
 * position shared by the error labels. A caller keeps one WordReader for a run of values, or the
 * numbering starts over.
 */
#include "config/words.h"

#include <cerrno>

#include "common/error.h"
#include "common/integer.h"

namespace {

bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string valueLabel(const WordReader& reader, const char* field) {
    return reader.fileName + ": value " + std::to_string(reader.position) + " (" + field + ")";
}

}  // namespace

WordReader startReading(std::FILE* stream, const std::string& fileName) {
    return WordReader{stream, fileName, 0};
}

bool readWord(WordReader& reader, std::string& word) {
    word.clear();
    int c;
    // Cleared so that an errno left by an earlier call is not reported as the reason for a read
    // error; if none is set, EIO stands in.
    errno = 0;
    do {
        c = std::getc(reader.stream);
    } while (c != EOF && isSpace(c));
    while (c != EOF && !isSpace(c)) {
        word += static_cast<char>(c);
        c = std::getc(reader.stream);
    }
    // Tested before the word is used, so a word cut off by a read error is not returned as whole.
    if (c == EOF && std::ferror(reader.stream)) {
        failSystem(reader.fileName, "cannot read", errno ? errno : EIO);
    }
    if (word.empty()) {
        return false;
    }
    ++reader.position;
    return true;
}

std::string readNameValue(WordReader& reader, const ConfigField& configField) {
    const char* field = configField.name;
    const char* expected = configField.expected;
    std::string word;
    if (!readWord(reader, word)) {
        // readWord does not count a value it did not find, so the missing one is counted here:
        // after 4 values the message says value 5.
        ++reader.position;
        fail(valueLabel(reader, field),
             std::string("expected ") + expected + ", found the end of the file");
    }
    if (word.find('\0') != std::string::npos) {
        fail(valueLabel(reader, field), std::string("expected ") + expected + ", found " +
                                            quoteWord(word) + ", which holds a NUL byte");
    }
    return word;
}

int32_t readIntValue(WordReader& reader, const ConfigField& configField) {
    const char* field = configField.name;
    std::string word;
    if (!readWord(reader, word)) {
        ++reader.position;
        fail(valueLabel(reader, field), "expected an integer, found the end of the file");
    }
    int32_t value;
    if (!parseInt32(word, value)) {
        fail(valueLabel(reader, field), "expected an integer, found " + quoteWord(word));
    }
    return value;
}

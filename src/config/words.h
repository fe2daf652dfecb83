// The lexical layer of every configuration file: values are whitespace-separated words,
// read in order from a text stream; integers are whole words of decimal digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/config_fields.h"

// A stream being read value by value; `position` counts the values read so far, for messages.
struct WordReader {
    std::FILE* stream;
    std::string fileName;
    int position;
};

WordReader startReading(std::FILE* stream, const std::string& fileName);

// Reads the next word into `word`; false at the end of the file.
// Throws Error "<file>: cannot read: <reason>" when the stream reports a read error.
bool readWord(WordReader& reader, std::string& word);

// Reads the next value as a word that names a file or a part of a file name.
// Throws Error naming the value's position and the field's name and kind when the file ends
// or the word holds a NUL byte (which no file name can carry).
std::string readNameValue(WordReader& reader, const ConfigField& field);

// Reads the next value as a signed 32-bit decimal integer: an optional sign and digits,
// making up the whole word. Throws Error naming the position, the field and what was found.
int32_t readIntValue(WordReader& reader, const ConfigField& field);

// Errors that end a run: every failure is thrown as an Error whose text is "<what>: <why>"
// and printed by the program's entry as one line behind the program's name.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws Error("<what>: <why>").
[[noreturn]] void fail(const std::string& what, const std::string& why);

// Throws Error("<what>: <action>: <the system's reason for errno>").
[[noreturn]] void failSystem(const std::string& what, const std::string& action, int errorNumber);

// Quotes a word read from a file for a message: at most 60 bytes, control and non-ASCII
// bytes as \xNN, so that a message always stays one printable line.
std::string quoteWord(const std::string& word);

// Runs a program's body and turns every failure into one line on stderr,
// "<programName>: <message>", and exit status 1. Returns the body's result otherwise.
int runProgram(const char* programName, const std::function<int()>& body);

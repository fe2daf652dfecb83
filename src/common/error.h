// Errors that end a run: every failure is thrown as an Error whose text is "<what>: <why>"
// and printed by the program's entry as one line behind the program's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws Error("<what>: <why>"), where `what` begins with the file the failure is about, shown
// as the user reaches it (see shownPath).
[[noreturn]] void fail(const std::string& what, const std::string& why);

// Throws Error("<what>: <action>: <the system's reason for errno>"), `what` as fail shows it.
[[noreturn]] void failSystem(const std::string& what, const std::string& action, int errorNumber);

// Throws Error("<what>: <why>") for a failure that is about no file: `what` is shown as it is.
[[noreturn]] void failPlain(const std::string& what, const std::string& why);

// Records a folder entered with -C, as given: relative paths in messages are then shown behind
// the folders entered so far, a later relative one taken behind the earlier ones. Call before
// any thread but the main one exists.
void enterShownFolder(const std::string& folder);

// The working folder as the user reaches it from the folder the program started in: the -C
// folders joined as given, "." without any.
std::string shownFolder();

// `path`, or a message that begins with one, as the user reaches it from the folder the
// program started in: a relative path behind the -C folders joined as given (`-C ../map`
// gives "../map/configMap.txt"), not normalised; an absolute one as it is.
std::string shownPath(const std::string& path);

// Quotes a word read from a file for a message: at most 60 bytes, control and non-ASCII
// bytes as \xNN, so that a message always stays one printable line.
std::string quoteWord(const std::string& word);

// Decodes the UTF-8 sequence that starts at `text[at]`: returns its length in bytes and sets
// `code`, or returns 0 when the bytes there are no valid sequence (overlong, a surrogate,
// beyond U+10FFFF, cut short).
size_t decodeUtf8(const std::string& text, size_t at, uint32_t& code);

// A message line as a terminal may show it: every byte a terminal could take for a control,
// those below 0x20, DEL, the controls U+0080 to U+009F and bytes that are not valid UTF-8, as
// \xNN, so that a path holding an escape sequence is printed, never obeyed.
std::string escapeForTerminal(const std::string& text);

// Runs a program's body and turns every failure into one line on stderr,
// "<programName>: <message>", and exit status 1. Returns the body's result otherwise.
int runProgram(const char* programName, const std::function<int()>& body);

/*
 * Turns failures into one line of text: fail, failSystem and failPlain throw an Error holding the
 * finished message, and runProgram catches it, escapes it and prints it. The state they share is
 * gShownFolder, which enterShownFolder extends without a lock and fail reads through shownPath, so
 * a path is placed behind the folders when the failure is thrown, not when it is printed.
 * escapeForTerminal relies on decodeUtf8 to judge a message by code points, while quoteWord works
 * byte by byte.
 */
#include "common/error.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// The -C folders joined as given; empty without -C.
std::string gShownFolder;

// `path` behind `folder`, as a shell would join them: an absolute path replaces the folder.
std::string joined(const std::string& folder, const std::string& path) {
    // Testing for an empty folder first also guards folder.back() below, which is undefined on an
    // empty string.
    if (folder.empty() || (!path.empty() && path[0] == '/')) {
        return path;
    }
    return folder.back() == '/' ? folder + path : folder + "/" + path;
}

}  // namespace

void fail(const std::string& what, const std::string& why) {
    throw Error(shownPath(what) + ": " + why);
}

void failSystem(const std::string& what, const std::string& action, int errorNumber) {
    fail(what, action + ": " + std::strerror(errorNumber));
}

void failPlain(const std::string& what, const std::string& why) {
    throw Error(what + ": " + why);
}

void enterShownFolder(const std::string& folder) {
    // "-C a" then "-C b" gives "a/b"; a further "-C /c" gives "/c" alone.
    gShownFolder = joined(gShownFolder, folder);
}

std::string shownFolder() {
    return gShownFolder.empty() ? "." : gShownFolder;
}

std::string shownPath(const std::string& path) {
    return joined(gShownFolder, path);
}

std::string quoteWord(const std::string& word) {
    static const size_t kShown = 60;
    std::string quoted = "\"";
    for (size_t i = 0; i < word.size() && i < kShown; ++i) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        // The quote and the backslash are escaped too, so neither can be mistaken for the closing
        // quote or for an escape made here.
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            quoted += escaped;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    quoted += "\"";
    // Counts the word's own bytes, not the escaped text: 61 bytes show the first 60 and " (61
    // bytes)", exactly 60 show no count.
    if (word.size() > kShown) {
        quoted += " (" + std::to_string(word.size()) + " bytes)";
    }
    return quoted;
}

// `at` must not lie beyond the end, or the subtraction below wraps. `code` is overwritten even
// when 0 is returned, so look at the length first.
size_t decodeUtf8(const std::string& text, size_t at, uint32_t& code) {
    // The smallest code point of each sequence length: anything below is an overlong form.
    static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    code = lead;
    if (lead >= 0xC0 && lead <= 0xDF) {
        code = lead & 0x1F;
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        code = lead & 0x0F;
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        code = lead & 0x07;
        length = 4;
    } else if (lead >= 0x80) {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach, and is refused as overlong.
    if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return 0;
    }
    return length;
}

std::string escapeForTerminal(const std::string& text) {
    std::string shown;
    size_t i = 0;
    while (i < text.size()) {
        uint32_t code = 0;
        size_t length = decodeUtf8(text, i, code);
        // After an invalid byte, decoding resumes at the very next one, so a valid character right
        // behind it is still shown.
        if (length == 0 || code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            // Every byte of a control, or the one byte that starts no valid sequence.
            size_t bytes = length == 0 ? 1 : length;
            for (size_t k = 0; k < bytes; ++k) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x",
                              static_cast<unsigned char>(text[i + k]));
                shown += escaped;
            }
            i += bytes;
        } else {
            shown.append(text, i, length);
            i += length;
        }
    }
    return shown;
}

int runProgram(const char* programName, const std::function<int()>& body) {
    std::string message;
    try {
        return body();
    } catch (const Error& error) {
        message = error.what();
    } catch (const std::bad_alloc&) {
        // Must stand before the std::exception handler, which would otherwise take it and print
        // the library's own text.
        message = "out of memory";
    } catch (const std::exception& error) {
        message = error.what();
    }
    std::fprintf(stderr, "%s: %s\n", programName, escapeForTerminal(message).c_str());
    return 1;
}

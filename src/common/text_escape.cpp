/*
 * Builds each escaped string in one pass over the bytes and keeps no state between calls. Markup
 * escaping names the few bytes to replace and copies the rest; the script and URL functions name
 * the bytes that may stay and encode the others.
 */
#include "common/text_escape.h"

#include <cstdio>

namespace {

// Compares ASCII ranges, so the answer does not depend on the locale and is false from 0x80 up.
bool isAlphanumeric(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// `out` must not be `text` itself: appending would change the string under the loop.
void appendMarkupEscaped(std::string& out, const std::string& text, MarkupQuotes quotes) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                // Tiled's files have always kept it: their values stand in double quotes.
                out += quotes == MarkupQuotes::DoubleAndSingle ? "&#39;" : "'";
                break;
            default:
                out += c;
        }
    }
}

std::string htmlEscaped(const std::string& text) {
    std::string out;
    appendMarkupEscaped(out, text, MarkupQuotes::DoubleAndSingle);
    return out;
}

std::string scriptString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, since a signed char would never equal 0xe2. Below, i + 1 is at most
        // text.size(), which compare accepts, so a sequence cut short is simply not matched.
        const auto c = static_cast<unsigned char>(text[i]);
        // U+2028 and U+2029, E2 80 A8 and E2 80 A9: line ends to older script parsers.
        if (c == 0xe2 && text.compare(i + 1, 1, "\x80") == 0 && i + 2 < text.size() &&
            (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        bool plain = c >= 0x80 || isAlphanumeric(c) || c == ' ' || c == '_' || c == '-' ||
                     c == '.' || c == ',' || c == ':' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string urlEscaped(const std::string& text, UrlSlashes slashes) {
    std::string out;
    for (unsigned char c : text) {
        if (isAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
            (c == '/' && slashes == UrlSlashes::Kept)) {
            out += static_cast<char>(c);
        } else {
            // Three characters and the terminator fill this exactly.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

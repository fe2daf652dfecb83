// Text escaped for where it stands in a file or an address: XML and HTML markup, a script's
// string literal, a URL path.
#pragma once

#include <string>

// Which quotation marks markup escaping turns into character references, besides & < >: the
// double one, for XML written with double-quoted attributes (an apostrophe stays as it is), or
// both, for HTML.
enum class MarkupQuotes { Double, DoubleAndSingle };

// Appends `text` to `out` for markup text and attribute values: & < > and the quotation marks
// of `quotes` as character references ("&amp;", "&lt;", "&gt;", "&quot;", "&#39;"), every other
// byte as it is.
void appendMarkupEscaped(std::string& out, const std::string& text, MarkupQuotes quotes);

// Text made safe for HTML text and attribute values: & < > " ' as character references.
std::string htmlEscaped(const std::string& text);

// A JavaScript string literal, in double quotes, that is also safe inside a <script> element:
// every ASCII byte but letters, digits, space and _-.,:/ as \u00XX, the line and paragraph
// separators U+2028 and U+2029 as \u2028 and \u2029; other bytes as they are.
std::string scriptString(const std::string& text);

// Which bytes of a URL path stand as they are, besides letters, digits and -._~: none, for one
// path segment, or '/' too, for a path of several.
enum class UrlSlashes { Escaped, Kept };

// Text as a relative URL path: every byte but letters, digits, -._~ (and '/' when `slashes` is
// Kept) as %XX, in capitals.
std::string urlEscaped(const std::string& text, UrlSlashes slashes = UrlSlashes::Escaped);

/*
 * Checks the escapers by exact output: one table sends the same names through the HTML, script and
 * URL forms, and two further tests cover the caller's choices about apostrophes and slashes.
 */
#include "common/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextEscape, NamesAreEscapedForWhereTheyStand) {
    struct Case {
        std::string name, html, script, url;
    };
    // The last row ends in the middle of a three-byte sequence, which must come through without a
    // read past the end. The literals with \xa8 are split before the b, which would otherwise
    // count as another hex digit.
    const Case cases[] = {
        {"isle", "isle", "\"isle\"", "isle"},
        {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&#39;", "\"a\\u003cb\\u003e\\u0026\\u0022c\\u0027\"",
         "a%3Cb%3E%26%22c%27"},
        {"x</script>", "x&lt;/script&gt;", "\"x\\u003c/script\\u003e\"", "x%3C%2Fscript%3E"},
        {"50%#?\\", "50%#?\\", "\"50\\u0025\\u0023\\u003f\\u005c\"", "50%25%23%3F%5C"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\"", "%C3%A9t%C3%A9"},
        {"a\nb", "a\nb", "\"a\\u000ab\"", "a%0Ab"},
        // The line and paragraph separators, line ends to older script parsers; other
        // characters of the same first bytes as they are.
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "\"a\\u2028b\\u2029\"", "a%E2%80%A8b%E2%80%A9"},
        {"\xe2\x80\xa6\xe2\x80", "\xe2\x80\xa6\xe2\x80", "\"\xe2\x80\xa6\xe2\x80\"",
         "%E2%80%A6%E2%80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(htmlEscaped(c.name), c.html) << c.name;
        EXPECT_EQ(scriptString(c.name), c.script) << c.name;
        EXPECT_EQ(urlEscaped(c.name), c.url) << c.name;
    }
}

TEST(TextEscape, XmlKeepsTheApostropheThatHtmlEscapes) {
    std::string xml = "<a b=";
    // Starts from a string that is not empty, whose own < must stay: only the appended text is
    // escaped.
    appendMarkupEscaped(xml, "it's \"x\" & <y>", MarkupQuotes::Double);
    EXPECT_EQ(xml, "<a b=it's &quot;x&quot; &amp; &lt;y&gt;");
    std::string html;
    appendMarkupEscaped(html, "it's", MarkupQuotes::DoubleAndSingle);
    EXPECT_EQ(html, "it&#39;s");
}

TEST(TextEscape, AUrlPathMayKeepItsSlashes) {
    // Without the second argument a slash is escaped like other data; a space is %20 in both
    // forms.
    EXPECT_EQ(urlEscaped("west/my isle.html"), "west%2Fmy%20isle.html");
    EXPECT_EQ(urlEscaped("west/my isle.html", UrlSlashes::Kept), "west/my%20isle.html");
}

}  // namespace

/*
 * Checks the escaping of text for XML and the report of what XML cannot hold. Each row runs
 * through both xml_escaped and xml_unwritable, and the escaped result is then fed back to
 * xml_unwritable to show that nothing unwritable is left.
 */
#include "platform/text/xml_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace folioark::text {
namespace {

TEST(XmlText, KeepsEveryXmlCharAndNothingElse) {
    struct Case {
        std::string text;
        // Forbidden characters vanish, while invalid UTF-8 leaves U+FFFD: one for the truncated
        // "\xE2\x82", but three for the three bytes of an encoded surrogate.
        std::string written;
        // Names the first offender only: the row with U+0001, U+001F and U+0000 reports U+0001. No
        // value means the text can be written whole.
        std::optional<std::string> unwritable;
    };
    const Case cases[] = {
        {"Tom & Jerry <\"'>", "Tom &amp; Jerry &lt;&quot;&apos;&gt;", std::nullopt},
        {std::string("a\x01" "b\x1F" "c\x00" "d", 7), "abcd", "character U+0001"},
        {"tab\tline\ncr\r", "tab\tline\ncr\r", std::nullopt},
        {std::string("Tit\0le", 6), "Title", "character U+0000"},
        {"DEL \x7F passes", "DEL \x7F passes", std::nullopt},
        {"caf\xC3\xA9 \xF0\x9F\x93\x9A", "caf\xC3\xA9 \xF0\x9F\x93\x9A", std::nullopt},
        {"end\xEF\xBF\xBF", "end", "character U+FFFF"},
        {"\xEF\xBF\xBEmark", "mark", "character U+FFFE"},
        {"last \xEF\xBF\xBD kept", "last \xEF\xBF\xBD kept", std::nullopt},    // U+FFFD is a Char
        {"\xEE\x80\x80 \xF4\x8F\xBF\xBF", "\xEE\x80\x80 \xF4\x8F\xBF\xBF", std::nullopt},  // U+E000, U+10FFFF
        {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte", "an invalid UTF-8 sequence"},
        {"half\xE2\x82", "half\xEF\xBF\xBD", "an invalid UTF-8 sequence"},
        {"sur\xED\xA0\x80", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "an invalid UTF-8 sequence"},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xml_escaped(c.text), c.written) << c.text;
        EXPECT_EQ(xml_unwritable(c.text), c.unwritable) << c.text;
        EXPECT_FALSE(xml_unwritable(c.written)) << c.text;
    }
}

// The mode governs quotes alone: the ampersand is escaped even with None.
TEST(XmlText, QuotesAreEscapedAsAsked) {
    EXPECT_EQ(xml_escaped("\"'", XmlQuotes::Both), "&quot;&apos;");
    EXPECT_EQ(xml_escaped("\"'", XmlQuotes::Double), "&quot;'");
    EXPECT_EQ(xml_escaped("\"'&", XmlQuotes::None), "\"'&amp;");
}

}  // namespace
}  // namespace folioark::text

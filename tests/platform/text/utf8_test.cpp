/*
 * Checks case mapping, trimming, UTF-8 validation and decoding to UTF-8 on hand-encoded byte
 * strings. Literals are split where a hex escape would otherwise swallow a following letter such
 * as "e" or "b".
 */
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

namespace folioark::text {
namespace {

TEST(CaseMapping, FullMappingChangesLength) {
    EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");            // ß → SS
    EXPECT_EQ(to_upper("\xEF\xAC\x81le"), "FILE");                  // ﬁ ligature → FI
    EXPECT_EQ(to_upper("epub"), "EPUB");
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ → été
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim("\xC2\xA0 x y\t\xE3\x80\x80\n"), "x y");  // NBSP, ideographic space
    EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");   // zero-width space is not white space
    EXPECT_EQ(trim("   "), "");
    // Invalid bytes are not white space, so they shield the inner spaces and come back unchanged.
    EXPECT_EQ(trim("\xFF x \xFF"), "\xFF x \xFF");
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("caf\xE9"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
    // The index counts bytes from zero: "a" and "b" fill 0 and 1.
    EXPECT_EQ(*utf8_error("ab\xE9"), "invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(Text, LossyAndLatin1Decoding) {
    EXPECT_EQ(utf8_lossy("a\xE9" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");  // truncated sequence: one replacement
    // Each byte maps to the code point of equal value, so 0x93 becomes U+0093.
    EXPECT_EQ(latin1_to_utf8("\xE9\x93"), "\xC3\xA9\xC2\x93");
}

}  // namespace
}  // namespace folioark::text

#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

namespace folioark::text {
namespace {

TEST(Unicode, TrimUsesTheWhiteSpaceProperty) {
  EXPECT_EQ(trim("\xE2\x80\x83 a b\t\xC2\xA0"), "a b");  // em space, no-break space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(to_lower("\xC3\x89TUDE"), "\xC3\xA9tude");
  EXPECT_EQ(first_character_upper("\xC3\x9F" "x"), "SS");
}

TEST(Unicode, CutsEndOnCharacterBoundaries) {
  EXPECT_EQ(cut_to_bytes("a\xC3\xA9", 2), "a");
  EXPECT_EQ(cut_to_bytes("a\xC3\xA9", 3), "a\xC3\xA9");
  EXPECT_EQ(cut_to_bytes("abc", 0), "");
}

}  // namespace
}  // namespace folioark::text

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

TEST(Unicode, PlainAsciiLowerCasesAsTheFullMappingDoes) {
  // A trailing "\xC3\x89" sends the same text through the full Unicode mapping.
  for (int c = 0; c < 0x80; ++c) {
    const std::string ascii(1, static_cast<char>(c));
    EXPECT_EQ(to_lower(ascii) + "\xC3\xA9", to_lower(ascii + "\xC3\x89")) << c;
  }
  EXPECT_EQ(to_lower("The RIVER of Glass 42"), "the river of glass 42");
  EXPECT_EQ(to_lower("\xC4\xB0STANBUL"), "i\xCC\x87stanbul");  // dotted capital I, root locale
}

TEST(Unicode, CutsEndOnCharacterBoundaries) {
  EXPECT_EQ(cut_to_bytes("a\xC3\xA9", 2), "a");
  EXPECT_EQ(cut_to_bytes("a\xC3\xA9", 3), "a\xC3\xA9");
  EXPECT_EQ(cut_to_bytes("abc", 0), "");
}

}  // namespace
}  // namespace folioark::text

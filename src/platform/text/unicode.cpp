/*
 * Decodes, classifies, trims and case-maps UTF-8 with ICU. Both ends of a trim go through
 * next_code_point, whose negative answer for malformed bytes stops the trimming there. Case
 * mapping goes through a UTF-16 string and back, except for lower-casing plain ASCII.
 */
#include "platform/text/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace folioark::text {

int next_code_point(std::string_view s, std::size_t& i) noexcept {
  UChar32 c;
  auto idx = static_cast<int32_t>(i);
  // U8_NEXT reads at least one byte, so callers must pass an index below s.size().
  U8_NEXT(s.data(), idx, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(idx);
  return c;
}

bool is_white_space(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(cp);
  // Numbers such as "²" are not alphabetic, hence the second look at the category.
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    int c = next_code_point(s, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    start = i;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    std::size_t i = back;
    int c = next_code_point(s, i);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80,
    // `back` lands on the space but decoding stops one byte short, so both bytes stay.
    if (c < 0 || i != end || !is_white_space(static_cast<char32_t>(c))) break;
    end = back;
  }
  return s.substr(start, end - start);
}

namespace {

icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

std::string to_upper(std::string_view s) {
  std::string out;
  // The root locale keeps the result independent of the machine's own: "i" becomes "I" even under
  // Turkish settings.
  unicode(s).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  // Plain ASCII lower-cases the same way byte by byte, without the round trip through UTF-16
  // that costs a search several microseconds for each of its thousands of titles.
  bool ascii = true;
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.assign(s);
    for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  unicode(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string first_character_upper(std::string_view s) {
  if (s.empty()) return {};
  std::size_t i = 0;
  next_code_point(s, i);
  return to_upper(s.substr(0, i));
}

std::string_view cut_to_bytes(std::string_view s, std::size_t limit) noexcept {
  if (s.size() <= limit) return s;
  // s[n] is the first byte left out. With "aé" and a limit of 2 it is the second byte of "é", so n
  // drops to 1 and "a" remains.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace folioark::text

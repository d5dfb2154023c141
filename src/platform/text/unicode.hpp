#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode text helpers over ICU for UTF-8 strings: the White_Space property, full case mapping
// (one character may map to several, "ß" -> "SS") and cuts that never split a character.
namespace folioark::text {

bool is_white_space(char32_t c) noexcept;
// The Alphabetic property, or a number of any kind (Nd, Nl, No).
bool is_alphanumeric(char32_t c) noexcept;

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s) noexcept;

// Full case mapping with the root locale.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// The first character (code point) of `s`, upper-cased with the full mapping.
std::string first_character_upper(std::string_view s);

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_to_bytes(std::string_view s, std::size_t limit) noexcept;

// Decodes the code point at `i` and advances past it; malformed bytes give a negative value.
int next_code_point(std::string_view s, std::size_t& i) noexcept;

}  // namespace folioark::text

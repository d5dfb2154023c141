#pragma once
// UTF-8 checking and decoding helpers.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::text {

// The text without any Unicode white-space character (invalid bytes are kept as they are).
std::string remove_white_space(std::string_view utf8);

bool is_valid_utf8(std::string_view bytes);
// Describes the first invalid sequence ("invalid utf-8 sequence of 1 bytes from index 3"), or
// nothing when the bytes are valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `at`, or 0 when it is
// ill-formed; `invalid` then receives the length of its maximal ill-formed prefix (at least 1),
// which one U+FFFD stands for.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid);

// Decodes UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Each byte is the character with the same code (ISO-8859-1).
std::string latin1_to_utf8(std::string_view bytes);

// The text as ASCII that a quoted header parameter carries as it is: each character past ASCII
// (a UTF-8 sequence, or a stray byte) becomes one "_", and so do '"' and '\\'; every other
// byte is kept. For the plain file name beside an encoded one.
std::string ascii_quotable(std::string_view utf8);

// Appends one code point as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace folioark::text

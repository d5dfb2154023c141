#pragma once
// Byte-level helpers shared by the JSON reader, the writer and the query-string reader:
// UTF-8 checks, shortest round-trip number texts and integer/float parsing with the
// exact failure texts the API answers with.

#include "platform/text/ascii.hpp"

#include "platform/text/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/text/unicode.hpp"

namespace folioark::json {

using text::append_utf8;
using text::is_valid_utf8;
// Replaces every maximal ill-formed subsequence by U+FFFD, as form decoding requires.
inline std::string decode_utf8_lossy(std::string_view bytes) { return text::utf8_lossy(bytes); }

using text::is_ascii_digit;

// Index of `text` within `texts`, if present.
inline std::optional<std::size_t> find_text(std::string_view text, std::span<const std::string_view> texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == text) return i;
    }
    return std::nullopt;
}

using text::hex_digit_value;
// Compares with a lower-case ASCII text, ignoring the letter case of `text`.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower);

// Trims Unicode White_Space from both ends of UTF-8 text.
inline std::string_view trim_unicode_whitespace(std::string_view text) { return text::trim(text); }

// Shortest decimal text that reads back to the same value. Magnitudes in [1e-5, 1e16)
// are written positionally with at least one fraction digit (20.0, 0.00001); the others
// as d[.ddd]e<exp>, the exponent signed only when negative (1e16, 1.5e-6). The value must
// be finite.
void append_shortest(std::string& out, double value);
void append_shortest(std::string& out, float value);
std::string shortest_text(double value);

// Decimal integer text: an optional '+' or '-' and digits only, within [min, max].
// On failure `error` receives one of "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type",
// "number too small to fit in target type".
bool parse_decimal_integer(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out,
                           std::string_view& error);

// Float text: optional sign, then digits with an optional fraction and exponent, or
// inf / infinity / nan in any letter case. Too large a magnitude gives infinity.
bool parse_float_text(std::string_view text, double& out);

// Converts a literal that already follows the JSON number grammar; overflow gives
// an infinity, underflow a zero.
double json_literal_to_double(std::string_view literal);

}  // namespace folioark::json

#pragma once
// Strict number reading for metadata values: the whole text must be the number, no blanks.

#include <cstdint>
#include <optional>
#include <string_view>

namespace folioark::media::processor {

// An optional "+" or "-" and ASCII digits; nothing outside the signed 32-bit range.
std::optional<std::int32_t> parse_i32(std::string_view text);
// Decimal floating point: optional sign, digits with optional fraction and exponent
// ("inf" and "nan" too, as the standard parsers take them).
std::optional<double> parse_f64(std::string_view text);

bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

}  // namespace folioark::media::processor

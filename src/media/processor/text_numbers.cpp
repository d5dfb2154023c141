/*
 * Turns metadata text into numbers or nothing, and compares names with only ASCII letters folded,
 * so the result does not depend on the locale.
 */
#include "media/processor/text_numbers.hpp"

#include "platform/text/decimal.hpp"

#include <charconv>
#include <cstdint>

namespace folioark::media::processor {

std::optional<std::int32_t> parse_i32(std::string_view text) {
    const auto value = text::parse_signed_decimal(text);
    // "2147483647" passes and "2147483648" gives nothing; narrowing without this test would change
    // the value.
    if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::optional<double> parse_f64(std::string_view text) {
    std::string_view body = text;
    // from_chars takes a "-" but not a "+"; a sign after a "+" would be a second sign.
    if (!body.empty() && body.front() == '+') {
        body.remove_prefix(1);
        // Without this, "+-5" would lose its plus and be read as -5.
        if (!body.empty() && (body.front() == '-' || body.front() == '+')) return std::nullopt;
    }
    if (body.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // Both tests are needed: from_chars stops happily at the first character it cannot use, so
    // "3.5kg" succeeds with `end` at the "k", while "1e999" fails as out of range.
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return value;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace folioark::media::processor

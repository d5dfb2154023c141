/*
 * Checks the sign and digits by hand and leaves the range to std::from_chars, so text of the wrong
 * form and a number past 64 bits both end as nullopt.
 */
#include "platform/text/decimal.hpp"

#include <charconv>
#include <string>

namespace folioark::text {

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        // from_chars accepts no leading plus, so the sign comes off here and only a minus is put
        // back.
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Without this loop "+-5" would pass, because from_chars reads the minus itself.
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read with the sign so that the most negative value fits.
    const std::string with_sign = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), value);
    if (ec != std::errc{} || end != with_sign.data() + with_sign.size()) return std::nullopt;
    return value;
}

}  // namespace folioark::text

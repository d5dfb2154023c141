/*
 * Converts between numbers and their texts, independent of locale because std::to_chars and
 * std::from_chars do the digit work. Writing takes the shortest scientific digits and lays them
 * out anew. Reading a float first checks the looser grammar, rebuilds the text as a JSON-style
 * literal and passes it to json_literal_to_double, which also settles what happens out of range.
 * The parsers return false on bad input and then leave `out` untouched.
 */
#include "platform/json/text_util.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace folioark::json {
namespace {

// Kept generic because the shortest digits depend on the type: 0.1f is written as 0.1, but would
// become 0.10000000149011612 if widened to double first.
template <class F>
void append_shortest_impl(std::string& out, F value) {
    // Zero is compared without its sign, so signbit is needed to keep -0.0 apart.
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // to_chars in scientific form without a precision gives the shortest digits that
    // round-trip; the layout is then ours.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    const auto e = s.find('e');
    const std::string_view mantissa = s.substr(0, e);
    int exponent = 0;
    std::string_view exp_text = s.substr(e + 1);
    // from_chars accepts a minus but no plus sign, and to_chars writes `e+03`.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // Collects the significant digits without the point: `1.2345e+03` gives digits 12345 and
    // exponent 3. A mantissa longer than two characters has a point at index 1, hence the
    // substr(2).
    std::string digits(1, mantissa.front());
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));

    if (negative) out += '-';
    if (exponent >= -5 && exponent < 16) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            // 20 arrives as digit 2 with exponent 1, so int_len is 2 and one zero is filled in
            // before `.0`. 1234.5 has five digits for an int_len of 4 and takes the other branch,
            // which puts the point after the fourth.
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, int_len);
                out += '.';
                out.append(digits, int_len);
            }
        } else {
            out += "0.";
            // Exponent -5 needs four zeros after the point: 1e-5 becomes 0.00001.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    out += digits.front();
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    if (exponent < 0) out += '-';
    // Going through the integer drops the padding of to_chars, so `1.5e-06` comes out as 1.5e-6.
    out += std::to_string(exponent < 0 ? -exponent : exponent);
}

}  // namespace

// Only `text` is folded. An upper-case letter in `lower` could never match.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

void append_shortest(std::string& out, double value) { append_shortest_impl(out, value); }
void append_shortest(std::string& out, float value) { append_shortest_impl(out, value); }

std::string shortest_text(double value) {
    std::string out;
    append_shortest(out, value);
    return out;
}

bool parse_decimal_integer(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out,
                           std::string_view& error) {
    if (text.empty()) {
        error = "cannot parse integer from empty string";
        return false;
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        // A lone sign is a bad digit, not an empty string.
        if (text.empty()) {
            error = "invalid digit found in string";
            return false;
        }
    }
    std::int64_t value = 0;
    // Stops at the first problem, so with a max of 127 `999x` is reported as too large and the x
    // is never looked at.
    for (const char c : text) {
        if (!is_ascii_digit(c)) {
            error = "invalid digit found in string";
            return false;
        }
        const int d = c - '0';
        if (!negative) {
            // Compares before multiplying, so value cannot overflow. With max 127 and value 12,
            // the digit 7 passes and 8 fails.
            if (value > max / 10 || (value == max / 10 && d > max % 10)) {
                error = "number too large to fit in target type";
                return false;
            }
            value = value * 10 + d;
        } else {
            // Negative numbers are built downwards, which reaches the int64_t minimum without
            // negating it. Division and remainder truncate toward zero: for min -128 they give -12
            // and -8, so after -12 the digit 8 passes and 9 fails.
            if (value < min / 10 || (value == min / 10 && d > -(min % 10))) {
                error = "number too small to fit in target type";
                return false;
            }
            value = value * 10 - d;
        }
    }
    out = value;
    return true;
}

bool parse_float_text(std::string_view text, double& out) {
    if (text.empty()) return false;
    bool negative = false;
    std::string_view rest = text;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity")) {
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    // The sign of a nan is accepted but has no effect.
    if (equals_ignoring_ascii_case(rest, "nan")) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    std::size_t i = 0;
    const std::size_t int_start = i;
    while (i < rest.size() && is_ascii_digit(rest[i])) ++i;
    const std::string_view int_digits = rest.substr(int_start, i - int_start);
    std::string_view frac_digits;
    if (i < rest.size() && rest[i] == '.') {
        const std::size_t frac_start = ++i;
        while (i < rest.size() && is_ascii_digit(rest[i])) ++i;
        frac_digits = rest.substr(frac_start, i - frac_start);
    }
    // One side of the point is enough: `.5` and `5.` pass, while a lone point, a lone sign or `e5`
    // fails.
    if (int_digits.empty() && frac_digits.empty()) return false;
    std::string_view exp_part;
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        const std::size_t exp_start = ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
        const std::size_t digits_start = i;
        while (i < rest.size() && is_ascii_digit(rest[i])) ++i;
        if (i == digits_start) return false;
        exp_part = rest.substr(exp_start, i - exp_start);
    }
    // The whole text must be used up; even a trailing space is refused.
    if (i != rest.size()) return false;
    // Brings the accepted forms to one from_chars can read: `+.5` becomes `0.5`, and `5.` becomes
    // `5`.
    std::string literal;
    if (negative) literal += '-';
    literal += int_digits.empty() ? std::string_view("0") : int_digits;
    if (!frac_digits.empty()) {
        literal += '.';
        literal += frac_digits;
    }
    if (!exp_part.empty()) {
        literal += 'e';
        literal += exp_part;
    }
    out = json_literal_to_double(literal);
    return true;
}

double json_literal_to_double(std::string_view literal) {
    double value = 0;
    const auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // An out-of-range result leaves value unset by from_chars and does not tell too large from too
    // small, so the rest works that out.
    if (res.ec == std::errc()) return value;
    // Out of range: decide between overflow and underflow from the position of the first
    // significant digit and the exponent.
    const bool negative = !literal.empty() && literal.front() == '-';
    std::string_view s = negative ? literal.substr(1) : literal;
    const auto e = s.find_first_of("eE");
    const std::string_view mantissa = s.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view exp_text = s.substr(e + 1);
        bool exp_negative = false;
        if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
            exp_negative = exp_text.front() == '-';
            exp_text.remove_prefix(1);
        }
        for (const char c : exp_text) {
            // Stops growing once it reaches 100000, so a very long exponent cannot overflow; the
            // largest result is 999999.
            if (exponent < 100000) exponent = exponent * 10 + (c - '0');
        }
        if (exp_negative) exponent = -exponent;
    }
    const auto dot = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, dot);
    const std::string_view frac_part = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    // Power of ten of the first significant digit: 2 for `123.4`, -3 for `0.001`.
    long long lead = 0;
    const auto first_int = int_part.find_first_not_of('0');
    if (first_int != std::string_view::npos) {
        lead = static_cast<long long>(int_part.size() - first_int) - 1;
    } else {
        const auto first_frac = frac_part.find_first_not_of('0');
        // An all-zero mantissa gets a value low enough that even the largest capped exponent
        // leaves the sum negative, so the result is zero.
        lead = first_frac == std::string_view::npos ? -1000000 : -static_cast<long long>(first_frac) - 1;
    }
    // The literal is already known to be out of range, so the sign of the sum decides: `1e400`
    // gives 400 and infinity, `0.001e-400` gives -403 and zero.
    const double magnitude = lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

}  // namespace folioark::json

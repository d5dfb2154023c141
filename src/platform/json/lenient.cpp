/*
 * Turns loosely typed JSON values into optional numbers, with null and empty text giving nothing
 * instead of an error. The read methods of the codecs go through read_whole, which parses the
 * value into a tree, passes it to one of the three _from functions and gives their failures a
 * position. Called directly on a parsed value, those functions throw without one. The 32-bit form
 * clamps numbers that are out of range, while the 64-bit form refuses them and takes no floating
 * point number, not even 1.0.
 */
#include "platform/json/lenient.hpp"

#include "platform/json/text_util.hpp"
#include "platform/json/value_read.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace folioark::json {
namespace {

using Category = ReadError::Category;
using Type = nlohmann::json::value_t;

constexpr std::string_view lenient_i64_word = "a number or string-encoded number";

// Compares as double before the cast, because converting an out-of-range double to an integer is
// undefined. 3e9 gives 2147483647, and -2.7 gives -2.
std::int32_t saturate_i32(double value) {
    const double truncated = std::trunc(value);
    if (truncated <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (truncated >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(truncated);
}

// Turns the parser's false result into a data error with the parser's own text. The bounds are the
// caller's, so one function serves both widths.
std::int64_t parse_or_throw(std::string_view text, std::int64_t min, std::int64_t max) {
    std::int64_t value = 0;
    std::string_view error;
    if (!parse_decimal_integer(text, min, max, value, error)) throw ReadError(Category::data, std::string(error));
    return value;
}

// Reads the whole value, then applies `interpret`; its failure is placed after the value.
template <class T, class F>
void read_whole(TextReader& r, std::optional<T>& out, F interpret) {
    nlohmann::json whole;
    // Stays outside the try, so an error in the JSON text itself keeps its own category and
    // position.
    AnyCodec{}.read(r, whole);
    try {
        out = interpret(whole);
    } catch (const ReadError& e) {
        // Only the message is carried over, since `e` has no position; the reader supplies it.
        r.fail_here(Category::data, e.message());
    }
}

}  // namespace

std::optional<std::int32_t> lenient_i32_from(const nlohmann::json& value) {
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    switch (value.type()) {
        case Type::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // Compared as unsigned 64-bit, so a value above the signed range cannot wrap to a
            // negative one before the test. 3000000000 gives 2147483647.
            return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int32_t>(u);
        }
        case Type::number_integer: {
            const auto i = value.get<std::int64_t>();
            return i < min ? min : i > max ? max : static_cast<std::int32_t>(i);
        }
        case Type::number_float: return saturate_i32(value.get<double>());
        case Type::string: {
            const std::string_view text = trim_unicode_whitespace(value.get_ref<const std::string&>());
            if (text.empty()) return std::nullopt;
            // Text is not clamped as numbers are: the 32-bit limits go to the parser, and its
            // refusal becomes an error.
            return static_cast<std::int32_t>(parse_or_throw(text, min, max));
        }
        case Type::null: return std::nullopt;
        default: throw ReadError(Category::data, std::string(untagged_mismatch));
    }
}

std::optional<double> number_or_text_from(const nlohmann::json& value) {
    switch (value.type()) {
        case Type::number_unsigned:
        case Type::number_integer:
        // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
        case Type::number_float: return value.get<double>();
        case Type::string: {
            const std::string_view text = trim_unicode_whitespace(value.get_ref<const std::string&>());
            if (text.empty()) return std::nullopt;
            double parsed = 0;
            if (!parse_float_text(text, parsed)) throw ReadError(Category::data, "invalid float literal");
            return parsed;
        }
        case Type::null: return std::nullopt;
        default: throw ReadError(Category::data, std::string(untagged_mismatch));
    }
}

std::optional<std::int64_t> lenient_i64_from(const nlohmann::json& value) {
    switch (value.type()) {
        case Type::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            // Checked before the cast below, which would turn 2^63 into a negative number.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw ReadError(Category::data, invalid_value(describe_unsigned(u), lenient_i64_word));
            return static_cast<std::int64_t>(u);
        }
        case Type::number_integer: return value.get<std::int64_t>();
        case Type::string: {
            const std::string& text = value.get_ref<const std::string&>();
            // Tested without trimming, unlike in the two functions above, so a text of blanks is
            // not empty here and goes to the parser.
            if (text.empty()) return std::nullopt;
            return parse_or_throw(text, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max());
        }
        case Type::null: return std::nullopt;
        // Floating point numbers land here too, along with booleans, arrays and objects.
        default: throw ReadError(Category::data, invalid_type(describe_value(value), lenient_i64_word));
    }
}

void LenientI32Codec::read(TextReader& r, value_type& out) const { read_whole(r, out, lenient_i32_from); }
void NumberOrTextCodec::read(TextReader& r, value_type& out) const { read_whole(r, out, number_or_text_from); }
void LenientI64Codec::read(TextReader& r, value_type& out) const { read_whole(r, out, lenient_i64_from); }

void LenientI64Codec::read_query(std::string_view text, value_type& out) const {
    if (text.empty()) {
        // Clears what the caller's variable held, so an empty parameter gives the same result as
        // an empty JSON text.
        out.reset();
        return;
    }
    out = parse_or_throw(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace folioark::json

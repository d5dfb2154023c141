// JSON documents through our strict tokenizer, so a configuration file gets the same
// syntax rules and positioned messages as an API body. Integers keep their exact kind;
// literals beyond 64 bits are kept as 128-bit values when they fit.

#include "config/config_formats.hpp"

#include "platform/json/text_reader.hpp"

#include <limits>

namespace folioark::config {
namespace {

// Takes an integer literal too large for 64 bits. An empty result means that no 128-bit kind holds
// it either, and read_value then keeps the number as a double.
std::optional<ConfigValue> big_literal(std::string_view literal) {
    const bool negative = !literal.empty() && literal.front() == '-';
    if (negative) literal.remove_prefix(1);
    UInt128 value = 0;
    for (char c : literal) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<UInt128>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently: value * 10 + d
        // fits exactly when value is at most (max - d) / 10.
        if (value > (std::numeric_limits<UInt128>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    if (!negative) return ConfigValue::make_uint128(value);
    // The lowest Int128 has a magnitude one above the highest, 2^127 against 2^127 - 1. That
    // magnitude has no positive Int128 to negate, so it is mapped to the minimum directly.
    const UInt128 min_magnitude = static_cast<UInt128>(std::numeric_limits<Int128>::max()) + 1;
    if (value > min_magnitude) return std::nullopt;
    return ConfigValue::make_int128(value == min_magnitude ? std::numeric_limits<Int128>::min()
                                                           : -static_cast<Int128>(value));
}

ConfigValue read_value(json::TextReader& r) {
    const int c = r.peek();
    switch (c) {
        // There is no break here, so this call has to throw; if it returned, control would run on
        // into the null case.
        case -1: r.fail_eof_value();
        case 'n': r.bump(); r.literal("ull"); return ConfigValue::make_null();
        case 't': r.bump(); r.literal("rue"); return ConfigValue::make_bool(true);
        case 'f': r.bump(); r.literal("alse"); return ConfigValue::make_bool(false);
        case '"': return ConfigValue::make_text(std::string(r.string()));
        case '[': {
            ConfigValue out = ConfigValue::make_sequence();
            // read_value calls itself for nested values and must consume exactly one element,
            // because the reader carries on from where it stops.
            r.read_elements([&](std::size_t) { out.sequence.push_back(read_value(r)); });
            return out;
        }
        case '{': {
            ConfigValue out = ConfigValue::make_table();
            // A repeated key keeps its last value, as for any other generic JSON value.
            r.read_entries([&](const std::string& key) { out.set(key, read_value(r)); });
            return out;
        }
        default: break;
    }
    // The character has only been peeked at, so number() still sees the sign or first digit.
    if (c != '-' && (c < '0' || c > '9')) r.fail_after_peek(json::ReadError::Category::syntax, "expected value");
    const json::Number n = r.number();
    switch (n.kind) {
        case json::Number::Kind::unsigned_integer: return ConfigValue::make_uint(n.unsigned_value);
        case json::Number::Kind::negative_integer: return ConfigValue::make_int(n.signed_value);
        case json::Number::Kind::big_integer:
            if (auto big = big_literal(n.literal)) return *big;
            return ConfigValue::make_float(n.double_value);
        case json::Number::Kind::floating: return ConfigValue::make_float(n.double_value);
    }
    return ConfigValue::make_null();
}

}  // namespace

ConfigValue parse_json(std::string_view text) {
    ConfigValue out;
    try {
        json::TextReader reader(text);
        out = read_value(reader);
        // Kept inside the try so that a ReadError from it also leaves as a ConfigError.
        reader.finish();
    } catch (const json::ReadError& e) {
        throw ConfigError("JSON parse error: " + e.located_message());
    }
    if (!out.is_table()) throw ConfigError("JSON document's top level is not an object");
    return out;
}

}  // namespace folioark::config

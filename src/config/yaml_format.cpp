// YAML documents through yaml-cpp. yaml-cpp leaves plain scalars untyped, so they are
// resolved here by the YAML 1.2 core schema: null, booleans, integers (decimal, 0x, 0o),
// floats (with .inf and .nan); quoted scalars are always text.

#include "config/config_formats.hpp"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace folioark::config {
namespace {

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto w : words) {
        if (text == w) return true;
    }
    return false;
}

// An empty result means "not an integer", not an error: scalar() then tries the text as a float
// and finally keeps it as text. Integers beyond 128 bits take the same way and end up as doubles.
std::optional<ConfigValue> integer_scalar(std::string_view text) {
    bool negative = false;
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    // The length test leaves a bare "0x" in base 10, where the 'x' is refused and the scalar stays
    // text. Other leading zeros have no meaning, so 010 is ten.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
        if (text.front() == '-' || text.front() == '+') return std::nullopt;  // core schema: no sign on 0x/0o
        base = digits[1] == 'x' ? 16 : 8;
        digits.remove_prefix(2);
    }
    // Reached by a lone sign or an empty text.
    if (digits.empty()) return std::nullopt;
    UInt128 value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Catches 8 and 9 in an octal number: 0o18 is no integer and, as float_scalar refuses it
        // too, stays text.
        if (d >= base) return std::nullopt;
        const UInt128 limit = std::numeric_limits<UInt128>::max();
        // Checked before multiplying, because the unsigned value would otherwise wrap round to a
        // wrong but plausible number.
        if (value > (limit - static_cast<UInt128>(d)) / static_cast<UInt128>(base)) return std::nullopt;
        value = value * static_cast<UInt128>(base) + static_cast<UInt128>(d);
    }
    if (!negative) return ConfigValue::make_uint128(value);
    // The lowest Int128 is -2^127, whose magnitude is one above the highest value, so it cannot be
    // formed by negating an Int128 and is returned directly.
    const UInt128 min_magnitude = static_cast<UInt128>(std::numeric_limits<Int128>::max()) + 1;
    if (value > min_magnitude) return std::nullopt;
    return ConfigValue::make_int128(value == min_magnitude ? std::numeric_limits<Int128>::min()
                                                           : -static_cast<Int128>(value));
}

// The spelling is checked by hand before from_chars sees it, because from_chars also accepts words
// such as "inf" and "nan", which stay text in YAML without their leading dot.
std::optional<ConfigValue> float_scalar(std::string_view text) {
    if (is_one_of(text, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}))
        return ConfigValue::make_float(std::numeric_limits<double>::infinity());
    if (is_one_of(text, {"-.inf", "-.Inf", "-.INF"})) {
        return ConfigValue::make_float(-std::numeric_limits<double>::infinity());
    }
    if (is_one_of(text, {".nan", ".NaN", ".NAN"})) return ConfigValue::make_float(std::nan(""));
    // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t int_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Digits may stand on either side of the point, so ".5" and "5." both pass, while "." and "-"
    // have none and are refused.
    bool has_digits = i > int_start;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t frac_start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        has_digits = has_digits || i > frac_start;
    }
    if (!has_digits) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        const std::size_t exp_start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // An exponent without digits makes the whole scalar text: "1e" is not read as 1.
        if (i == exp_start) return std::nullopt;
    }
    // The number must span the whole scalar. A version such as 1.2.3 stops at the second point and
    // stays text, as does 12:30.
    if (i != text.size()) return std::nullopt;
    std::string_view body = text;
    // from_chars accepts a leading '-' but not a '+'.
    if (body.front() == '+') body.remove_prefix(1);
    double value = 0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        return ConfigValue::make_float(body.front() == '-' ? -std::numeric_limits<double>::infinity()
                                                           : std::numeric_limits<double>::infinity());
    }
    if (result.ec != std::errc{}) return std::nullopt;
    return ConfigValue::make_float(value);
}

// The order of the tests decides the type. Integers come before floats because float_scalar would
// also accept "12" and lose its exact kind; text is what remains when nothing else matches.
ConfigValue scalar(const YAML::Node& node) {
    const std::string& text = node.Scalar();
    // yaml-cpp gives quoted scalars the tag "!" when they carry none of their own. This has to
    // come first, or a quoted "true" or "12" would lose its quotes' meaning.
    if (node.Tag() == "!") return ConfigValue::make_text(text);  // quoted
    if (is_one_of(text, {"", "~", "null", "Null", "NULL"})) return ConfigValue::make_null();
    if (is_one_of(text, {"true", "True", "TRUE"})) return ConfigValue::make_bool(true);
    if (is_one_of(text, {"false", "False", "FALSE"})) return ConfigValue::make_bool(false);
    if (auto integer = integer_scalar(text)) return *integer;
    if (auto floating = float_scalar(text)) return *floating;
    return ConfigValue::make_text(text);
}

ConfigValue from_node(const YAML::Node& node) {
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            ConfigValue out = ConfigValue::make_table();
            for (const auto& entry : node) {
                if (!entry.first.IsScalar()) throw ConfigError("YAML mapping keys must be scalars");
                // The key is taken as written, without passing through scalar(), so the keys 1 and
                // true become the texts "1" and "true".
                out.set(entry.first.Scalar(), from_node(entry.second));
            }
            return out;
        }
        case YAML::NodeType::Sequence: {
            ConfigValue out = ConfigValue::make_sequence();
            for (const auto& element : node) out.sequence.push_back(from_node(element));
            return out;
        }
        case YAML::NodeType::Scalar: return scalar(node);
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined: break;
    }
    return ConfigValue::make_null();
}

}  // namespace

ConfigValue parse_yaml(std::string_view text) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        // yaml-cpp counts lines and columns from 0, hence the added ones.
        throw ConfigError(fmt::format("YAML parse error at line {} column {}: {}", e.mark.line + 1, e.mark.column + 1,
                                      e.msg));
    }
    ConfigValue out = from_node(root);
    // An empty file, or one with nothing but comments, loads as null and is accepted as a table
    // without entries.
    if (out.kind == ConfigValue::Kind::null) return ConfigValue::make_table();
    if (!out.is_table()) throw ConfigError("YAML document's top level is not a mapping");
    return out;
}

}  // namespace folioark::config

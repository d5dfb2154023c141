#include "config/config_value.hpp"

#include "platform/json/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace folioark::config {

ConfigValue::ConfigValue() = default;
ConfigValue::ConfigValue(const ConfigValue&) = default;
ConfigValue::ConfigValue(ConfigValue&&) noexcept = default;
ConfigValue& ConfigValue::operator=(const ConfigValue&) = default;
ConfigValue& ConfigValue::operator=(ConfigValue&&) noexcept = default;
ConfigValue::~ConfigValue() = default;

std::string to_decimal(UInt128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

std::string to_decimal(Int128 value) {
    if (value >= 0) return to_decimal(static_cast<UInt128>(value));
    // Negating through the unsigned type keeps the smallest value exact.
    return "-" + to_decimal(static_cast<UInt128>(0) - static_cast<UInt128>(value));
}

ConfigValue ConfigValue::make_null() { return ConfigValue{}; }

ConfigValue ConfigValue::make_bool(bool v) {
    ConfigValue out;
    out.kind = Kind::boolean;
    out.boolean = v;
    return out;
}

ConfigValue ConfigValue::make_int(std::int64_t v) {
    ConfigValue out;
    out.kind = Kind::integer;
    out.integer = v;
    return out;
}

ConfigValue ConfigValue::make_uint(std::uint64_t v) {
    ConfigValue out;
    out.kind = Kind::unsigned_integer;
    out.unsigned_integer = v;
    return out;
}

ConfigValue ConfigValue::make_int128(Int128 v) {
    if (v >= 0 && v <= static_cast<Int128>(std::numeric_limits<std::uint64_t>::max())) {
        return make_uint(static_cast<std::uint64_t>(v));
    }
    if (v < 0 && v >= static_cast<Int128>(std::numeric_limits<std::int64_t>::min())) {
        return make_int(static_cast<std::int64_t>(v));
    }
    ConfigValue out;
    out.kind = Kind::big_integer;
    out.big_integer = v;
    return out;
}

ConfigValue ConfigValue::make_uint128(UInt128 v) {
    if (v <= static_cast<UInt128>(std::numeric_limits<Int128>::max())) return make_int128(static_cast<Int128>(v));
    ConfigValue out;
    out.kind = Kind::big_unsigned;
    out.big_unsigned = v;
    return out;
}

ConfigValue ConfigValue::make_float(double v) {
    ConfigValue out;
    out.kind = Kind::floating;
    out.floating = v;
    return out;
}

ConfigValue ConfigValue::make_text(std::string v) {
    ConfigValue out;
    out.kind = Kind::text;
    out.text = std::move(v);
    return out;
}

ConfigValue ConfigValue::make_table() {
    ConfigValue out;
    out.kind = Kind::table;
    return out;
}

ConfigValue ConfigValue::make_sequence() {
    ConfigValue out;
    out.kind = Kind::sequence;
    return out;
}

const ConfigValue* ConfigValue::find(std::string_view key) const {
    for (const auto& [k, v] : table) {
        if (k == key) return &v;
    }
    return nullptr;
}

ConfigValue* ConfigValue::find(std::string_view key) {
    for (auto& [k, v] : table) {
        if (k == key) return &v;
    }
    return nullptr;
}

ConfigValue& ConfigValue::set(std::string key, ConfigValue value) {
    if (ConfigValue* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    table.emplace_back(std::move(key), std::move(value));
    return table.back().second;
}

ConfigValue& ConfigValue::table_at(std::string_view dotted) {
    ConfigValue* node = this;
    if (node->kind != Kind::table) *node = make_table();
    std::size_t pos = 0;
    while (pos <= dotted.size() && !dotted.empty()) {
        std::size_t dot = dotted.find('.', pos);
        if (dot == std::string_view::npos) dot = dotted.size();
        std::string name(dotted.substr(pos, dot - pos));
        ConfigValue* child = node->find(name);
        if (!child || child->kind != Kind::table) child = &node->set(std::move(name), make_table());
        node = child;
        pos = dot + 1;
    }
    return *node;
}

void ConfigValue::set_path(std::string_view dotted, ConfigValue value) {
    const std::size_t dot = dotted.rfind('.');
    if (dot == std::string_view::npos) {
        if (kind != Kind::table) *this = make_table();
        set(std::string(dotted), std::move(value));
        return;
    }
    table_at(dotted.substr(0, dot)).set(std::string(dotted.substr(dot + 1)), std::move(value));
}

void ConfigValue::stamp_origin(const std::string& where) {
    origin = where;
    for (auto& entry : table) entry.second.stamp_origin(where);
    for (auto& element : sequence) element.stamp_origin(where);
}

void merge_into(ConfigValue& lower, ConfigValue upper) {
    if (lower.kind != ConfigValue::Kind::table || upper.kind != ConfigValue::Kind::table) {
        lower = std::move(upper);
        return;
    }
    for (auto& [key, value] : upper.table) {
        if (ConfigValue* existing = lower.find(key)) {
            merge_into(*existing, std::move(value));
        } else {
            lower.table.emplace_back(std::move(key), std::move(value));
        }
    }
}

std::string describe_for_conversion(const ConfigValue& value) {
    using Kind = ConfigValue::Kind;
    switch (value.kind) {
        case Kind::null: return "unit value";
        case Kind::boolean: return fmt::format("boolean `{}`", value.boolean);
        case Kind::integer: return fmt::format("64-bit integer `{}`", value.integer);
        case Kind::unsigned_integer: return fmt::format("64-bit unsigned integer `{}`", value.unsigned_integer);
        case Kind::big_integer: return fmt::format("128-bit integer `{}`", to_decimal(value.big_integer));
        case Kind::big_unsigned: return fmt::format("128-bit unsigned integer `{}`", to_decimal(value.big_unsigned));
        case Kind::floating: return json::describe_float(value.floating);
        case Kind::text: return json::describe_string(value.text);
        case Kind::table: return "map";
        case Kind::sequence: return "sequence";
    }
    return "unit value";
}

std::string describe_for_record(const ConfigValue& value) {
    using Kind = ConfigValue::Kind;
    switch (value.kind) {
        case Kind::boolean: return fmt::format("boolean `{}`", value.boolean);
        case Kind::integer: return fmt::format("integer `{}`", value.integer);
        case Kind::unsigned_integer: return fmt::format("integer `{}`", value.unsigned_integer);
        case Kind::big_integer: return fmt::format("integer `{}` as i128", to_decimal(value.big_integer));
        case Kind::big_unsigned: return fmt::format("integer `{}` as u128", to_decimal(value.big_unsigned));
        case Kind::floating: return json::describe_float(value.floating);
        case Kind::text: return json::describe_string(value.text);
        case Kind::null:
        case Kind::table:
        case Kind::sequence: break;
    }
    return "unit value";
}

}  // namespace folioark::config

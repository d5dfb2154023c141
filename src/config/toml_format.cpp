// TOML documents through toml++. Dates and times have no place in the record, so they are
// kept as their TOML text; a text field given one still reads.

#include "config/config_formats.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <sstream>

namespace folioark::config {
namespace {

// Relies on the stream operators toml++ defines for its date and time types, which write them in
// TOML notation, for example 1979-05-27.
template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Converts a node and, by recursion, what lies below it. The as_ calls return null unless the node
// has exactly that type, so at most one branch applies and integers are not taken for floats.
ConfigValue from_node(const toml::node& node) {
    if (const auto* table = node.as_table()) {
        ConfigValue out = ConfigValue::make_table();
        for (const auto& [key, child] : *table) out.set(std::string(key.str()), from_node(child));
        return out;
    }
    if (const auto* array = node.as_array()) {
        ConfigValue out = ConfigValue::make_sequence();
        for (const auto& child : *array) out.sequence.push_back(from_node(child));
        return out;
    }
    if (const auto* text = node.as_string()) return ConfigValue::make_text(text->get());
    if (const auto* integer = node.as_integer()) return ConfigValue::make_int(integer->get());
    if (const auto* floating = node.as_floating_point()) return ConfigValue::make_float(floating->get());
    if (const auto* boolean = node.as_boolean()) return ConfigValue::make_bool(boolean->get());
    if (const auto* date = node.as_date()) return ConfigValue::make_text(streamed(date->get()));
    if (const auto* time = node.as_time()) return ConfigValue::make_text(streamed(time->get()));
    if (const auto* date_time = node.as_date_time()) return ConfigValue::make_text(streamed(date_time->get()));
    return ConfigValue::make_null();
}

}  // namespace

ConfigValue parse_toml(std::string_view text) {
    try {
        const toml::table table = toml::parse(text);
        // A TOML document is a table by definition, so no check of the top level is needed here,
        // unlike in the other formats.
        return from_node(table);
    } catch (const toml::parse_error& e) {
        // toml++ counts lines and columns from 1, so they are reported as they are.
        const auto& where = e.source().begin;
        throw ConfigError(fmt::format("TOML parse error at line {} column {}: {}", where.line, where.column,
                                      e.description()));
    }
}

}  // namespace folioark::config

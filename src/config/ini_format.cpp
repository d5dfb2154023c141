// INI documents: "[section]" headers, "key = value" (or "key: value") lines, comments
// starting with ';' or '#'. A dotted section or key name reaches nested tables, so
// "[app.remote_auth]" sets the same keys as the other formats. Every value is text, with
// one pair of surrounding quotes removed; the record reader converts it like an
// environment value.

#include "config/config_formats.hpp"

#include <fmt/format.h>

namespace folioark::config {
namespace {

std::string_view trim_line(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string where(std::size_t line) { return fmt::format("INI parse error at line {}", line); }

}  // namespace

ConfigValue parse_ini(std::string_view text) {
    ConfigValue root = ConfigValue::make_table();
    std::string section;
    std::size_t line_number = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim_line(text.substr(pos, end - pos));
        pos = end + 1;
        ++line_number;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') throw ConfigError(fmt::format("{}: unclosed section header", where(line_number)));
            section = std::string(trim_line(line.substr(1, line.size() - 2)));
            if (section.empty()) throw ConfigError(fmt::format("{}: empty section name", where(line_number)));
            root.table_at(section);
            continue;
        }
        const std::size_t separator = line.find_first_of("=:");
        if (separator == std::string_view::npos) {
            throw ConfigError(fmt::format("{}: expected key = value", where(line_number)));
        }
        const std::string_view key = trim_line(line.substr(0, separator));
        if (key.empty()) throw ConfigError(fmt::format("{}: empty key", where(line_number)));
        std::string_view value = trim_line(line.substr(separator + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        const std::string path = section.empty() ? std::string(key) : section + "." + std::string(key);
        root.set_path(path, ConfigValue::make_text(std::string(value)));
    }
    return root;
}

}  // namespace folioark::config

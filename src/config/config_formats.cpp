#include "config/config_formats.hpp"

namespace folioark::config {

std::optional<FileFormat> format_for_extension(std::string_view extension) {
    if (extension == "toml") return FileFormat::toml;
    if (extension == "json") return FileFormat::json;
    if (extension == "yaml" || extension == "yml") return FileFormat::yaml;
    if (extension == "ini") return FileFormat::ini;
    if (extension == "ron") return FileFormat::ron;
    if (extension == "json5") return FileFormat::json5;
    return std::nullopt;
}

ConfigValue parse_config_text(FileFormat format, std::string_view text) {
    switch (format) {
        case FileFormat::toml: return parse_toml(text);
        case FileFormat::json: return parse_json(text);
        case FileFormat::yaml: return parse_yaml(text);
        case FileFormat::ini: return parse_ini(text);
        case FileFormat::ron: return parse_ron(text);
        case FileFormat::json5: return parse_json5(text);
    }
    return ConfigValue::make_table();
}

namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is malformed, overlong, a
// surrogate or beyond U+10FFFF.
std::size_t valid_sequence(std::string_view s, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = at(pos);
    if (c < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c == 0xE0) { length = 3; low = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) length = 3;
    else if (c == 0xED) { length = 3; high = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) length = 3;
    else if (c == 0xF0) { length = 4; low = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) length = 4;
    else if (c == 0xF4) { length = 4; high = 0x8F; }
    else return 0;
    if (pos + length > s.size()) return 0;
    if (at(pos + 1) < low || at(pos + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (at(pos + i) < 0x80 || at(pos + i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t n = valid_sequence(bytes, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string clean_utf8(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t n = valid_sequence(bytes, pos);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(bytes.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

}  // namespace folioark::config

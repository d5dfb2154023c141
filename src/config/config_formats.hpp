#pragma once
// The configuration file formats, chosen by file extension. Each reader turns a document
// into the key tree; a document that does not parse throws ConfigError with the reader's
// description (the loader adds the file name).

#include "config/config_value.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace folioark::config {

enum class FileFormat { toml, json, yaml, ini, ron, json5 };

// Exact, case-sensitive: "toml", "json", "yaml", "yml", "ini", "ron", "json5".
std::optional<FileFormat> format_for_extension(std::string_view extension);
// The extensions tried, in order, when a configured name is not itself a file.
inline constexpr std::string_view probe_extensions[] = {"toml", "json", "yaml", "yml", "ini", "ron", "json5"};

// The document's top level must be a table (an empty YAML or INI document is an empty one).
ConfigValue parse_toml(std::string_view text);
ConfigValue parse_json(std::string_view text);
ConfigValue parse_json5(std::string_view text);
ConfigValue parse_yaml(std::string_view text);
ConfigValue parse_ini(std::string_view text);
ConfigValue parse_ron(std::string_view text);
ConfigValue parse_config_text(FileFormat format, std::string_view text);

// A leading byte-order mark dropped and every invalid UTF-8 sequence replaced by U+FFFD.
std::string clean_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace folioark::config

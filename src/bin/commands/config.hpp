#pragma once
// `config show`: the effective configuration, secrets masked unless asked for. Opens nothing,
// so it works where the server cannot start.

#include "config/app_config.hpp"

#include <optional>
#include <string>

namespace folioark::bin::commands::config {

// Unset stays unset; up to 4 bytes become "****"; longer values keep their first 4 bytes
// (cut back to a character boundary) followed by "****".
std::optional<std::string> redact(const std::optional<std::string>& value);

void show(const folioark::config::AppConfig& config, bool json, bool no_redact);

}  // namespace folioark::bin::commands::config

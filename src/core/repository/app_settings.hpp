#pragma once
// The global settings store: one text value per (category, name) in `app_settings`. Values
// are never parsed here; each reader of a setting parses it and falls back to its own
// default. Categories in use: "general" (the settings endpoint's keys in lower case),
// "kobo_conversion", and the second copies under "opds" and "komga".
//
// Each operation is one statement. The Connection forms run inside a caller's db.read /
// db.write / db.transaction (set: the writer).

#include "core/db/database.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace folioark::core::repository::app_settings {

// Setting name -> stored text.
using SettingsMap = std::unordered_map<std::string, std::string>;

std::optional<std::string> get(db::Connection& conn, std::string_view category, std::string_view name);
SettingsMap get_category(db::Connection& conn, std::string_view category);
// All categories; a name present in two categories keeps the value of the row read last.
SettingsMap get_all(db::Connection& conn);
// Inserts the row or replaces its value in place (the row keeps its id).
void set(db::Connection& conn, std::string_view category, std::string_view name, std::string_view value);


}  // namespace folioark::core::repository::app_settings

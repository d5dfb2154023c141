#pragma once
// A user's own stored settings (one free-form key at a time) and display preferences.

#include "api/app/app_state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace folioark::api::users {

// The stored text of a setting value: a JSON string as its own text, any other value as its
// compact JSON text.
std::string setting_value_text(const nlohmann::json& value);

runtime::Task<http::Response> update_setting(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_prefs(http::Request& req, const Caller& caller);

}  // namespace folioark::api::users

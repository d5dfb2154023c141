/*
 * Stores a user's own settings and display preferences. Both handlers read the body, refuse any id
 * but the caller's and then write; a setting is saved under whatever key the client sends, while
 * locale and theme must be on fixed lists. update_setting answers a plain confirmation,
 * update_prefs the user record read afresh after its transaction.
 */
#include "api/users/settings.hpp"

#include "api/response/response.hpp"
#include "api/users/records.hpp"
#include "api/users/users.hpp"
#include "core/error/api_error.hpp"
#include "core/users/user_bounds.hpp"
#include "core/repository/user.hpp"
#include "core/repository/user_settings.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace folioark::api::users {

namespace {

namespace repo = core::repository;
using core::ApiError;

// Matched exactly, so EN or en-US is refused. The size must equal the number of entries: a larger
// one would leave empty texts at the end, and one_of would then accept an empty locale.
constexpr std::array<std::string_view, 18> kLocales{"en", "es", "it", "de", "fr", "nl", "pl", "pt", "ru",
                                                     "hr", "sv", "zh", "ja", "hu", "sl", "sk", "uk", "id"};
constexpr std::array<std::string_view, 4> kThemes{"dark", "oled", "light", "system"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& texts, std::string_view value) {
    return std::find(texts.begin(), texts.end(), value) != texts.end();
}

}  // namespace

// The string dark is stored as dark without quotes, the boolean true as the text true, and an
// object as its JSON.
std::string setting_value_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json::write_json(value);
}

runtime::Task<http::Response> update_setting(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto body = co_await http::json_body<UpdateUserSettingRequest>(req);
    // Administrators get no exception here, unlike in the get handler of users.cpp.
    if (id != caller.user_id) throw ApiError::forbidden("Cannot update other user's settings");
    const std::string text = setting_value_text(body.value);
    // An account deleted while the request waited fails the setting's reference.
    co_await state.db.write([&](core::db::Connection& c) {
        // Keys are the client's own choice: a key the user has not set yet takes a place.
        core::not_found_if_gone([&] { repo::user_settings::upsert(c, id, body.key, text); }, "User not found");
    });
    const response::ApiResponseBody<bool> envelope(200, "Setting updated successfully.");
    co_return http::Response::json(200, json::write_json(envelope));
}

runtime::Task<http::Response> update_prefs(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto body = co_await http::json_body<UpdateUserPrefsRequest>(req);
    if (id != caller.user_id) throw ApiError::forbidden("Cannot update other user's preferences");
    // Both values are checked before the transaction opens, so a good locale beside an unknown
    // theme is not stored either.
    if (body.locale && !one_of(kLocales, *body.locale)) throw ApiError::bad_request("Unsupported locale: " + *body.locale);
    if (body.app_theme && !one_of(kThemes, *body.app_theme))
        throw ApiError::bad_request("Unsupported app theme: " + *body.app_theme);
    // Both columns change together or not at all.
    const bool found = co_await state.db.transaction([&](core::db::Connection& c) {
        // The lookup shares the transaction with the updates, so they apply to a user just seen to
        // exist; a missing one becomes a 404 afterwards.
        if (!repo::user::find_by_id(c, id)) return false;
        if (body.locale) repo::user::update_locale(c, id, *body.locale);
        if (body.app_theme) repo::user::update_app_theme(c, id, *body.app_theme);
        return true;
    });
    if (!found) throw ApiError::not_found("User not found");
    const auto dto = co_await build_user_dto(state.db, id);
    co_return http::Response::json(200, json::write_json(dto));
}

}  // namespace folioark::api::users

#include "api/hardcover_settings/hardcover_settings.hpp"

#include "core/repository/user_settings.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/text/unicode.hpp"
#include "service/hardcover_sync/hardcover_sync.hpp"

#include <algorithm>

namespace folioark::api::hardcover_settings {

namespace repo = core::repository;
using core::db::Connection;
namespace sync = service::hardcover_sync;

runtime::Task<http::Response> get_settings(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const std::int64_t user_id = caller.user_id;
    const bool enabled = co_await state.db.read([user_id](Connection& c) {
        const auto row = repo::user_settings::find(c, user_id, sync::enabled_key);
        return row && row->setting_value == "true";
    });
    co_return http::Response::json(200, json::write_json(HardcoverSyncSettingsDto{enabled}));
}

runtime::Task<http::Response> update_settings(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<HardcoverSyncSettingsRequest>(req);
    const AppState& state = app_state(req);
    const std::int64_t user_id = caller.user_id;
    std::optional<std::string> token;
    if (body.hardcover_api_key) {
        const std::string_view trimmed = text::trim(*body.hardcover_api_key);
        if (!trimmed.empty()) token = std::string(trimmed);
    }
    // A line break or other control character could never travel in a header: refuse it
    // here rather than let every later push fail.
    if (token && std::any_of(token->begin(), token->end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        })) {
        throw core::ApiError::bad_request("Hardcover API token must not contain control characters");
    }
    const bool enabled = body.hardcover_sync_enabled;
    // Sealed at rest like every stored secret (kept as given only where the server has no key).
    std::optional<std::string> sealed = token;
    if (token && state.secrets) sealed = state.secrets->seal(*token);
    // The token goes first: when the flag's write fails, the new token stays.
    co_await state.db.write([&](Connection& c) {
        if (token) repo::user_settings::upsert_token(c, user_id, sync::api_key_key, *token, *sealed);
    });
    co_await state.db.write([&](Connection& c) {
        repo::user_settings::upsert(c, user_id, sync::enabled_key, enabled ? "true" : "false");
    });
    co_return http::Response::json(200, json::write_json(HardcoverSyncSettingsDto{enabled}));
}

}  // namespace folioark::api::hardcover_settings

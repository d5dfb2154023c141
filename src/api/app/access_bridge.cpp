/*
 * Turns a request's access token into a user id and answers yes-or-no permission questions about a
 * user. The token step reads the request and checks the token against state.jwt, while both
 * permission checks go through flag, which runs a single-value SELECT as a read job.
 */
#include "api/app/access_bridge.hpp"

#include "core/error/api_error.hpp"
#include "platform/http/headers.hpp"

#include <optional>
#include <string_view>

namespace folioark::api::bridge {

namespace {

// The statement must select one boolean and take the user id as its only parameter. The job copies
// the view and not the text, so callers pass string literals, which outlive it.
runtime::Task<bool> flag(const AppState& state, std::int64_t user_id, std::string_view sql) {
    std::optional<bool> value;
    try {
        auto job = [sql, user_id](core::db::Connection& c) { return c.fetch_optional<bool>(sql, user_id); };
        value = co_await state.db.read(std::move(job));
    } catch (const core::DatabaseError& e) {
        throw core::ApiError::database(e);
    }
    co_return value.value_or(false);
}

}  // namespace

std::int64_t authenticated_user_id(const http::Request& req, const AppState& state) {
    std::string_view token;
    const auto header = req.header("authorization");
    if (header && http::is_visible_ascii(*header)) {
        // "Bearer " is 7 characters long. A readable header in another form is refused here and
        // does not fall back to the query token.
        if (header->size() < 7 || !header->starts_with("Bearer "))
            throw core::ApiError::unauthorized("Invalid Authorization header format");
        token = header->substr(7);
    } else {
        const auto query = req.query();
        bool found = false;
        if (query) {
            std::string_view rest = *query;
            // With "a=1&token=abc&token=xyz" the piece "a=1" is skipped and "abc" is taken. The
            // value is used as it stands, without percent-decoding.
            for (;;) {
                const std::size_t amp = rest.find('&');
                const std::string_view piece = rest.substr(0, amp);
                if (piece.starts_with("token=")) {
                    token = piece.substr(6);
                    found = true;
                    break;
                }
                if (amp == std::string_view::npos) break;
                rest.remove_prefix(amp + 1);
            }
        }
        if (!found) throw core::ApiError::unauthorized("Missing Authorization header");
    }
    return core::auth::jwt::validate_token(state.jwt, token).user_id;
}

runtime::Task<bool> is_admin(const AppState& state, std::int64_t user_id) {
    const bool admin = co_await flag(state, user_id, "SELECT permission_admin FROM user_permissions WHERE user_id = ?");
    co_return admin;
}

runtime::Task<bool> may_manipulate_library(const AppState& state, std::int64_t user_id) {
    const bool admin = co_await is_admin(state, user_id);
    // An administrator is answered without the second query.
    if (admin) co_return true;
    const bool allowed =
        co_await flag(state, user_id, "SELECT permission_manipulate_library FROM user_permissions WHERE user_id = ?");
    co_return allowed;
}

}  // namespace folioark::api::bridge

#include "api/auth/extractors.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/permissions.hpp"

#include <utility>
#include <string>

namespace folioark::api::auth {
namespace {

using core::ApiError;

constexpr std::string_view bearer_prefix = "Bearer ";
constexpr std::string_view token_piece = "token=";
constexpr std::string_view missing_header = "Missing Authorization header";
constexpr std::string_view invalid_format = "Invalid Authorization header format";
// The first "token=" piece of the raw query, split on "&" alone and not decoded: the token
// is compared byte for byte with what was signed.
std::optional<std::string_view> query_token(std::string_view query) {
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (piece.starts_with(token_piece)) return piece.substr(token_piece.size());
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::optional<bool> read_admin_flag(core::db::Connection& c, std::int64_t user_id) {
    return core::repository::permissions::find_flag(c, user_id, Permission::Admin);
}

}  // namespace

std::string bearer_token(const http::Request& req) {
    const auto header = req.header("authorization");
    if (header && http::is_visible_ascii(*header)) {
        if (!header->starts_with(bearer_prefix)) throw ApiError::unauthorized(std::string(invalid_format));
        return std::string(header->substr(bearer_prefix.size()));
    }
    // No header, or one with bytes a header value may not carry: the query may hold the token.
    const auto query = req.query();
    if (!query) throw ApiError::unauthorized(std::string(missing_header));
    const auto token = query_token(*query);
    if (!token) throw ApiError::unauthorized(std::string(missing_header));
    return std::string(*token);
}

AuthUser AuthUser::from_claims(const core::auth::jwt::Claims& claims) {
    return AuthUser{claims.user_id, claims.sub, claims.is_default_password};
}

AuthUser AuthUser::from_request_parts(const http::Request& req, const JwtService& jwt) {
    const std::string token = bearer_token(req);
    return from_claims(core::auth::jwt::validate_token(jwt, token));
}

AuthUser AuthUser::from_request_parts(const http::Request& req) { return from_request_parts(req, app_state(req).jwt); }

AuthUser AuthUser::from_request_parts(const http::Request& req, const AppState& state) {
    return from_request_parts(req, state.jwt);
}

std::optional<AuthUser> AuthUser::from_request_parts_optional(const http::Request& req) {
    return from_request_parts_optional(req, app_state(req).jwt);
}

std::optional<AuthUser> AuthUser::from_request_parts_optional(const http::Request& req, const AppState& state) {
    return from_request_parts_optional(req, state.jwt);
}

std::optional<AuthUser> AuthUser::from_request_parts_optional(const http::Request& req, const JwtService& jwt) {
    try {
        return from_request_parts(req, jwt);
    } catch (const ApiError&) {
        return std::nullopt;
    }
}

runtime::Task<AdminUser> AdminUser::from_request_parts(const http::Request& req) {
    return from_request_parts(req, app_state(req));
}

runtime::Task<AdminUser> AdminUser::from_request_parts(const http::Request& req, const AppState& state) {
    return from_request_parts(req, state.jwt, state.db);
}

runtime::Task<AdminUser> AdminUser::from_request_parts(const http::Request& req, const JwtService& jwt,
                                                       const core::db::Database& db) {
    AuthUser user = AuthUser::from_request_parts(req, jwt);
    const std::int64_t user_id = user.user_id;
    std::optional<bool> flag;
    try {
        flag = co_await db.read([&](core::db::Connection& c) { return read_admin_flag(c, user_id); });
    } catch (const core::DatabaseError& e) {
        throw ApiError::internal(std::string("Failed to check permissions: ") + e.what());
    }
    if (!flag.value_or(false)) throw ApiError::forbidden("Admin access required");
    co_return AdminUser{std::move(user)};
}

runtime::Task<bool> is_admin(const core::db::Database& db, std::int64_t user_id) {
    const auto flag = co_await db.read([&](core::db::Connection& c) { return read_admin_flag(c, user_id); });
    co_return flag.value_or(false);
}

runtime::Task<bool> has_permission(const core::db::Database& db, std::int64_t user_id, Permission permission) {
    core::repository::column_name(permission);  // a value outside the enumeration fails before any read
    const auto flags = co_await db.read([&](core::db::Connection& c) {
        return std::pair{read_admin_flag(c, user_id), core::repository::permissions::find_flag(c, user_id, permission)};
    });
    co_return flags.first.value_or(false) || flags.second.value_or(false);
}

runtime::Task<bool> is_admin(const AppState& state, std::int64_t user_id) { return is_admin(state.db, user_id); }

runtime::Task<bool> has_permission(const AppState& state, std::int64_t user_id, Permission permission) {
    return has_permission(state.db, user_id, permission);
}

std::variant<StompUser, StompAuthFailure> user_from_stomp_authorization(std::optional<std::string_view> value,
                                                                        const JwtService& jwt) {
    if (!value) return StompAuthFailure{std::string(missing_header)};
    if (!value->starts_with(bearer_prefix)) return StompAuthFailure{std::string(invalid_format)};
    try {
        auto claims = core::auth::jwt::validate_token(jwt, value->substr(bearer_prefix.size()));
        const std::uint64_t grace = core::auth::jwt::ACCESS_TOKEN_LEEWAY + 1;
        const std::uint64_t refused_from = claims.exp > UINT64_MAX - grace ? UINT64_MAX : claims.exp + grace;
        return StompUser{claims.user_id, std::move(claims.sub), claims.iat, refused_from};
    } catch (const ApiError& e) {
        return StompAuthFailure{e.payload()};
    }
}

}  // namespace folioark::api::auth

/*
 * Turns a request's token into a caller in two stages: checking the token itself gives a
 * VerifiedToken, and accept then weighs that against an account row read from the database. The
 * short overloads find the application state and pass its JWT service and database to the full
 * form, which does the work. Token refusals travel as ApiError, which the optional and STOMP forms
 * turn into plain values. The administrator forms read the account and the flag in one trip, so
 * both answers describe the same moment.
 */
#include "api/auth/extractors.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/permissions.hpp"

#include <utility>
#include <string>

namespace folioark::api::auth {
namespace {

using core::ApiError;
namespace session_end = core::repository::session_end;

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
        // The first match wins and stays encoded: "a=1&token=x%2By&token=z" gives "x%2By". The
        // view points into the query passed in, so the caller copies it before letting the request
        // go.
        if (piece.starts_with(token_piece)) return piece.substr(token_piece.size());
        if (amp == std::string_view::npos) return std::nullopt;
        // amp was found, so amp + 1 is at most the length. A trailing "&" leaves an empty piece,
        // which matches nothing and ends the loop on the next round.
        query.remove_prefix(amp + 1);
    }
}

// Keeps a missing row (nullopt) apart from a clear flag (false). The callers below fold both into
// false with value_or.
std::optional<bool> read_admin_flag(core::db::Connection& c, std::int64_t user_id) {
    return core::repository::permissions::find_flag(c, user_id, Permission::Admin);
}

}  // namespace

std::string bearer_token(const http::Request& req) {
    const auto header = req.header("authorization");
    if (header && http::is_visible_ascii(*header)) {
        // The scheme is matched with its exact case and one space, so "bearer abc" and "Basic abc"
        // are both refused here, even when the query holds a token. "Bearer " alone passes and
        // yields an empty token, which is left to validation.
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

// The constructor is private, so a token string becomes a VerifiedToken by passing validate_token
// here.
VerifiedToken VerifiedToken::from_token(std::string_view token, const JwtService& jwt) {
    return VerifiedToken(core::auth::jwt::validate_token(jwt, token));
}

VerifiedToken VerifiedToken::from_request(const http::Request& req, const JwtService& jwt) {
    return from_token(bearer_token(req), jwt);
}

// The username and the default-password mark come from the claims, not from the account row, so
// they are as old as the token.
AuthUser VerifiedToken::accept(const TokenAccount& account) const {
    if (const auto refused = account_refusal(account, claims_.iat)) throw ApiError::unauthorized(std::string(*refused));
    return AuthUser(claims_.user_id, claims_.sub, claims_.is_default_password);
}

namespace {

runtime::Task<TokenAccount> read_token_account(const core::db::Database& db, std::int64_t user_id) {
    co_return co_await db.read([user_id](core::db::Connection& c) { return session_end::token_account(c, user_id); });
}

}  // namespace

// The token is taken by value so that it lives in the coroutine frame. The database is a reference
// and must outlive the task.
runtime::Task<AuthUser> AuthUser::of_token(VerifiedToken token, const core::db::Database& db) {
    const TokenAccount account = co_await read_token_account(db, token.user_id());
    co_return token.accept(account);
}

runtime::Task<AuthUser> AuthUser::from_request_parts(const http::Request& req, const JwtService& jwt,
                                                     const core::db::Database& db) {
    // This function is not a coroutine: a missing or invalid token throws at the call itself,
    // before there is a task to await.
    return of_token(VerifiedToken::from_request(req, jwt), db);
}

runtime::Task<AuthUser> AuthUser::from_request_parts(const http::Request& req) {
    return from_request_parts(req, app_state(req));
}

runtime::Task<AuthUser> AuthUser::from_request_parts(const http::Request& req, const AppState& state) {
    return from_request_parts(req, state.jwt, state.db);
}

runtime::Task<std::optional<AuthUser>> AuthUser::from_request_parts_optional(const http::Request& req) {
    // The state is looked up here, outside the coroutine that catches refusals, so a failure to
    // find it reaches the caller instead of reading as an anonymous request.
    return from_request_parts_optional(req, app_state(req));
}

runtime::Task<std::optional<AuthUser>> AuthUser::from_request_parts_optional(const http::Request& req,
                                                                             const AppState& state) {
    return from_request_parts_optional(req, state.jwt, state.db);
}

runtime::Task<std::optional<AuthUser>> AuthUser::from_request_parts_optional(const http::Request& req,
                                                                             const JwtService& jwt,
                                                                             const core::db::Database& db) {
    // Declared outside the try because the token is needed after it. It is an optional because
    // VerifiedToken has no default constructor.
    std::optional<VerifiedToken> token;
    try {
        token.emplace(VerifiedToken::from_request(req, jwt));
    } catch (const ApiError&) {
        co_return std::nullopt;
    }
    TokenAccount account;
    try {
        account = co_await read_token_account(db, token->user_id());
    } catch (const core::DatabaseError&) {
        co_return std::nullopt;
    }
    // Asking for the refusal first keeps accept from throwing: it repeats the same test on the
    // same account and issue time.
    if (account_refusal(account, token->claims().iat)) co_return std::nullopt;
    co_return token->accept(account);
}

runtime::Task<AdminUser> AdminUser::from_request_parts(const http::Request& req) {
    return from_request_parts(req, app_state(req));
}

runtime::Task<AdminUser> AdminUser::from_request_parts(const http::Request& req, const AppState& state) {
    return from_request_parts(req, state.jwt, state.db);
}

runtime::Task<AdminUser> AdminUser::from_request_parts(const http::Request& req, const JwtService& jwt,
                                                       const core::db::Database& db) {
    // Verified before the read, so an unusable token is answered with 401 without touching the
    // database.
    const VerifiedToken token = VerifiedToken::from_request(req, jwt);
    const std::int64_t user_id = token.user_id();
    struct Rows {
        TokenAccount account;
        std::optional<bool> flag;
    };
    Rows rows;
    try {
        // Capturing by reference works because this frame stays suspended, with user_id alive,
        // until the read has finished.
        rows = co_await db.read([&](core::db::Connection& c) {
            return Rows{session_end::token_account(c, user_id), read_admin_flag(c, user_id)};
        });
    } catch (const core::DatabaseError& e) {
        throw ApiError::internal(std::string("Failed to check permissions: ") + e.what());
    }
    // The account is judged before the flag, so a revoked token of an administrator gets 401, and
    // 403 is left for callers who are properly signed in.
    AuthUser user = token.accept(rows.account);
    if (!rows.flag.value_or(false)) throw ApiError::forbidden("Admin access required");
    co_return AdminUser{std::move(user)};
}

runtime::Task<bool> is_admin_token(const VerifiedToken& token, const core::db::Database& db) {
    const std::int64_t user_id = token.user_id();
    const auto rows = co_await db.read([user_id](core::db::Connection& c) {
        return std::pair{session_end::token_account(c, user_id), read_admin_flag(c, user_id)};
    });
    co_return !account_refusal(rows.first, token.claims().iat) && rows.second.value_or(false);
}

runtime::Task<bool> is_admin(const core::db::Database& db, std::int64_t user_id) {
    const auto flag = co_await db.read([&](core::db::Connection& c) { return read_admin_flag(c, user_id); });
    co_return flag.value_or(false);
}

runtime::Task<bool> has_permission(const core::db::Database& db, std::int64_t user_id, Permission permission) {
    core::repository::column_name(permission);  // a value outside the enumeration fails before any read
    // Both flags are fetched in one trip even when the first would settle the answer. An
    // administrator whose own flag for the permission is clear still gets true.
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
        auto token = VerifiedToken::from_token(value->substr(bearer_prefix.size()), jwt);
        // Read before the token is moved into the result below.
        const std::uint64_t exp = token.claims().exp;
        // The token still counts during the last second of the leeway, hence the extra one: were
        // the leeway 5, an exp of 1000 would give 1006.
        const std::uint64_t grace = core::auth::jwt::ACCESS_TOKEN_LEEWAY + 1;
        // Saturates instead of adding blindly. An exp near the top of the range would wrap round
        // to a tiny number, and the token would seem long expired.
        const std::uint64_t refused_from = exp > UINT64_MAX - grace ? UINT64_MAX : exp + grace;
        return StompUser{std::move(token), refused_from};
    } catch (const ApiError& e) {
        return StompAuthFailure{e.payload()};
    }
}

}  // namespace folioark::api::auth

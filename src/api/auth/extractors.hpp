#pragma once
// Who is calling and what the caller may do.
//
// An access token is accepted on its signature, issuer and expiry, and then on its account: the
// user must still have its row, and the token must not have been issued before the user's
// sessions last ended (a sign-out, a password change or reset by any road, the provider's
// back-channel logout: repository/session_end.hpp). A verified token is no caller until its
// account has been read (VerifiedToken::accept), so every road that takes a token reads it: the
// route adapter in the reader trip it makes for the caller, the live events at CONNECT, the
// forms below in one read of their own. The account is read from the catalogue each time, never
// from memory, so an end that `folioark user reset-pw` writes counts at once in a running server.
// Rights are read from `user_permissions` each time they are asked for, never cached, so a
// change of rights counts from the next check; a user without a row holds no right, the
// administrator flag included. Nothing here logs.
//
//   auto user = co_await AuthUser::from_request_parts(req);         // 401 when not signed in
//   auto admin = co_await AdminUser::from_request_parts(req);       // 403 when no admin
//   if (!co_await has_permission(app_state(req), user.user_id, Permission::Upload))
//       throw core::ApiError::forbidden("...");                      // the handler's own text
//
// The forms without a state read the one the router installed in the request (app_state);
// the forms with a JWT service and a database serve callers outside the router.

#include "api/app/app_state.hpp"
#include "api/auth/permission.hpp"
#include "core/auth/access_token.hpp"
#include "core/db/database.hpp"
#include "core/repository/session_end.hpp"
#include "platform/http/request.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace folioark::api::auth {

using core::auth::jwt::JwtService;

// The access token of a request. A usable Authorization header (visible ASCII and tab only)
// decides alone: "Bearer " and the rest, untrimmed and possibly empty, or 401 "Invalid
// Authorization header format". Without one, the first piece of the raw query that begins
// with "token=" gives the token undecoded (for links that cannot carry a header: downloads,
// event streams); no such piece is 401 "Missing Authorization header".
std::string bearer_token(const http::Request& req);

// What a token's account must be for the token to be accepted, as read from the catalogue.
using TokenAccount = core::repository::session_end::TokenAccount;

// The 401 texts of a verified token that its account refuses.
using core::repository::session_end::account_gone;
using core::repository::session_end::token_revoked;

// Why the account refuses a token issued at `issued_at` (epoch seconds), or nothing.
inline std::optional<std::string_view> account_refusal(const TokenAccount& account, std::uint64_t issued_at) {
    return core::repository::session_end::refusal(account, issued_at);
}

struct AuthUser;

// An access token whose signature, issuer and expiry hold, not yet checked against its account.
class VerifiedToken {
public:
    // Throws ApiError Unauthorized (the texts of bearer_token, or "Invalid token: {cause}").
    static VerifiedToken from_request(const http::Request& req, const JwtService& jwt);
    static VerifiedToken from_token(std::string_view token, const JwtService& jwt);

    std::int64_t user_id() const { return claims_.user_id; }
    const core::auth::jwt::Claims& claims() const { return claims_; }

    // The caller, given its account as read for this request; throws ApiError Unauthorized
    // (account_gone, token_revoked) when the account refuses the token.
    AuthUser accept(const TokenAccount& account) const;

private:
    explicit VerifiedToken(core::auth::jwt::Claims claims) : claims_(std::move(claims)) {}
    core::auth::jwt::Claims claims_;
};

// The caller of a request, taken from an access token its account accepts.
struct AuthUser {
    std::int64_t user_id = 0;
    std::string username;
    bool is_default_password = false;

    // One read of the catalogue for the account. Throws ApiError Unauthorized (the texts of
    // VerifiedToken), DatabaseError when the account cannot be read.
    static runtime::Task<AuthUser> from_request_parts(const http::Request& req);
    static runtime::Task<AuthUser> from_request_parts(const http::Request& req, const AppState& state);
    static runtime::Task<AuthUser> from_request_parts(const http::Request& req, const JwtService& jwt,
                                                      const core::db::Database& db);
    // The user of a token taken from elsewhere, its account read.
    static runtime::Task<AuthUser> of_token(VerifiedToken token, const core::db::Database& db);
    // The same for handlers that also serve anonymous callers: any refusal, and an account
    // that cannot be read, is no user. (A request without an installed state is a wiring fault
    // and still fails.)
    static runtime::Task<std::optional<AuthUser>> from_request_parts_optional(const http::Request& req);
    static runtime::Task<std::optional<AuthUser>> from_request_parts_optional(const http::Request& req,
                                                                              const AppState& state);
    static runtime::Task<std::optional<AuthUser>> from_request_parts_optional(const http::Request& req,
                                                                              const JwtService& jwt,
                                                                              const core::db::Database& db);

private:
    friend class VerifiedToken;
    AuthUser(std::int64_t id, std::string name, bool default_password)
        : user_id(id), username(std::move(name)), is_default_password(default_password) {}
};

// A caller whose administrator flag is set.
struct AdminUser {
    AuthUser user;

    // Throws what AuthUser does, then ApiError Forbidden "Admin access required" when the
    // user has no permissions row or the flag is clear, and Internal "Failed to check
    // permissions: {cause}" when the flag cannot be read.
    static runtime::Task<AdminUser> from_request_parts(const http::Request& req);
    static runtime::Task<AdminUser> from_request_parts(const http::Request& req, const AppState& state);
    static runtime::Task<AdminUser> from_request_parts(const http::Request& req, const JwtService& jwt,
                                                       const core::db::Database& db);
};

// Whether the token's account accepts it and its administrator flag is set, in one reader trip
// (a refused token: false). Throws DatabaseError.
runtime::Task<bool> is_admin_token(const VerifiedToken& token, const core::db::Database& db);

// Whether the user's administrator flag is set (no row: false). Throws DatabaseError.
runtime::Task<bool> is_admin(const core::db::Database& db, std::int64_t user_id);
runtime::Task<bool> is_admin(const AppState& state, std::int64_t user_id);

// Whether the user holds the right: always for an administrator, otherwise the flag's value
// (no row: false), in one reader trip. Throws DatabaseError. A caller turns false into its own
// 403 with its own text.
runtime::Task<bool> has_permission(const core::db::Database& db, std::int64_t user_id, Permission permission);
runtime::Task<bool> has_permission(const AppState& state, std::int64_t user_id, Permission permission);

// The failure of a STOMP CONNECT frame's authentication; its text goes into the "message"
// header of the ERROR frame.
struct StompAuthFailure {
    std::string message;
};

// Who a CONNECT frame's token names. The token is verified; its account is checked when the
// session registers (accept, with the account read then).
struct StompUser {
    VerifiedToken token;
    // The first second (since the epoch) at which the token is refused: past `exp` and the leeway.
    std::uint64_t refused_from = 0;
};

// The user of a CONNECT frame's "Authorization" header value ("Bearer " and a token), or why
// it is refused: the same texts as the HTTP extractor.
std::variant<StompUser, StompAuthFailure> user_from_stomp_authorization(std::optional<std::string_view> value,
                                                                        const JwtService& jwt);

// The same over a frame's header map: any range of (name, value) pairs, the first
// "Authorization" entry counting. STOMP header names are case-sensitive and a frame has no
// query string, so "authorization" counts as missing.
template <class HeaderMap>
std::variant<StompUser, StompAuthFailure> claims_from_stomp_headers(const HeaderMap& headers, const JwtService& jwt) {
    for (const auto& [name, value] : headers) {
        if (std::string_view(name) == "Authorization") return user_from_stomp_authorization(std::string_view(value), jwt);
    }
    return user_from_stomp_authorization(std::nullopt, jwt);
}

}  // namespace folioark::api::auth

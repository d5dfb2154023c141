/*
 * Exchanges a refresh token for a new pair in a fixed order: take a limiter place, read the
 * token's row, judge it, load its user, then revoke and issue in one write. Refusals of the token
 * up to place.passed() also call place.failed(); later errors are thrown without it.
 */
#include "service/auth/token_refresh.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/refresh_token.hpp"
#include "core/repository/user.hpp"
#include "service/auth/password_login.hpp"
#include "service/auth/token_pair.hpp"

#include <chrono>
#include <ctime>

namespace folioark::service::auth {
namespace {

namespace repo = core::repository;

// "%Y-%m-%d %H:%M:%S" as UTC seconds since the epoch, or nothing.
std::optional<std::int64_t> parse_utc(const std::string& text) {
    // Zeroed because strptime sets only the fields its format names.
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // The whole text must match: "2030-01-31 10:00:00.5" stops at the dot and yields nothing.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC, so the host's time zone cannot shift the expiry.
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

std::int64_t invalid_refresh_token(std::optional<std::int64_t> user_id) {
    if (!user_id) throw ApiError::unauthorized("Invalid refresh token");
    return *user_id;
}

runtime::Task<RefreshResponse> refresh(const db::Database& db, const core::auth::jwt::JwtService& jwt,
                                       LoginLimiter& limiter, std::string client, std::string presented) {
    // A refresh token alone signs its holder in: it is looked up under a place of the limiter,
    // and every token refused counts as a wrong secret of the client.
    auto reserving = limiter.reserve({SecretKind::Refresh, std::move(client), ""});
    auto place = co_await std::move(reserving);
    if (const auto& refused = place.refused()) throw login_refused(*refused);
    auto find = [&](db::Connection& c) { return repo::refresh_token::find_by_token(c, place, presented); };
    const auto row = co_await db.read(std::move(find));
    const auto refused = [&place](std::string text) {
        place.failed();
        return ApiError::unauthorized(std::move(text));
    };
    if (!row) throw refused("Invalid refresh token");
    // Tested before the expiry, so a token both revoked and expired is reported as revoked.
    if (row->revoked) throw refused("Refresh token has been revoked");
    const auto expiry = parse_utc(row->expiry_date);
    // An unreadable date is a fault of the stored row, not a wrong secret, so it bypasses the
    // refused helper.
    if (!expiry) throw ApiError::internal("Invalid token expiry date format");
    const auto now = std::chrono::system_clock::now();
    if (std::chrono::system_clock::time_point(std::chrono::seconds(*expiry)) < now)
        throw refused("Refresh token has expired");
    if (!row->user_id) throw refused("Invalid refresh token");
    place.passed();
    const std::int64_t user_id = invalid_refresh_token(row->user_id);
    auto find_user = [user_id](db::Connection& c) { return repo::user::find_by_id(c, user_id); };
    const auto user = co_await db.read(std::move(find_user));
    if (!user) throw ApiError::unauthorized("User not found");
    auto rotate = [&](db::Connection& c) -> IssuedTokens {
        // The row read earlier may be stale: two requests with the same token can both get this
        // far. Revoking first lets only a request that still finds it active go on to issue a
        // pair.
        if (!repo::refresh_token::revoke_active(c, presented))
            throw ApiError::unauthorized("Refresh token has been revoked");
        return issue_tokens(c, jwt, *user);
    };
    auto tokens = co_await db.write(std::move(rotate));
    co_return RefreshResponse{std::move(tokens.access_token), std::move(tokens.refresh_token)};
}

}  // namespace folioark::service::auth

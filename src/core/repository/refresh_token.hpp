#pragma once
// Refresh tokens. The `token` column holds the SHA-256 digest of the token text (see
// auth/refresh_token.hpp), never the text itself: every operation here takes the text the
// client holds and digests it, so no caller can store or look up the clear form by mistake.
//
// What one user's tokens keep is bounded: a user has at most `live_refresh_tokens_per_user`
// live ones (a new one past it revokes the oldest), and keeps at most
// `spent_refresh_tokens_per_user` revoked ones, the newest, so that a token presented again
// soon after it was used up is still told apart ("Refresh token has been revoked") from one the
// server never issued. The retention sweep removes revoked and expired rows past their grace.

#include "core/auth/secret_check.hpp"
#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"
#include "core/users/user_bounds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::repository {

struct RefreshTokenRow {
    std::int64_t id = 0;
    std::string token;  // the digest
    std::optional<std::int64_t> user_id;
    std::string expiry_date;  // UTC "%Y-%m-%d %H:%M:%S"
    bool revoked = false;
    std::optional<std::string> revocation_date;

    static constexpr auto columns() {
        using S = RefreshTokenRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("token", &S::token),
            fields::column("user_id", &S::user_id),
            fields::column("expiry_date", &S::expiry_date),
            fields::column("revoked", &S::revoked),
            fields::column("revocation_date", &S::revocation_date));
    }
    static RefreshTokenRow from_row(const db::Row& r);
};

// The declaration's bounds (core/users/user_bounds.hpp, `history::refresh_tokens`).
inline constexpr std::int64_t live_refresh_tokens_per_user = users::history_bound::live_refresh_tokens.max;
inline constexpr std::int64_t spent_refresh_tokens_per_user = users::history_bound::spent_refresh_tokens.max;

namespace refresh_token {

// A token text already present (by digest) fails on the unique column. Then the user's live
// tokens past live_refresh_tokens_per_user are revoked, oldest first, and their revoked ones
// past spent_refresh_tokens_per_user removed, oldest first: constant work, on the writer.
void create(db::Connection& c, std::string_view token, std::int64_t user_id, std::string_view expiry_date);
// Marks the token revoked now; an unknown token changes nothing.
void revoke(db::Connection& c, std::string_view token);
// Revokes the token only while it is active; false when another caller revoked it first, so
// two refreshes presenting one token cannot both succeed.
bool revoke_active(db::Connection& c, std::string_view token);
// Revokes the user's active tokens; already revoked rows keep their first revocation time.
void revoke_all_for_user(db::Connection& c, std::int64_t user_id);
// The row of the token a client presents: a lookup of a secret, under a place of the limiter.
std::optional<RefreshTokenRow> find_by_token(db::Connection& c, const auth::SecretCheckPlace& place,
                                             std::string_view token);

// Removes at most `batch` rows revoked more than `grace_days` days ago, or expired more than
// `grace_days` days ago; the count.
std::uint64_t remove_spent(db::Connection& writer, std::uint64_t grace_days, std::uint64_t batch);

}  // namespace refresh_token
}  // namespace folioark::core::repository

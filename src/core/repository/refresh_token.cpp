/*
 * Stores, finds, revokes and prunes refresh tokens, digesting the token text before it reaches any
 * SQL. A row starts live, is marked revoked with a time, and is deleted later, either by the
 * per-user bound in create or by the remove_spent sweep. Revoking updates the row instead of
 * deleting it, so find_by_token still returns a spent token, and its caller can tell that apart
 * from an unknown one.
 */
#include "core/repository/refresh_token.hpp"

#include "core/auth/refresh_token.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

// The strict decode fails the row on a NULL in id, token, expiry_date or revoked; only user_id and
// revocation_date may be NULL.
RefreshTokenRow RefreshTokenRow::from_row(const db::Row& r) { return fields::decode_strict<RefreshTokenRow>(r); }

namespace refresh_token {

void create(db::Connection& c, std::string_view token, std::int64_t user_id, std::string_view expiry_date) {
    c.execute("INSERT INTO refresh_token (token, user_id, expiry_date) VALUES (?, ?, ?)",
              auth::refresh_token_digest(token), user_id, expiry_date);
    // Each issue adds one live row, so at most one is over the bound; the seek skips the
    // bound's rows in the index, never the user's whole history.
    c.execute(
        "UPDATE refresh_token SET revoked = 1, revocation_date = datetime('now') WHERE id IN (SELECT id FROM "
        "refresh_token WHERE user_id = ? AND revoked = 0 ORDER BY id DESC LIMIT -1 OFFSET ?)",
        user_id, live_refresh_tokens_per_user);
    // Runs after the revocation above, so a token just pushed out of the live set already counts
    // among the spent ones. SQLite takes OFFSET only after a LIMIT, and -1 means no limit: with a
    // bound of 3 and four revoked rows, the three highest ids are skipped and the lowest is
    // deleted.
    c.execute(
        "DELETE FROM refresh_token WHERE id IN (SELECT id FROM refresh_token WHERE user_id = ? AND revoked = 1 "
        "ORDER BY id DESC LIMIT -1 OFFSET ?)",
        user_id, spent_refresh_tokens_per_user);
}

void revoke(db::Connection& c, std::string_view token) {
    c.execute("UPDATE refresh_token SET revoked = 1, revocation_date = datetime('now') WHERE token = ?",
              auth::refresh_token_digest(token));
}

bool revoke_active(db::Connection& c, std::string_view token) {
    // Test and change are one statement, so the row count settles a race: the caller that flips
    // the flag gets 1, and a later one, or an unknown token, gets 0.
    return c.execute(
               "UPDATE refresh_token SET revoked = 1, revocation_date = datetime('now') WHERE token = ? AND revoked = 0",
               auth::refresh_token_digest(token)) > 0;
}

void revoke_all_for_user(db::Connection& c, std::int64_t user_id) {
    c.execute("UPDATE refresh_token SET revoked = 1, revocation_date = datetime('now') WHERE user_id = ? AND revoked = 0",
              user_id);
}

std::optional<RefreshTokenRow> find_by_token(db::Connection& c, const auth::SecretCheckPlace& place,
                                             std::string_view token) {
    // Stands ahead of the query, so the place is checked before the secret is looked up.
    auth::require_place(place);
    return c.fetch_optional<RefreshTokenRow>("SELECT * FROM refresh_token WHERE token = ?",
                                             auth::refresh_token_digest(token));
}

std::uint64_t remove_spent(db::Connection& writer, std::uint64_t grace_days, std::uint64_t batch) {
    // Both dates are stored as "YYYY-MM-DD HH:MM:SS" UTC, so text order is time order.
    const std::string grace = "-" + std::to_string(grace_days) + " days";
    const auto limit = static_cast<std::int64_t>(batch);
    // A live row has a NULL revocation_date, which compares as neither older nor newer, so this
    // pass leaves it alone.
    auto removed = writer.execute(
        "DELETE FROM refresh_token WHERE id IN (SELECT id FROM refresh_token WHERE revocation_date < datetime('now', ?) "
        "LIMIT ?)",
        grace, limit);
    // Both passes share one budget: with a batch of 100 and 30 revoked rows removed, up to 70
    // expired ones follow. A full first pass skips the second, which also keeps the unsigned
    // subtraction below from reaching zero or wrapping.
    if (removed < batch) {
        removed += writer.execute(
            "DELETE FROM refresh_token WHERE id IN (SELECT id FROM refresh_token WHERE expiry_date < datetime('now', ?) "
            "LIMIT ?)",
            grace, static_cast<std::int64_t>(batch - removed));
    }
    return removed;
}

}  // namespace refresh_token
}  // namespace folioark::core::repository

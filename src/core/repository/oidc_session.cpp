/*
 * Carries an OIDC login from live to revoked to deleted. create adds a live row and revokes the
 * user's surplus ones, the revoke functions set the flag, and remove_ended deletes rows that carry
 * it. Nothing here clears the flag, so a revoked session stays so. The find_active functions skip
 * revoked rows, while find_by_id returns them too.
 */
#include "core/repository/oidc_session.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

OidcSessionRow OidcSessionRow::from_row(const db::Row& r) { return fields::decode_strict<OidcSessionRow>(r); }

namespace oidc_session {

OidcSessionRow create(db::Connection& c, std::int64_t user_id, std::string_view subject, std::string_view issuer,
                      const std::optional<std::string>& session_id, const std::optional<std::string>& id_token_hint) {
    c.execute(
        "INSERT INTO oidc_session (user_id, oidc_subject, oidc_issuer, oidc_session_id, id_token_hint) "
        "VALUES (?, ?, ?, ?, ?)",
        user_id, subject, issuer, session_id, id_token_hint);
    const auto id = c.last_insert_rowid();
    // Runs after the INSERT so that the new session counts towards the bound. The subquery lists
    // live sessions newest id first and skips as many as may stay: with a bound of 3 and live ids
    // 4, 7, 8 and 9, only 4 is revoked. SQLite takes OFFSET only after a LIMIT, and LIMIT -1 means
    // no limit.
    c.execute(
        "UPDATE oidc_session SET revoked = 1 WHERE id IN (SELECT id FROM oidc_session WHERE user_id = ? AND revoked = 0 "
        "ORDER BY id DESC LIMIT -1 OFFSET ?)",
        user_id, live_oidc_sessions_per_user);
    // Read back to pick up the columns the INSERT left to the database, such as created_at.
    auto row = find_by_id(c, id);
    if (!row) throw ApiError::internal("OIDC session not found after insert");
    return std::move(*row);
}

std::optional<OidcSessionRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<OidcSessionRow>("SELECT * FROM oidc_session WHERE id = ?", id);
}

std::vector<OidcSessionRow> find_active_by_session_id(db::Connection& c, std::string_view session_id) {
    return c.fetch_all<OidcSessionRow>("SELECT * FROM oidc_session WHERE oidc_session_id = ? AND revoked = 0",
                                       session_id);
}

std::vector<OidcSessionRow> find_active_by_subject(db::Connection& c, std::string_view subject,
                                                   std::string_view issuer) {
    // A subject is unique only within its issuer, so both must match.
    return c.fetch_all<OidcSessionRow>(
        "SELECT * FROM oidc_session WHERE oidc_subject = ? AND oidc_issuer = ? AND revoked = 0", subject, issuer);
}

std::vector<OidcSessionRow> find_active_for_user(db::Connection& c, std::int64_t user_id) {
    return c.fetch_all<OidcSessionRow>("SELECT * FROM oidc_session WHERE user_id = ? AND revoked = 0", user_id);
}

std::uint64_t revoke(db::Connection& c, std::int64_t id) {
    // Matches a session already revoked as well, unlike revoke_all_for_user, which touches live
    // rows only.
    return c.execute("UPDATE oidc_session SET revoked = 1 WHERE id = ?", id);
}

std::uint64_t revoke_all_for_user(db::Connection& c, std::int64_t user_id) {
    return c.execute("UPDATE oidc_session SET revoked = 1 WHERE user_id = ? AND revoked = 0", user_id);
}

std::uint64_t remove_ended(db::Connection& writer, std::uint64_t grace_days, std::uint64_t batch) {
    // The batch limit sits in a subquery because SQLite's DELETE takes no LIMIT in a default
    // build. For 30 grace days the modifier is "-30 days". Age counts from created_at, not from
    // the revocation: a login 40 days old and revoked just now is already due.
    return writer.execute(
        "DELETE FROM oidc_session WHERE id IN (SELECT id FROM oidc_session WHERE revoked = 1 AND created_at < "
        "datetime('now', ?) LIMIT ?)",
        "-" + std::to_string(grace_days) + " days", static_cast<std::int64_t>(batch));
}

}  // namespace oidc_session
}  // namespace folioark::core::repository

/*
 * Keeps one end time per user and judges access tokens against it. mark writes the time,
 * token_account reads it together with the account's existence, and refusal decides from those
 * values alone, without the database. require_accepted chains the last two on the writer and turns
 * a refusal into an exception.
 */
#include "core/repository/session_end.hpp"

#include "core/error/api_error.hpp"

#include <string>

namespace folioark::core::repository::session_end {

void mark(db::Connection& c, std::int64_t user_id, std::uint64_t refused_before) {
    // With 100 stored, marking 100 or 90 gives 101, while marking 105 gives 105, so the value
    // rises on each call.
    c.execute(
        "INSERT INTO user_session_end (user_id, ended_at) VALUES (?, ?) "
        "ON CONFLICT(user_id) DO UPDATE SET ended_at = MAX(ended_at + 1, excluded.ended_at)",
        user_id, static_cast<std::int64_t>(refused_before));
}

std::optional<std::uint64_t> ended_at(db::Connection& c, std::int64_t user_id) {
    const auto value = c.fetch_optional<std::int64_t>("SELECT ended_at FROM user_session_end WHERE user_id = ?", user_id);
    if (!value) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

TokenAccount token_account(db::Connection& c, std::int64_t user_id) {
    // The left join keeps two cases apart: no row means no such user, while a row with a NULL
    // ended_at means a user whose sessions never ended.
    auto st = c.prepare(
        "SELECT e.ended_at FROM users u LEFT JOIN user_session_end e ON e.user_id = u.id WHERE u.id = ?");
    db::bind_value(*st, 1, user_id);
    TokenAccount out;
    if (!st->step()) return out;
    out.exists = true;
    if (const auto ended = st->row().get<std::optional<std::int64_t>>(0)) out.ended_at = static_cast<std::uint64_t>(*ended);
    return out;
}

std::optional<std::string_view> refusal(const TokenAccount& account, std::uint64_t issued_at) {
    if (!account.exists) return account_gone;
    // The comparison is strict: with an end of 101, a token issued at 100 is refused and one
    // issued at 101 passes.
    if (account.ended_at && issued_at < *account.ended_at) return token_revoked;
    return std::nullopt;
}

void require_accepted(db::Connection& writer, const Bearer& bearer) {
    if (const auto refused = refusal(token_account(writer, bearer.user_id), bearer.issued_at))
        throw ApiError::unauthorized(std::string(*refused));
}

}  // namespace folioark::core::repository::session_end

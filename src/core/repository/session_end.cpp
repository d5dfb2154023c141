#include "core/repository/session_end.hpp"

namespace folioark::core::repository::session_end {

void mark(db::Connection& c, std::int64_t user_id, std::uint64_t ended_at) {
    c.execute(
        "INSERT INTO user_session_end (user_id, ended_at) VALUES (?, ?) "
        "ON CONFLICT(user_id) DO UPDATE SET ended_at = MAX(ended_at, excluded.ended_at)",
        user_id, static_cast<std::int64_t>(ended_at));
}

std::optional<std::uint64_t> ended_at(db::Connection& c, std::int64_t user_id) {
    const auto value = c.fetch_optional<std::int64_t>("SELECT ended_at FROM user_session_end WHERE user_id = ?", user_id);
    if (!value) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

}  // namespace folioark::core::repository::session_end

#pragma once
// When a user's credentials last ended (table user_session_end): an access token issued before
// that second no longer opens a live event session.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>

namespace folioark::core::repository::session_end {

// Records an end at `ended_at` (epoch seconds); an earlier record never overrides a later one.
void mark(db::Connection& c, std::int64_t user_id, std::uint64_t ended_at);
// The last end recorded for the user, if any.
std::optional<std::uint64_t> ended_at(db::Connection& c, std::int64_t user_id);

}  // namespace folioark::core::repository::session_end

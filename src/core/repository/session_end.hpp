#pragma once
// When a user's credentials last ended (table user_session_end): an access token issued before
// the recorded second is refused on every road that takes one. An end is recorded as the second
// after the one it happened in, and a token is issued no earlier than the recorded second
// (service/auth/token_pair.hpp), both on the writer: so a token issued before the end, even in
// its very second, is refused, and one issued after it, even in the same second, is not.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>

namespace folioark::core::repository::session_end {

// Records an end: tokens issued before `refused_before` (epoch seconds) are refused from now on;
// an earlier record never overrides a later one.
void mark(db::Connection& c, std::int64_t user_id, std::uint64_t refused_before);
// The last end recorded for the user, if any.
std::optional<std::uint64_t> ended_at(db::Connection& c, std::int64_t user_id);

// What a check of an access token reads of the account it names, in one statement.
struct TokenAccount {
    bool exists = false;
    std::optional<std::uint64_t> ended_at;
};
TokenAccount token_account(db::Connection& c, std::int64_t user_id);

}  // namespace folioark::core::repository::session_end

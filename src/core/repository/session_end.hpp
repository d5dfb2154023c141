#pragma once
// When a user's credentials last ended (table user_session_end): an access token issued before
// the recorded second is refused on every road that takes one. An end is recorded as the second
// after the one it happened in, and a token is issued no earlier than the recorded second
// (service/auth/token_pair.hpp), both on the writer: so a token issued before the end, even in
// its very second, is refused, and one issued after it, even in the same second, is not.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace folioark::core::repository::session_end {

// Records an end: tokens issued before `refused_before` (epoch seconds) are refused from now on,
// and so is every token dated from an earlier end: a new end is at least the second after the
// last one, which may lie ahead of the clock (two ends in one second, or an end recorded while
// the clock ran ahead and was then set back).
void mark(db::Connection& c, std::int64_t user_id, std::uint64_t refused_before);
// The last end recorded for the user, if any.
std::optional<std::uint64_t> ended_at(db::Connection& c, std::int64_t user_id);

// What a check of an access token reads of the account it names, in one statement.
struct TokenAccount {
    bool exists = false;
    std::optional<std::uint64_t> ended_at;
};
TokenAccount token_account(db::Connection& c, std::int64_t user_id);

// The 401 texts of a token that its account refuses.
inline constexpr std::string_view account_gone = "User account no longer exists";
inline constexpr std::string_view token_revoked = "Token revoked";

// Why the account refuses a token issued at `issued_at` (epoch seconds), or nothing.
std::optional<std::string_view> refusal(const TokenAccount& account, std::uint64_t issued_at);

// The account and issue time of the access token a request acts with.
struct Bearer {
    std::int64_t user_id = 0;
    std::uint64_t issued_at = 0;
};

// Reads the bearer's account again on `writer`, in the transaction of a write its token's check
// admitted, and throws ApiError Unauthorized with the refusal's text when it no longer accepts
// the token: a reset or sign-out that came between the check and the write would otherwise
// leave what the write makes (a device's password, a new account) to the token's holder.
void require_accepted(db::Connection& writer, const Bearer& bearer);

}  // namespace folioark::core::repository::session_end

#pragma once
// Wall-clock helpers of the token code: epoch seconds for token claims, and the UTC text
// form that SQLite's datetime('now') writes, for times the server stores itself.

#include <cstdint>
#include <string>

namespace folioark::core::auth {

// Whole seconds since 1970-01-01 00:00:00 UTC.
std::uint64_t unix_now();

// "%Y-%m-%d %H:%M:%S" in UTC, e.g. "2025-01-31 13:05:09".
std::string format_utc_datetime(std::uint64_t epoch_seconds);

}  // namespace folioark::core::auth

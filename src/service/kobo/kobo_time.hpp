#pragma once
// The clock texts of the Kobo protocol. The server's own times go out as RFC 3339 UTC with the
// offset "+00:00" and a fraction only when it is not zero; progress times as the device
// writes them ("…T…S.0000000Z"); bookkeeping columns keep SQLite's "%Y-%m-%d %H:%M:%S".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::kobo {

using KoboInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-01T12:30:00.250+00:00": 3, 6 or 9 fraction digits, the fewest that hold it.
std::string rfc3339_utc(KoboInstant instant);
std::string rfc3339_now();
// "%Y-%m-%d %H:%M:%S" of the current UTC time.
std::string sql_time_now();

// Trimmed; empty or "null" (any case) gives none. Reads "YYYY-MM-DD HH:MM:SS[.f]" and RFC 3339
// with a "T" and any offset (or "Z", or none, read as UTC). Never fails.
std::optional<KoboInstant> parse_timestamp(std::optional<std::string_view> text);

// The instant as "%Y-%m-%dT%H:%M:%S.0000000Z"; none when absent or unreadable.
std::optional<std::string> to_kobo_timestamp(std::optional<std::string_view> text);

// Whether `a` is later than `b`: by instant when both read; a readable text beats an
// unreadable one; two unreadable texts compare byte-wise.
bool is_later(std::string_view a, std::string_view b);

}  // namespace folioark::service::kobo

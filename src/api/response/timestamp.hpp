#pragma once
// API timestamps: RFC 3339 text in the server's local time zone, with a fraction of a
// second only when it is not zero (3, 6 or 9 digits, the fewest that show it exactly).
// Error bodies always write the offset as digits (+00:00); the success envelope writes a
// zero offset as Z.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::response {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant together with the local offset it was taken in.
struct LocalDateTime {
    Instant instant{};
    std::int32_t offset_seconds = 0;

    static LocalDateTime now();
    // The offset of the process's time zone (TZ) at that instant.
    static LocalDateTime local(Instant instant);
};

enum class ZeroOffset : std::uint8_t { numeric, z };

std::string format_rfc3339(const LocalDateTime& value, ZeroOffset zero_offset);

// A stored date-time in UTC as RFC 3339 ("2026-12-19 12:16:35" -> "2026-12-19T12:16:35+00:00"):
// the database writes them without a zone, and feeds and client apps read only the RFC form.
// A text written with a zone is brought to UTC; an empty or unreadable one gives nothing.
std::optional<std::string> stored_time_rfc3339(std::string_view stored, ZeroOffset zero_offset);

// Format A, the error bodies': the current time, offset always numeric.
std::string error_timestamp_now();

}  // namespace folioark::api::response

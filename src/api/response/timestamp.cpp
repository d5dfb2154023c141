/*
 * Takes the current or a stored time and writes it as RFC 3339 text. An instant stays in UTC
 * beside its offset in seconds, which is added only when format_rfc3339 splits the time into date
 * and clock fields.
 */
#include "api/response/timestamp.hpp"

#include "service/kobo/reading_state_records.hpp"

#include <fmt/format.h>

#include <ctime>

namespace folioark::api::response {

namespace chr = std::chrono;

LocalDateTime LocalDateTime::now() { return local(chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now())); }

LocalDateTime LocalDateTime::local(Instant instant) {
    // Rounds towards the past, so half a second before 1970 is second -1, where a plain cast would
    // give 0.
    const auto seconds = chr::floor<chr::seconds>(instant);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm broken{};
    LocalDateTime out;
    out.instant = instant;
    // localtime_r reads TZ as tzset() last saw it; a failure leaves UTC.
    if (localtime_r(&t, &broken)) out.offset_seconds = static_cast<std::int32_t>(broken.tm_gmtoff);
    return out;
}

std::string format_rfc3339(const LocalDateTime& value, ZeroOffset zero_offset) {
    // The offset goes in before the date is split off, so that the day turns too: 23:30 UTC at
    // +7200 is 01:30 of the next day.
    const auto wall = value.instant + chr::seconds(value.offset_seconds);
    const auto day = chr::floor<chr::days>(wall);
    const chr::year_month_day date(day);
    const auto since_midnight = wall - day;
    const chr::hh_mm_ss<chr::nanoseconds> time(since_midnight);

    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  time.hours().count(), time.minutes().count(), time.seconds().count());
    const long long nanos = time.subseconds().count();
    if (nanos != 0) {
        // 120000000 ns gives .120, 120500000 gives .120500 and 1500 gives .000001500.
        if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
        else out += fmt::format(".{:09}", nanos);
    }
    if (value.offset_seconds == 0 && zero_offset == ZeroOffset::z) {
        out += 'Z';
    } else {
        // The sign is written apart because dividing a negative offset would give negative parts:
        // -12600 becomes -03:30.
        const int magnitude = value.offset_seconds < 0 ? -value.offset_seconds : value.offset_seconds;
        out += fmt::format("{}{:02}:{:02}", value.offset_seconds < 0 ? '-' : '+', magnitude / 3600,
                           (magnitude % 3600) / 60);
    }
    return out;
}

std::string error_timestamp_now() { return format_rfc3339(LocalDateTime::now(), ZeroOffset::numeric); }

std::optional<std::string> stored_time_rfc3339(std::string_view stored, ZeroOffset zero_offset) {
    const auto instant = service::kobo::reading_state::parse_timestamp_lenient(stored);
    if (!instant) return std::nullopt;
    // Offset 0 is set directly, not through local(), so the server's time zone never shifts a
    // stored time.
    return format_rfc3339(LocalDateTime{*instant, 0}, zero_offset);
}

}  // namespace folioark::api::response

#pragma once
// Cron schedules: six whitespace-separated fields, seconds first (second, minute, hour, day of
// month, month, day of week), evaluated in UTC on whole seconds. Each field takes "*", a value,
// a range "a-b", a list "a,b-c" and a step "*/n", "a-b/n" or "a/n" (from a to the field's end);
// "?" reads as "*". Months may be written JAN-DEC and days of the week SUN-SAT (any case); days
// of the week run 0-7 with both 0 and 7 meaning Sunday. When the day-of-month and day-of-week
// fields are both restricted (anything but "*"), a day qualifies when either matches.

#include <bitset>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::cron {

// A schedule that cannot be read; what() is the reason, for a log line or a 400 answer.
class CronError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How far ahead next_after looks before it gives up (about ten years of days).
inline constexpr std::int64_t search_horizon_days = 3660;

class Schedule {
public:
    // Throws CronError with the reason ("expected 6 fields, got 5", "hour: value 25 out of range 0-23" …).
    static Schedule parse(std::string_view expression);

    // The first occurrence strictly after `unix_seconds` (seconds since 1970 UTC), or none when
    // no second within the search horizon matches (the 30th of February).
    std::optional<std::int64_t> next_after(std::int64_t unix_seconds) const;

private:
    bool day_matches(int day_of_month, int weekday) const;

    std::bitset<60> seconds_;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_of_month_;  // 1-31
    std::bitset<13> months_;         // 1-12
    std::bitset<7> weekdays_;        // 0 = Sunday
    bool day_of_month_restricted_ = false;
    bool weekday_restricted_ = false;
};

}  // namespace folioark::cron

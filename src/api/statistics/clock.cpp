/*
 * Reads the system clock afresh on each call and turns it into seconds, a UTC date or a local
 * year.
 */
#include "api/statistics/clock.hpp"

#include <chrono>
#include <ctime>

namespace folioark::api::statistics {

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

core::query::user_stats::CivilDate today_utc() {
    const std::int64_t s = now_seconds();
    // Rounds down for times before the epoch too: for -1, (-1 - 86399) / 86400 is day -1, where
    // plain division would give day 0.
    return core::query::user_stats::civil_from_days(s >= 0 ? s / 86400 : (s - 86399) / 86400);
}

std::int32_t local_year() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // tm_year counts from 1900.
    return local.tm_year + 1900;
}

}  // namespace folioark::api::statistics

/*
 * Reads the system clock as whole epoch seconds and renders such seconds as UTC text, keeping no
 * state between calls.
 */
#include "core/auth/clock.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace folioark::core::auth {

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0, as a negative count would wrap to a huge unsigned time.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string format_utc_datetime(std::uint64_t epoch_seconds) {
    const auto t = static_cast<std::time_t>(epoch_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

}  // namespace folioark::core::auth

// The clock texts of the Kobo protocol: what reads as a time, how the server writes its own
// times and the device's progress times, and the later-than rule with unreadable texts.

#include "service/kobo/kobo_time.hpp"

#include <gtest/gtest.h>

namespace folioark::service::kobo {
namespace {

using namespace std::chrono;

// Builds the expected instant from calendar fields in UTC. The fraction is counted in nanoseconds,
// so half a second is passed as 500'000'000.
KoboInstant at(int y, unsigned m, unsigned d, int h, int mi, int s, long long ns = 0) {
    return KoboInstant(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(KoboTime, ServerTimesCarryAZeroOffsetAndTheShortestFraction) {
    EXPECT_EQ(rfc3339_utc(at(2024, 5, 1, 12, 30, 0)), "2024-05-01T12:30:00+00:00");
    EXPECT_EQ(rfc3339_utc(at(2024, 5, 1, 12, 30, 0, 250'000'000)), "2024-05-01T12:30:00.250+00:00");
    // The fraction takes three, six or nine digits, the shortest that loses nothing: 250'100'000
    // ns is not a whole number of milliseconds, so it needs six.
    EXPECT_EQ(rfc3339_utc(at(2024, 5, 1, 12, 30, 0, 250'100'000)), "2024-05-01T12:30:00.250100+00:00");
    EXPECT_EQ(rfc3339_utc(at(2024, 5, 1, 12, 30, 0, 1)), "2024-05-01T12:30:00.000000001+00:00");
    // The clock moves, so just the length is checked: "YYYY-MM-DD HH:MM:SS" has 19 characters.
    EXPECT_EQ(sql_time_now().size(), 19u);
}

TEST(KoboTime, ParsesStoredAndDeviceTimes) {
    // Texts without a zone are read as UTC, and an offset is subtracted: 12:00 at +02:00 is 10:00.
    // An offset is accepted after the "T" form but refused after the form with a space, and a date
    // without a clock time does not read.
    const std::pair<const char*, std::optional<KoboInstant>> cases[] = {
        {"2024-03-01 10:00:00", at(2024, 3, 1, 10, 0, 0)},
        {"2024-03-01 10:00:00.5", at(2024, 3, 1, 10, 0, 0, 500'000'000)},
        {"2024-03-01T10:00:00Z", at(2024, 3, 1, 10, 0, 0)},
        {"2024-03-01T10:00:00.0000000Z", at(2024, 3, 1, 10, 0, 0)},
        {"2024-03-01T12:00:00+02:00", at(2024, 3, 1, 10, 0, 0)},
        {"2024-03-01T10:00:00", at(2024, 3, 1, 10, 0, 0)},
        {"  2024-03-01 10:00:00 ", at(2024, 3, 1, 10, 0, 0)},
        {"", std::nullopt},
        {"NULL", std::nullopt},
        {"2024-03-01", std::nullopt},
        {"2024-02-30 10:00:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"2024-03-01 10:00:00+02:00", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_timestamp(std::string_view(text)), want) << text;
    EXPECT_FALSE(parse_timestamp(std::nullopt));
}

TEST(KoboTime, ProgressTimesUseTheDevicesForm) {
    EXPECT_EQ(to_kobo_timestamp("2024-03-01 10:00:00"), "2024-03-01T10:00:00.0000000Z");
    // The fraction .75 is dropped, not rounded up, and the seven fraction digits are written as
    // zeros.
    EXPECT_EQ(to_kobo_timestamp("2024-03-01T12:00:00.75+02:00"), "2024-03-01T10:00:00.0000000Z");
    EXPECT_FALSE(to_kobo_timestamp("soon"));
}

TEST(KoboTime, LaterThan) {
    EXPECT_TRUE(is_later("2024-01-01 10:00:01", "2024-01-01T10:00:00Z"));
    EXPECT_FALSE(is_later("2024-01-01 10:00:00", "2024-01-01T10:00:00Z"));
    EXPECT_TRUE(is_later("2024-01-01 10:00:00", "garbage"));
    EXPECT_FALSE(is_later("garbage", "2024-01-01 10:00:00"));
    // Neither text reads as a time here, so the bytes decide, and a prefix counts as earlier than
    // the longer text.
    EXPECT_TRUE(is_later("b", "a"));
    EXPECT_TRUE(is_later("ab", "a"));
    EXPECT_FALSE(is_later("a", "ab"));
}

}  // namespace
}  // namespace folioark::service::kobo

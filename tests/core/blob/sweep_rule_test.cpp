// The one rule of the sweeps: what a sweep may judge, by the writes of this process and by the
// catalogue's and the store's times.

#include "core/blob/sweep_rule.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace folioark::core::blob {
namespace {

using namespace std::chrono_literals;

// Each write against a sweep, by when it began and ended: a sweep judges a key only when no
// write of it was in flight at any moment since the sweep began.
TEST(SweepRule, JudgesNoKeyAWriteHeldSinceTheSweepBegan) {
    enum class Write { EndedBefore, SpansTheStart, BeganAndEndedAfter, StillInFlight, None };
    struct Case {
        Write write;
        bool judged;
    };
    const Case cases[] = {
        {Write::EndedBefore, true},   {Write::SpansTheStart, false}, {Write::BeganAndEndedAfter, false},
        {Write::StillInFlight, false}, {Write::None, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string key = "bookdrop/case-" + std::to_string(++n) + ".epub";
        WriteInFlight held;
        if (c.write == Write::EndedBefore) note_write(key).end();
        if (c.write == Write::SpansTheStart) held = note_write(key);
        const SweepStart sweep = begin_sweep();
        if (c.write == Write::SpansTheStart) held.end();
        if (c.write == Write::BeganAndEndedAfter) note_write(key).end();
        if (c.write == Write::StillInFlight) held = note_write(key);
        EXPECT_EQ(!sweep.written_since(key), c.judged) << n;
        // A sweep that begins once every write has ended judges the key again.
        held.end();
        EXPECT_FALSE(begin_sweep().written_since(key)) << n;
    }
}

// Two sweeps at once: a write that ended between their starts holds the first off its key,
// never the second, and is still remembered for the first after the second ended.
TEST(SweepRule, EachSweepHasItsOwnStart) {
    const std::string key = "books/1/1.epub";
    const SweepStart first = begin_sweep();
    note_write(key).end();
    std::optional<SweepStart> second(begin_sweep());
    EXPECT_TRUE(first.written_since(key));
    EXPECT_FALSE(second->written_since(key));
    second.reset();
    EXPECT_TRUE(first.written_since(key));
}

TEST(SweepRule, AClaimedNameIsTheOneWriteOfIt) {
    auto claim = claim_write("bookdrop/a.epub");
    ASSERT_TRUE(claim);
    EXPECT_TRUE(write_in_flight("bookdrop/a.epub"));
    EXPECT_FALSE(claim_write("bookdrop/a.epub"));
    // A note (a write that needs no name of its own) does not wait for the claim.
    auto note = note_write("bookdrop/a.epub");
    claim->end();
    EXPECT_TRUE(write_in_flight("bookdrop/a.epub")) << "the note still writes it";
    note.end();
    EXPECT_FALSE(write_in_flight("bookdrop/a.epub"));
    EXPECT_TRUE(claim_write("bookdrop/a.epub"));
}

// The catalogue's times are whole seconds: a row of the second the sweep began may be newer.
TEST(SweepRule, RowsOfTheStartingSecondOnAreNewer) {
    const SweepStart sweep = begin_sweep();
    const auto second = std::chrono::floor<std::chrono::seconds>(sweep.began());
    EXPECT_FALSE(sweep.row_is_newer(second - 1s));
    EXPECT_TRUE(sweep.row_is_newer(second));
    EXPECT_TRUE(sweep.row_is_newer(second + 1s));
    EXPECT_FALSE(sweep.row_is_newer(std::nullopt)) << "a row without a time is judged";
}

// The local store's times are this machine's; a bucket's may be off by what a signed request
// allows.
TEST(SweepRule, ObjectsDatedWithinTheStoresClockAllowanceAreNewer) {
    const SweepStart sweep = begin_sweep();
    const auto start = sweep.began();
    const auto local = SweepStart::clock_allowance(true);
    const auto bucket = SweepStart::clock_allowance(false);
    EXPECT_FALSE(sweep.object_is_newer(start - 2s, local));
    EXPECT_TRUE(sweep.object_is_newer(start, local));
    EXPECT_TRUE(sweep.object_is_newer(start - store_clock_allowance + 1s, bucket));
    EXPECT_FALSE(sweep.object_is_newer(start - store_clock_allowance - 1s, bucket));
    EXPECT_FALSE(sweep.object_is_newer(start - 1s, 0s)) << "where no writer can run, only what is dated after the start";
}

TEST(SweepRule, ReadsTheCataloguesTimes) {
    using std::chrono::sys_days;
    using std::chrono::year_month_day;
    const auto at = sys_days(year_month_day(std::chrono::year(2024), std::chrono::January, std::chrono::day(2))) + 3h +
                    4min + 5s;
    struct Case {
        const char* text;
        std::optional<std::chrono::system_clock::time_point> time;
    };
    const Case cases[] = {
        {"2024-01-02 03:04:05", at},
        {"2024-01-02T03:04:05", at},
        {"2024-01-02 03:04:05.250", at},
        {"2024-01-02T03:04:05Z", at},
        {"2024-01-02 03:04:05+02:00", std::nullopt},
        {"2024-02-30 03:04:05", std::nullopt},
        {"2024-01-02", std::nullopt},
        {"", std::nullopt},
        {"2024-01-02 03:04:05 junk", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(catalogue_time(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace folioark::core::blob

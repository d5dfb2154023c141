// The pure folds and scores of the statistics: the examples of each rule, and the edges where
// a fault would show (rounding, clamping, calendar arithmetic at the ends of its range).

#include "core/query/statistics/stats_aggregates.hpp"
#include "core/query/statistics/user_stats.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace folioark::core::query {
namespace {

namespace agg = stats_aggregates;
namespace us = user_stats;

// Expected values pin both limits. With 2026 passed in, 2027 is accepted and 2028 refused, so the
// upper limit is one year past the argument, and "0999" is refused although it has four digits. A
// longer run is cut rather than skipped: "12345" gives 1234.
TEST(StatsFolds, PublicationYearIsTheFirstRunOfFourDigits) {
    const struct {
        const char* text;
        std::optional<std::int32_t> year;
    } rows[] = {
        {"1999-05-01", 1999}, {"1999", 1999},      {"May 2003", 2003},     {"c. 1850", 1850},
        {"12/05/1999", 1999}, {"12345", 1234},     {"0999-01-01", std::nullopt},
        {"999", std::nullopt}, {"", std::nullopt}, {"2027", 2027},        {"2028", std::nullopt},
        // The first run is the only one tried, even when a later one would pass.
        {"3000 or 1999", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(agg::parse_year(r.text, 2026), r.year) << r.text;
    EXPECT_TRUE(agg::is_year_month("2024-05"));
    // Only the shape is tested, four digits, a dash and two digits, so month 13 passes. Callers
    // can't take a true result as proof of a real month.
    EXPECT_TRUE(agg::is_year_month("2024-13"));
    for (const char* bad : {"2024-5", "2024/05", "2024-05-01", "20a4-05", ""}) EXPECT_FALSE(agg::is_year_month(bad)) << bad;
}

// The score adds a part for the number of finishes to a part for how even the gaps are. One and
// two finishes have fixed scores, because a single gap can't show regularity. Three even finishes
// give 4.5 + 70 = 74.5, rounded to 75, and ten give 15 + 70 = 85. In the irregular row the gaps
// are 1 and 9 days, and the score drops to 47.
TEST(StatsFolds, ConsistencyScore) {
    const std::int64_t week = 7 * 86400;
    const struct {
        const char* name;
        std::vector<std::int64_t> stamps;
        std::int64_t score;
    } rows[] = {
        {"no finish", {}, 0},
        {"one finish", {1000}, 10},
        {"two finishes", {1000, 5000}, 20},
        {"three a week apart: 4.5 + 70 rounds up", {0, week, 2 * week}, 75},
        {"three at one instant", {5, 5, 5}, 50},
        {"ten regular", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 85},
        {"irregular gaps lose regularity", {0, 86400, 10 * 86400}, 47},
    };
    for (const auto& r : rows) EXPECT_EQ(agg::consistency_score(r.stamps), r.score) << r.name;
    // Twenty weekly finishes reach the top of the scale: 30 for the count plus 70 for even gaps.
    std::vector<std::int64_t> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(i * week);
    EXPECT_EQ(agg::consistency_score(twenty), 100);
    // Timestamps at the ends of the 64-bit range neither overflow nor leave 0..100.
    const std::vector<std::int64_t> extreme{std::numeric_limits<std::int64_t>::min(), 0,
                                            std::numeric_limits<std::int64_t>::max()};
    // The first gap here is 2^63, one more than a signed 64-bit integer can hold, so a plain
    // subtraction of the stamps would overflow. Only the range is checked, as the exact score is
    // not the point.
    const auto s = agg::consistency_score(extreme);
    EXPECT_GE(s, 0);
    EXPECT_LE(s, 100);
}

// The end time and the duration are separate arguments and nothing ties them together, so a test
// can change one and leave the other. The book id matches the 7 that the tests pass to
// page_turner_score.
agg::PageTurnerSessionRow turner_session(const char* start, const char* end, std::int32_t seconds) {
    agg::PageTurnerSessionRow r;
    r.book_id = 7;
    r.book_title = "Book";
    r.start_time = start;
    r.end_time = end;
    r.duration_seconds = seconds;
    return r;
}

TEST(StatsFolds, PageTurnerScore) {
    const std::vector<agg::PageTurnerSessionRow> even{turner_session("2024-01-01T10:00", "2024-01-01T10:10", 600),
                                                      turner_session("2024-01-02T10:00", "2024-01-02T10:10", 600),
                                                      turner_session("2024-01-03T10:00", "2024-01-03T10:10", 600)};
    // Equal durations and equal pauses of 23 hours 50 minutes give no trend in either direction,
    // so 35 is the grip left when acceleration, gap reduction and burst add nothing.
    const auto steady = agg::page_turner_score(7, even);
    ASSERT_TRUE(steady);
    EXPECT_EQ(steady->grip_score, 35);
    EXPECT_EQ(steady->session_acceleration, 0);
    EXPECT_EQ(steady->gap_reduction, 0);
    EXPECT_FALSE(steady->finish_burst);

    auto shorter = even;
    // Only duration_seconds changes and the end time stays at 10:10, so the pauses are the same as
    // before and the new result must come from the stored duration. The slope through 600, 600,
    // 500 is -50 seconds per session.
    shorter[2].duration_seconds = 500;
    const auto burst = agg::page_turner_score(7, shorter);
    EXPECT_EQ(burst->session_acceleration, -50);
    EXPECT_TRUE(burst->finish_burst);
    EXPECT_EQ(burst->grip_score, 82);

    // An overlap gives a gap indicator of 0: the gaps (0, 1) rise, which costs grip.
    auto overlap = even;
    // The second session now starts five minutes before the first one ends, so the pause between
    // them would be negative. Its own end is unchanged, which keeps the pause before the third
    // session as it was.
    overlap[1].start_time = "2024-01-01T10:05";
    EXPECT_EQ(agg::page_turner_score(7, overlap)->gap_reduction, 1);
    // Two sessions are too few for a score, and the result is empty rather than zero. Callers have
    // to test it before they read a field.
    EXPECT_FALSE(agg::page_turner_score(7, std::span(even).first(2)));
}

TEST(StatsFolds, CompletionTimelineMonth) {
    // All statuses count toward the total, but only READ counts as finished: 3 + 1 + 1 = 5 books,
    // and 3 / 5 = 0.6.
    const auto month = agg::completion_timeline_entry(2024, 3, {{"READ", 3}, {"READING", 1}, {"ABANDONED", 1}});
    EXPECT_EQ(month.total_books, 5);
    EXPECT_EQ(month.finished_books, 3);
    EXPECT_DOUBLE_EQ(month.completion_rate, 0.6);
    // Statuses are compared with their case, so "read" finishes nothing and the rate stays 0.
    const auto lower = agg::completion_timeline_entry(2024, 4, {{"read", 2}});
    EXPECT_EQ(lower.finished_books, 0);
    EXPECT_EQ(lower.completion_rate, 0);
}

// A range runs from Monday to the next Monday, with the end left out. Week numbers are plain
// offsets from week 1 and are not checked against the length of the year: week 0 of 2024 is the
// week before 1 January, and week 53 of 2021 starts on 3 January 2022. A year outside the
// calendar, such as 300000, falls back to 1970.
TEST(StatsFolds, IsoWeekRanges) {
    const struct {
        std::int32_t year, week;
        const char *start, *end;
    } rows[] = {
        {2021, 1, "2021-01-04T00:00:00", "2021-01-11T00:00:00"},
        {2020, 1, "2019-12-30T00:00:00", "2020-01-06T00:00:00"},
        {2024, 0, "2023-12-25T00:00:00", "2024-01-01T00:00:00"},
        {2021, 53, "2022-01-03T00:00:00", "2022-01-10T00:00:00"},
        {2025, 1, "2024-12-30T00:00:00", "2025-01-06T00:00:00"},
        {2026, 53, "2026-12-28T00:00:00", "2027-01-04T00:00:00"},
        {300000, 1, "1969-12-29T00:00:00", "1970-01-05T00:00:00"},
        {-300000, 1, "1969-12-29T00:00:00", "1970-01-05T00:00:00"},
        {2000, -52, "1998-12-28T00:00:00", "1999-01-04T00:00:00"},
    };
    for (const auto& r : rows) {
        const auto range = us::iso_week_range(r.year, r.week);
        ASSERT_TRUE(range) << r.year << " " << r.week;
        EXPECT_EQ(range->first, r.start) << r.year << " " << r.week;
        EXPECT_EQ(range->second, r.end) << r.year << " " << r.week;
    }
    // Weeks that leave the calendar have no range instead of wrapping around.
    EXPECT_FALSE(us::iso_week_range(262142, 53));
    // Seven days times this week number doesn't fit in 32 bits, so the offset has to be worked out
    // in a wider type or checked first. A wrapped product could land on a plausible date.
    EXPECT_FALSE(us::iso_week_range(262142, std::numeric_limits<std::int32_t>::max()));
    EXPECT_FALSE(us::iso_week_range(-262143, std::numeric_limits<std::int32_t>::min()));
    // The same year still has a range at week 50, so the refusals above depend on the date reached
    // and not on the year alone.
    EXPECT_TRUE(us::iso_week_range(262142, 50));
}

TEST(StatsFolds, FinishDatesParse) {
    // Builds the expected seconds since 1970 from a civil date and a second of the day, so
    // 10:20:30 is 37230. Rows without an offset expect the clock time taken as UTC, while +02:00
    // moves 10:20:30 back to 08:20:30.
    const auto at = [](std::int64_t y, unsigned m, unsigned d, std::int64_t s) { return us::days_from_civil(y, m, d) * 86400 + s; };
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } rows[] = {
        {"2024-03-05T10:20:30+02:00", at(2024, 3, 5, 8 * 3600 + 20 * 60 + 30)},
        {"2024-03-05t10:20:30Z", at(2024, 3, 5, 37230)},
        {"2024-03-05T10:20:30.250", at(2024, 3, 5, 37230)},
        {"2024-03-05 10:20:30", at(2024, 3, 5, 37230)},
        {"2024-03-05 10:20", at(2024, 3, 5, 37200)},
        {"2024-03-05T10:20", at(2024, 3, 5, 37200)},
        {"  2024-03-05 \n", at(2024, 3, 5, 0)},
        {"\u00a02024-03-05", at(2024, 3, 5, 0)},
        {"\u30002024-03-05 10:20\u2003\u00a0", at(2024, 3, 5, 37200)},
        {"2024-03-05\u00a010:20", std::nullopt},
        {"05/03/2024", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"2024-03-05T25:00:00", std::nullopt},
        {"2024-03-05T10:20Z", std::nullopt},
        {"", std::nullopt},
    };
    // Fractions of a second are dropped and a bare date means midnight. Unicode spaces are trimmed
    // at both ends but not accepted between date and time. An offset needs the seconds to be
    // present, so "10:20Z" fails where "10:20:30Z" parses.
    for (const auto& r : rows) EXPECT_EQ(us::parse_date_time(r.text), r.seconds) << r.text;
}

TEST(StatsFolds, SixMonthsBackHoldsTheDayToTheMonth) {
    const auto at = [](std::int64_t y, unsigned m, unsigned d, std::int64_t s) { return us::days_from_civil(y, m, d) * 86400 + s; };
    // February has no 31st, so the day drops to the last one of the month, 28 here and 29 in the
    // leap year below. The time of day is carried over: 3661 seconds is 01:01:01.
    EXPECT_EQ(us::six_months_before(at(2025, 8, 31, 3661)), "2025-02-28T01:01:01");
    EXPECT_EQ(us::six_months_before(at(2024, 8, 31, 0)), "2024-02-29T00:00:00");
    // Going back from March crosses into the previous year, and the 15th needs no adjustment.
    EXPECT_EQ(us::six_months_before(at(2025, 3, 15, 86399)), "2024-09-15T23:59:59");
    EXPECT_EQ(us::six_months_before(at(2025, 12, 31, 0)), "2025-06-30T00:00:00");
}

TEST(StatsFolds, ProfileScores) {
    us::ReadingHabitCounts one;
    one.total_books = 1;
    const auto habits = us::reading_habit_scores(one, {});
    ASSERT_TRUE(habits);
    EXPECT_EQ(habits->organization, 25);
    EXPECT_EQ(habits->methodology, 25);
    // The other six scores are checked as one sum, so a failure here shows the total and not which
    // score moved.
    EXPECT_EQ(habits->multitasking + habits->completionism + habits->exploration + habits->intensity + habits->momentum +
                  habits->consistency,
              0);
    // With no books there are no scores at all, as opposed to a set of zeros.
    EXPECT_FALSE(us::reading_habit_scores(us::ReadingHabitCounts{}, {}));

    us::ReadingHabitCounts busy;
    busy.total_books = 10;
    busy.active_books = 2;
    busy.partial_books = 10;
    EXPECT_EQ(us::reading_habit_scores(busy, {})->multitasking, 55);
    // The same counts are reused and changed step by step, so each expectation depends on the
    // assignments above it. Three more active books take multitasking from 55 to 100.
    busy.active_books = 5;
    EXPECT_EQ(us::reading_habit_scores(busy, {})->multitasking, 100);
    busy.books_with_year = 2;
    busy.min_year = 1900;
    busy.max_year = 2020;
    busy.distinct_authors = 0;
    EXPECT_EQ(us::reading_habit_scores(busy, {})->exploration, 25);

    us::ReadingDnaCounts dna;
    dna.total_books = 200;
    EXPECT_EQ(us::reading_dna_scores(dna)->ambitious, 40);
    dna.total_books = 10;
    dna.read_books = 5;
    // Half of the ten books are read, which gives 30.
    EXPECT_EQ(us::reading_dna_scores(dna)->perfectionist, 30);
    EXPECT_EQ(us::reading_dna_scores(dna)->ambitious, 4);
    dna.distinct_languages = 3;
    EXPECT_EQ(us::reading_dna_scores(dna)->adventurous, 25);
    EXPECT_FALSE(us::reading_dna_scores(us::ReadingDnaCounts{}));
}

TEST(StatsFolds, SeriesStatusAndOrder) {
    // The arguments follow the order owned, read, reading, paused, abandoned, won't read.
    // Abandoned and won't-read books leave the base of the percentage: 5 - 1 - 1 = 3 books, 3
    // read, so 100. When nothing is left in the base, the percentage is 0 and the status
    // "abandoned". A paused book makes the series "paused" only once another has been read.
    const auto entry = [](std::int64_t owned, std::int64_t read, std::int64_t reading, std::int64_t paused,
                          std::int64_t abandoned, std::int64_t wont) {
        us::SeriesProgressRow r;
        r.name = "S";
        r.books_owned = owned;
        r.books_read = read;
        r.books_reading = reading;
        r.books_paused = paused;
        r.books_abandoned = abandoned;
        r.books_wont_read = wont;
        return us::series_progress_entry(r);
    };
    const struct {
        const char* name;
        us::SeriesProgress got;
        const char* status;
        std::int64_t percent;
    } rows[] = {
        {"read all but the dropped", entry(5, 3, 0, 0, 1, 1), "completed", 100},
        {"one of three", entry(3, 1, 0, 0, 0, 0), "in-progress", 33},
        {"all abandoned", entry(2, 0, 0, 0, 2, 0), "abandoned", 0},
        {"only paused", entry(2, 0, 0, 1, 0, 0), "not-started", 0},
        {"read and paused", entry(2, 1, 0, 1, 0, 0), "paused", 50},
        {"nothing countable", entry(1, 0, 0, 0, 0, 1), "abandoned", 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.got.status, r.status) << r.name;
        EXPECT_EQ(r.got.completion_percentage, r.percent) << r.name;
    }
    us::SeriesProgressRow keyed;
    keyed.name = "K";
    // The key is a zero-padded number, a bar and the title, so comparing keys as text follows the
    // numbers. Only the first bar separates, and the title keeps its own: "A|B".
    keyed.next_unread_key = "0000000001.000|A|B";
    EXPECT_EQ(us::series_progress_entry(keyed).next_unread, "A|B");

    std::vector<us::SeriesProgress> list(4);
    list[0] = {.name = "Big", .books_owned = 40, .status = "paused"};
    list[1] = {.name = "Small", .books_owned = 2, .status = "in-progress"};
    list[2] = {.name = "Zed", .books_owned = 3, .status = "completed"};
    list[3] = {.name = "Abe", .books_owned = 3, .status = "completed"};
    // Status ranks before size, so Small with 2 books in progress comes ahead of Big with 40
    // paused, and completed series go last. The two completed ones own 3 books each, which leaves
    // the name to decide.
    us::series_order(list);
    EXPECT_EQ(list[0].name, "Small");
    EXPECT_EQ(list[1].name, "Big");
    EXPECT_EQ(list[2].name, "Abe");
    EXPECT_EQ(list[3].name, "Zed");
}

TEST(StatsFolds, ProgressBucketsTakeTheLargerValueCutToWholePercent) {
    const auto rows = std::vector<us::ProgressPercentRow>{
        {25.9, std::nullopt}, {99.6, std::nullopt}, {std::nullopt, 100.0}, {150.0, 3.0},
        {std::nullopt, std::nullopt}, {-4.0, std::nullopt}, {0.5, 75.2}};
    const auto buckets = us::progress_buckets(rows);
    std::vector<std::int64_t> counts;
    for (const auto& b : buckets) counts.push_back(b.count);
    // The first bucket holds the row without values and -4. Then 25.9 is cut to 25, 75.2 to 75 and
    // 99.6 to 99, which keeps the last one out of the top bucket. That bucket holds 100 and 150,
    // where 150 wins over 3. All seven rows are counted.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{2, 1, 0, 1, 1, 2}));
}

TEST(StatsFolds, SqlFragmentsOfTheProviderRatingsAndGenres) {
    const std::vector<std::string_view> two{"goodreads_rating", "hardcover_rating"};
    // The expression averages the positive ratings only: with 4 and NULL it is 4 / 1, not 4 / 2.
    // COALESCE matters because NULL > 0 is NULL in SQL and would spoil the whole sum, and * 1.0
    // forces a real division. Without a positive provider rating, the book's own rating is used.
    // The comparison is on exact text, spaces included.
    EXPECT_EQ(us::external_rating_expr(two, "rating"),
              "(CASE WHEN ((COALESCE(bm.goodreads_rating, 0) > 0) + (COALESCE(bm.hardcover_rating, 0) > 0)) > 0 THEN "
              "((CASE WHEN COALESCE(bm.goodreads_rating, 0) > 0 THEN bm.goodreads_rating ELSE 0 END) + (CASE WHEN "
              "COALESCE(bm.hardcover_rating, 0) > 0 THEN bm.hardcover_rating ELSE 0 END)) * 1.0 / "
              "((COALESCE(bm.goodreads_rating, 0) > 0) + (COALESCE(bm.hardcover_rating, 0) > 0)) ELSE "
              "COALESCE(bm.rating, 0) END)");
    const std::vector<std::string_view> words{"law", "comic"};
    // The words match anywhere inside a category name. The fragment refers to b.id, so the
    // statement around it must name the book table b.
    EXPECT_EQ(us::category_keyword_filter(words),
              "b.id IN (SELECT gm.book_id FROM book_metadata_category_mapping gm WHERE gm.category_id IN (SELECT gc.id "
              "FROM category gc WHERE gc.name LIKE '%law%' OR gc.name LIKE '%comic%'))");
}

}  // namespace
}  // namespace folioark::core::query

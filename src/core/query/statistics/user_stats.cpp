/*
 * Computes one user's reading figures, partly by aggregates in SQLite and partly by folds over
 * fetched rows. Session starts pass through parse_date_time to seconds and through civil_from_days
 * back to dates; the tallies per day, weekday and hour share for_each_session_start. Functions
 * that take a StatsSql count just the books of that scope, whose binds are the statement's only
 * placeholders, with ids and limits formatted into the text. reading_dna and reading_habits run
 * several statements together, fill one struct of counts and hand it to a pure scoring function,
 * so the struct has to be complete before it is scored.
 */
#include "core/query/statistics/user_stats.hpp"

#include "core/query/statistics/query_set.hpp"
#include "core/repository/row_fields.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

namespace folioark::core::query::user_stats {

namespace agg = stats_aggregates;
using agg::joined_from;

// ---- row decoders ----

DailySessionCount DailySessionCount::from_row(const db::Row& r) {
    // The decoders here read columns by name, so a statement may reorder its columns but has to
    // keep the aliases. The braces fill the struct by position, so the order of its members
    // matters.
    return {r.get<std::string>("date"), r.get<std::int64_t>("count")};
}

ReadingTimelineEntry ReadingTimelineEntry::from_row(const db::Row& r) {
    ReadingTimelineEntry e;
    e.book_id = r.get<std::int64_t>("book_id");
    e.book_title = r.get<std::optional<std::string>>("book_title");
    e.book_type = r.get<std::optional<std::string>>("book_type");
    e.start_date = r.get<std::optional<std::string>>("start_date");
    e.end_date = r.get<std::optional<std::string>>("end_date");
    e.total_sessions = r.get<std::int64_t>("total_sessions");
    e.total_duration_seconds = r.get<std::int64_t>("total_duration_seconds");
    return e;
}

// The average is optional because a day whose sessions all lack positive progress or duration has
// nothing to average, and SQL then gives NULL; the session count is still there.
ReadingSpeedEntry ReadingSpeedEntry::from_row(const db::Row& r) {
    return {r.get<std::string>("date"), r.get<std::optional<double>>("avg_progress_per_minute"),
            r.get<std::int32_t>("total_sessions")};
}

CompletionStatusCount CompletionStatusCount::from_row(const db::Row& r) {
    return {r.get<std::int32_t>("year"), r.get<std::int32_t>("month"), r.get<std::string>("read_status"),
            r.get<std::int64_t>("book_count")};
}

MonthlyFinishedCount MonthlyFinishedCount::from_row(const db::Row& r) {
    return {r.get<std::int32_t>("year"), r.get<std::int32_t>("month"), r.get<std::int64_t>("count")};
}

HourlySessionStats HourlySessionStats::from_row(const db::Row& r) {
    return {r.get<std::int32_t>("hour_of_day"), r.get<std::int64_t>("session_count"),
            r.get<std::int64_t>("total_duration_seconds")};
}

SessionScatterPoint SessionScatterPoint::from_row(const db::Row& r) {
    return {r.get<double>("hour_of_day"), r.get<double>("duration_minutes"), r.get<std::int32_t>("day_of_week")};
}

CompletionRaceSession CompletionRaceSession::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("book_id"), r.get<std::optional<std::string>>("book_title"),
            r.get<std::string>("session_date"), r.get<std::optional<double>>("end_progress")};
}

GenreReadingStats GenreReadingStats::from_row(const db::Row& r) {
    return {r.get<std::string>("genre"), r.get<std::int64_t>("book_count"), r.get<std::int64_t>("total_sessions"),
            r.get<std::int64_t>("total_duration_seconds")};
}

ProgressPercentRow ProgressPercentRow::from_row(const db::Row& r) {
    ProgressPercentRow row;
    // Read in this order: a failing KOReader column stops before the Kobo column is looked at.
    row.koreader_progress_percent = repository::fields::opt_real(r, "koreader_progress_percent");
    row.kobo_progress_percent = repository::fields::opt_real(r, "kobo_progress_percent");
    return row;
}

RatingCount RatingCount::from_row(const db::Row& r) { return {r.get<std::int32_t>("rating"), r.get<std::int64_t>("count")}; }

StatusCount StatusCount::from_row(const db::Row& r) { return {r.get<std::string>("status"), r.get<std::int64_t>("count")}; }

SeriesProgressRow SeriesProgressRow::from_row(const db::Row& r) {
    SeriesProgressRow s;
    s.name = r.get<std::string>("name");
    s.books_owned = r.get<std::int64_t>("books_owned");
    s.books_read = r.get<std::int64_t>("books_read");
    s.books_reading = r.get<std::int64_t>("books_reading");
    s.books_partially_read = r.get<std::int64_t>("books_partially_read");
    s.books_paused = r.get<std::int64_t>("books_paused");
    s.books_abandoned = r.get<std::int64_t>("books_abandoned");
    s.books_wont_read = r.get<std::int64_t>("books_wont_read");
    s.total_in_series = r.get<std::optional<std::int64_t>>("total_in_series");
    s.rating_sum = r.get<std::int64_t>("rating_sum");
    s.rated_count = r.get<std::int64_t>("rated_count");
    // The statement casts this sum to REAL: with no rated book in the series it would otherwise be
    // the integer 0 and not the double read here.
    s.ext_sum = r.get<double>("ext_sum");
    s.ext_count = r.get<std::int64_t>("ext_count");
    // A sort key and a title in one text, joined by "|"; series_progress_entry takes the title out
    // of it.
    s.next_unread_key = r.get<std::optional<std::string>>("next_unread_key");
    return s;
}

ReadingDnaCounts ReadingDnaCounts::from_row(const db::Row& r) {
    // reading_dna_counts_sql does not select the two distinct counts, so their columns are looked
    // up first and read as 0 when absent; reading_dna fills them from separate statements. The
    // other columns are required.
    const auto has = [&r](std::string_view name) {
        for (int i = 0; i < r.column_count(); ++i) {
            if (r.column_name(i) == name) return true;
        }
        return false;
    };
    const auto count = [&r](std::string_view name) { return r.get<std::int64_t>(name); };
    ReadingDnaCounts c;
    c.total_books = count("total_books");
    c.distinct_genres = has("distinct_genres") ? count("distinct_genres") : 0;
    c.distinct_languages = has("distinct_languages") ? count("distinct_languages") : 0;
    c.read_books = count("read_books");
    c.rated_books = count("rated_books");
    c.high_rated_books = count("high_rated_books");
    c.intellectual_books = count("intellectual_books");
    c.books_over_400_pages = count("books_over_400_pages");
    c.emotional_books = count("emotional_books");
    c.books_over_500_pages = count("books_over_500_pages");
    c.numbered_series_books = count("numbered_series_books");
    c.books_past_50_percent = count("books_past_50_percent");
    c.mainstream_books = count("mainstream_books");
    c.popular_books = count("popular_books");
    c.old_books = count("old_books");
    c.classic_books = count("classic_books");
    c.books_over_600_pages = count("books_over_600_pages");
    c.read_books_over_600_pages = count("read_books_over_600_pages");
    return c;
}

RatingTasteEntry RatingTasteEntry::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("book_id"), r.get<std::string>("title"), r.get<std::int64_t>("personal_rating"),
            r.get<double>("external_rating")};
}

BookLengthEntry BookLengthEntry::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("book_id"), r.get<std::string>("title"), r.get<std::int64_t>("page_count"),
            r.get<std::int64_t>("personal_rating"), r.get<std::optional<std::string>>("read_status")};
}

// ---- calendar statistics ----

std::optional<std::pair<std::string, std::string>> start_text_range(std::int32_t year, std::optional<std::int32_t> month) {
    // Ranges are compared as text, which works for four-digit years. A fifth digit or a minus sign
    // would sort in the wrong place, so such years have no range and the callers return an empty
    // list without a query.
    if (year < 0 || year > 9999) return std::nullopt;
    // 2024 with month 3 gives "2024-03-" up to, but not including, "2024-03."; 2024 alone gives
    // "2024-" up to "2024.". The month is not range-tested: 13 gives a prefix that no readable
    // date has.
    std::string prefix = month ? fmt::format("{:04}-{:02}-", year, *month) : fmt::format("{:04}-", year);
    // "." follows "-": every text that begins with the prefix sorts below the prefix ending in ".".
    std::string end = prefix;
    end.back() = '.';
    return std::pair{std::move(prefix), std::move(end)};
}

namespace {

// Every stored start of a readable date sorts between these (years 0000 .. 9999).
constexpr std::string_view all_starts_from = "0000-";
constexpr std::string_view all_starts_to = "9999.";

// Calls on_session(start seconds since the epoch, duration seconds) for each session of the
// user whose start text lies in [from, to) and reads as a date and time.
template <class F>
void for_each_session_start(db::Connection& conn, std::int64_t user_id, std::string_view from, std::string_view to,
                            F&& on_session) {
    auto st = conn.prepare(statements::session_starts);
    db::bind_all(*st, user_id, from, to);
    while (st->step()) {
        const db::Row r = st->row();
        // The kinds are tested before the values are read, so a row with a NULL or a value of
        // another type is passed over and does not end the whole pass.
        if (r.kind(0) != db::ValueKind::Text || r.kind(1) != db::ValueKind::Integer) continue;
        // Unreadable texts are passed over too. A zone offset has already been subtracted here, so
        // days and hours are those of UTC; a start without a zone is taken as it stands.
        if (const auto seconds = parse_date_time(r.text(0))) on_session(*seconds, r.integer(1));
    }
}

// Days since the epoch and the second of that day.
std::pair<std::int64_t, std::int64_t> day_and_second(std::int64_t seconds) {
    // Rounds down for times before 1970 too: second -1 gives (-1 - 86399) / 86400 = day -1 and
    // second 86399. Plain division would give day 0 and a negative second, and so a wrong hour and
    // weekday.
    const std::int64_t day = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    return {day, seconds - day * 86400};
}

// The start range of the year filter, all readable starts without one; nothing for a year no
// session can have.
std::optional<std::pair<std::string, std::string>> filter_range(std::optional<std::int32_t> year,
                                                                std::optional<std::int32_t> month) {
    // A month without a year is not applied here: it recurs every year, so no single text range
    // can hold it. tally_sessions tests it row by row instead.
    if (year) return start_text_range(*year, month);
    return std::pair{std::string(all_starts_from), std::string(all_starts_to)};
}

// Session count and total duration under one key of tally_sessions, both from 0.
struct SessionTally {
    std::int64_t sessions = 0;
    std::int64_t seconds = 0;
};

// Sessions of the optional year and month (of any year when only the month is given), tallied
// by key(day, second of day), in key order.
template <class Key>
std::map<std::int32_t, SessionTally> tally_sessions(db::Connection& conn, std::int64_t user_id,
                                                    std::optional<std::int32_t> year, std::optional<std::int32_t> month,
                                                    Key key) {
    std::map<std::int32_t, SessionTally> out;
    const auto range = filter_range(year, month);
    // A year without a possible range gives an empty map, the same as a year without sessions.
    if (!range) return out;
    const bool month_of_any_year = month && !year;
    for_each_session_start(conn, user_id, range->first, range->second, [&](std::int64_t start, std::int64_t duration) {
        const auto [day, second] = day_and_second(start);
        // The month is taken from the converted day, not from the text, so a start with a zone
        // offset is judged by its UTC date.
        if (month_of_any_year && static_cast<std::int32_t>(civil_from_days(day).month) != *month) return;
        // The entry appears, zeroed, with its first session, so a weekday or hour without sessions
        // is absent from the result and not listed with 0.
        auto& t = out[key(day, second)];
        ++t.sessions;
        t.seconds += duration;
    });
    return out;
}

}  // namespace

std::vector<DailySessionCount> reading_dates(db::Connection& conn, std::int64_t user_id) {
    // Counted per day number in one pass over the start index, without a sort of every session.
    std::map<std::int64_t, std::int64_t> days;
    for_each_session_start(conn, user_id, all_starts_from, all_starts_to,
                           [&days](std::int64_t start, std::int64_t) { ++days[day_and_second(start).first]; });
    std::vector<DailySessionCount> out;
    out.reserve(days.size());
    // The map holds day numbers in ascending order, so the dates come out sorted and each is
    // formatted once, however many sessions the day had.
    for (const auto& [day, count] : days) out.push_back({format_date(civil_from_days(day)), count});
    return out;
}

std::vector<DailySessionCount> daily_counts_for_year(db::Connection& conn, std::int64_t user_id, std::int32_t year) {
    const auto range = start_text_range(year);
    if (!range) return {};
    // The range is tested on the bare column, so an index on it can serve the query, and date() is
    // needed just for the grouping. HAVING drops the group of texts that SQLite cannot read,
    // because the decoder takes date as a plain text.
    return conn.fetch_all<DailySessionCount>(
        "SELECT date(start_time) AS date, COUNT(*) AS count FROM reading_sessions WHERE user_id = ? AND start_time >= ? "
        "AND start_time < ? GROUP BY date(start_time) HAVING date IS NOT NULL ORDER BY date",
        user_id, range->first, range->second);
}

std::vector<DailySessionCount> daily_counts_for_month(db::Connection& conn, std::int64_t user_id, std::int32_t year,
                                                      std::int32_t month) {
    // The longer prefix is the one difference from the yearly form: 2024 and 2 select "2024-02-"
    // to "2024-02.", whatever the length of the month.
    const auto range = start_text_range(year, month);
    if (!range) return {};
    return conn.fetch_all<DailySessionCount>(
        "SELECT date(start_time) AS date, COUNT(*) AS count FROM reading_sessions WHERE user_id = ? AND start_time >= ? "
        "AND start_time < ? GROUP BY date(start_time) HAVING date IS NOT NULL ORDER BY date",
        user_id, range->first, range->second);
}

// Sessions are chosen by their start, with end exclusive and both bounds compared as text, so they
// have to be written like the stored starts. Grouping includes book_type: a book read in two
// formats gives two entries. The inner join leaves out sessions whose book has no metadata row.
std::vector<ReadingTimelineEntry> timeline_for_range(db::Connection& conn, std::int64_t user_id, std::string_view start,
                                                     std::string_view end) {
    return conn.fetch_all<ReadingTimelineEntry>(
        "SELECT rs.book_id, bm.title AS book_title, rs.book_type, MIN(rs.start_time) AS start_date, MAX(rs.end_time) AS "
        "end_date, COUNT(*) AS total_sessions, SUM(rs.duration_seconds) AS total_duration_seconds FROM reading_sessions rs "
        "JOIN book_metadata bm ON bm.book_id = rs.book_id WHERE rs.user_id = ? AND rs.start_time >= ? AND rs.start_time < "
        "? GROUP BY rs.book_id, bm.title, rs.book_type ORDER BY start_date",
        user_id, std::string(start), std::string(end));
}

// AVG skips NULL, so a session without positive progress or duration does not pull the speed down,
// yet COUNT(*) still counts it. A progress of 2 in 120 seconds is 2 / 2.0 = 1 per minute. The
// figure is the mean of the session speeds, not the day's progress over the day's time.
std::vector<ReadingSpeedEntry> speed_for_year(db::Connection& conn, std::int64_t user_id, std::int32_t year) {
    const auto range = start_text_range(year);
    if (!range) return {};
    return conn.fetch_all<ReadingSpeedEntry>(
        "SELECT date(start_time) AS date, AVG(CASE WHEN duration_seconds > 0 AND progress_delta IS NOT NULL AND "
        "progress_delta > 0 THEN progress_delta / (duration_seconds / 60.0) ELSE NULL END) AS "
        "avg_progress_per_minute, COUNT(*) AS total_sessions FROM reading_sessions WHERE user_id = ? AND start_time >= ? "
        "AND start_time < ? GROUP BY date(start_time) HAVING date IS NOT NULL ORDER BY date",
        user_id, range->first, range->second);
}

// A status is dated by its finish date or, without one, by the time it was last changed, so books
// that were never finished find a month as well. Rows with neither date have a NULL year, which
// equals no year, and drop out.
std::vector<CompletionStatusCount> status_counts_for_year(db::Connection& conn, std::int64_t user_id, std::int32_t year) {
    return conn.fetch_all<CompletionStatusCount>(
        "SELECT CAST(strftime('%Y', COALESCE(date_finished, read_status_modified_time)) AS INTEGER) AS year, "
        "CAST(strftime('%m', COALESCE(date_finished, read_status_modified_time)) AS INTEGER) AS month, read_status, "
        "COUNT(*) AS book_count FROM user_book_progress WHERE user_id = ? AND read_status IS NOT NULL AND read_status != "
        "'UNSET' AND CAST(strftime('%Y', COALESCE(date_finished, read_status_modified_time)) AS INTEGER) = ? GROUP BY "
        "year, month, read_status ORDER BY year, month",
        user_id, year);
}

// Takes the rows by value to move their status texts out. The map key of year and month puts the
// entries in calendar order whatever order the rows had; months without rows get no entry.
std::vector<agg::CompletionTimelineEntry> completion_timeline(std::vector<CompletionStatusCount> rows) {
    std::map<std::pair<std::int32_t, std::int32_t>, std::vector<std::pair<std::string, std::int64_t>>> months;
    for (auto& row : rows) months[{row.year, row.month}].emplace_back(std::move(row.read_status), row.book_count);
    std::vector<agg::CompletionTimelineEntry> out;
    for (const auto& [key, statuses] : months) {
        out.push_back(agg::completion_timeline_entry(key.first, key.second, statuses));
    }
    return out;
}

std::vector<MonthlyFinishedCount> book_completion_heatmap(db::Connection& conn, std::int64_t user_id) {
    // A finish date SQLite cannot read (an empty text, say) has no month: left out, rather than
    // failing the whole chart on one odd row.
    return conn.fetch_all<MonthlyFinishedCount>(
        "SELECT CAST(strftime('%Y', date_finished) AS INTEGER) AS year, CAST(strftime('%m', date_finished) AS INTEGER) AS "
        "month, COUNT(*) AS count FROM user_book_progress WHERE user_id = ? AND read_status = 'READ' AND date_finished IS "
        "NOT NULL AND strftime('%m', date_finished) IS NOT NULL GROUP BY year, month ORDER BY year, month",
        user_id);
}

// Counts from Sunday as 0, the numbering that favorite_days produces. Any other number gives
// "Unknown" and does not index outside the array.
std::string_view weekday_name(std::int32_t day) {
    static constexpr std::array<std::string_view, 7> names{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
    return day >= 0 && day <= 6 ? names[static_cast<std::size_t>(day)] : "Unknown";
}

// The second modulo keeps days before 1970 within 0 to 6: day -5 gives -1 % 7 = -1, then (-1 + 7)
// % 7 = 6, a Saturday. Without it the key would be negative and the name "Unknown".
std::vector<DayOfWeekStat> favorite_days(db::Connection& conn, std::int64_t user_id, std::optional<std::int32_t> year,
                                         std::optional<std::int32_t> month) {
    // 1970-01-01 was a Thursday (4, counting Sunday as 0).
    const auto weekday = [](std::int64_t day, std::int64_t) { return static_cast<std::int32_t>(((day + 4) % 7 + 7) % 7); };
    std::vector<DayOfWeekStat> out;
    for (const auto& [day, t] : tally_sessions(conn, user_id, year, month, weekday)) {
        out.push_back({day, std::string(weekday_name(day)), t.sessions, t.seconds});
    }
    return out;
}

std::vector<HourlySessionStats> peak_hours(db::Connection& conn, std::int64_t user_id, std::optional<std::int32_t> year,
                                           std::optional<std::int32_t> month) {
    // A second of the day lies in 0 to 86399, so the hour lies in 0 to 23. The whole session
    // counts for the hour in which it starts, even if it runs into the next.
    const auto hour = [](std::int64_t, std::int64_t second) { return static_cast<std::int32_t>(second / 3600); };
    std::vector<HourlySessionStats> out;
    for (const auto& [h, t] : tally_sessions(conn, user_id, year, month, hour)) out.push_back({h, t.sessions, t.seconds});
    return out;
}

// A start at 14:30 becomes 14 + 30 / 60.0 = 14.5. The julianday test removes starts SQLite cannot
// read, whose hour would be NULL where the decoder expects a number. With more than 500 sessions
// in the year the newest are kept, and they come newest first.
std::vector<SessionScatterPoint> session_scatter(db::Connection& conn, std::int64_t user_id, std::int32_t year) {
    const auto range = start_text_range(year);
    if (!range) return {};
    return conn.fetch_all<SessionScatterPoint>(
        "SELECT CAST(strftime('%H', start_time) AS REAL) + CAST(strftime('%M', start_time) AS REAL) / 60.0 AS hour_of_day, "
        "duration_seconds / 60.0 AS duration_minutes, CAST(strftime('%w', start_time) AS INTEGER) AS day_of_week FROM "
        "reading_sessions WHERE user_id = ? AND start_time >= ? AND start_time < ? AND julianday(start_time) IS NOT NULL "
        "ORDER BY start_time DESC LIMIT 500",
        user_id, range->first, range->second);
}

// The year selects books by finish date, not sessions by start, so a book finished in January
// brings its sessions of the year before along. Rows run book by book in start order; when the
// limit cuts, it cuts from the highest book ids and may end in the middle of a book.
std::vector<CompletionRaceSession> completion_race(db::Connection& conn, std::int64_t user_id, std::int32_t year) {
    return conn.fetch_all<CompletionRaceSession>(
        "SELECT rs.book_id, bm.title AS book_title, rs.end_time AS session_date, rs.end_progress FROM reading_sessions rs "
        "JOIN book_metadata bm ON bm.book_id = rs.book_id JOIN user_book_progress ubp ON ubp.user_id = rs.user_id AND "
        "ubp.book_id = rs.book_id WHERE rs.user_id = ? AND ubp.read_status = 'READ' AND CAST(strftime('%Y', "
        "ubp.date_finished) AS INTEGER) = ? ORDER BY rs.book_id, rs.start_time LIMIT 10000",
        user_id, year);
}

std::vector<GenreReadingStats> genres(db::Connection& conn, std::int64_t user_id) {
    return conn.fetch_all<GenreReadingStats>(statements::genres, user_id);
}

std::vector<agg::PageTurnerRecord> page_turner_scores(db::Connection& conn, std::int64_t user_id) {
    // The loop below depends on the order of this statement: if one book's rows were split up, the
    // book would be scored once per piece.
    const auto rows = conn.fetch_all<agg::PageTurnerSessionRow>(statements::page_turner_sessions, user_id);
    std::vector<agg::PageTurnerRecord> out;
    // Rows come grouped by book in start order; each run of one book id is one book.
    for (std::size_t start = 0; start < rows.size();) {
        std::size_t end = start;
        while (end < rows.size() && rows[end].book_id == rows[start].book_id) ++end;
        // A view into rows, not a copy, so rows has to stay unchanged while a book is scored.
        const std::span<const agg::PageTurnerSessionRow> book(rows.data() + start, end - start);
        // A book with fewer than three sessions has no record and is left out here, not listed
        // with a score of 0.
        if (auto record = agg::page_turner_score(rows[start].book_id, book)) out.push_back(std::move(*record));
        start = end;
    }
    // Highest score first; the stable sort leaves books of equal score in the order of the
    // statement.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.grip_score > b.grip_score; });
    return out;
}

// ---- calendar arithmetic ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is made to start in March, which puts the leap day at its end, where it shifts no
    // later month. January and February therefore belong to the year before: 1970-01-01 is handled
    // as month 10 of 1969, counting March as 0.
    y -= m <= 2 ? 1 : 0;
    // Rounds down for negative years too, so yoe stays in 0 to 399: for y = -1 the era is (-1 -
    // 399) / 400 = -1 and yoe is 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m, counted from March as 0: 0 for
    // March, 31 for April, 61 for May. Integer division reproduces the pattern of 30 and 31 days
    // without a table.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01, 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil: the shift moves day 0 back to 0000-03-01, and the steps are then
// undone from the era down to the day. A change to one of the two functions needs the matching
// change in the other.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365, so the last day of a leap year does not
    // spill into the next year. For day 0, doe is 135080 and (135080 - 92 + 3 - 0) / 365 = 369.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // Months 10 and 11 of the March year are January and February of the next calendar year, hence
    // the extra 1: for day 0, 369 + 1600 + 1 = 1970.
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Years 0 to 9999 get the plain four-digit form, whose texts sort by date. Other years carry a
// sign, as in "+12000-01-01".
std::string format_date(const CivilDate& date) {
    if (date.year >= 0 && date.year <= 9999) return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
    // The sign is printed apart from the number because a width of 4 would count it: year -44
    // becomes "-0044", not "-044".
    return fmt::format("{}{:04}-{:02}-{:02}", date.year < 0 ? '-' : '+', date.year < 0 ? -date.year : date.year,
                       date.month, date.day);
}

// Gives the Monday of the week and the Monday after it, both at midnight; the second is an
// exclusive end. The week number is not tested against the length of the year: 0 means the week
// before week 1, and a number too high runs on into the next year.
std::optional<std::pair<std::string, std::string>> iso_week_range(std::int32_t year, std::int32_t week) {
    // 4 January lies in ISO week 1 of its year by definition, so the Monday on or before it starts
    // the week count. In 2024 it is a Thursday, three days after Monday, and week 1 starts on
    // 2024-01-01.
    const std::int64_t anchor = year >= min_calendar_year && year <= max_calendar_year ? days_from_civil(year, 1, 4)
                                                                                       : days_from_civil(1970, 1, 1);
    // Day 0 (1970-01-01) was a Thursday: days since the last Monday is (days + 3) mod 7.
    const std::int64_t since_monday = ((anchor + 3) % 7 + 7) % 7;
    // 32-bit week numbers keep these products far inside 64 bits.
    const std::int64_t start = anchor - since_monday + 7 * (static_cast<std::int64_t>(week) - 1);
    const std::int64_t end = start + 7;
    const CivilDate first = civil_from_days(start);
    const CivilDate last = civil_from_days(end);
    // A large week number can move a valid year past the calendar limits, so the computed dates
    // are tested and not the arguments.
    if (first.year < min_calendar_year || last.year > max_calendar_year) return std::nullopt;
    return std::pair{format_date(first) + "T00:00:00", format_date(last) + "T00:00:00"};
}

namespace {

// Reads a text from left to right for parse_date_time. digits, literal and one_of advance only
// when they match, so a failed attempt can be followed by another at the same place; fraction is
// the exception and needs reset afterwards. The text is a view and has to outlive the cursor.
class Cursor {
public:
    explicit Cursor(std::string_view text) : t_(text) {}
    bool done() const { return i_ == t_.size(); }
    bool digits(std::size_t n, int& out) {
        // Takes exactly n digits or nothing, so "2024-3-5" fails at the one-digit month. The out
        // value is written on success only, and n stays small enough here for an int.
        if (i_ + n > t_.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = t_[i_ + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i_ += n;
        out = v;
        return true;
    }
    bool literal(char c) {
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool one_of(std::string_view set, char& got) {
        if (i_ < t_.size() && set.find(t_[i_]) != std::string_view::npos) {
            got = t_[i_++];
            return true;
        }
        return false;
    }
    // "." and one or more digits (the fraction is not kept).
    bool fraction() {
        // A dot without a digit after it returns false with the dot already consumed, which is why
        // the caller notes the position first.
        if (!literal('.')) return false;
        const std::size_t start = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        return i_ > start;
    }
    std::size_t pos() const { return i_; }
    void reset(std::size_t p) { i_ = p; }

private:
    std::string_view t_;
    std::size_t i_ = 0;
};

bool valid_date(int y, int m, int d) {
    // The month is tested before it indexes the table of lengths.
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The leap day is allowed by the century rule: 29 February passes for 2000 and 2024 and fails
    // for 1900 and 2023.
    return d <= lengths[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

// Returns seconds since the epoch in UTC, or nothing unless the whole trimmed text fits. Accepted
// are "2024-03-05", "2024-03-05T14:30", "2024-03-05 14:30:00.25" and "2024-03-05T14:30:00+02:00",
// among others; a fraction is read and dropped. A text without a zone is taken as UTC.
std::optional<std::int64_t> parse_date_time(std::string_view text) {
    // Clients paste dates with no-break or ideographic spaces around them; these must not
    // drop the finish date out of the statistics.
    text = folioark::text::trim(text);
    Cursor c(text);
    int y = 0, mo = 0, d = 0;
    if (!c.digits(4, y) || !c.literal('-') || !c.digits(2, mo) || !c.literal('-') || !c.digits(2, d)) return std::nullopt;
    // Without this test 30 February would be counted on silently into March, because
    // days_from_civil does no checking.
    if (!valid_date(y, mo, d)) return std::nullopt;
    const std::int64_t day_seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400;
    // A bare date stands for midnight at its start.
    if (c.done()) return day_seconds;
    char separator = 0;
    if (!c.one_of("Tt ", separator)) return std::nullopt;
    int h = 0, mi = 0, s = 0;
    if (!c.digits(2, h) || !c.literal(':') || !c.digits(2, mi)) return std::nullopt;
    if (h > 23 || mi > 59) return std::nullopt;
    bool seconds = false;
    if (c.literal(':')) {
        if (!c.digits(2, s) || s > 59) return std::nullopt;
        seconds = true;
        const std::size_t before = c.pos();
        // For "14:30:00." the dot is given back, so it is met again below as trailing text that
        // starts no zone, and the whole text is refused. A missing fraction ends at the same
        // position and is fine.
        if (!c.fraction()) c.reset(before);
    }
    std::int64_t offset = 0;
    if (!c.done()) {
        // Only RFC 3339 carries a zone, and it needs the seconds.
        char sign = 0;
        if (!seconds) return std::nullopt;
        // The branch is empty because Z means offset 0, which is already set.
        if (c.one_of("Zz", sign)) {
        } else if (c.one_of("+-", sign)) {
            int oh = 0, om = 0;
            if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
            // Kept with the sign as written and subtracted at the end: 14:30:00+02:00 is 12:30 in
            // UTC. The result may fall on the day before or after the written date.
            offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
        // Nothing may follow the zone; text after it refuses the whole value.
        if (!c.done()) return std::nullopt;
    } else if (separator == 't') {
        // The lower-case separator is RFC 3339's alone, which always ends in a zone.
        return std::nullopt;
    }
    return day_seconds + h * 3600 + mi * 60 + s - offset;
}

// Unreadable texts are dropped, so the result can be shorter than the input, and the order is that
// of the texts, not of time. Callers that need ascending stamps have to sort.
std::vector<std::int64_t> finish_timestamps(const std::vector<std::string>& texts) {
    std::vector<std::int64_t> out;
    for (const auto& t : texts) {
        if (const auto seconds = parse_date_time(t)) out.push_back(*seconds);
    }
    return out;
}

// ---- book distributions ----

std::vector<ProgressBucket> progress_buckets(const std::vector<ProgressPercentRow>& rows) {
    // The bounds are inclusive whole numbers that cover 0 to 100 without gap or overlap, so a
    // clamped value falls into exactly one bucket. Moving one edge means moving its neighbour too.
    std::vector<ProgressBucket> buckets{{"Not Started", 0, 0, 0},      {"Just Started", 1, 25, 0},
                                        {"Getting Into It", 26, 50, 0}, {"Halfway Through", 51, 75, 0},
                                        {"Almost Done", 76, 99, 0},     {"Completed", 100, 100, 0}};
    for (const auto& row : rows) {
        const double koreader = row.koreader_progress_percent.value_or(0.0);
        const double kobo = row.kobo_progress_percent.value_or(0.0);
        // std::max(a, b) returns a when either one is NaN, so a NaN in second place is ignored but
        // one in first place would win; hence the test of the first value. If both are NaN the
        // next line makes it 0.
        const double p = std::isnan(koreader) ? kobo : std::max(koreader, kobo);
        const double clamped = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 100.0);
        // The fraction is cut off so that values between two buckets have a home: 25.9 counts as
        // 25, 99.9 as 99 and not as completed, and 0.6 as not started.
        const auto whole = static_cast<std::int64_t>(clamped);
        for (auto& b : buckets) {
            if (whole >= b.min && whole <= b.max) {
                ++b.count;
                break;
            }
        }
    }
    return buckets;
}

// Takes no scope: the three figures cover all of the user's progress rows, and books without such
// a row do not appear. The first two skip rows without a rating or status, whereas a row with no
// progress counts as "Not Started", so their totals may differ.
BookDistributions book_distributions(db::Connection& conn, std::int64_t user_id) {
    BookDistributions out;
    out.rating_distribution = conn.fetch_all<RatingCount>(
        "SELECT personal_rating AS rating, COUNT(*) AS count FROM user_book_progress WHERE user_id = ? AND "
        "personal_rating IS NOT NULL GROUP BY personal_rating ORDER BY personal_rating",
        user_id);
    out.status_distribution = conn.fetch_all<StatusCount>(
        "SELECT read_status AS status, COUNT(*) AS count FROM user_book_progress WHERE user_id = ? AND read_status IS NOT "
        "NULL AND read_status != 'UNSET' GROUP BY read_status ORDER BY read_status",
        user_id);
    out.progress_distribution = progress_buckets(conn.fetch_all<ProgressPercentRow>(
        "SELECT koreader_progress_percent, kobo_progress_percent FROM user_book_progress WHERE user_id = ?", user_id));
    return out;
}

// The LEFT JOIN matters: a book without a progress row shows a NULL status here and is counted as
// unset, together with rows that say so themselves. This complements the status distribution,
// which leaves both out.
std::int64_t unset_count(db::Connection& conn, const StatsSql& scope, std::int64_t user_id) {
    const std::string sql =
        fmt::format("SELECT COUNT(*) {} {} WHERE {} AND (ubp.read_status IS NULL OR ubp.read_status = 'UNSET')",
                    scope.from(), agg::user_progress_join(user_id), scope.where);
    return agg::fetch_scalar(conn, sql, scope.binds);
}

// ---- scoped statistics ----

ReadingSurvival reading_survival(db::Connection& conn, const StatsSql& scope, std::int64_t user_id) {
    static constexpr std::array<std::int64_t, 7> thresholds{0, 10, 25, 50, 75, 90, 100};
    std::vector<std::string> sums;
    // A comparison is 1 or 0 in SQLite, so its SUM counts the books at or above the threshold.
    // Over no started books the SUM is NULL, which COALESCE turns into 0 for the plain integer
    // reads below.
    for (const auto t : thresholds) sums.push_back(fmt::format("COALESCE(SUM(p >= {}), 0)", t));
    // Takes the first progress that is not 0, in the order PDF, EPUB-like, comic, KOReader, Kobo,
    // and not the highest. NULLIF turns 0 into NULL so that COALESCE moves on: with PDF 0, EPUB 40
    // and Kobo 90, p is 40. The outer filter drops books that were not started.
    const std::string sql = fmt::format(
        "SELECT {} FROM (SELECT {} AS p {} {} {} WHERE {}) WHERE p > 0", join(sums, ", "),
        "COALESCE(NULLIF(fpp.pdf_pct, 0), NULLIF(fpp.epub_pct, 0), NULLIF(fpp.cbx_pct, 0), "
        "NULLIF(ubp.koreader_progress_percent, 0), NULLIF(ubp.kobo_progress_percent, 0), 0)",
        scope.from(), agg::user_progress_join(user_id), agg::file_progress_join(user_id), scope.where);
    auto st = conn.prepare(sql);
    // The user id and the thresholds are part of the text, so the scope's values are the only
    // placeholders and their order is enough.
    bind_list(*st, scope.binds);
    if (!st->step()) throw DatabaseError::row_not_found();
    const db::Row row = st->row();
    ReadingSurvival out;
    out.thresholds.assign(thresholds.begin(), thresholds.end());
    // The count 7 has to match the thresholds array: one selected column belongs to each
    // threshold, in the same order.
    for (int i = 0; i < 7; ++i) out.survival_counts.push_back(row.get<std::int64_t>(i));
    // Every selected book has p > 0 and so passes threshold 0, which makes the first count the
    // number of started books. It has to stay first in the array.
    out.total_started = out.survival_counts.front();
    for (const auto n : out.survival_counts) {
        // With 40 books started and 10 of them at or above a threshold the value is 25.0. The test
        // keeps an empty selection at 0 and avoids dividing by zero.
        out.survival_values.push_back(
            out.total_started > 0 ? static_cast<double>(n) / static_cast<double>(out.total_started) * 100.0 : 0.0);
    }
    return out;
}

PublicationEra publication_era(db::Connection& conn, const StatsSql& scope, std::int64_t user_id) {
    // Shared by both statements below, so they select the same rated books and take the same
    // binds. The inner join and the rating test leave out books the user has not rated.
    const std::string inner = fmt::format(
        "SELECT {} AS y, ubp.personal_rating AS r {} JOIN user_book_progress ubp ON ubp.book_id = b.id AND ubp.user_id = {} "
        "WHERE {} AND ubp.personal_rating > 0 AND bm.published_date IS NOT NULL AND bm.published_date != ''",
        agg::published_year_expr, joined_from, user_id, scope.where);
    PublicationEra out;
    // Counts all rated books with a date text, including those whose year falls outside the range
    // of the decades, so the decade counts may add up to less.
    out.total_rated = agg::fetch_scalar(conn, fmt::format("SELECT COUNT(*) FROM ({})", inner), scope.binds);
    // Integer division groups the years: 1987 / 10 * 10 = 1980. A date without leading digits
    // casts to 0 and is stopped by the BETWEEN.
    const std::string decades_sql = fmt::format(
        "SELECT (y / 10) * 10 AS decade, COALESCE(SUM(r BETWEEN 1 AND 2), 0) AS band_1_2, COALESCE(SUM(r BETWEEN 3 AND 4), "
        "0) AS band_3_4, COALESCE(SUM(r BETWEEN 5 AND 6), 0) AS band_5_6, COALESCE(SUM(r BETWEEN 7 AND 8), 0) AS band_7_8, "
        "COALESCE(SUM(r >= 9), 0) AS band_9_plus, COALESCE(SUM(r), 0) AS rating_sum, COUNT(*) AS rated_count FROM ({}) "
        "WHERE y BETWEEN 1900 AND 2030 GROUP BY decade ORDER BY decade",
        inner);
    auto st = conn.prepare(decades_sql);
    bind_list(*st, scope.binds);
    std::optional<double> best;
    while (st->step()) {
        const db::Row r = st->row();
        DecadeRating d;
        d.decade = fmt::format("{}s", r.get<std::int64_t>("decade"));
        // The order of the names fixes the order of the counts, which carry no labels of their
        // own.
        for (const auto* band : {"band_1_2", "band_3_4", "band_5_6", "band_7_8", "band_9_plus"}) {
            d.counts.push_back(r.get<std::int64_t>(band));
        }
        const std::int64_t rated = r.get<std::int64_t>("rated_count");
        d.avg_rating = rated > 0 ? static_cast<double>(r.get<std::int64_t>("rating_sum")) / static_cast<double>(rated) : 0.0;
        // Decades come in ascending order and only a strictly higher average replaces the best, so
        // of two equal decades the earlier one stays.
        if (!best || d.avg_rating > *best) {
            best = d.avg_rating;
            out.best_decade = d.decade;
        }
        out.decades.push_back(std::move(d));
    }
    // Rounded to one decimal for the answer, after the best was chosen on the exact averages: 7.46
    // becomes 74.6, then 75, then 7.5.
    out.best_avg_rating = best ? static_cast<double>(agg::round_half_away(*best * 10.0)) / 10.0 : 0.0;
    return out;
}

// Builds the mean of the ratings above 0: with 4, NULL and 5 it is 9 * 1.0 / 2 = 4.5, so a missing
// rating does not count as 0. columns must not be empty, as the empty parentheses would not be
// valid SQL. The names are pasted into the text, so they have to be constants of the program.
std::string external_rating_expr(std::span<const std::string_view> columns, std::optional<std::string_view> fallback) {
    std::vector<std::string> present;
    std::vector<std::string> values;
    for (const auto c : columns) {
        present.push_back(fmt::format("(COALESCE(bm.{}, 0) > 0)", c));
        values.push_back(fmt::format("(CASE WHEN COALESCE(bm.{0}, 0) > 0 THEN bm.{0} ELSE 0 END)", c));
    }
    // Used when no listed column has a rating. The plain 0 serves callers that read "greater than
    // 0" as "has a rating".
    const std::string f = fallback ? fmt::format("COALESCE(bm.{}, 0)", *fallback) : std::string("0");
    // The factor 1.0 forces real division; two whole ratings 4 and 5 would otherwise average to 4.
    return fmt::format("(CASE WHEN ({0}) > 0 THEN ({1}) * 1.0 / ({0}) ELSE {2} END)", join(present, " + "),
                       join(values, " + "), f);
}

// A keyword matches anywhere in a category name, and LIKE ignores ASCII case. The words are put
// between quotes as they are, so the list has to hold constants without a quote character, and at
// least one of them, or the WHERE would be empty.
std::string category_keyword_filter(std::span<const std::string_view> keywords) {
    std::vector<std::string> terms;
    for (const auto k : keywords) terms.push_back(fmt::format("gc.name LIKE '%{}%'", k));
    // The keywords are matched once per category, not once per mapping row: the matching
    // categories' books are then read from the (category_id, book_id) index.
    return fmt::format(
        "b.id IN (SELECT gm.book_id FROM book_metadata_category_mapping gm WHERE gm.category_id IN (SELECT gc.id FROM "
        "category gc WHERE {}))",
        join(terms, " OR "));
}

namespace {

std::string_view series_status(const SeriesProgressRow& s) {
    // Books given up on do not stand in the way of completion: with 5 owned, 1 abandoned and 4
    // read, 4 are countable and the series is completed.
    const std::int64_t countable = s.books_owned - s.books_abandoned - s.books_wont_read;
    // The test for a positive number matters when every book was abandoned: 0 read would equal 0
    // countable and pass as completed.
    if (countable > 0 && s.books_read == countable) return "completed";
    if (s.books_reading > 0) return "in-progress";
    // Checked after the books being read now, so one active book outweighs a paused one. A paused
    // book counts only next to a finished one; otherwise the later checks decide.
    if (s.books_paused > 0 && s.books_read > 0) return "paused";
    if (s.books_read > 0 || s.books_partially_read > 0) return "in-progress";
    if (s.books_abandoned > 0 || s.books_wont_read > 0) return "abandoned";
    return "not-started";
}

// Position of each status in the list, lowest first. Whatever is not named, here "abandoned", goes
// last. The texts have to match those of series_status, or a series would sink to the end.
int status_rank(std::string_view status) {
    if (status == "in-progress") return 0;
    if (status == "paused") return 1;
    if (status == "not-started") return 2;
    if (status == "completed") return 3;
    return 4;
}

}  // namespace

SeriesProgress series_progress_entry(const SeriesProgressRow& row) {
    SeriesProgress s;
    s.name = row.name;
    s.books_owned = row.books_owned;
    s.books_read = row.books_read;
    s.books_reading = row.books_reading;
    s.books_partially_read = row.books_partially_read;
    s.books_paused = row.books_paused;
    s.books_abandoned = row.books_abandoned;
    s.books_wont_read = row.books_wont_read;
    // The rest after the named groups, which do not overlap, so it cannot fall below 0. Books
    // without a status row, unset ones and those with a status not named in the statement end up
    // here.
    s.books_unread = row.books_owned - row.books_read - row.books_reading - row.books_partially_read - row.books_paused -
                     row.books_abandoned - row.books_wont_read;
    s.total_in_series = row.total_in_series;
    const std::int64_t countable = row.books_owned - row.books_abandoned - row.books_wont_read;
    // Measured against the countable books, as in series_status: 2 read of 5 owned with 1
    // abandoned is 2 / 4, or 50. With nothing countable it is 0.
    s.completion_percentage =
        countable > 0 ? agg::round_half_away(static_cast<double>(row.books_read) / static_cast<double>(countable) * 100.0)
                      : 0;
    // Left unset without a rating, so "no rating" stays distinct from an average of 0; the
    // external average below works the same way.
    if (row.rated_count > 0) {
        s.avg_personal_rating = static_cast<double>(row.rating_sum) / static_cast<double>(row.rated_count);
    }
    if (row.ext_count > 0) s.avg_external_rating = row.ext_sum / static_cast<double>(row.ext_count);
    if (row.next_unread_key) {
        // The first bar is the separator, because the padded number before it holds none; a bar
        // inside the title stays part of the title.
        const auto bar = row.next_unread_key->find('|');
        if (bar != std::string::npos) s.next_unread = row.next_unread_key->substr(bar + 1);
    }
    s.status = std::string(series_status(row));
    return s;
}

// Orders by status group, then by more books owned, then by name. Works on finished entries, since
// status comes from series_progress_entry and not from the statement.
void series_order(std::vector<SeriesProgress>& series) {
    std::stable_sort(series.begin(), series.end(), [](const SeriesProgress& a, const SeriesProgress& b) {
        const int ra = status_rank(a.status), rb = status_rank(b.status);
        if (ra != rb) return ra < rb;
        if (a.books_owned != b.books_owned) return a.books_owned > b.books_owned;
        return a.name < b.name;
    });
}

std::vector<SeriesProgress> series_progress(db::Connection& conn, const StatsSql& scope, std::int64_t user_id,
                                            std::optional<std::int64_t> limit) {
    static constexpr std::array<std::string_view, 3> providers{"goodreads_rating", "amazon_rating", "hardcover_rating"};
    const std::string e = external_rating_expr(providers, std::nullopt);
    // Three rules sit in this text. next_unread_key is the MIN of texts, so the number is padded
    // to 14 characters: 2.5 becomes "0000000002.500" and sorts before 10. A missing or zero number
    // counts as 999 and comes late. PAUSED and PARTIALLY_READ are not excluded, so such a book can
    // be the next unread one.
    const std::string sql = fmt::format(
        "SELECT bm.series_name AS name, COUNT(*) AS books_owned, COALESCE(SUM(ubp.read_status = 'READ'), 0) AS books_read, "
        "COALESCE(SUM(ubp.read_status IN ('READING', 'RE_READING')), 0) AS books_reading, COALESCE(SUM(ubp.read_status = "
        "'PARTIALLY_READ'), 0) AS books_partially_read, COALESCE(SUM(ubp.read_status = 'PAUSED'), 0) AS books_paused, "
        "COALESCE(SUM(ubp.read_status = 'ABANDONED'), 0) AS books_abandoned, COALESCE(SUM(ubp.read_status = 'WONT_READ'), "
        "0) AS books_wont_read, MAX(CASE WHEN bm.series_total > 0 THEN bm.series_total END) AS total_in_series, "
        "COALESCE(SUM(CASE WHEN ubp.personal_rating > 0 THEN ubp.personal_rating ELSE 0 END), 0) AS rating_sum, "
        "COALESCE(SUM(ubp.personal_rating > 0), 0) AS rated_count, CAST(COALESCE(SUM(CASE WHEN {0} > 0 THEN {0} ELSE 0 "
        "END), 0) AS REAL) AS ext_sum, COALESCE(SUM({0} > 0), 0) AS ext_count, MIN(CASE WHEN ubp.read_status IS NULL OR "
        "ubp.read_status NOT IN ('READ', 'READING', 'RE_READING', 'ABANDONED', 'WONT_READ') THEN printf('%014.3f', CASE "
        "WHEN COALESCE(bm.series_number, 0) = 0 THEN 999 ELSE bm.series_number END) || '|' || bm.title END) AS "
        "next_unread_key {1} {2} WHERE {3} AND bm.series_name IS NOT NULL AND TRIM(bm.series_name) != '' GROUP BY "
        "bm.series_name",
        e, joined_from, agg::user_progress_join(user_id), scope.where);
    std::vector<SeriesProgress> out;
    for (const auto& row : fetch_rows<SeriesProgressRow>(conn, sql, scope.binds)) out.push_back(series_progress_entry(row));
    series_order(out);
    // Applied after sorting and not as a LIMIT in the statement, because the order depends on the
    // status computed here.
    if (limit) {
        // A limit of 0 or less keeps one series; the clamp also prevents a negative number from
        // turning into a huge size_t.
        const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(*limit, 1));
        if (out.size() > keep) out.resize(keep);
    }
    return out;
}

namespace {

// The size has to equal the number of words: a place left over would hold an empty keyword, whose
// pattern '%%' matches every category name.
constexpr std::array<std::string_view, 15> intellectual_keywords{
    "philosophy", "history",     "biography", "politics",  "psychology", "economics",   "mathematics", "engineering",
    "medicine",   "law",         "education", "sociology", "nonfiction", "non-fiction", "academic"};
// Keywords match inside longer names, so lists can overlap: an "autobiography" category also
// contains "biography" and counts for the list above as well.
constexpr std::array<std::string_view, 8> emotional_keywords{
    "romance", "memoir", "poetry", "drama", "self-help", "autobiography", "literary fiction", "coming of age"};
constexpr std::array<std::string_view, 13> mainstream_keywords{
    "thriller",  "mystery", "crime",      "suspense",      "horror", "fantasy", "science fiction",
    "adventure", "true crime", "humor", "graphic novel", "manga",  "comic"};
constexpr std::array<std::string_view, 8> classic_keywords{"classic", "mythology", "folklore", "fairy tale",
                                                           "ancient", "medieval",  "victorian", "gothic"};

// Rounds first and then limits, so 99.5 gives 100 and anything beyond stays there; a NaN becomes 0
// in round_half_away.
std::int64_t clamped_score(double value) { return std::clamp<std::int64_t>(agg::round_half_away(value), 0, 100); }

// Divides as doubles, because whole numbers would cut 3 / 4 to 0. There is no test for b = 0:
// callers check the divisor first, as they do for rated_books.
double ratio(std::int64_t a, std::int64_t b) { return static_cast<double>(a) / static_cast<double>(b); }

// A count of its own, used by both profiles. It reads bm itself, so it takes the joined FROM text
// whatever the scope's conditions mention.
std::string distinct_languages_sql(const StatsSql& scope) {
    return fmt::format("SELECT COUNT(DISTINCT bm.language) {} WHERE {} AND bm.language IS NOT NULL AND bm.language != ''",
                       joined_from, scope.where);
}

}  // namespace

std::optional<ReadingDnaProfile> reading_dna_scores(const ReadingDnaCounts& c) {
    // Nearly all scores divide by the number of books, so an empty selection has no profile and
    // not one full of zeros.
    if (c.total_books == 0) return std::nullopt;
    const std::int64_t t = c.total_books;
    const double td = static_cast<double>(t);
    ReadingDnaProfile p;
    // The first language earns nothing; a second gives 12.5 points and a third reaches the cap of
    // 25.
    const double languages = c.distinct_languages >= 2 ? static_cast<double>(c.distinct_languages - 1) : 0.0;
    // 100 books with 20 genres and 3 languages: 20 / 40 * 75 = 37.5 plus 25 is 62.5, rounded to
    // 63. The floor of 1 matters for one or two books, where 0.4 per book would divide by less
    // than one.
    p.adventurous = clamped_score(std::min(static_cast<double>(c.distinct_genres) / std::max(0.4 * td, 1.0) * 75.0, 75.0) +
                                  std::min(languages * 12.5, 25.0));
    // The 40 points for high ratings are a share of the rated books, not of all books, so that
    // part needs its own test. 50 of 100 read, with 10 of 20 ratings high, gives 30 + 20 = 50.
    p.perfectionist = clamped_score(ratio(c.read_books, t) * 60.0 +
                                    (c.rated_books >= 1 ? ratio(c.high_rated_books, c.rated_books) * 40.0 : 0.0));
    p.intellectual = clamped_score(ratio(c.intellectual_books, t) * 70.0 + ratio(c.books_over_400_pages, t) * 30.0);
    p.emotional = clamped_score(ratio(c.rated_books, t) * 30.0 + ratio(c.emotional_books, t) * 70.0);
    // The parts may overlap: one long, numbered book that is past the middle adds to all three.
    // The weights 40, 35 and 25 still keep the sum at 100 or less.
    p.patient = clamped_score(ratio(c.books_over_500_pages, t) * 40.0 + ratio(c.numbered_series_books, t) * 35.0 +
                              ratio(c.books_past_50_percent, t) * 25.0);
    p.social = clamped_score(ratio(c.mainstream_books, t) * 50.0 + ratio(c.popular_books, t) * 50.0);
    p.nostalgic = clamped_score(ratio(c.old_books, t) * 60.0 + ratio(c.classic_books, t) * 40.0);
    // The size of the selection alone earns up to 40 points, reached at 100 books. The last part
    // is the share of the very long books that were read, and is skipped when there are none.
    p.ambitious = clamped_score(std::min(0.4 * td, 40.0) + ratio(c.books_over_600_pages, t) * 35.0 +
                                (c.books_over_600_pages >= 1
                                     ? ratio(c.read_books_over_600_pages, c.books_over_600_pages) * 25.0
                                     : 0.0));
    return p;
}

// One row of counts from one pass: the inner select computes the flags per book and the outer one
// adds them up. A comparison with NULL is NULL and ignored by SUM, so a book without pages or
// status counts for neither side. Years of 0, from dates without leading digits, are kept out of
// old_books by year > 0. The binds belong to the scope's WHERE alone.
std::string reading_dna_counts_sql(const StatsSql& scope, std::int64_t user_id, std::int64_t old_before_year) {
    return fmt::format(
        "SELECT COUNT(*) AS total_books, COALESCE(SUM(status = 'READ'), 0) AS read_books, COALESCE(SUM(rating > 0), 0) AS "
        "rated_books, COALESCE(SUM(rating >= 4), 0) AS high_rated_books, COALESCE(SUM(intellectual), 0) AS "
        "intellectual_books, COALESCE(SUM(pages > 400), 0) AS books_over_400_pages, COALESCE(SUM(emotional), 0) AS "
        "emotional_books, COALESCE(SUM(pages > 500), 0) AS books_over_500_pages, COALESCE(SUM(numbered_series), 0) AS "
        "numbered_series_books, COALESCE(SUM(p > 50), 0) AS books_past_50_percent, COALESCE(SUM(mainstream), 0) AS "
        "mainstream_books, COALESCE(SUM(popular), 0) AS popular_books, COALESCE(SUM(year > 0 AND year < {}), 0) AS "
        "old_books, COALESCE(SUM(classic), 0) AS classic_books, COALESCE(SUM(pages > 600), 0) AS books_over_600_pages, "
        "COALESCE(SUM(pages > 600 AND status = 'READ'), 0) AS read_books_over_600_pages FROM (SELECT ubp.read_status AS "
        "status, ubp.personal_rating AS rating, bm.page_count AS pages, {} AS year, {} AS p, (bm.series_name IS NOT NULL "
        "AND bm.series_name != '' AND COALESCE(bm.series_number, 0) != 0) AS numbered_series, (bm.goodreads_review_count > "
        "10000 OR bm.amazon_review_count > 2000) AS popular, ({}) AS intellectual, ({}) AS emotional, ({}) AS mainstream, "
        "({}) AS classic {} {} {} WHERE {})",
        old_before_year, agg::published_year_expr, agg::max_progress_expr, category_keyword_filter(intellectual_keywords),
        category_keyword_filter(emotional_keywords), category_keyword_filter(mainstream_keywords),
        category_keyword_filter(classic_keywords), joined_from, agg::user_progress_join(user_id),
        agg::file_progress_join(user_id), scope.where);
}

runtime::Task<ReadingDna> reading_dna(const db::Database& db, StatsSql scope, std::int64_t user_id,
                                      std::int64_t old_before_year) {
    const std::string counts_sql = reading_dna_counts_sql(scope, user_id, old_before_year);
    // A statement of its own because the join repeats a book for each of its categories, which
    // would inflate the other counts. Names that differ only in case count once.
    const std::string genres_sql = fmt::format(
        "SELECT COUNT(DISTINCT lower(gc.name)) {} JOIN book_metadata_category_mapping gm ON gm.book_id = b.id JOIN category "
        "gc ON gm.category_id = gc.id WHERE {}",
        scope.from(), scope.where);
    const std::string languages_sql = distinct_languages_sql(scope);
    // The set waits for every member, so the members may read this frame's texts and binds.
    auto counts = [&](db::Connection& c) {
        auto st = c.prepare(counts_sql);
        bind_list(*st, scope.binds);
        if (!st->step()) throw DatabaseError::row_not_found();
        return ReadingDnaCounts::from_row(st->row());
    };
    auto genres = [&](db::Connection& c) { return agg::fetch_scalar(c, genres_sql, scope.binds); };
    auto languages = [&](db::Connection& c) { return agg::fetch_scalar(c, languages_sql, scope.binds); };
    // The order of the members decides the order of the tuple taken apart on the next line; the
    // genre and language counts have the same type, so swapping them would compile.
    auto set = agg::read_together(db, std::move(counts), std::move(genres), std::move(languages));
    auto [row, genre_count, language_count] = co_await std::move(set);
    ReadingDna out;
    out.counts = row;
    // The decoded row holds 0 in both distinct counts. They have to be filled before
    // reading_dna_scores runs, or the score for variety would lack its input.
    out.counts.distinct_genres = genre_count;
    out.counts.distinct_languages = language_count;
    out.total_books = out.counts.total_books;
    out.profile = reading_dna_scores(out.counts);
    co_return out;
}

std::vector<RatingTasteEntry> rating_taste(db::Connection& conn, const StatsSql& scope, std::int64_t user_id,
                                           std::int64_t limit) {
    static constexpr std::array<std::string_view, 5> providers{"goodreads_rating", "amazon_rating", "hardcover_rating",
                                                               "lubimyczytac_rating", "ranobedb_rating"};
    // The external rating is computed once in the inner select, so filter and output use the same
    // value; it falls back to the book's own rating column when no provider has one. Ties in the
    // personal rating go by book id, which makes the cut of the LIMIT repeatable. A negative limit
    // means no limit in SQLite.
    const std::string sql = fmt::format(
        "SELECT book_id, title, personal_rating, external_rating FROM (SELECT b.id AS book_id, bm.title, "
        "ubp.personal_rating, {} AS external_rating {} JOIN user_book_progress ubp ON ubp.book_id = b.id AND ubp.user_id = "
        "{} WHERE {} AND ubp.personal_rating > 0) WHERE external_rating > 0 ORDER BY personal_rating DESC, book_id ASC "
        "LIMIT {}",
        external_rating_expr(providers, "rating"), joined_from, user_id, scope.where, limit);
    return fetch_rows<RatingTasteEntry>(conn, sql, scope.binds);
}

std::vector<BookLengthEntry> book_length(db::Connection& conn, const StatsSql& scope, std::int64_t user_id,
                                         std::int64_t limit) {
    // Books need both a rating and a page count above 0, which the decoder relies on when it reads
    // the two as plain integers; the status may be missing. Equal ratings go by book id, so the
    // same books survive the LIMIT each time.
    const std::string sql = fmt::format(
        "SELECT b.id AS book_id, bm.title, bm.page_count, ubp.personal_rating, ubp.read_status {} JOIN user_book_progress "
        "ubp ON ubp.book_id = b.id AND ubp.user_id = {} WHERE {} AND ubp.personal_rating > 0 AND bm.page_count > 0 ORDER "
        "BY ubp.personal_rating DESC, b.id ASC LIMIT {}",
        joined_from, user_id, scope.where, limit);
    return fetch_rows<BookLengthEntry>(conn, sql, scope.binds);
}

// Oldest month first, ending with the month of today: February 2024 with months = 3 gives 2023-12,
// 2024-01, 2024-02. The keys are made backwards and then reversed. Zero or fewer months gives an
// empty list.
std::vector<std::string> recent_month_keys(const CivilDate& today, std::int64_t months) {
    std::vector<std::string> keys;
    std::int64_t year = today.year;
    int month = static_cast<int>(today.month);
    for (std::int64_t i = 0; i < months; ++i) {
        keys.push_back(fmt::format("{:04}-{:02}", year, month));
        // Stepping back from January lands on December of the year before; the month would
        // otherwise become 0.
        if (--month == 0) {
            month = 12;
            --year;
        }
    }
    std::reverse(keys.begin(), keys.end());
    return keys;
}

std::vector<agg::MonthAddedFinished> reading_debt(db::Connection& conn, const StatsSql& scope, std::int64_t user_id,
                                                  const CivilDate& today, std::int64_t months) {
    // months has to be at least 1, because the next line reads the first key, and front() of an
    // empty vector is undefined.
    const std::vector<std::string> keys = recent_month_keys(today, months);
    const std::string start = keys.front() + "-01";
    const std::string f = scope.from();
    // The dates are compared as text from the first day of the oldest month, and the first seven
    // characters form the same "YYYY-MM" key that recent_month_keys makes. The start is text built
    // here from numbers, so it is written into the statement and the scope's binds keep their
    // positions.
    const std::string added_sql = fmt::format(
        "SELECT substr(b.added_on, 1, 7) AS m, COUNT(*) {} WHERE {} AND b.added_on >= '{}' GROUP BY m", f, scope.where,
        start);
    const std::string finished_sql = fmt::format(
        "SELECT substr(ubp.date_finished, 1, 7) AS m, COUNT(*) {} JOIN user_book_progress ubp ON ubp.book_id = b.id AND "
        "ubp.user_id = {} WHERE {} AND ubp.date_finished >= '{}' GROUP BY m",
        f, user_id, scope.where, start);
    // A repeated month key keeps the later row.
    std::map<std::string, std::int64_t> added;
    for (auto& [m, n] : agg::fetch_key_counts(conn, added_sql, scope.binds)) added.insert_or_assign(std::move(m), n);
    std::map<std::string, std::int64_t> finished;
    for (auto& [m, n] : agg::fetch_key_counts(conn, finished_sql, scope.binds)) finished.insert_or_assign(std::move(m), n);
    std::vector<agg::MonthAddedFinished> out;
    // The key list decides what is returned: a month without rows gets 0, so the series has no
    // holes, and rows under any other key, such as a later month, are left out.
    for (const auto& key : keys) {
        const auto a = added.find(key);
        const auto f2 = finished.find(key);
        out.push_back({key, a == added.end() ? 0 : a->second, f2 == finished.end() ? 0 : f2->second});
    }
    return out;
}

std::optional<ReadingHabitProfile> reading_habit_scores(const ReadingHabitCounts& c,
                                                        const std::vector<std::string>& finish_dates) {
    // As in reading_dna_scores, no books means no profile; the divisions by t below rely on it.
    if (c.total_books == 0) return std::nullopt;
    const std::int64_t t = c.total_books;
    ReadingHabitProfile p;
    std::vector<std::int64_t> stamps = finish_timestamps(finish_dates);
    // The statement sorts the dates as text, which is not time order once zones or different
    // spellings mix, and consistency_score needs ascending stamps.
    std::sort(stamps.begin(), stamps.end());
    p.consistency = std::clamp<std::int64_t>(agg::consistency_score(stamps), 0, 100);
    // One active book gives 10, two give 30, three 50; five would give 90 and are cut to 75 two
    // lines on. Zero falls into the first branch and gives 0.
    const double active = c.active_books <= 1 ? static_cast<double>(c.active_books) * 10.0
                                              : static_cast<double>(c.active_books - 1) * 20.0 + 10.0;
    p.multitasking = clamped_score(std::min(static_cast<double>(c.partial_books) * 5.0, 25.0) + std::min(active, 75.0));
    // 20 started, 2 abandoned and 15 completed: 0.9 * 25 + 0.75 * 75 = 78.75, rounded to 79. With
    // nothing started the score is 0, which also avoids the division.
    p.completionism = c.started_books == 0 ? 0
                                           : clamped_score((1.0 - ratio(c.abandoned_books, c.started_books)) * 25.0 +
                                                           ratio(c.completed_books, c.started_books) * 75.0);
    // Half a point per year between the oldest and the newest book, so 50 years reach the cap of
    // 25. A span needs two dated books.
    const double years = c.books_with_year >= 2
                             ? std::min(static_cast<double>(c.max_year.value_or(0) - c.min_year.value_or(0)) * 0.5, 25.0)
                             : 0.0;
    const double languages =
        c.distinct_languages >= 2 ? std::min(static_cast<double>(c.distinct_languages - 1) * 7.5, 15.0) : 0.0;
    // Author variety is the number of distinct authors per book: 40 authors over 100 books give 24
    // of 60 points. Years and languages add at most 25 and 15.
    p.exploration = clamped_score(
        std::min(static_cast<double>(c.distinct_authors) / static_cast<double>(std::max<std::int64_t>(t, 1)) * 60.0, 60.0) +
        years + languages);
    // The three parts have different bases: rated books among the completed, books with a status
    // among all, numbered books among those in a series. Without any series the last part is given
    // in full, so it costs nothing to own only single books.
    p.organization = clamped_score((c.completed_books > 0 ? ratio(c.rated_completed_books, c.completed_books) * 40.0 : 0.0) +
                                   ratio(c.status_set_books, t) * 35.0 +
                                   (c.series_books > 0 ? ratio(c.numbered_series_books, c.series_books) * 25.0 : 25.0));
    // An average of 350 pages gives 35 points and 10 of 100 books past 75 percent give 4, so 39;
    // the page part is capped at an average of 600. Without any page count the score is 0.
    p.intensity = c.books_with_pages == 0
                      ? 0
                      : clamped_score(std::min(ratio(c.deep_read_books, t) * 40.0, 40.0) +
                                      std::min(ratio(c.pages_sum, c.books_with_pages) / 10.0, 60.0));
    // Without a series of two or more numbered books there is no order to judge, so that part
    // gives 25, half of its 50 points.
    p.methodology = clamped_score((c.multi_book_series > 0 ? ratio(c.ordered_series, c.multi_book_series) * 50.0 : 25.0) +
                                  std::min(static_cast<double>(c.deep_dive_authors) * 10.0, 30.0) +
                                  std::min(static_cast<double>(c.focused_genres) * 5.0, 20.0));
    // The caps are reached with 3 active books, 6 recent completions and 4 almost done ones;
    // together they make 100.
    p.momentum = clamped_score(std::min(static_cast<double>(c.active_books) * 10.0, 30.0) +
                               std::min(static_cast<double>(c.recent_completions) * 7.5, 45.0) +
                               std::min(static_cast<double>(c.almost_done_books) * 8.0, 25.0));
    return p;
}

// Moves back six calendar months and keeps the time of day. The result has no zone and is meant
// for the cutoff of reading_habits, which reads it with julianday.
std::string six_months_before(std::int64_t now_seconds) {
    const std::int64_t days = now_seconds >= 0 ? now_seconds / 86400 : (now_seconds - 86399) / 86400;
    const std::int64_t second_of_day = now_seconds - days * 86400;
    const CivilDate today = civil_from_days(days);
    std::int64_t year = today.year;
    unsigned month = today.month;
    // July to December stay in the same year; January to June move to July to December of the year
    // before, so February 2024 gives August 2023.
    if (month >= 7) {
        month -= 6;
    } else {
        month += 6;
        --year;
    }
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned length = lengths[month - 1] + (month == 2 && leap ? 1 : 0);
    // The target month may be shorter: 31 August 2024 becomes 29 February 2024 and not a date that
    // does not exist. The leap test uses the target year, which has already been stepped back
    // where needed.
    const unsigned day = std::min(today.day, length);
    return fmt::format("{}T{:02}:{:02}:{:02}", format_date({year, month, day}), second_of_day / 3600,
                       second_of_day / 60 % 60, second_of_day % 60);
}

// Runs six statements side by side, merges the author and category rows in memory and then scores.
// recent_cutoff is written between quotes into the statement, so it has to be text the program
// made itself, such as the result of six_months_before.
runtime::Task<ReadingHabits> reading_habits(const db::Database& db, StatsSql scope, std::int64_t user_id,
                                            std::string recent_cutoff) {
    const std::string f = scope.from();
    const std::string u = agg::user_progress_join(user_id);
    // COALESCE(status, '') is needed around NOT IN and !=: a NULL status would make the test NULL,
    // and a half-read book without a status would be missed. The limits are strict, so a progress
    // of exactly 10 or 90 is not partial. The least and greatest year have no COALESCE and are
    // NULL when no book has a year.
    const std::string counts_sql = fmt::format(
        "SELECT COUNT(*) AS total_books, COALESCE(SUM(status IN ('READING', 'RE_READING')), 0) AS active_books, "
        "COALESCE(SUM(COALESCE(status, '') NOT IN ('READING', 'RE_READING', 'READ') AND p > 10 AND p < 90), 0) AS "
        "partial_books, COALESCE(SUM(status IN ('READ', 'ABANDONED', 'READING', 'RE_READING') OR p > 0), 0) AS "
        "started_books, COALESCE(SUM(status = 'READ'), 0) AS completed_books, COALESCE(SUM(status = 'ABANDONED'), 0) AS "
        "abandoned_books, COALESCE(SUM(year > 0), 0) AS books_with_year, MIN(CASE WHEN year > 0 THEN year END) AS "
        "min_year, MAX(CASE WHEN year > 0 THEN year END) AS max_year, COALESCE(SUM(status = 'READ' AND rating > 0), 0) AS "
        "rated_completed_books, COALESCE(SUM(status IS NOT NULL AND status != 'UNSET'), 0) AS status_set_books, "
        "COALESCE(SUM(in_series), 0) AS series_books, COALESCE(SUM(in_series AND numbered), 0) AS numbered_series_books, "
        "COALESCE(SUM(pages > 0), 0) AS books_with_pages, COALESCE(SUM(CASE WHEN pages > 0 THEN pages ELSE 0 END), 0) AS "
        "pages_sum, COALESCE(SUM(p > 75), 0) AS deep_read_books, COALESCE(SUM(status = 'READ' AND julianday(finished) > "
        "julianday('{}')), 0) AS recent_completions, COALESCE(SUM(p > 70 AND p < 100 AND COALESCE(status, '') != 'READ'), "
        "0) AS almost_done_books FROM (SELECT ubp.read_status AS status, ubp.personal_rating AS rating, ubp.date_finished "
        "AS finished, {} AS year, bm.page_count AS pages, {} AS p, (bm.series_name IS NOT NULL AND bm.series_name != '') "
        "AS in_series, (COALESCE(bm.series_number, 0) != 0) AS numbered {} {} {} WHERE {})",
        recent_cutoff, agg::published_year_expr, agg::max_progress_expr, joined_from, u, agg::file_progress_join(user_id),
        scope.where);
    // Counts per author record, not per name; records that share a lower-cased name come back as
    // separate rows and are added up after the read.
    const std::string authors_sql = fmt::format(
        "SELECT lower(a.name) AS n, COUNT(*) AS c {} JOIN book_metadata_author_mapping am ON am.book_id = b.id JOIN author "
        "a ON a.id = am.author_id WHERE {} AND a.name IS NOT NULL GROUP BY am.author_id",
        f, scope.where);
    const std::string categories_sql = fmt::format(
        "SELECT lower(gc.name) AS n, COUNT(*) AS c {} JOIN book_metadata_category_mapping gm ON gm.book_id = b.id JOIN "
        "category gc ON gc.id = gm.category_id WHERE {} GROUP BY gm.category_id",
        f, scope.where);
    const std::string languages_sql = distinct_languages_sql(scope);
    // Finds series read out of order. Within a series LAG fetches the finish date of the book
    // before it by number, and an earlier date than that is one violation. Volumes finished in
    // March, January and May have one, so the series counts among those with two or more books but
    // not as ordered. A missing or unreadable date compares as NULL and is no violation.
    const std::string series_sql = fmt::format(
        "WITH s AS (SELECT lower(bm.series_name) AS sname, bm.series_number AS snum, ubp.date_finished AS df, b.id AS bid "
        "{} {} WHERE {} AND bm.series_name IS NOT NULL AND bm.series_name != '' AND COALESCE(bm.series_number, 0) != 0), o "
        "AS (SELECT sname, df, LAG(df) OVER (PARTITION BY sname ORDER BY snum, bid) AS prev FROM s), per AS (SELECT sname, "
        "COUNT(*) AS n, SUM(CASE WHEN julianday(df) < julianday(prev) THEN 1 ELSE 0 END) AS viol FROM o GROUP BY sname) "
        "SELECT COALESCE(SUM(n >= 2), 0), COALESCE(SUM(n >= 2 AND viol = 0), 0) FROM per",
        joined_from, u, scope.where);
    const std::string finished_sql = fmt::format(
        "SELECT ubp.date_finished {} JOIN user_book_progress ubp ON ubp.book_id = b.id AND ubp.user_id = {} WHERE {} AND "
        "ubp.read_status = 'READ' AND ubp.date_finished IS NOT NULL ORDER BY ubp.date_finished",
        f, user_id, scope.where);

    struct HabitsRow {
        ReadingHabitCounts counts;
    };
    // The set waits for every member, so the members may read this frame's texts and binds.
    auto counts = [&](db::Connection& c) {
        auto st = c.prepare(counts_sql);
        bind_list(*st, scope.binds);
        if (!st->step()) throw DatabaseError::row_not_found();
        const db::Row r = st->row();
        ReadingHabitCounts h;
        const auto n = [&r](std::string_view name) { return r.get<std::int64_t>(name); };
        h.total_books = n("total_books");
        h.active_books = n("active_books");
        h.partial_books = n("partial_books");
        h.started_books = n("started_books");
        h.completed_books = n("completed_books");
        h.abandoned_books = n("abandoned_books");
        h.books_with_year = n("books_with_year");
        // Read as optional because MIN over no dated books is NULL; the scoring looks at the two
        // years only from two dated books on.
        h.min_year = r.get<std::optional<std::int64_t>>("min_year");
        h.max_year = r.get<std::optional<std::int64_t>>("max_year");
        h.rated_completed_books = n("rated_completed_books");
        h.status_set_books = n("status_set_books");
        h.series_books = n("series_books");
        h.numbered_series_books = n("numbered_series_books");
        h.books_with_pages = n("books_with_pages");
        h.pages_sum = n("pages_sum");
        h.deep_read_books = n("deep_read_books");
        h.recent_completions = n("recent_completions");
        h.almost_done_books = n("almost_done_books");
        return h;
    };
    auto languages = [&](db::Connection& c) { return agg::fetch_scalar(c, languages_sql, scope.binds); };
    auto authors = [&](db::Connection& c) { return agg::fetch_key_counts(c, authors_sql, scope.binds); };
    auto categories = [&](db::Connection& c) { return agg::fetch_key_counts(c, categories_sql, scope.binds); };
    auto series = [&](db::Connection& c) { return agg::fetch_pair(c, series_sql, scope.binds); };
    auto finished = [&](db::Connection& c) { return agg::fetch_texts(c, finished_sql, scope.binds); };
    // The members and the names taken from the tuple below have to keep the same order. Authors
    // and categories have the same result type, so a swap would compile and mix up the two
    // figures.
    auto set = agg::read_together(db, std::move(counts), std::move(languages), std::move(authors), std::move(categories),
                                  std::move(series), std::move(finished));
    auto [h, language_count, author_rows, category_rows, series_pair, finish_dates] = co_await std::move(set);

    // Names that differ only in case (or two records of one lower-cased name) add up.
    const auto merge = [](const std::vector<std::pair<std::string, std::int64_t>>& rows) {
        std::map<std::string, std::int64_t> merged;
        for (const auto& [name, count] : rows) merged[name] += count;
        return merged;
    };
    // Two records that become one name, with 2 and 1 books, count as one author with 3 and so
    // reach the bar of 3 below, which neither would alone. This is why the bars are applied after
    // merging and not in SQL.
    const auto merged_authors = merge(author_rows);
    const auto merged_categories = merge(category_rows);
    h.distinct_authors = static_cast<std::int64_t>(merged_authors.size());
    for (const auto& [name, count] : merged_authors) h.deep_dive_authors += count >= 3 ? 1 : 0;
    for (const auto& [name, count] : merged_categories) h.focused_genres += count >= 5 ? 1 : 0;
    // The statement for the counts knows nothing of these figures; they have to be copied in
    // before reading_habit_scores is called, which would otherwise see their defaults.
    h.distinct_languages = language_count;
    h.multi_book_series = series_pair.first;
    h.ordered_series = series_pair.second;

    ReadingHabits out;
    out.total_books = h.total_books;
    out.finished_with_dates = finish_dates.size();
    out.profile = reading_habit_scores(h, finish_dates);
    out.counts = h;
    co_return out;
}

// One row per book, ungrouped, with the columns in the order quarter, status, rating that
// book_flow reads by position. Adding 2 to the month before dividing by 3 gives the quarter: 1 to
// 3 give 1, 4 gives 2, and 12 gives 4.
std::string book_flow_sql(const StatsSql& scope, std::int64_t user_id) {
    // The concatenation is NULL exactly when the added date is unreadable: strftime reads the
    // same text for the year and the month.
    constexpr std::string_view quarter =
        "COALESCE(strftime('%Y', b.added_on) || ' Q' || ((CAST(strftime('%m', b.added_on) AS INTEGER) + 2) / 3), "
        "'Unknown')";
    // A book without a progress row has a NULL status, which matches no WHEN and so becomes
    // 'Other' and not 'Unread'; PARTIALLY_READ lands there too.
    constexpr std::string_view status =
        "CASE ubp.read_status WHEN 'READ' THEN 'Read' WHEN 'READING' THEN 'Reading' WHEN 'RE_READING' THEN 'Reading' WHEN "
        "'UNREAD' THEN 'Unread' WHEN 'UNSET' THEN 'Unread' WHEN 'PAUSED' THEN 'Paused' WHEN 'ABANDONED' THEN 'Abandoned' "
        "WHEN 'WONT_READ' THEN 'Abandoned' ELSE 'Other' END";
    // Folds a scale up to 10 into labels of a five-point scale: 8 and more, 6 and 7, and 1 to 5. A
    // missing rating or a 0 is 'Unrated'.
    constexpr std::string_view rating =
        "CASE WHEN ubp.personal_rating > 0 THEN (CASE WHEN ubp.personal_rating >= 8 THEN 'Rated 4-5' WHEN "
        "ubp.personal_rating >= 6 THEN 'Rated 3' ELSE 'Rated 1-2' END) ELSE 'Unrated' END";
    return fmt::format("SELECT {}, {}, {} {} {} WHERE {}", quarter, status, rating, scope.from(),
                       agg::user_progress_join(user_id), scope.where);
}

runtime::Task<BookFlow> book_flow(const db::Database& db, StatsSql scope, std::int64_t user_id) {
    // Both tallies are counted from the one pass over the books, so no grouping sorts them.
    const std::string sql = book_flow_sql(scope, user_id);
    using Pairs = std::map<std::pair<std::string, std::string>, std::int64_t>;
    // Captures by reference, which holds because this coroutine waits for the read below, so sql
    // and scope live until it has finished.
    auto read = [&](db::Connection& c) {
        auto st = c.prepare(sql);
        bind_list(*st, scope.binds);
        std::pair<Pairs, Pairs> tallies;
        while (st->step()) {
            const db::Row r = st->row();
            std::string book_status = r.get<std::string>(1);
            // Uses a copy of the status, as the next line moves it away; the two lines cannot
            // change places. Every book adds 1 to both tallies.
            ++tallies.first[{r.get<std::string>(0), book_status}];
            ++tallies.second[{std::move(book_status), r.get<std::string>(2)}];
        }
        return tallies;
    };
    const auto [by_quarter, by_rating] = co_await db.heavy_read(std::move(read));
    // Most books first; equal counts in the order of their labels.
    const auto ordered = [](const Pairs& tally) {
        // Holds pointers to the keys inside the map, so the labels are not copied for sorting; the
        // tally has to outlive the returned rows, as the two maps of the caller do. The map
        // delivers the keys in label order, which the stable sort keeps for equal counts.
        std::vector<std::pair<std::int64_t, const Pairs::key_type*>> rows;
        for (const auto& [key, count] : tally) rows.emplace_back(count, &key);
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        return rows;
    };
    BookFlow out;
    for (const auto& [count, key] : ordered(by_quarter)) {
        out.quarter_status.push_back({key->first, key->second, count});
        // Added up over the first tally only: each book is in both, so counting the second as well
        // would double the total.
        out.total_books += count;
    }
    for (const auto& [count, key] : ordered(by_rating)) out.status_rating.push_back({key->first, key->second, count});
    co_return out;
}

}  // namespace folioark::core::query::user_stats

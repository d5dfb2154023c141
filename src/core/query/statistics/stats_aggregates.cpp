/*
 * Runs single aggregate statements and folds plain values into figures. The fetch helpers share
 * one path: run_prepared prepares the text and binds the values in order, the caller then steps
 * the statement, and the single-row forms throw when no row comes. The scoring part touches no
 * database: gap_days feeds consistency_score, while slope, mean_of and grip_part feed
 * page_turner_score. Both scores stay within 0 to 100, and both rely on input in time order, which
 * they do not check.
 */
#include "core/query/statistics/stats_aggregates.hpp"

#include "core/query/facets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace folioark::core::query::stats_aggregates {

std::string StatsSql::from(std::string_view further) const { return book_browse::from_clause(conditions, further); }

StatsSql stats_sql(SqlFilter filter) {
    StatsSql s;
    // Joined before the next line moves the conditions away; swapped, the two lines would join an
    // empty list.
    s.where = join(filter.conditions, " AND ");
    s.conditions = std::move(filter.conditions);
    s.binds = std::move(filter.binds);
    return s;
}

// The id is formatted in as an integer, not bound, so the join can stand before WHERE without
// shifting the scope's bind positions. A LEFT JOIN keeps books without a progress row; their ubp
// columns read NULL.
std::string user_progress_join(std::int64_t user_id) {
    return fmt::format("LEFT JOIN user_book_progress ubp ON ubp.book_id = b.id AND ubp.user_id = {}", user_id);
}

// The subquery folds to one row per book first, so a book with several files is not multiplied by
// the outer join. MAX skips the NULLs of non-matching CASEs, so a format without progress gives
// NULL, not 0.
std::string file_progress_join(std::int64_t user_id) {
    return fmt::format(
        "LEFT JOIN (SELECT bf.book_id, MAX(CASE WHEN bf.book_type = 'PDF' THEN ufp.progress_percent END) AS pdf_pct, "
        "MAX(CASE WHEN bf.book_type IN ('EPUB', 'FB2', 'MOBI', 'AZW3', 'AZW') THEN ufp.progress_percent END) AS epub_pct, "
        "MAX(CASE WHEN bf.book_type = 'CBX' THEN ufp.progress_percent END) AS cbx_pct FROM user_book_file_progress ufp "
        "JOIN book_file bf ON ufp.book_file_id = bf.id WHERE ufp.user_id = {} GROUP BY bf.book_id) fpp ON fpp.book_id = b.id",
        user_id);
}

namespace {
db::Connection::Prepared run_prepared(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds) {
    auto st = conn.prepare(sql);
    bind_list(*st, binds);
    return st;
}

[[noreturn]] void no_row() { throw DatabaseError::row_not_found(); }
}  // namespace

std::int64_t fetch_scalar(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds) {
    auto st = run_prepared(conn, sql, binds);
    if (!st->step()) no_row();
    // SUM over no rows still yields one row, holding NULL, which becomes 0 here; no row at all is
    // the other case and throws above.
    return st->row().get<std::optional<std::int64_t>>(0).value_or(0);
}

std::pair<std::int64_t, std::int64_t> fetch_pair(db::Connection& conn, std::string_view sql,
                                                 std::span<const SqlBind> binds) {
    auto st = run_prepared(conn, sql, binds);
    if (!st->step()) no_row();
    const db::Row r = st->row();
    // Read as plain integers, without fetch_scalar's handling of NULL, so the statement should
    // wrap its sums in COALESCE.
    return {r.get<std::int64_t>(0), r.get<std::int64_t>(1)};
}

std::vector<std::pair<std::string, std::int64_t>> fetch_key_counts(db::Connection& conn, std::string_view sql,
                                                                   std::span<const SqlBind> binds) {
    auto st = run_prepared(conn, sql, binds);
    std::vector<std::pair<std::string, std::int64_t>> out;
    while (st->step()) {
        const db::Row r = st->row();
        out.emplace_back(r.get<std::string>(0), r.get<std::int64_t>(1));
    }
    return out;
}

std::vector<std::string> fetch_texts(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds) {
    auto st = run_prepared(conn, sql, binds);
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->row().get<std::string>(0));
    return out;
}

std::optional<std::string> book_title(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_optional<std::string>("SELECT title FROM book_metadata WHERE book_id = ?", book_id);
}

std::optional<std::int32_t> parse_year(std::string_view text, std::int32_t current_year) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            // In "12/03/1998" the slashes reset the runs of two, and 1998 is the first to reach
            // four digits. "19987" also gives 1998, since the fourth digit ends the scan, and
            // "0999" gives nothing at once.
            if (++run == 4) {
                std::int32_t year = 0;
                for (std::size_t k = i - 3; k <= i; ++k) year = year * 10 + (text[k] - '0');
                // Compared in 64 bits so that adding 1 to current_year cannot overflow.
                if (year < 1000 || static_cast<std::int64_t>(year) > static_cast<std::int64_t>(current_year) + 1) {
                    return std::nullopt;
                }
                return year;
            }
        } else {
            run = 0;
        }
    }
    return std::nullopt;
}

bool is_year_month(std::string_view text) {
    if (text.size() != 7 || text[4] != '-') return false;
    for (std::size_t i = 0; i < 7; ++i) {
        if (i != 4 && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

std::int64_t round_half_away(double value) {
    if (std::isnan(value)) return 0;
    const double r = std::round(value);  // std::round already rounds halves away from zero
    // Tested before the cast, because converting an out-of-range double to an integer is
    // undefined. The literal itself rounds to 2^63, the first double past the maximum.
    if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

std::vector<double> gap_days(std::span<const std::int64_t> timestamps) {
    std::vector<double> out;
    for (std::size_t i = 1; i < timestamps.size(); ++i) {
        // Subtracting as doubles keeps timestamps at the ends of the range from overflowing.
        out.push_back((static_cast<double>(timestamps[i]) - static_cast<double>(timestamps[i - 1])) / 86400.0);
    }
    return out;
}

std::int64_t consistency_score(std::span<const std::int64_t> timestamps) {
    const std::size_t n = timestamps.size();
    // Too few finishes to measure a spread: none, one or two give 0, 10 or 20.
    if (n < 3) return std::min<std::int64_t>(static_cast<std::int64_t>(n) * 10, 20);
    const std::vector<double> gaps = gap_days(timestamps);
    double sum = 0;
    for (const double g : gaps) sum += g;
    const double mean = sum / static_cast<double>(gaps.size());
    // All finishes share one second; the division by the mean below would be by zero.
    if (mean == 0) return 50;
    double squares = 0;
    for (const double g : gaps) squares += (g - mean) * (g - mean);
    const double deviation = std::sqrt(squares / static_cast<double>(gaps.size()));
    // Gaps of 10 and 30 days have mean 20 and deviation 10, so regularity is (1 - 0.25) * 70 =
    // 52.5. With three finishes volume adds 4.5, giving 57. Regularity falls to 0 once the
    // deviation is twice the mean.
    const double regularity = std::min(70.0, std::max(0.0, (1.0 - 0.5 * deviation / mean) * 70.0));
    const double volume = std::min(static_cast<double>(n) * 1.5, 30.0);
    return std::min<std::int64_t>(round_half_away(volume + regularity), 100);
}

CompletionTimelineEntry completion_timeline_entry(std::int32_t year, std::int32_t month,
                                                  const std::vector<std::pair<std::string, std::int64_t>>& statuses) {
    CompletionTimelineEntry e;
    e.year = year;
    e.month = month;
    for (const auto& [status, count] : statuses) {
        // Expects one entry per status: a repeated status would add to the total but overwrite its
        // entry in the breakdown.
        e.total_books += count;
        if (status == "READ") e.finished_books += count;
        e.status_breakdown[status] = count;
    }
    e.completion_rate =
        e.total_books >= 1 ? static_cast<double>(e.finished_books) / static_cast<double>(e.total_books) : 0.0;
    return e;
}

PageTurnerSessionRow PageTurnerSessionRow::from_row(const db::Row& r) {
    PageTurnerSessionRow row;
    row.book_id = r.get<std::int64_t>("book_id");
    row.book_title = r.get<std::optional<std::string>>("book_title");
    row.page_count = r.get<std::optional<std::int32_t>>("page_count");
    row.personal_rating = r.get<std::optional<std::int32_t>>("personal_rating");
    row.date_finished = r.get<std::optional<std::string>>("date_finished");
    row.start_time = r.get<std::string>("start_time");
    row.end_time = r.get<std::string>("end_time");
    row.duration_seconds = r.get<std::int32_t>("duration_seconds");
    return row;
}

namespace {

// Least-squares slope of y over 0..k-1; 0 when the points give no direction.
double slope(std::span<const double> y) {
    const double k = static_cast<double>(y.size());
    double si = 0, sy = 0, siy = 0, sii = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double x = static_cast<double>(i);
        si += x;
        sy += y[i];
        siy += x * y[i];
        sii += x * x;
    }
    const double denominator = k * sii - si * si;
    if (std::fabs(denominator) < 2.220446049250313e-16) return 0;
    // For 60, 120, 180 the sums are si 3, sy 360, siy 480 and sii 5, so the slope is (1440 - 1080)
    // / 6 = 60. A single point has denominator 0 and returned above.
    return (k * siy - si * sy) / denominator;
}

double mean_of(std::span<const double> values) {
    double sum = 0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// Falling values earn more: slope 0 gives 50, -1 or below 100, and 1 or above 0.
double grip_part(double s) { return std::clamp(50.0 + 50.0 * std::clamp(-s, -1.0, 1.0), 0.0, 100.0); }

std::int32_t saturating_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<PageTurnerRecord> page_turner_score(std::int64_t book_id, std::span<const PageTurnerSessionRow> sessions) {
    const std::size_t n = sessions.size();
    if (n < 3) return std::nullopt;
    std::vector<double> durations;
    durations.reserve(n);
    for (const auto& s : sessions) durations.push_back(static_cast<double>(s.duration_seconds));
    std::vector<double> gaps;
    gaps.reserve(n - 1);
    // The times are compared as text, which orders them when both use one format. The value is a
    // flag, 1 when the next session starts after this one ended, so gap_reduction follows how
    // often gaps occur, not how long they last.
    for (std::size_t i = 0; i + 1 < n; ++i) gaps.push_back(sessions[i + 1].start_time > sessions[i].end_time ? 1.0 : 0.0);

    PageTurnerRecord out;
    out.book_id = book_id;
    out.book_title = sessions.front().book_title;
    out.page_count = sessions.front().page_count;
    out.personal_rating = sessions.front().personal_rating;
    out.total_sessions = static_cast<std::int64_t>(n);
    out.avg_session_duration_seconds = mean_of(durations);
    out.session_acceleration = slope(durations);
    out.gap_reduction = slope(gaps);
    // A quarter of the sessions at each end, at least one: 3 to 7 sessions compare one with one, 8
    // compare two with two.
    const std::size_t q = n < 4 ? 1 : n / 4;
    const double first = mean_of(std::span<const double>(durations).first(q));
    const double last = mean_of(std::span<const double>(durations).last(q));
    out.finish_burst = last < 0.9 * first;
    // The weights add up to 100. Flat durations and flat gaps without a burst give 17.5 + 17.5 =
    // 35; the cast then drops any fraction.
    const double raw = 0.35 * grip_part(out.session_acceleration) + 0.35 * grip_part(out.gap_reduction) +
                       (out.finish_burst ? 30.0 : 0.0);
    out.grip_score = std::clamp(saturating_i32(raw), 0, 100);
    return out;
}

}  // namespace folioark::core::query::stats_aggregates

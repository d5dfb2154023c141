#pragma once
// Shared pieces of the statistics queries: the fetch helpers that run one aggregate with the
// scope's binds, the SQL fragments that several statistics join in (a user's progress, the
// in-reader progress per format, the published year), and the pure folds and scores that
// turn fetched rows into figures (publication years, month keys, the consistency score, the
// page-turner grip score, a month of the completion timeline).
//
// Every statistics query is fenced by a scope: the visible-books conditions of the request
// (not deleted, the caller's libraries, content restrictions, facets), joined with " AND ".
// Only integers the program holds (the caller's id, limits, bounds) and its own constants are
// written into SQL text; the scope's values always travel as binds.

#include "core/db/connection.hpp"
#include "core/query/sql_text.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::query::stats_aggregates {

inline constexpr std::string_view joined_from = "FROM book b JOIN book_metadata bm ON b.id = bm.book_id";

// The scope of one statistics request, ready for SQL text.
struct StatsSql {
    std::vector<std::string> conditions;
    std::vector<SqlBind> binds;
    // The conditions joined with " AND ".
    std::string where;
    // The joined FROM text when a condition (or `further`) reads bm, else "FROM book b".
    std::string from(std::string_view further = {}) const;
};
StatsSql stats_sql(SqlFilter filter);

// "LEFT JOIN user_book_progress ubp ..." for the user.
std::string user_progress_join(std::int64_t user_id);
// Per book, the user's highest in-reader progress among its PDF, EPUB-like and comic files.
std::string file_progress_join(std::int64_t user_id);
// The first four characters of the published date as a number (0 when they are no digits).
inline constexpr std::string_view published_year_expr = "CAST(substr(bm.published_date, 1, 4) AS INTEGER)";
// The highest of the five progress values of a book, NULL taken as 0.
inline constexpr std::string_view max_progress_expr =
    "MAX(COALESCE(fpp.epub_pct, 0), COALESCE(fpp.pdf_pct, 0), COALESCE(fpp.cbx_pct, 0), "
    "COALESCE(ubp.koreader_progress_percent, 0), COALESCE(ubp.kobo_progress_percent, 0))";

// Fetch helpers: the binds bound in order. A statement that returns no row is a database
// error for the single-row forms.
// The first column of the first row; NULL reads as 0.
std::int64_t fetch_scalar(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds);
std::pair<std::int64_t, std::int64_t> fetch_pair(db::Connection& conn, std::string_view sql,
                                                 std::span<const SqlBind> binds);
// (text key, count) rows in row order.
std::vector<std::pair<std::string, std::int64_t>> fetch_key_counts(db::Connection& conn, std::string_view sql,
                                                                   std::span<const SqlBind> binds);
// The first column of every row.
std::vector<std::string> fetch_texts(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds);
// The title of a book's metadata row; nothing when the book has none.
std::optional<std::string> book_title(db::Connection& conn, std::int64_t book_id);

// The year of a free-form publication date: the first four digits of the first run of four or
// more digits, kept when it lies in 1000 .. today's year + 1. Later runs are never tried.
std::optional<std::int32_t> parse_year(std::string_view text, std::int32_t current_year);
// Exactly "dddd-dd" (the month digits are not range-tested).
bool is_year_month(std::string_view text);

// Rounds halves away from zero into 64 bits: NaN gives 0, values beyond the range saturate.
std::int64_t round_half_away(double value);

// Days between neighbouring timestamps (seconds), in order.
std::vector<double> gap_days(std::span<const std::int64_t> timestamps);
// 0..100: how regularly books get finished (timestamps ascending).
std::int64_t consistency_score(std::span<const std::int64_t> timestamps);

// One month of the completion timeline.
struct CompletionTimelineEntry {
    std::int32_t year = 0;
    std::int32_t month = 0;
    std::int64_t total_books = 0;
    std::map<std::string, std::int64_t> status_breakdown;
    std::int64_t finished_books = 0;
    double completion_rate = 0;

    static constexpr auto json_record() {
        using S = CompletionTimelineEntry;
        using namespace json;
        return record("CompletionTimelineEntryDto", required("year", &S::year), required("month", &S::month),
                      required("totalBooks", &S::total_books), required("statusBreakdown", &S::status_breakdown),
                      required("finishedBooks", &S::finished_books), required("completionRate", &S::completion_rate));
    }
};
CompletionTimelineEntry completion_timeline_entry(std::int32_t year, std::int32_t month,
                                                  const std::vector<std::pair<std::string, std::int64_t>>& statuses);

// One reading session of a finished book, in start order within its book.
struct PageTurnerSessionRow {
    std::int64_t book_id = 0;
    std::optional<std::string> book_title;
    std::optional<std::int32_t> page_count;
    std::optional<std::int32_t> personal_rating;
    std::optional<std::string> date_finished;
    std::string start_time;
    std::string end_time;
    std::int32_t duration_seconds = 0;
    static PageTurnerSessionRow from_row(const db::Row& r);
};

struct PageTurnerRecord {
    std::int64_t book_id = 0;
    std::optional<std::string> book_title;
    std::optional<std::int32_t> page_count;
    std::optional<std::int32_t> personal_rating;
    std::int32_t grip_score = 0;
    std::int64_t total_sessions = 0;
    double avg_session_duration_seconds = 0;
    double session_acceleration = 0;
    double gap_reduction = 0;
    bool finish_burst = false;

    static constexpr auto json_record() {
        using S = PageTurnerRecord;
        using namespace json;
        return record("PageTurnerScoreDto", required("bookId", &S::book_id), optional("bookTitle", &S::book_title),
                      optional("pageCount", &S::page_count), optional("personalRating", &S::personal_rating),
                      required("gripScore", &S::grip_score), required("totalSessions", &S::total_sessions),
                      required("avgSessionDurationSeconds", &S::avg_session_duration_seconds),
                      required("sessionAcceleration", &S::session_acceleration),
                      required("gapReduction", &S::gap_reduction), required("finishBurst", &S::finish_burst));
    }
};
// Nothing for a book with fewer than three sessions.
std::optional<PageTurnerRecord> page_turner_score(std::int64_t book_id, std::span<const PageTurnerSessionRow> sessions);

}  // namespace folioark::core::query::stats_aggregates

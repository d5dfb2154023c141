#pragma once
// The reading statistics of one user: when, how fast and how far the user reads, which series
// they finish and what kind of reader they are. The calendar statistics read all of the
// user's sessions and progress rows; the scoped ones count only the visible books of the
// request's scope. Calendar parts come from the stored timestamp texts as they are (SQLite's
// date and strftime, no time-zone conversion).

#include "core/db/database.hpp"
#include "core/query/statistics/library_stats.hpp"
#include "core/query/statistics/stats_aggregates.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/runtime.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folioark::core::query::user_stats {

using stats_aggregates::StatsSql;

// ---- rows and answers of the calendar statistics ----

struct DailySessionCount {
    std::string date;
    std::int64_t count = 0;
    static DailySessionCount from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = DailySessionCount;
        using namespace json;
        return record("DailySessionCount", required("date", &S::date), required("count", &S::count));
    }
};

struct ReadingTimelineEntry {
    std::int64_t book_id = 0;
    std::optional<std::string> book_title;
    std::optional<std::string> book_type;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::int64_t total_sessions = 0;
    std::int64_t total_duration_seconds = 0;
    static ReadingTimelineEntry from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = ReadingTimelineEntry;
        using namespace json;
        return record("ReadingTimelineEntry", required("bookId", &S::book_id), optional("bookTitle", &S::book_title),
                      optional("bookType", &S::book_type), optional("startDate", &S::start_date),
                      optional("endDate", &S::end_date), required("totalSessions", &S::total_sessions),
                      required("totalDurationSeconds", &S::total_duration_seconds));
    }
};

struct ReadingSpeedEntry {
    std::string date;
    // Percentage points a minute: sessions store their progress as 0-100.
    std::optional<double> avg_progress_per_minute;
    std::int32_t total_sessions = 0;
    static ReadingSpeedEntry from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = ReadingSpeedEntry;
        using namespace json;
        return record("ReadingSpeedEntry", required("date", &S::date),
                      optional("avgProgressPerMinute", &S::avg_progress_per_minute),
                      required("totalSessions", &S::total_sessions));
    }
};

struct CompletionStatusCount {
    std::int32_t year = 0;
    std::int32_t month = 0;
    std::string read_status;
    std::int64_t book_count = 0;
    static CompletionStatusCount from_row(const db::Row& r);
};

struct MonthlyFinishedCount {
    std::int32_t year = 0;
    std::int32_t month = 0;
    std::int64_t count = 0;
    static MonthlyFinishedCount from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = MonthlyFinishedCount;
        using namespace json;
        return record("CompletionHeatmapCellDto", required("year", &S::year), required("month", &S::month),
                      required("count", &S::count));
    }
};

struct DayOfWeekStat {
    std::int32_t day_of_week = 0;
    std::string day_name;
    std::int64_t session_count = 0;
    std::int64_t total_duration_seconds = 0;
    static constexpr auto json_record() {
        using S = DayOfWeekStat;
        using namespace json;
        return record("DayOfWeekStatDto", required("dayOfWeek", &S::day_of_week), required("dayName", &S::day_name),
                      required("sessionCount", &S::session_count),
                      required("totalDurationSeconds", &S::total_duration_seconds));
    }
};

struct HourlySessionStats {
    std::int32_t hour_of_day = 0;
    std::int64_t session_count = 0;
    std::int64_t total_duration_seconds = 0;
    static HourlySessionStats from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = HourlySessionStats;
        using namespace json;
        return record("HourOfDayStatDto", required("hourOfDay", &S::hour_of_day),
                      required("sessionCount", &S::session_count),
                      required("totalDurationSeconds", &S::total_duration_seconds));
    }
};

struct SessionScatterPoint {
    double hour_of_day = 0;
    double duration_minutes = 0;
    std::int32_t day_of_week = 0;
    static SessionScatterPoint from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = SessionScatterPoint;
        using namespace json;
        return record("SessionScatterPointDto", required("hourOfDay", &S::hour_of_day),
                      required("durationMinutes", &S::duration_minutes), required("dayOfWeek", &S::day_of_week));
    }
};

struct CompletionRaceSession {
    std::int64_t book_id = 0;
    std::optional<std::string> book_title;
    std::string session_date;
    std::optional<double> end_progress;
    static CompletionRaceSession from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = CompletionRaceSession;
        using namespace json;
        return record("CompletionRaceSessionDto", required("bookId", &S::book_id), optional("bookTitle", &S::book_title),
                      required("sessionDate", &S::session_date), optional("endProgress", &S::end_progress));
    }
};

struct GenreReadingStats {
    std::string genre;
    std::int64_t book_count = 0;
    std::int64_t total_sessions = 0;
    std::int64_t total_duration_seconds = 0;
    static GenreReadingStats from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = GenreReadingStats;
        using namespace json;
        return record("GenreStatDto", required("genre", &S::genre), required("bookCount", &S::book_count),
                      required("totalSessions", &S::total_sessions),
                      required("totalDurationSeconds", &S::total_duration_seconds));
    }
};

// Session times are stored in one form, RFC 3339 UTC with milliseconds, so that a calendar
// period is a range of start-time texts the (user_id, start_time) indexes can seek. A stored
// text the calendar cannot read (older rows in no date form) is left out of every chart.
namespace statements {
// The starts and lengths of a user's sessions within a range of start texts, read from the
// covering (user_id, start_time, duration_seconds, progress_delta) index.
inline constexpr std::string_view session_starts =
    "SELECT start_time, duration_seconds FROM reading_sessions WHERE user_id = ? AND start_time >= ? AND start_time < ?";
// Sessions counted per book first, from the covering (user_id, book_id, ...) index, then per
// category: the sessions are read once and never sorted.
inline constexpr std::string_view genres =
    "WITH per_book AS (SELECT book_id, COUNT(*) AS sessions, SUM(duration_seconds) AS seconds FROM reading_sessions "
    "WHERE user_id = ? GROUP BY book_id) SELECT c.name AS genre, COUNT(*) AS book_count, SUM(pb.sessions) AS "
    "total_sessions, SUM(pb.seconds) AS total_duration_seconds FROM per_book pb JOIN book_metadata_category_mapping bcm "
    "ON bcm.book_id = pb.book_id JOIN category c ON c.id = bcm.category_id GROUP BY c.name ORDER BY total_sessions DESC";
// The finished books first (CROSS JOIN keeps that order), then each one's sessions in start
// order from the covering (user_id, book_id, start_time, end_time, duration_seconds) index.
inline constexpr std::string_view page_turner_sessions =
    "SELECT ubp.book_id, bm.title AS book_title, bm.page_count, ubp.personal_rating, ubp.date_finished, rs.start_time, "
    "rs.end_time, rs.duration_seconds FROM user_book_progress ubp CROSS JOIN reading_sessions rs ON rs.user_id = "
    "ubp.user_id AND rs.book_id = ubp.book_id JOIN book_metadata bm ON bm.book_id = ubp.book_id WHERE ubp.user_id = ? AND "
    "ubp.read_status = 'READ' ORDER BY ubp.book_id, rs.start_time";
}  // namespace statements

// The half-open range of stored start texts of a year, or of a month of it: every text that
// begins "YYYY-" ("YYYY-MM-"). Nothing for a year outside 0000..9999, which no session has.
std::optional<std::pair<std::string, std::string>> start_text_range(std::int32_t year,
                                                                    std::optional<std::int32_t> month = std::nullopt);

std::vector<DailySessionCount> reading_dates(db::Connection& conn, std::int64_t user_id);
std::vector<DailySessionCount> daily_counts_for_year(db::Connection& conn, std::int64_t user_id, std::int32_t year);
std::vector<DailySessionCount> daily_counts_for_month(db::Connection& conn, std::int64_t user_id, std::int32_t year,
                                                      std::int32_t month);
// Sessions started in [start, end) (texts compared as stored), one entry per book and format.
std::vector<ReadingTimelineEntry> timeline_for_range(db::Connection& conn, std::int64_t user_id, std::string_view start,
                                                     std::string_view end);
std::vector<ReadingSpeedEntry> speed_for_year(db::Connection& conn, std::int64_t user_id, std::int32_t year);
std::vector<CompletionStatusCount> status_counts_for_year(db::Connection& conn, std::int64_t user_id, std::int32_t year);
// The months of the year with the statuses reached in them, in calendar order.
std::vector<stats_aggregates::CompletionTimelineEntry> completion_timeline(std::vector<CompletionStatusCount> rows);
std::vector<MonthlyFinishedCount> book_completion_heatmap(db::Connection& conn, std::int64_t user_id);
std::vector<DayOfWeekStat> favorite_days(db::Connection& conn, std::int64_t user_id, std::optional<std::int32_t> year,
                                         std::optional<std::int32_t> month);
std::vector<HourlySessionStats> peak_hours(db::Connection& conn, std::int64_t user_id, std::optional<std::int32_t> year,
                                           std::optional<std::int32_t> month);
std::vector<SessionScatterPoint> session_scatter(db::Connection& conn, std::int64_t user_id, std::int32_t year);
std::vector<CompletionRaceSession> completion_race(db::Connection& conn, std::int64_t user_id, std::int32_t year);
std::vector<GenreReadingStats> genres(db::Connection& conn, std::int64_t user_id);
// Grip scores of the user's finished books with three sessions or more, highest first.
std::vector<stats_aggregates::PageTurnerRecord> page_turner_scores(db::Connection& conn, std::int64_t user_id);

// "Sunday" .. "Saturday"; "Unknown" outside 0..6.
std::string_view weekday_name(std::int32_t day);

// ---- calendar arithmetic ----

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
struct CivilDate {
    std::int64_t year = 0;
    unsigned month = 1;
    unsigned day = 1;
};
CivilDate civil_from_days(std::int64_t days);
// Dates the statistics can name: years -262143 .. 262142.
inline constexpr std::int64_t min_calendar_year = -262143;
inline constexpr std::int64_t max_calendar_year = 262142;
// "YYYY-MM-DD", with a sign before years outside 0..9999.
std::string format_date(const CivilDate& date);

// The half-open range of start times of ISO week `week` of `year` ("YYYY-MM-DDT00:00:00");
// nothing when the week leaves the calendar range.
std::optional<std::pair<std::string, std::string>> iso_week_range(std::int32_t year, std::int32_t week);

// A timestamp text as seconds since the epoch (UTC): RFC 3339, then the ISO forms with "T" or
// a blank, with or without seconds and fractions, then a bare date (midnight). Nothing when no
// form reads the whole trimmed text.
std::optional<std::int64_t> parse_date_time(std::string_view text);
std::vector<std::int64_t> finish_timestamps(const std::vector<std::string>& texts);

// ---- book distributions ----

struct ProgressPercentRow {
    std::optional<double> koreader_progress_percent;
    std::optional<double> kobo_progress_percent;
    // By column name; a REAL or NULL only: any other storage class fails naming its column.
    static ProgressPercentRow from_row(const db::Row& r);
};

struct RatingCount {
    std::int32_t rating = 0;
    std::int64_t count = 0;
    static RatingCount from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = RatingCount;
        using namespace json;
        return record("RatingCountDto", required("rating", &S::rating), required("count", &S::count));
    }
};

struct StatusCount {
    std::string status;
    std::int64_t count = 0;
    static StatusCount from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = StatusCount;
        using namespace json;
        return record("StatusCountDto", required("status", &S::status), required("count", &S::count));
    }
};

struct ProgressBucket {
    std::string range;
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::int64_t count = 0;
    static constexpr auto json_record() {
        using S = ProgressBucket;
        using namespace json;
        return record("ProgressBucketDto", required("range", &S::range), required("min", &S::min),
                      required("max", &S::max), required("count", &S::count));
    }
};

struct BookDistributions {
    std::vector<RatingCount> rating_distribution;
    std::vector<ProgressBucket> progress_distribution;
    std::vector<StatusCount> status_distribution;
    static constexpr auto json_record() {
        using S = BookDistributions;
        using namespace json;
        return record("BookDistributionsDto", required("ratingDistribution", &S::rating_distribution),
                      required("progressDistribution", &S::progress_distribution),
                      required("statusDistribution", &S::status_distribution));
    }
};

// The three unscoped distributions of all the user's progress rows.
BookDistributions book_distributions(db::Connection& conn, std::int64_t user_id);
// The six progress buckets counted from the rows.
std::vector<ProgressBucket> progress_buckets(const std::vector<ProgressPercentRow>& rows);
// Visible books in scope the user never gave a status (no progress row, NULL or UNSET).
std::int64_t unset_count(db::Connection& conn, const StatsSql& scope, std::int64_t user_id);

// ---- scoped statistics ----

struct ReadingSurvival {
    std::int64_t total_started = 0;
    std::vector<std::int64_t> thresholds;
    std::vector<std::int64_t> survival_counts;
    std::vector<double> survival_values;
    static constexpr auto json_record() {
        using S = ReadingSurvival;
        using namespace json;
        return record("ReadingSurvivalDto", required("totalStarted", &S::total_started),
                      required("thresholds", &S::thresholds), required("survivalCounts", &S::survival_counts),
                      required("survivalValues", &S::survival_values));
    }
};
ReadingSurvival reading_survival(db::Connection& conn, const StatsSql& scope, std::int64_t user_id);

struct DecadeRating {
    std::string decade;
    std::vector<std::int64_t> counts;
    double avg_rating = 0;
    static constexpr auto json_record() {
        using S = DecadeRating;
        using namespace json;
        return record("DecadeRatingDto", required("decade", &S::decade), required("counts", &S::counts),
                      required("avgRating", &S::avg_rating));
    }
};
struct PublicationEra {
    std::int64_t total_rated = 0;
    std::vector<DecadeRating> decades;
    std::optional<std::string> best_decade;
    double best_avg_rating = 0;
    static constexpr auto json_record() {
        using S = PublicationEra;
        using namespace json;
        return record("PublicationEraDto", required("totalRated", &S::total_rated), required("decades", &S::decades),
                      optional("bestDecade", &S::best_decade), required("bestAvgRating", &S::best_avg_rating));
    }
};
PublicationEra publication_era(db::Connection& conn, const StatsSql& scope, std::int64_t user_id);

struct SeriesProgressRow {
    std::string name;
    std::int64_t books_owned = 0;
    std::int64_t books_read = 0;
    std::int64_t books_reading = 0;
    std::int64_t books_partially_read = 0;
    std::int64_t books_paused = 0;
    std::int64_t books_abandoned = 0;
    std::int64_t books_wont_read = 0;
    std::optional<std::int64_t> total_in_series;
    std::int64_t rating_sum = 0;
    std::int64_t rated_count = 0;
    double ext_sum = 0;
    std::int64_t ext_count = 0;
    std::optional<std::string> next_unread_key;
    static SeriesProgressRow from_row(const db::Row& r);
};

struct SeriesProgress {
    std::string name{};
    std::int64_t books_owned = 0;
    std::int64_t books_read = 0;
    std::int64_t books_reading = 0;
    std::int64_t books_partially_read = 0;
    std::int64_t books_paused = 0;
    std::int64_t books_abandoned = 0;
    std::int64_t books_wont_read = 0;
    std::int64_t books_unread = 0;
    std::optional<std::int64_t> total_in_series{};
    std::int64_t completion_percentage = 0;
    std::optional<double> avg_personal_rating{};
    std::optional<double> avg_external_rating{};
    std::optional<std::string> next_unread{};
    std::string status{};
    static constexpr auto json_record() {
        using S = SeriesProgress;
        using namespace json;
        return record("SeriesProgressDto", required("name", &S::name), required("booksOwned", &S::books_owned),
                      required("booksRead", &S::books_read), required("booksReading", &S::books_reading),
                      required("booksPartiallyRead", &S::books_partially_read),
                      required("booksPaused", &S::books_paused), required("booksAbandoned", &S::books_abandoned),
                      required("booksWontRead", &S::books_wont_read), required("booksUnread", &S::books_unread),
                      optional("totalInSeries", &S::total_in_series),
                      required("completionPercentage", &S::completion_percentage),
                      optional("avgPersonalRating", &S::avg_personal_rating),
                      optional("avgExternalRating", &S::avg_external_rating), optional("nextUnread", &S::next_unread),
                      required("status", &S::status));
    }
};
// One series row as answered (status, completion, averages, next unread).
SeriesProgress series_progress_entry(const SeriesProgressRow& row);
// Status rank, then books owned descending, then name by bytes; stable.
void series_order(std::vector<SeriesProgress>& series);
// All series of the scope in answer order; `limit` keeps the first max(1, limit).
std::vector<SeriesProgress> series_progress(db::Connection& conn, const StatsSql& scope, std::int64_t user_id,
                                            std::optional<std::int64_t> limit);

// The mean of the listed provider ratings that are above 0, else the fallback column (or 0).
std::string external_rating_expr(std::span<const std::string_view> columns, std::optional<std::string_view> fallback);
// Books with a category containing one of the keywords (LIKE, ASCII case ignored). The
// keywords are the program's constants.
std::string category_keyword_filter(std::span<const std::string_view> keywords);

struct ReadingDnaCounts {
    std::int64_t total_books = 0, distinct_genres = 0, distinct_languages = 0, read_books = 0, rated_books = 0,
                 high_rated_books = 0, intellectual_books = 0, books_over_400_pages = 0, emotional_books = 0,
                 books_over_500_pages = 0, numbered_series_books = 0, books_past_50_percent = 0, mainstream_books = 0,
                 popular_books = 0, old_books = 0, classic_books = 0, books_over_600_pages = 0,
                 read_books_over_600_pages = 0;
    // By column name; the two distinct counts read as 0 when the row has no such column.
    static ReadingDnaCounts from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = ReadingDnaCounts;
        using namespace json;
        return record("ReadingDnaCountsDto", required("totalBooks", &S::total_books),
                      required("distinctGenres", &S::distinct_genres),
                      required("distinctLanguages", &S::distinct_languages), required("readBooks", &S::read_books),
                      required("ratedBooks", &S::rated_books), required("highRatedBooks", &S::high_rated_books),
                      required("intellectualBooks", &S::intellectual_books),
                      required("booksOver400Pages", &S::books_over_400_pages),
                      required("emotionalBooks", &S::emotional_books),
                      required("booksOver500Pages", &S::books_over_500_pages),
                      required("numberedSeriesBooks", &S::numbered_series_books),
                      required("booksPast50Percent", &S::books_past_50_percent),
                      required("mainstreamBooks", &S::mainstream_books), required("popularBooks", &S::popular_books),
                      required("oldBooks", &S::old_books), required("classicBooks", &S::classic_books),
                      required("booksOver600Pages", &S::books_over_600_pages),
                      required("readBooksOver600Pages", &S::read_books_over_600_pages));
    }
};
struct ReadingDnaProfile {
    std::int64_t adventurous = 0, perfectionist = 0, intellectual = 0, emotional = 0, patient = 0, social = 0,
                 nostalgic = 0, ambitious = 0;
    static constexpr auto json_record() {
        using S = ReadingDnaProfile;
        using namespace json;
        return record("ReadingDnaProfileDto", required("adventurous", &S::adventurous),
                      required("perfectionist", &S::perfectionist), required("intellectual", &S::intellectual),
                      required("emotional", &S::emotional), required("patient", &S::patient),
                      required("social", &S::social), required("nostalgic", &S::nostalgic),
                      required("ambitious", &S::ambitious));
    }
};
struct ReadingDna {
    std::int64_t total_books = 0;
    std::optional<ReadingDnaProfile> profile;
    ReadingDnaCounts counts;
    static constexpr auto json_record() {
        using S = ReadingDna;
        using namespace json;
        return record("ReadingDnaDto", required("totalBooks", &S::total_books), optional("profile", &S::profile),
                      required("counts", &S::counts));
    }
};
std::optional<ReadingDnaProfile> reading_dna_scores(const ReadingDnaCounts& counts);
// The per-book counts of the profile over the visible books, in one row.
std::string reading_dna_counts_sql(const StatsSql& scope, std::int64_t user_id, std::int64_t old_before_year);
// `old_before_year`: books published before it (and after year 0) are old.
runtime::Task<ReadingDna> reading_dna(const db::Database& db, StatsSql scope, std::int64_t user_id,
                                      std::int64_t old_before_year);

struct RatingTasteEntry {
    std::int64_t book_id = 0;
    std::string title;
    std::int64_t personal_rating = 0;
    double external_rating = 0;
    static RatingTasteEntry from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = RatingTasteEntry;
        using namespace json;
        return record("RatingTasteEntryDto", required("bookId", &S::book_id), required("title", &S::title),
                      required("personalRating", &S::personal_rating), required("externalRating", &S::external_rating));
    }
};
struct BookLengthEntry {
    std::int64_t book_id = 0;
    std::string title;
    std::int64_t page_count = 0;
    std::int64_t personal_rating = 0;
    std::optional<std::string> read_status;
    static BookLengthEntry from_row(const db::Row& r);
    static constexpr auto json_record() {
        using S = BookLengthEntry;
        using namespace json;
        return record("BookLengthEntryDto", required("bookId", &S::book_id), required("title", &S::title),
                      required("pageCount", &S::page_count), required("personalRating", &S::personal_rating),
                      optional("readStatus", &S::read_status));
    }
};
std::vector<RatingTasteEntry> rating_taste(db::Connection& conn, const StatsSql& scope, std::int64_t user_id,
                                           std::int64_t limit);
std::vector<BookLengthEntry> book_length(db::Connection& conn, const StatsSql& scope, std::int64_t user_id,
                                         std::int64_t limit);

// `months` keys ending with `today`'s month, oldest first.
std::vector<std::string> recent_month_keys(const CivilDate& today, std::int64_t months);
// Added and finished books per month of the window (every month present).
std::vector<stats_aggregates::MonthAddedFinished> reading_debt(db::Connection& conn, const StatsSql& scope,
                                                               std::int64_t user_id, const CivilDate& today,
                                                               std::int64_t months);

struct ReadingHabitCounts {
    std::int64_t total_books = 0, active_books = 0, partial_books = 0, started_books = 0, completed_books = 0,
                 abandoned_books = 0, distinct_authors = 0, books_with_year = 0;
    std::optional<std::int64_t> min_year, max_year;
    std::int64_t distinct_languages = 0, rated_completed_books = 0, status_set_books = 0, series_books = 0,
                 numbered_series_books = 0, books_with_pages = 0, pages_sum = 0, deep_read_books = 0,
                 recent_completions = 0, almost_done_books = 0, multi_book_series = 0, ordered_series = 0,
                 deep_dive_authors = 0, focused_genres = 0;
    static constexpr auto json_record() {
        using S = ReadingHabitCounts;
        using namespace json;
        return record(
            "ReadingHabitsCountsDto", required("totalBooks", &S::total_books), required("activeBooks", &S::active_books),
            required("partialBooks", &S::partial_books), required("startedBooks", &S::started_books),
            required("completedBooks", &S::completed_books), required("abandonedBooks", &S::abandoned_books),
            required("distinctAuthors", &S::distinct_authors), required("booksWithYear", &S::books_with_year),
            optional("minYear", &S::min_year), optional("maxYear", &S::max_year),
            required("distinctLanguages", &S::distinct_languages),
            required("ratedCompletedBooks", &S::rated_completed_books), required("statusSetBooks", &S::status_set_books),
            required("seriesBooks", &S::series_books), required("numberedSeriesBooks", &S::numbered_series_books),
            required("booksWithPages", &S::books_with_pages), required("pagesSum", &S::pages_sum),
            required("deepReadBooks", &S::deep_read_books), required("recentCompletions", &S::recent_completions),
            required("almostDoneBooks", &S::almost_done_books), required("multiBookSeries", &S::multi_book_series),
            required("orderedSeries", &S::ordered_series), required("deepDiveAuthors", &S::deep_dive_authors),
            required("focusedGenres", &S::focused_genres));
    }
};
struct ReadingHabitProfile {
    std::int64_t consistency = 0, multitasking = 0, completionism = 0, exploration = 0, organization = 0, intensity = 0,
                 methodology = 0, momentum = 0;
    static constexpr auto json_record() {
        using S = ReadingHabitProfile;
        using namespace json;
        return record("ReadingHabitsScoresDto", required("consistency", &S::consistency),
                      required("multitasking", &S::multitasking), required("completionism", &S::completionism),
                      required("exploration", &S::exploration), required("organization", &S::organization),
                      required("intensity", &S::intensity), required("methodology", &S::methodology),
                      required("momentum", &S::momentum));
    }
};
struct ReadingHabits {
    std::int64_t total_books = 0;
    std::uint64_t finished_with_dates = 0;
    std::optional<ReadingHabitProfile> profile;
    ReadingHabitCounts counts;
    static constexpr auto json_record() {
        using S = ReadingHabits;
        using namespace json;
        return record("ReadingHabitsDto", required("totalBooks", &S::total_books),
                      required("finishedWithDates", &S::finished_with_dates), optional("profile", &S::profile),
                      required("counts", &S::counts));
    }
};
// Nothing when the scope holds no book.
std::optional<ReadingHabitProfile> reading_habit_scores(const ReadingHabitCounts& counts,
                                                        const std::vector<std::string>& finish_dates);
// `recent_cutoff`: the "%Y-%m-%dT%H:%M:%S" text after which a finish is recent.
runtime::Task<ReadingHabits> reading_habits(const db::Database& db, StatsSql scope, std::int64_t user_id,
                                            std::string recent_cutoff);
// Six calendar months before `now_seconds` (UTC), the day held to the target month's length.
std::string six_months_before(std::int64_t now_seconds);

struct QuarterStatusCount {
    std::string quarter;
    std::string status;
    std::int64_t count = 0;
    static constexpr auto json_record() {
        using S = QuarterStatusCount;
        using namespace json;
        return record("QuarterStatusCountDto", required("quarter", &S::quarter), required("status", &S::status),
                      required("count", &S::count));
    }
};
struct StatusRatingCount {
    std::string status;
    std::string rating;
    std::int64_t count = 0;
    static constexpr auto json_record() {
        using S = StatusRatingCount;
        using namespace json;
        return record("StatusRatingCountDto", required("status", &S::status), required("rating", &S::rating),
                      required("count", &S::count));
    }
};
struct BookFlow {
    std::int64_t total_books = 0;
    std::vector<QuarterStatusCount> quarter_status;
    std::vector<StatusRatingCount> status_rating;
    static constexpr auto json_record() {
        using S = BookFlow;
        using namespace json;
        return record("BookFlowDto", required("totalBooks", &S::total_books),
                      required("quarterStatus", &S::quarter_status), required("statusRating", &S::status_rating));
    }
};
// Each visible book's added quarter, status band and rating band, in one pass.
std::string book_flow_sql(const StatsSql& scope, std::int64_t user_id);
runtime::Task<BookFlow> book_flow(const db::Database& db, StatsSql scope, std::int64_t user_id);

}  // namespace folioark::core::query::user_stats

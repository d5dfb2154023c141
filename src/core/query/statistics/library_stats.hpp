/*
 * Declares the result records of the library-wide figures and the coroutines that compute them
 * over one database. The queries take their StatsSql scope by value, so a suspended coroutine owns
 * the conditions and binds it still needs; the database comes by reference and has to outlive the
 * awaited task. Each result struct describes its own JSON shape in json_record(), where member
 * pointers are tied to key texts, so renaming a member leaves the answer as it is while editing a
 * key text changes it. Top items take two steps: top_item_kind turns the request text into SQL
 * fragments, which top_items then receives.
 */
#pragma once
// The library statistics: figures over the books a request selects (the caller's libraries,
// content restrictions and the browse selection), each computed by aggregate SQL; the
// independent statements of one answer run together on the reader pool.

#include "core/db/database.hpp"
#include "core/query/statistics/stats_aggregates.hpp"
#include "platform/json/record.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::query::stats_aggregates {

struct LibrarySummary {
    std::int64_t total_books = 0;
    std::int64_t total_size_kb = 0;
    std::int64_t total_authors = 0;
    std::int64_t total_series = 0;
    std::int64_t total_publishers = 0;

    static constexpr auto json_record() {
        using S = LibrarySummary;
        using namespace json;
        // A member added to the struct stays out of the JSON until it is listed here as well, and
        // the compiler does not point out the omission. The same holds for the other records
        // below.
        return record("LibrarySummaryDto", required("totalBooks", &S::total_books),
                      required("totalSizeKb", &S::total_size_kb), required("totalAuthors", &S::total_authors),
                      required("totalSeries", &S::total_series), required("totalPublishers", &S::total_publishers));
    }
};

// The upper bound is the one part that may be absent, so code that compares against max has to
// test it first; min has a value in every bucket, 0 unless set.
struct RangeCount {
    std::string key;
    std::int64_t min = 0;
    std::optional<std::int64_t> max;
    std::int64_t count = 0;

    static constexpr auto json_record() {
        using S = RangeCount;
        using namespace json;
        return record("RangeBucketDto", required("key", &S::key), required("min", &S::min), optional("max", &S::max),
                      required("count", &S::count));
    }
};

// The average is a whole number, so any fraction has to be settled before it is stored. A fresh
// record reads as average 0, which differs from a real average of 0 only through scored.
struct MetadataScoreDistribution {
    std::int64_t scored = 0;
    std::int64_t average_score = 0;
    std::vector<RangeCount> ranges;

    static constexpr auto json_record() {
        using S = MetadataScoreDistribution;
        using namespace json;
        return record("MetadataScoreStatsDto", required("scored", &S::scored),
                      required("averageScore", &S::average_score), required("ranges", &S::ranges));
    }
};

struct PageCountDistribution {
    std::int64_t total = 0;
    std::vector<RangeCount> ranges;

    static constexpr auto json_record() {
        using S = PageCountDistribution;
        using namespace json;
        return record("PageCountStatsDto", required("total", &S::total), required("ranges", &S::ranges));
    }
};

struct YearCount {
    std::int64_t year = 0;
    std::int64_t count = 0;
    static constexpr auto json_record() {
        using S = YearCount;
        using namespace json;
        return record("YearCountDto", required("year", &S::year), required("count", &S::count));
    }
};

struct YearBook {
    std::int64_t book_id = 0;
    std::string title;
    std::int64_t year = 0;
    static constexpr auto json_record() {
        using S = YearBook;
        using namespace json;
        return record("BookYearDto", required("bookId", &S::book_id), required("title", &S::title),
                      required("year", &S::year));
    }
};

// The two end points are optional because there may be no book to name; the counters then simply
// keep their defaults, 0 and an empty list.
struct PublicationYears {
    std::int64_t total_with_date = 0;
    std::vector<YearCount> years;
    std::optional<YearBook> oldest;
    std::optional<YearBook> newest;
    static constexpr auto json_record() {
        using S = PublicationYears;
        using namespace json;
        return record("PublicationYearsDto", required("totalWithDate", &S::total_with_date),
                      required("years", &S::years), optional("oldest", &S::oldest), optional("newest", &S::newest));
    }
};

// One month of books added and finished (the reading journey and the reading debt).
struct MonthAddedFinished {
    std::string month;
    std::int64_t added = 0;
    std::int64_t finished = 0;
    static constexpr auto json_record() {
        using S = MonthAddedFinished;
        using namespace json;
        return record("MonthAddedFinishedDto", required("month", &S::month), required("added", &S::added),
                      required("finished", &S::finished));
    }
};

struct ReadingJourney {
    std::vector<MonthAddedFinished> months;
    std::int64_t total_added = 0;
    std::int64_t total_finished = 0;
    // Whole days, starting at 0: the value alone does not tell "finished on the same day" from
    // "nothing to average", so read it together with total_finished.
    std::int64_t avg_time_to_finish_days = 0;
    static constexpr auto json_record() {
        using S = ReadingJourney;
        using namespace json;
        return record("ReadingJourneyDto", required("months", &S::months), required("totalAdded", &S::total_added),
                      required("totalFinished", &S::total_finished),
                      required("avgTimeToFinishDays", &S::avg_time_to_finish_days));
    }
};

struct TopItem {
    std::string name;
    std::int64_t count = 0;
    // All nine statuses, in byte order of the keys.
    std::map<std::string, std::int64_t> status_breakdown;
    static constexpr auto json_record() {
        using S = TopItem;
        using namespace json;
        return record("TopItemDto", required("name", &S::name), required("count", &S::count),
                      required("statusBreakdown", &S::status_breakdown));
    }
};

struct TopItemsResult {
    std::int64_t total_books = 0;
    std::vector<TopItem> items;
    static constexpr auto json_record() {
        using S = TopItemsResult;
        using namespace json;
        return record("TopItemsDto", required("totalBooks", &S::total_books), required("items", &S::items));
    }
};

struct AuthorUniverseEntry {
    std::string name;
    std::int64_t book_count = 0;
    std::int64_t total_pages = 0;
    double avg_rating = 0;
    std::int64_t read_count = 0;
    // A double, like avg_rating, because it is a quotient and not a count; both start at 0, so an
    // entry that is never filled in still writes a number.
    double completion_rate = 0;
    std::vector<std::string> categories;
    static constexpr auto json_record() {
        using S = AuthorUniverseEntry;
        using namespace json;
        return record("AuthorUniverseEntryDto", required("name", &S::name), required("bookCount", &S::book_count),
                      required("totalPages", &S::total_pages), required("avgRating", &S::avg_rating),
                      required("readCount", &S::read_count), required("completionRate", &S::completion_rate),
                      required("categories", &S::categories));
    }
};

// The kinds of top items, by their request text; nothing for any other text.
struct TopItemKind {
    // Both members are views and own nothing. Copying a kind copies pointers, so the text behind
    // them has to live as long as any statement is still being built from it; string literals meet
    // that.
    std::string_view name_expression;
    std::string_view join;
};
// Call this before top_items and test the result: an empty optional leaves no fragments to build a
// statement from, so the unknown text has to be answered by the caller.
std::optional<TopItemKind> top_item_kind(std::string_view type);

runtime::Task<LibrarySummary> library_summary(const db::Database& db, StatsSql scope);
runtime::Task<MetadataScoreDistribution> metadata_score_distribution(const db::Database& db, StatsSql scope);
runtime::Task<PageCountDistribution> page_count_distribution(const db::Database& db, StatsSql scope);
// `current_year`: today's UTC year, the upper bound of a believable publication year.
runtime::Task<PublicationYears> publication_years(const db::Database& db, StatsSql scope, std::int32_t current_year);
runtime::Task<ReadingJourney> reading_journey(const db::Database& db, StatsSql scope, std::int64_t user_id);
runtime::Task<TopItemsResult> top_items(const db::Database& db, StatsSql scope, std::int64_t user_id, TopItemKind kind,
                                        std::int64_t limit);
// The distinct (author id, category name) pairs of the visible books of the listed authors,
// ordered; `author_ids` is the condition on am.author_id, its binds after the scope's.
std::string author_categories_sql(const StatsSql& scope, std::string_view author_ids);
runtime::Task<std::vector<AuthorUniverseEntry>> author_universe(const db::Database& db, StatsSql scope,
                                                                std::int64_t user_id, std::int64_t limit);

}  // namespace folioark::core::query::stats_aggregates

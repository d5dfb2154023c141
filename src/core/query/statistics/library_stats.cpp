/*
 * Builds and runs the aggregate queries behind the library statistics: totals, score and page
 * ranges, publication years, months added and finished, top items and author profiles. The
 * coroutines take a StatsSql scope by value, write its condition text into their SQL and pass its
 * binds along with it; user ids and limits go into the text as integers, so they shift no marker.
 * Independent statements are started side by side through read_together, while a single statement,
 * or one that needs the rows of another, runs inside one heavy_read lambda. Many results are
 * decoded by column position, so a SELECT list and the code reading it must change together.
 */
#include "core/query/statistics/library_stats.hpp"

#include "core/query/statistics/query_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace folioark::core::query::stats_aggregates {

namespace {

// Both bounds are inclusive, and a range without a max is open at the top. The bounds serve twice:
// range_columns writes them into the SQL and range_counts returns them with the count.
struct RangeDef {
    std::string_view key;
    std::int64_t min;
    std::optional<std::int64_t> max;
};

// The order here is the order of the SQL columns and of the ranges in the result.
constexpr std::array<RangeDef, 5> score_ranges{{
    {"excellent", 90, 100},
    {"good", 70, 89},
    {"fair", 50, 69},
    {"poor", 25, 49},
    {"veryPoor", 0, 24},
}};

// The last range starts at 1001: a book of exactly 1000 pages is in "751-1000".
constexpr std::array<RangeDef, 7> page_ranges{{
    {"0-100", 0, 100},
    {"101-200", 101, 200},
    {"201-300", 201, 300},
    {"301-500", 301, 500},
    {"501-750", 501, 750},
    {"751-1000", 751, 1000},
    {"1000+", 1001, std::nullopt},
}};

// The read statuses counted per top item, in column order; UNSET is what is left over.
constexpr std::array<std::string_view, 8> top_item_statuses{"READ",           "READING", "RE_READING", "UNREAD",
                                                            "PARTIALLY_READ", "PAUSED",  "WONT_READ",  "ABANDONED"};

// One counting column per range. A comparison is 1 or 0 in SQLite, so SUM counts the matches, and
// COALESCE turns the NULL of a SUM over no rows into 0. With the value "p" the range 101 to 200
// becomes "COALESCE(SUM(p >= 101 AND p <= 200), 0)". The value is written into the text as it
// stands, so it must be a column name or expression from the program, not request text.
template <std::size_t N>
std::string range_columns(const std::array<RangeDef, N>& ranges, std::string_view value) {
    std::vector<std::string> columns;
    for (const auto& r : ranges) {
        columns.push_back(r.max ? fmt::format("COALESCE(SUM({0} >= {1} AND {0} <= {2}), 0)", value, r.min, *r.max)
                                : fmt::format("COALESCE(SUM({} >= {}), 0)", value, r.min));
    }
    return join(columns, ", ");
}

// Reads back the columns of range_columns, so it needs the same array. `first_column` is the
// 0-based position of the first range, after the plain aggregates: 2 for the scores, which follow
// a count and a sum, and 1 for the pages, which follow only a count.
template <std::size_t N>
std::vector<RangeCount> range_counts(const std::array<RangeDef, N>& ranges, const db::Row& row, int first_column) {
    std::vector<RangeCount> out;
    for (std::size_t i = 0; i < N; ++i) {
        out.push_back({std::string(ranges[i].key), ranges[i].min, ranges[i].max,
                       row.get<std::int64_t>(first_column + static_cast<int>(i))});
    }
    return out;
}

std::int64_t sum_counts(const std::vector<std::pair<std::string, std::int64_t>>& rows) {
    std::int64_t total = 0;
    for (const auto& [key, count] : rows) total += count;
    return total;
}

}  // namespace

// Translates the requested type into fixed SQL pieces, the name expression and the join that
// reaches it. The request's own text never enters the SQL; an unknown type gives nullopt. The
// mapping joins give one row per book and item, so a book with three tags counts once under each
// of the three.
std::optional<TopItemKind> top_item_kind(std::string_view type) {
    if (type == "tags") {
        return TopItemKind{"TRIM(a.name)",
                           "JOIN book_metadata_tag_mapping tm ON tm.book_id = b.id JOIN tag a ON a.id = tm.tag_id"};
    }
    if (type == "moods") {
        return TopItemKind{"TRIM(a.name)",
                           "JOIN book_metadata_mood_mapping tm ON tm.book_id = b.id JOIN mood a ON a.id = tm.mood_id"};
    }
    if (type == "authors") {
        return TopItemKind{"TRIM(a.name)",
                           "JOIN book_metadata_author_mapping tm ON tm.book_id = b.id JOIN author a ON a.id = tm.author_id"};
    }
    if (type == "categories") {
        return TopItemKind{
            "TRIM(a.name)",
            "JOIN book_metadata_category_mapping tm ON tm.book_id = b.id JOIN category a ON a.id = tm.category_id"};
    }
    // Series and publisher are columns of bm, so there is no mapping to join; top_items passes the
    // expression to scope.from as well.
    if (type == "series") return TopItemKind{"TRIM(bm.series_name)", ""};
    if (type == "publishers") return TopItemKind{"TRIM(bm.publisher)", ""};
    return std::nullopt;
}

runtime::Task<LibrarySummary> library_summary(const db::Database& db, StatsSql scope) {
    const std::string f = scope.from();
    // The subquery gives at most one row per book, so COUNT(*) still counts books, and the LEFT
    // JOIN keeps books without a file. In SQLite a bare column beside MIN() comes from the row
    // holding the minimum, so the size is that of the file with the lowest id: files 4 (300 KB)
    // and 9 (500 KB) add 300.
    const std::string books_sql = fmt::format(
        "SELECT COUNT(*), COALESCE(SUM(pf.file_size_kb), 0) {} LEFT JOIN (SELECT book_id, file_size_kb, MIN(id) AS first_id "
        "FROM book_file WHERE is_book = 1 GROUP BY book_id) pf ON pf.book_id = b.id WHERE {}",
        f, scope.where);
    // Names are compared trimmed, so "Ann" and "Ann " are one author, and blank or NULL names are
    // left out.
    const std::string authors_sql = fmt::format(
        "SELECT COUNT(DISTINCT TRIM(a.name)) {} JOIN book_metadata_author_mapping am ON am.book_id = b.id JOIN author a ON "
        "a.id = am.author_id WHERE {} AND TRIM(COALESCE(a.name, '')) != ''",
        f, scope.where);
    const std::string series_sql = fmt::format(
        "SELECT COUNT(DISTINCT TRIM(bm.series_name)) {} WHERE {} AND TRIM(COALESCE(bm.series_name, '')) != ''", joined_from,
        scope.where);
    const std::string publishers_sql = fmt::format(
        "SELECT COUNT(DISTINCT TRIM(bm.publisher)) {} WHERE {} AND TRIM(COALESCE(bm.publisher, '')) != ''", joined_from,
        scope.where);
    // The set waits for every member, so the members may read this frame's texts and binds.
    auto books = [&](db::Connection& c) { return fetch_pair(c, books_sql, scope.binds); };
    auto authors = [&](db::Connection& c) { return fetch_scalar(c, authors_sql, scope.binds); };
    auto series = [&](db::Connection& c) { return fetch_scalar(c, series_sql, scope.binds); };
    auto publishers = [&](db::Connection& c) { return fetch_scalar(c, publishers_sql, scope.binds); };
    auto set = read_together(db, std::move(books), std::move(authors), std::move(series), std::move(publishers));
    // The results come back in the order in which the readers were passed, so a new reader needs
    // its name at the same place here.
    const auto [count_size, author_count, series_count, publisher_count] = co_await std::move(set);
    LibrarySummary out;
    out.total_books = count_size.first;
    out.total_size_kb = count_size.second;
    out.total_authors = author_count;
    out.total_series = series_count;
    out.total_publishers = publisher_count;
    co_return out;
}

runtime::Task<MetadataScoreDistribution> metadata_score_distribution(const db::Database& db, StatsSql scope) {
    // A NULL score fails the >= 0 test and so counts neither in the total nor in the average. The
    // CAST makes the sum a real even when it is the integer 0 of an empty set, since it is read as
    // a double.
    const std::string sql = fmt::format(
        "SELECT COUNT(*), CAST(COALESCE(SUM(s), 0) AS REAL), {} FROM (SELECT b.metadata_match_score AS s {} WHERE {} AND "
        "b.metadata_match_score >= 0)",
        range_columns(score_ranges, "s"), scope.from(), scope.where);
    auto read = [&](db::Connection& c) {
        auto st = c.prepare(sql);
        bind_list(*st, scope.binds);
        // An aggregate without GROUP BY yields one row even when no book matches, so a missing row
        // is an error and not an empty library.
        if (!st->step()) throw DatabaseError::row_not_found();
        const db::Row row = st->row();
        MetadataScoreDistribution out;
        out.scored = row.get<std::int64_t>(0);
        const double sum = row.get<double>(1);
        // Without scored books the average is 0, which also avoids a division by zero. Scores of
        // 80 and 91 give 171 / 2 = 85.5 before rounding.
        out.average_score = out.scored >= 1 ? round_half_away(sum / static_cast<double>(out.scored)) : 0;
        out.ranges = range_counts(score_ranges, row, 2);
        return out;
    };
    co_return co_await db.heavy_read(std::move(read));
}

runtime::Task<PageCountDistribution> page_count_distribution(const db::Database& db, StatsSql scope) {
    // Books with a NULL or zero page count are left out of both the total and the ranges, so
    // "0-100" in effect counts 1 to 100 pages.
    const std::string sql =
        fmt::format("SELECT COUNT(*), {} FROM (SELECT bm.page_count AS p {} WHERE {} AND bm.page_count > 0)",
                    range_columns(page_ranges, "p"), joined_from, scope.where);
    auto read = [&](db::Connection& c) {
        auto st = c.prepare(sql);
        bind_list(*st, scope.binds);
        if (!st->step()) throw DatabaseError::row_not_found();
        const db::Row row = st->row();
        PageCountDistribution out;
        out.total = row.get<std::int64_t>(0);
        out.ranges = range_counts(page_ranges, row, 1);
        return out;
    };
    co_return co_await db.heavy_read(std::move(read));
}

runtime::Task<PublicationYears> publication_years(const db::Database& db, StatsSql scope, std::int32_t current_year) {
    // Grouping by the stored date text means each distinct date is parsed once, however many books
    // share it. MIN(b.id) carries one book along as a candidate for the oldest or newest example.
    const std::string sql = fmt::format(
        "SELECT bm.published_date, COUNT(*), MIN(b.id) {} WHERE {} AND bm.published_date IS NOT NULL AND "
        "bm.published_date != '' GROUP BY bm.published_date",
        joined_from, scope.where);
    auto read = [&](db::Connection& c) {
        std::map<std::int64_t, std::int64_t> counts;
        std::map<std::int64_t, std::int64_t> first_ids;
        auto st = c.prepare(sql);
        bind_list(*st, scope.binds);
        while (st->step()) {
            const db::Row row = st->row();
            const auto year = parse_year(row.get<std::string>(0), current_year);
            // A date that yields no year is dropped here, so it is missing from total_with_date
            // too.
            if (!year) continue;
            counts[*year] += row.get<std::int64_t>(1);
            const std::int64_t id = row.get<std::int64_t>(2);
            // Several dates can fall in one year, so the lowest id among them is kept. That makes
            // the example book the same on each run, whatever order the groups arrive in.
            const auto [it, fresh] = first_ids.emplace(*year, id);
            if (!fresh) it->second = std::min(it->second, id);
        }
        PublicationYears out;
        // The map is ordered by year, so the years come out ascending, and years without books are
        // not filled in.
        for (const auto& [year, count] : counts) {
            out.total_with_date += count;
            out.years.push_back({year, count});
        }
        // Looks the title up on the same connection; without a title there is no example at all.
        const auto example = [&](std::int64_t year, std::int64_t id) -> std::optional<YearBook> {
            auto title = book_title(c, id);
            if (!title) return std::nullopt;
            return YearBook{id, std::move(*title), year};
        };
        // The first and last keys are the earliest and latest year. With a single year both
        // examples are the same book; with none, both stay unset, as an empty map has no element
        // to read.
        if (!first_ids.empty()) {
            out.oldest = example(first_ids.begin()->first, first_ids.begin()->second);
            out.newest = example(first_ids.rbegin()->first, first_ids.rbegin()->second);
        }
        return out;
    };
    co_return co_await db.heavy_read(std::move(read));
}

runtime::Task<ReadingJourney> reading_journey(const db::Database& db, StatsSql scope, std::int64_t user_id) {
    const std::string f = scope.from();
    // An inner join, so it both attaches this user's progress and limits the rows to books
    // finished with a date. The finished counts and the time spans share it and thus agree on what
    // finished means.
    const std::string finished_join = fmt::format(
        "JOIN user_book_progress ubp ON ubp.book_id = b.id AND ubp.user_id = {} AND ubp.read_status = 'READ' AND "
        "ubp.date_finished IS NOT NULL AND ubp.date_finished != ''",
        user_id);
    // The first seven characters of an ISO date are its month: "2024-03-15" gives "2024-03".
    const std::string added_sql = fmt::format(
        "SELECT substr(b.added_on, 1, 7) AS m, COUNT(*) {} WHERE {} AND b.added_on IS NOT NULL AND b.added_on != '' GROUP "
        "BY m",
        f, scope.where);
    const std::string finished_sql = fmt::format(
        "SELECT substr(ubp.date_finished, 1, 7) AS m, COUNT(*) {} {} WHERE {} GROUP BY m", f, finished_join, scope.where);
    // Days from adding to finishing, with the fraction cut off per book. The outer d >= 0 drops
    // books finished before they were added, and also NULL differences from dates SQLite cannot
    // read. Spans of 3.9 and 10.2 days give the pair (2, 13), an average of 6.5 before rounding.
    const std::string span_sql = fmt::format(
        "SELECT COUNT(*), COALESCE(SUM(CAST(d AS INTEGER)), 0) FROM (SELECT julianday(ubp.date_finished) - "
        "julianday(b.added_on) AS d {} {} WHERE {} AND b.added_on IS NOT NULL) WHERE d >= 0",
        f, finished_join, scope.where);
    auto added = [&](db::Connection& c) { return fetch_key_counts(c, added_sql, scope.binds); };
    auto finished = [&](db::Connection& c) { return fetch_key_counts(c, finished_sql, scope.binds); };
    auto spans = [&](db::Connection& c) { return fetch_pair(c, span_sql, scope.binds); };
    auto set = read_together(db, std::move(added), std::move(finished), std::move(spans));
    const auto [added_rows, finished_rows, span] = co_await std::move(set);

    ReadingJourney out;
    // Summed before the month check below, so a book whose date has no usable month still counts
    // in the totals, which can therefore exceed the sum of the months.
    out.total_added = sum_counts(added_rows);
    out.total_finished = sum_counts(finished_rows);
    // Merges both lists by month. Year-month keys sort as text in time order, and a month found in
    // only one list still gets an entry.
    std::map<std::string, MonthAddedFinished> months;
    for (const auto& [month, count] : added_rows) {
        if (!is_year_month(month)) continue;
        auto& m = months[month];
        m.month = month;
        m.added += count;
    }
    for (const auto& [month, count] : finished_rows) {
        if (!is_year_month(month)) continue;
        auto& m = months[month];
        m.month = month;
        m.finished += count;
    }
    for (auto& [key, month] : months) out.months.push_back(std::move(month));
    out.avg_time_to_finish_days =
        span.first >= 1 ? round_half_away(static_cast<double>(span.second) / static_cast<double>(span.first)) : 0;
    co_return out;
}

runtime::Task<TopItemsResult> top_items(const db::Database& db, StatsSql scope, std::int64_t user_id, TopItemKind kind,
                                        std::int64_t limit) {
    std::vector<std::string> status_columns;
    for (const auto status : top_item_statuses) {
        // A book without a progress row has a NULL status, which SUM skips; COALESCE covers the
        // item whose books all lack one.
        status_columns.push_back(fmt::format("COALESCE(SUM(ubp.read_status = '{}'), 0)", status));
    }
    const std::string f = scope.from(kind.name_expression);
    // Counts the books in scope without the kind's join, so it is not the sum of the item counts:
    // books with no such item are included and books with several count once.
    const std::string total_sql = fmt::format("SELECT COUNT(*) {} WHERE {}", f, scope.where);
    // Items with equal counts are ordered by name, so the cut made by LIMIT does not vary between
    // runs.
    const std::string rows_sql = fmt::format(
        "SELECT {0} AS name, COUNT(*) AS count, {1} {2} {3} {4} WHERE {5} AND {0} IS NOT NULL AND {0} != '' GROUP BY {0} "
        "ORDER BY count DESC, name ASC LIMIT {6}",
        kind.name_expression, join(status_columns, ", "), f, kind.join, user_progress_join(user_id), scope.where, limit);
    auto total = [&](db::Connection& c) { return fetch_scalar(c, total_sql, scope.binds); };
    auto rows = [&](db::Connection& c) {
        auto st = c.prepare(rows_sql);
        bind_list(*st, scope.binds);
        std::vector<TopItem> items;
        while (st->step()) {
            const db::Row row = st->row();
            TopItem item;
            item.name = row.get<std::string>(0);
            item.count = row.get<std::int64_t>(1);
            std::int64_t counted = 0;
            for (std::size_t i = 0; i < top_item_statuses.size(); ++i) {
                // Columns 0 and 1 are the name and the count; the statuses follow in the order of
                // top_item_statuses.
                const std::int64_t n = row.get<std::int64_t>(2 + static_cast<int>(i));
                item.status_breakdown[std::string(top_item_statuses[i])] = n;
                counted += n;
            }
            // The remainder covers books with no progress row, no status or a status outside the
            // list. With 10 books, 4 READ and 3 UNREAD, UNSET is 3.
            item.status_breakdown["UNSET"] = item.count - counted;
            items.push_back(std::move(item));
        }
        return items;
    };
    auto set = read_together(db, std::move(total), std::move(rows));
    auto [total_books, items] = co_await std::move(set);
    TopItemsResult out;
    out.total_books = total_books;
    out.items = std::move(items);
    co_return out;
}

// `author_ids` is a whole condition such as "am.author_id IN (?, ?)". It stands after the scope's
// condition, so its binds must follow the scope's. ORDER BY gives each author's categories in name
// order, and DISTINCT gives a category once however many of the author's books have it.
std::string author_categories_sql(const StatsSql& scope, std::string_view author_ids) {
    // The listed authors' mappings lead (CROSS JOIN fixes the order): walking every visible book
    // instead probes each of its categories against the whole list of authors.
    std::string books = scope.from();
    // Cuts the leading "FROM " by length, so the text of scope.from() must begin with exactly
    // that. The condition linking am to b moves to the WHERE clause.
    books.replace(0, std::string_view("FROM ").size(), "FROM book_metadata_author_mapping am CROSS JOIN ");
    return fmt::format(
        "SELECT DISTINCT am.author_id, gc.name {} JOIN book_metadata_category_mapping gm ON gm.book_id = b.id JOIN category "
        "gc ON gc.id = gm.category_id WHERE am.book_id = b.id AND {} AND {} ORDER BY 1, 2",
        books, scope.where, author_ids);
}

runtime::Task<std::vector<AuthorUniverseEntry>> author_universe(const db::Database& db, StatsSql scope,
                                                                std::int64_t user_id, std::int64_t limit) {
    // The first rating that is neither NULL nor 0, the user's own before the public ones; 0 means
    // unrated. A personal 0, no Goodreads rating and an Amazon 4.2 give 4.2.
    constexpr std::string_view rating =
        "COALESCE(NULLIF(ubp.personal_rating, 0), NULLIF(bm.goodreads_rating, 0), NULLIF(bm.amazon_rating, 0), "
        "NULLIF(bm.hardcover_rating, 0), 0)";
    // Grouping by the trimmed name can merge several author rows into one entry, so group_concat
    // collects their ids for the category lookup. HAVING leaves out authors with a single book in
    // scope.
    const std::string main_sql = fmt::format(
        "SELECT TRIM(a.name) AS name, COUNT(*) AS book_count, COALESCE(SUM(COALESCE(bm.page_count, 0)), 0) AS total_pages, "
        "COALESCE(SUM(ubp.read_status = 'READ'), 0) AS read_count, CAST(COALESCE(SUM(CASE WHEN {0} > 0 THEN {0} ELSE 0 END), "
        "0) AS REAL) AS rating_sum, COALESCE(SUM({0} > 0), 0) AS rating_count, group_concat(DISTINCT a.id) AS author_ids {1} "
        "{2} {3} WHERE {4} AND TRIM(COALESCE(a.name, '')) != '' GROUP BY TRIM(a.name) HAVING COUNT(*) >= 2 ORDER BY "
        "book_count DESC, name ASC LIMIT {5}",
        rating, joined_from,
        "JOIN book_metadata_author_mapping am ON am.book_id = b.id JOIN author a ON a.id = am.author_id",
        user_progress_join(user_id), scope.where, limit);
    // Both statements run in one read, as the second needs the author ids found by the first.
    auto read = [&](db::Connection& c) {
        struct AuthorRow {
            AuthorUniverseEntry entry;
            std::vector<std::int64_t> ids;
        };
        std::vector<AuthorRow> rows;
        std::vector<std::int64_t> all_ids;
        {
            auto st = c.prepare(main_sql);
            bind_list(*st, scope.binds);
            while (st->step()) {
                const db::Row row = st->row();
                AuthorRow a;
                a.entry.name = row.get<std::string>("name");
                a.entry.book_count = row.get<std::int64_t>("book_count");
                a.entry.total_pages = row.get<std::int64_t>("total_pages");
                a.entry.read_count = row.get<std::int64_t>("read_count");
                const double rating_sum = row.get<double>("rating_sum");
                const std::int64_t rating_count = row.get<std::int64_t>("rating_count");
                a.entry.avg_rating = rating_count > 0 ? rating_sum / static_cast<double>(rating_count) : 0.0;
                // HAVING guarantees at least two books, so the divisor is never zero; 3 read of 4
                // gives 75.0.
                a.entry.completion_rate =
                    static_cast<double>(a.entry.read_count) / static_cast<double>(a.entry.book_count) * 100.0;
                const std::string ids = row.get<std::string>("author_ids");
                std::size_t start = 0;
                // Splits the id list at its commas. For "12,57" the first pass takes 12 and moves
                // to position 3; the second finds no comma, takes 57 up to the end and moves to 6,
                // past the size of 5, which ends the loop. A piece counts only if it is a number
                // from end to end, so an empty text adds no id.
                while (start <= ids.size()) {
                    const auto comma = std::min(ids.find(',', start), ids.size());
                    std::int64_t id = 0;
                    const auto [end, ec] = std::from_chars(ids.data() + start, ids.data() + comma, id);
                    if (ec == std::errc{} && end == ids.data() + comma && comma > start) {
                        a.ids.push_back(id);
                        all_ids.push_back(id);
                    }
                    start = comma + 1;
                }
                rows.push_back(std::move(a));
            }
        }
        std::vector<AuthorUniverseEntry> out;
        if (rows.empty()) return out;
        std::map<std::int64_t, std::vector<std::string>> genres;
        if (!all_ids.empty()) {
            // A copy, since id_in_list appends the ids after the scope's values, matching the
            // order of the markers in the statement.
            std::vector<SqlBind> binds = scope.binds;
            const std::string genre_sql = author_categories_sql(scope, id_in_list("am.author_id", all_ids, false, binds));
            auto st = c.prepare(genre_sql);
            bind_list(*st, binds);
            while (st->step()) {
                const db::Row row = st->row();
                genres[row.get<std::int64_t>(0)].push_back(row.get<std::string>(1));
            }
        }
        for (auto& a : rows) {
            std::vector<std::string> names;
            for (const std::int64_t id : a.ids) {
                if (const auto it = genres.find(id); it != genres.end()) {
                    names.insert(names.end(), it->second.begin(), it->second.end());
                }
            }
            // Each id's categories arrive sorted, but an entry may join the lists of several ids,
            // and std::unique removes only neighbouring duplicates. The five names kept are thus
            // the first in byte order, not the most frequent.
            std::stable_sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            if (names.size() > 5) names.resize(5);
            a.entry.categories = std::move(names);
            out.push_back(std::move(a.entry));
        }
        return out;
    };
    co_return co_await db.heavy_read(std::move(read));
}

}  // namespace folioark::core::query::stats_aggregates

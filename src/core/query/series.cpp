#include "core/query/series.hpp"

#include "core/query/browse.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <tuple>
#include <unordered_map>

namespace folioark::core::query {

std::optional<SeriesSort> parse_series_sort(std::string_view key) {
    if (key == "name") return SeriesSort::Name;
    if (key == "addedOn") return SeriesSort::AddedOn;
    if (key == "bookCount") return SeriesSort::BookCount;
    if (key == "readCount") return SeriesSort::ReadCount;
    if (key == "lastReadTime") return SeriesSort::LastReadTime;
    return std::nullopt;
}

namespace book_aggregates {
namespace {

constexpr std::string_view series_from = "FROM book b JOIN book_metadata bm ON b.id = bm.book_id";

std::string order_by(SeriesSort sort, bool descending) {
    const std::string_view d = descending ? "DESC" : "ASC";
    switch (sort) {
        case SeriesSort::Name: return fmt::format("name COLLATE NOCASE {}", d);
        case SeriesSort::AddedOn: return fmt::format("added_on {}, name COLLATE NOCASE ASC", d);
        case SeriesSort::BookCount: return fmt::format("book_count {}, name COLLATE NOCASE ASC", d);
        case SeriesSort::ReadCount: return fmt::format("read_count {}, name COLLATE NOCASE ASC", d);
        case SeriesSort::LastReadTime: return fmt::format("last_read_time {}, name COLLATE NOCASE ASC", d);
    }
    return "name COLLATE NOCASE ASC";
}

// (series name, value) rows of one detail query over the page's series names.
template <class V>
std::vector<std::tuple<std::string, V>> detail_rows(db::Connection& conn, std::string_view distinct, std::string_view column,
                                                   std::string_view joins, const std::string& where,
                                                   const std::vector<SqlBind>& binds, const std::vector<std::string>& names,
                                                   std::string_view order) {
    std::vector<SqlBind> all = binds;
    for (const auto& n : names) all.emplace_back(n);
    for (const auto& n : names) all.emplace_back(n);
    // The case-blind test finds the page's series through the series index (whose order is
    // case-blind); the exact one keeps a series to its exact name.
    const std::string sql =
        fmt::format("SELECT {0}bm.series_name, {1} {2} {3} WHERE {4} AND bm.series_name COLLATE NOCASE IN ({5}) AND "
                    "bm.series_name IN ({5}) ORDER BY {6}",
                    distinct, column, series_from, joins, where, placeholders(names.size()), order);
    return fetch_rows<std::tuple<std::string, V>>(conn, sql, all);
}

}  // namespace

SeriesListPage list_series(db::Connection& conn, const BrowseContext& ctx, const SeriesListQuery& query) {
    BrowseFilter f = book_browse::visible_books_filter(conn, ctx);
    f.conditions.emplace_back("bm.series_name IS NOT NULL AND TRIM(bm.series_name) != ''");
    if (query.name_filter) {
        check_search_text(*query.name_filter);
        const std::string_view trimmed = text::trim(*query.name_filter);
        if (!trimmed.empty()) {
            f.conditions.emplace_back("bm.series_name LIKE ? ESCAPE '\\'");
            f.binds.emplace_back(fmt::format("%{}%", escape_like(trimmed)));
        }
    }
    const std::string where = join(f.conditions, " AND ");
    SeriesListPage page;
    std::vector<SqlBind> binds = f.binds;
    binds.emplace_back(query.limit);
    binds.emplace_back(query.offset);
    const std::string sql = fmt::format(
        "SELECT bm.series_name AS name, COUNT(*) AS book_count, SUM(CASE WHEN ubp.read_status = 'READ' THEN 1 ELSE 0 END) AS "
        "read_count, GROUP_CONCAT(DISTINCT COALESCE(ubp.read_status, 'UNREAD')) AS statuses, MAX(ubp.last_read_time) AS "
        "last_read_time, MAX(b.added_on) AS added_on, COUNT(*) OVER () AS total {} LEFT JOIN user_book_progress ubp ON "
        "b.id = ubp.book_id AND ubp.user_id = {} WHERE {} GROUP BY bm.series_name ORDER BY {} LIMIT ? OFFSET ?",
        series_from, ctx.user_id, where, order_by(query.sort, query.descending));
    using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::optional<std::string>, std::optional<std::string>,
                           std::optional<std::string>, std::int64_t>;
    // The number of series comes with the page (one grouping of the books, not two); a page
    // past the end has no row to carry it.
    for (auto& [name, books, read, statuses, last_read, added, total] : fetch_rows<Row>(conn, sql, binds)) {
        page.total = total;
        page.rows.push_back({std::move(name), books, read, std::move(statuses), std::move(last_read), std::move(added), {}, {}, {}});
    }
    if (page.rows.empty()) {
        page.total = fetch_count(conn, fmt::format("SELECT COUNT(DISTINCT bm.series_name) {} WHERE {}", series_from, where),
                                 f.binds);
        return page;
    }

    std::vector<std::string> names;
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
        names.push_back(page.rows[i].name);
        index.emplace(page.rows[i].name, i);
    }
    for (auto& [name, id] : detail_rows<std::int64_t>(conn, "", "b.id", "", where, f.binds, names,
                                                      "bm.series_name, bm.series_number IS NULL, bm.series_number, b.id")) {
        const auto it = index.find(name);
        if (it == index.end()) continue;
        auto& covers = page.rows[it->second].cover_book_ids;
        if (covers.size() < max_cover_book_ids) covers.push_back(id);
    }
    for (auto& [name, author] : detail_rows<std::optional<std::string>>(
             conn, "DISTINCT ", "a.name",
             "JOIN book_metadata_author_mapping am ON am.book_id = b.id JOIN author a ON a.id = am.author_id", where, f.binds,
             names, "bm.series_name, a.name")) {
        const auto it = index.find(name);
        if (author && it != index.end()) page.rows[it->second].authors.push_back(std::move(*author));
    }
    for (auto& [name, category] : detail_rows<std::optional<std::string>>(
             conn, "DISTINCT ", "c.name",
             "JOIN book_metadata_category_mapping cm ON cm.book_id = b.id JOIN category c ON c.id = cm.category_id", where,
             f.binds, names, "bm.series_name, c.name")) {
        const auto it = index.find(name);
        if (category && it != index.end()) page.rows[it->second].categories.push_back(std::move(*category));
    }
    return page;
}

}  // namespace book_aggregates
}  // namespace folioark::core::query

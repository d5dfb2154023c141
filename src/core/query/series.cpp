#include "core/query/series.hpp"

#include "core/query/browse.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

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

// The series index, and the order it holds the series names in: the walk of it groups the rows
// of one name and gives the names in the listing's order, never sorting or holding the list.
constexpr std::string_view series_index = "idx_bm_series_or_title_order";
constexpr std::string_view series_order =
    "COALESCE(bm.series_name, bm.title) COLLATE NOCASE, COALESCE(bm.series_name, bm.title)";

// The most distinct author names and category names a series row lists, each: as many as one
// book may carry.
constexpr std::size_t series_names_bound = 100;

using GroupRow = std::tuple<std::string, std::int64_t, std::int64_t, std::optional<std::string>, std::optional<std::string>,
                            std::optional<std::string>>;

SeriesRow row_of(GroupRow group) {
    auto& [name, books, read, statuses, last_read, added] = group;
    return {std::move(name), books, read, std::move(statuses), std::move(last_read), std::move(added), {}, {}, {}};
}


// The conditions a series listing counts books by.
BrowseFilter series_filter(db::Connection& conn, const BrowseContext& ctx, const SeriesListQuery& query) {
    BrowseFilter f = book_browse::visible_books_filter(conn, ctx);
    f.conditions.emplace_back("bm.series_name IS NOT NULL AND TRIM(bm.series_name) != ''");
    if (query.name_filter) {
        const std::string_view trimmed = text::trim(*query.name_filter);
        if (!trimmed.empty()) {
            f.conditions.emplace_back("bm.series_name LIKE ? ESCAPE '\\'");
            f.binds.emplace_back(fmt::format("%{}%", escape_like(trimmed)));
        }
    }
    return f;
}

}  // namespace

SeriesListPage list_series(db::Connection& conn, const BrowseContext& ctx, const SeriesListQuery& query) {
    if (query.name_filter) check_search_text(*query.name_filter);
    const BrowseFilter f = series_filter(conn, ctx, query);
    const std::string where = join(f.conditions, " AND ");
    // One row per series name with the user's figures, grouped as the index walk meets them.
    const std::string groups = fmt::format(
        "SELECT bm.series_name AS name, COUNT(*) AS book_count, SUM(CASE WHEN ubp.read_status = 'READ' THEN 1 ELSE 0 END) "
        "AS read_count, GROUP_CONCAT(DISTINCT COALESCE(ubp.read_status, 'UNREAD')) AS statuses, MAX(ubp.last_read_time) AS "
        "last_read_time, MAX(b.added_on) AS added_on FROM book_metadata bm INDEXED BY {} CROSS JOIN book b ON b.id = "
        "bm.book_id LEFT JOIN user_book_progress ubp ON b.id = ubp.book_id AND ubp.user_id = {} WHERE {} GROUP BY {}",
        series_index, ctx.user_id, where, series_order);
    const std::string_view d = query.descending ? "DESC" : "ASC";
    SeriesListPage page;
    // The number of series costs a walk of the index: remembered while nothing is written, as a
    // reader paging through the list asks for it again and again.
    page.total = fetch_count_remembered(
        conn, fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM book_metadata bm INDEXED BY {} CROSS JOIN book b ON b.id = "
                          "bm.book_id WHERE {} GROUP BY {})",
                          series_index, where, series_order),
        f.binds);
    if (query.sort == SeriesSort::Name) {
        std::vector<SqlBind> binds = f.binds;
        binds.emplace_back(query.limit);
        binds.emplace_back(query.offset);
        for (auto& group : fetch_rows<GroupRow>(
                 conn,
                 fmt::format("{0} ORDER BY COALESCE(bm.series_name, bm.title) COLLATE NOCASE {1}, COALESCE(bm.series_name, "
                             "bm.title) {1} LIMIT ? OFFSET ?",
                             groups, d),
                 binds))
            page.rows.push_back(row_of(std::move(group)));
    } else {
        // Every series' value and its place in name order (a few dozen bytes a series, never
        // its name), sorted stably so that equal values keep the name order; then the page's
        // places read again from a second walk.
        struct Placed {
            std::optional<std::int64_t> number;
            std::optional<std::string> text;
            std::size_t place = 0;
        };
        std::vector<Placed> placed;
        {
            auto st = conn.prepare(fmt::format("{} ORDER BY {}", groups, series_order));
            bind_list(*st, f.binds);
            while (st->step()) {
                const auto row = st->row();
                Placed p;
                p.place = placed.size();
                switch (query.sort) {
                    case SeriesSort::BookCount: p.number = row.get<std::int64_t>(1); break;
                    case SeriesSort::ReadCount: p.number = row.get<std::optional<std::int64_t>>(2); break;
                    case SeriesSort::LastReadTime: p.text = row.get<std::optional<std::string>>(4); break;
                    default: p.text = row.get<std::optional<std::string>>(5); break;
                }
                placed.push_back(std::move(p));
            }
        }
        const auto less = [](const Placed& x, const Placed& y) {
            if (x.text || y.text) return x.text < y.text;
            return x.number < y.number;
        };
        std::stable_sort(placed.begin(), placed.end(), [&](const Placed& x, const Placed& y) {
            return query.descending ? less(y, x) : less(x, y);
        });
        std::vector<std::pair<std::size_t, std::size_t>> wanted;  // (place in name order, place on the page)
        const auto count = static_cast<std::int64_t>(placed.size());
        for (std::int64_t i = query.offset; i < count && i - query.offset < query.limit; ++i)
            wanted.emplace_back(placed[static_cast<std::size_t>(i)].place, wanted.size());
        std::vector<Placed>().swap(placed);
        std::ranges::sort(wanted);
        std::vector<std::optional<SeriesRow>> rows(wanted.size());
        if (!wanted.empty()) {
            auto st = conn.prepare(fmt::format("{} ORDER BY {}", groups, series_order));
            bind_list(*st, f.binds);
            std::size_t place = 0, next = 0;
            while (next < wanted.size() && st->step()) {
                if (place++ != wanted[next].first) continue;
                rows[wanted[next++].second] = row_of(db::decode_row<GroupRow>(st->row()));
            }
        }
        for (auto& row : rows)
            if (row) page.rows.push_back(std::move(*row));
    }

    return page;
}

void fill_series_details(db::Connection& conn, const BrowseContext& ctx, const SeriesListQuery& query,
                         std::span<SeriesRow> rows) {
    if (rows.empty()) return;
    const BrowseFilter f = series_filter(conn, ctx, query);
    const std::string where = join(f.conditions, " AND ");
    // Covers, authors and categories, a series at a time: its first books in series order for
    // the covers, and its books by id until the name lists are full.
    for (auto& row : rows) {
        std::vector<SqlBind> binds{row.name};
        binds.insert(binds.end(), f.binds.begin(), f.binds.end());
        const std::string of_series = fmt::format("{} WHERE bm.series_name = ? AND {}", series_from, where);
        std::vector<SqlBind> cover_binds = binds;
        cover_binds.emplace_back(static_cast<std::int64_t>(max_cover_book_ids));
        row.cover_book_ids = fetch_rows<std::int64_t>(
            conn,
            fmt::format("SELECT b.id {} ORDER BY bm.series_number IS NULL, bm.series_number, b.id LIMIT ?", of_series),
            cover_binds);
        std::set<std::string> authors, categories;
        auto books = conn.prepare(fmt::format("SELECT b.id {}", of_series));
        bind_list(*books, binds);
        while ((authors.size() < series_names_bound || categories.size() < series_names_bound) && books->step()) {
            const std::int64_t id = books->row().get<std::int64_t>(0);
            const auto take = [&](std::set<std::string>& into, std::string_view sql) {
                if (into.size() >= series_names_bound) return;
                auto st = conn.prepare(sql);
                st->bind_integer(1, id);
                while (into.size() < series_names_bound && st->step())
                    if (auto name = st->row().get<std::optional<std::string>>(0)) into.insert(std::move(*name));
            };
            take(authors,
                 "SELECT a.name FROM author a JOIN book_metadata_author_mapping am ON a.id = am.author_id WHERE am.book_id = ?");
            take(categories,
                 "SELECT c.name FROM category c JOIN book_metadata_category_mapping cm ON c.id = cm.category_id WHERE "
                 "cm.book_id = ?");
        }
        row.authors.assign(authors.begin(), authors.end());
        row.categories.assign(categories.begin(), categories.end());
    }
}

}  // namespace book_aggregates
}  // namespace folioark::core::query

#include "core/query/opds_catalog.hpp"

#include "core/error/api_error.hpp"
#include "core/fuzzy/fuzzy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <sqlite3.h>

namespace folioark::core::query::opds_catalog {

namespace {

using repository::book::BookRow;

constexpr std::string_view kLive = "COALESCE(b.deleted, 0) = 0";

std::vector<std::string> names_of(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds) {
    auto st = conn.prepare(sql);
    bind_list(*st, binds);
    std::vector<std::string> out;
    while (st->step()) {
        if (auto name = st->row().get<std::optional<std::string>>(0)) out.push_back(std::move(*name));
    }
    return out;
}

// The library fragment followed by the restriction conditions (" AND ..." each), binds in order.
LibraryFilter visible_filter_sql(const Visibility& visible) {
    auto out = library_filter_sql(visible.scope);
    for (const auto& condition : visible.restrictions.conditions) out.sql += " AND " + condition;
    out.binds.insert(out.binds.end(), visible.restrictions.binds.begin(), visible.restrictions.binds.end());
    return out;
}

// Whether the index reads the text as a query; a text it cannot read fails at its first step.
bool fts_query_parses(db::Connection& conn, const std::string& match) {
    try {
        auto st = conn.prepare("SELECT 1 FROM book_metadata_fts WHERE book_metadata_fts MATCH ? LIMIT 1");
        st->bind_text(1, match);
        st->step();
        return true;
    } catch (const DatabaseError& e) {
        if (e.sqlite_code() == SQLITE_ERROR) return false;
        throw;
    }
}

// The match text of a reader's query: the query syntax with its words folded as the stored
// search text is; a text that is no valid query (readers type "sci-fi", "O'Brien", "C++") is
// searched as its words. None when it holds no word.
std::optional<std::string> search_expression(db::Connection& conn, std::string_view q) {
    std::string folded = fuzzy::fold_fts_query(q);
    if (!folded.empty() && fts_query_parses(conn, folded)) return folded;
    return fuzzy::fts_word_terms(q);
}

// A book without a metadata row is still listed; the restriction conditions read bm.
constexpr std::string_view kWithMetadata = "LEFT JOIN book_metadata bm ON bm.book_id = b.id";

// The order of series_order_index: a series name, or the title of a book without one.
constexpr std::string_view series_order_index = "idx_bm_series_or_title_order";
constexpr std::string_view series_order =
    "COALESCE(bm.series_name, bm.title) COLLATE NOCASE, COALESCE(bm.series_name, bm.title)";

// `names` read with one row beyond the page.
NamePage page_of(std::vector<std::string> names, std::int64_t size) {
    NamePage page;
    page.more = static_cast<std::int64_t>(names.size()) > size;
    if (page.more) names.resize(static_cast<std::size_t>(size));
    page.names = std::move(names);
    return page;
}

}  // namespace

bool is_known_sort_order(std::string_view name) {
    return std::ranges::any_of(kSortOrders, [name](const SortOrder& order) { return order.name == name; });
}

std::string_view order_by_of(std::string_view name) {
    for (const auto& order : kSortOrders) {
        if (order.name == name) return order.order_by;
    }
    return kSortOrders.front().order_by;
}

LibraryFilter library_filter_sql(const LibraryScope& scope) {
    LibraryFilter out;
    if (!scope) return out;
    if (scope->empty()) {
        out.sql = " AND 1=0";
        return out;
    }
    out.sql = " AND " + id_in_list("b.library_id", *scope, false, out.binds);
    return out;
}

BookPage catalog_page(db::Connection& conn, const CatalogFilter& filter, std::int64_t size, std::int64_t offset) {
    if (filter.scope && filter.scope->empty()) return {};
    std::vector<std::string> conditions{std::string(kLive)};
    std::vector<std::string> joins;
    std::vector<SqlBind> binds;
    // The shelf (one row per book and shelf), author (unique names) and text-index (one row per
    // book) joins give each book once, and a magic shelf adds no join (its books come as ids):
    // without DISTINCT the default order reads straight from an index instead of sorting every
    // book.
    if (filter.scope) conditions.push_back(id_in_list("b.library_id", *filter.scope, false, binds));
    append_filter(conditions, binds, filter.restrictions);
    if (filter.library_id) {
        conditions.emplace_back("b.library_id = ?");
        binds.emplace_back(*filter.library_id);
    }
    if (filter.shelf_id) {
        joins.emplace_back("JOIN book_shelf_mapping bsm ON b.id = bsm.book_id");
        conditions.emplace_back("bsm.shelf_id = ?");
        binds.emplace_back(*filter.shelf_id);
    }
    if (filter.magic_shelf_book_ids) {
        conditions.push_back(id_in_list("b.id", *filter.magic_shelf_book_ids, false, binds));
    }
    if (filter.author) {
        joins.emplace_back("JOIN book_metadata_author_mapping bam ON b.id = bam.book_id JOIN author a ON bam.author_id = a.id");
        conditions.emplace_back("a.name = ?");
        binds.emplace_back(*filter.author);
    }
    if (filter.series) {
        conditions.emplace_back("bm.series_name = ?");
        binds.emplace_back(*filter.series);
    }
    check_search_text(filter.q);
    const bool searching = filter.q && !filter.q->empty();
    if (searching) {
        const auto match = search_expression(conn, *filter.q);
        // A query that folds to no word holds nothing the index could have.
        if (!match) return {};
        // The index's hidden column carries the table's own name; the alias alone is no column.
        joins.emplace_back("JOIN book_metadata_fts fts ON bm.book_id = fts.rowid");
        conditions.emplace_back("fts.book_metadata_fts MATCH ?");
        binds.emplace_back(*match);
    }
    const std::string from = fmt::format("FROM book b JOIN book_metadata bm ON b.id = bm.book_id {} WHERE {}",
                                         join(joins, " "), join(conditions, " AND "));
    try {
        BookPage page;
        page.total = fetch_count_remembered(conn, fmt::format("SELECT COUNT(b.id) {}", from), binds);
        binds.emplace_back(size);
        binds.emplace_back(offset);
        page.rows = fetch_rows<BookRow>(
            conn, fmt::format("SELECT b.* {} ORDER BY {} LIMIT ? OFFSET ?", from, order_by_of(filter.sort_order)), binds);
        return page;
    } catch (const DatabaseError& e) {
        // A search text the index cannot parse (an unbalanced quote, an unknown column filter)
        // is the client's mistake, not the server's.
        if (searching && e.sqlite_code() == SQLITE_ERROR) throw ApiError::bad_request("Invalid search query");
        throw;
    }
}

BookPage recent_page(db::Connection& conn, const Visibility& visible, std::int64_t size, std::int64_t offset) {
    auto filter = visible_filter_sql(visible);
    BookPage page;
    // The metadata join neither adds a row (a book has one metadata row at most) nor drops one
    // (it is a left join), so a count that no restriction condition reads it for leaves it
    // out: at 10,000 books the joined count is most of the feed's time.
    const std::string_view count_join = visible.restrictions.conditions.empty() ? std::string_view{} : kWithMetadata;
    page.total = fetch_count(conn, fmt::format("SELECT COUNT(*) FROM book b {} WHERE {}{}", count_join, kLive, filter.sql),
                             filter.binds);
    filter.binds.emplace_back(size);
    filter.binds.emplace_back(offset);
    page.rows = fetch_rows<BookRow>(conn,
                                    fmt::format("SELECT b.* FROM book b {} WHERE {}{} ORDER BY b.added_on DESC LIMIT ? OFFSET ?",
                                                kWithMetadata, kLive, filter.sql),
                                    filter.binds);
    return page;
}

std::vector<BookRow> random_books(db::Connection& conn, const Visibility& visible, std::int64_t limit) {
    auto filter = visible_filter_sql(visible);
    filter.binds.emplace_back(limit);
    return fetch_rows<BookRow>(
        conn, fmt::format("SELECT b.* FROM book b {} WHERE {}{} ORDER BY RANDOM() LIMIT ?", kWithMetadata, kLive, filter.sql),
        filter.binds);
}

NamePage author_names(db::Connection& conn, const Visibility& visible, std::int64_t size, std::int64_t offset) {
    if (visible.scope && visible.scope->empty()) return {};
    auto filter = visible_filter_sql(visible);
    // Names are unique, so each author is one name: the walk of the name index checks each
    // author for a visible book and stops after the page (and one more, to tell a next page).
    // The check reads the author's books from the author's side (CROSS JOIN keeps the order):
    // left to itself, with a library in the scope the planner walks the library's books for
    // every author.
    filter.binds.emplace_back(size + 1);
    filter.binds.emplace_back(offset);
    return page_of(names_of(conn,
                            fmt::format("SELECT a.name FROM author a INDEXED BY idx_author_name_order WHERE a.name IS NOT "
                                        "NULL AND EXISTS (SELECT 1 FROM book_metadata_author_mapping bam CROSS JOIN book b ON "
                                        "b.id = bam.book_id {} WHERE bam.author_id = a.id AND {}{}) ORDER BY a.name "
                                        "COLLATE NOCASE, a.id LIMIT ? OFFSET ?",
                                        kWithMetadata, kLive, filter.sql),
                            filter.binds),
                   size);
}

NamePage series_names(db::Connection& conn, const Visibility& visible, std::int64_t size, std::int64_t offset) {
    if (visible.scope && visible.scope->empty()) return {};
    auto filter = visible_filter_sql(visible);
    filter.binds.emplace_back(size + 1);
    filter.binds.emplace_back(offset);
    // A series is a distinct name. The index holds each name in its list order, its copies side
    // by side, so the grouping and the order are one walk of it that ends after the page.
    return page_of(names_of(conn,
                            fmt::format("SELECT bm.series_name FROM book_metadata bm INDEXED BY {} CROSS JOIN book b ON "
                                        "b.id = bm.book_id WHERE bm.series_name IS NOT NULL AND bm.series_name != '' AND "
                                        "{}{} GROUP BY {} ORDER BY {} LIMIT ? OFFSET ?",
                                        series_order_index, kLive, filter.sql, series_order, series_order),
                            filter.binds),
                   size);
}

}  // namespace folioark::core::query::opds_catalog

/*
 * Runs the three lookups of a search text: books, authors and series, each narrowed by the
 * caller's filter. The filter's conditions are written into the SQL with an AND right after them,
 * so it must hold at least one condition, and its binds must keep the order of those conditions. A
 * book search tries the full-text index, falls back to LIKE when that gives no rows, and passes
 * either result through the same re-ranking before cutting it to the limit. The author and series
 * lookups use LIKE alone and leave order and limit to SQL.
 */
#include "core/query/global_search.hpp"

#include "core/error/api_error.hpp"
#include "core/fuzzy/fuzzy.hpp"
#include "core/query/search.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace folioark::core::query::global_search {
namespace {

// Both queries of find_books must select the aliases fts_rank and bm_title beside b.*, since
// from_row reads them by name.
struct CandidateRow {
    BookRow book;
    double rank = 0;
    std::string title;

    static CandidateRow from_row(const db::Row& r) {
        CandidateRow c;
        c.book = BookRow::from_row(r);
        c.rank = r.get<double>("fts_rank");
        c.title = r.get<std::string>("bm_title");
        return c;
    }
};

// Turns dune into %dune%. The escaping works only where the LIKE also says ESCAPE '\', as each one
// here does.
std::string like_pattern(std::string_view query) {
    check_search_text(query);
    return fmt::format("%{}%", escape_like(query));
}

// Binds are positional: these extra values land after the filter's own, so their placeholders must
// follow the filter's conditions in the SQL.
std::vector<SqlBind> with_binds(const BrowseFilter& filter, std::initializer_list<SqlBind> more) {
    std::vector<SqlBind> out = filter.binds;
    out.insert(out.end(), more);
    return out;
}

}  // namespace

std::optional<std::string> fts_match_expression(std::string_view query) {
    check_search_text(query);
    const auto tokens = book_search::fts_prefix_tokens(fuzzy::strip_diacritics(query));
    if (tokens.empty()) return std::nullopt;
    // A blank between phrases is an implicit AND in FTS5, so a book must match every token, though
    // not all in one column.
    return "{title subtitle series_name isbn_13 isbn_10 search_text} : (" + join(tokens, " ") + ")";
}

std::vector<BookRow> find_books(db::Connection& conn, std::string_view query, const BrowseFilter& filter, std::int64_t limit) {
    // Re-ranking can lift a row from below the limit, so more are fetched than returned: a limit
    // of 10 reads up to 50 candidates, a limit of 80 reads 80.
    const std::int64_t pool = std::max(limit, candidate_pool);
    const std::string where = join(filter.conditions, " AND ");
    std::vector<CandidateRow> rows;
    if (const auto match = fts_match_expression(query)) {
        // MATCH stands before the filter in this query, so its bind goes first, which with_binds
        // could not do.
        std::vector<SqlBind> binds{*match};
        binds.insert(binds.end(), filter.binds.begin(), filter.binds.end());
        binds.emplace_back(pool);
        try {
            // bm25 gives better matches smaller numbers, so ascending order keeps the best rows
            // within LIMIT.
            rows = fetch_rows<CandidateRow>(
                conn,
                fmt::format("SELECT b.*, bm25(book_metadata_fts, 10.0, 5.0, 1.0, 0.0, 3.0, 3.0, 6.0, 1.0, 10.0) AS fts_rank, "
                            "bm.title AS bm_title FROM book_metadata_fts fts JOIN book b ON b.id = fts.rowid JOIN "
                            "book_metadata bm ON b.id = bm.book_id WHERE book_metadata_fts MATCH ? AND {} ORDER BY fts_rank "
                            "LIMIT ?",
                            where),
                binds);
        } catch (const DatabaseError& e) {
            // Quoted phrases leave the engine nothing to misread; should it refuse a text all
            // the same, that is the text's fault, not the server's.
            const std::string_view what = e.what();
            // The message text alone tells a refused query from other database errors, which pass
            // on unchanged.
            if (what.find("fts5") != std::string_view::npos || what.find("MATCH") != std::string_view::npos) {
                throw ApiError::bad_request("Invalid search query");
            }
            throw;
        }
    }
    // Also reached when the text held no word and no full-text query ran. Every row here has rank
    // 0.0, so rank cannot tell these candidates apart.
    if (rows.empty()) {
        const std::string pattern = like_pattern(query);
        rows = fetch_rows<CandidateRow>(
            conn,
            fmt::format("SELECT b.*, 0.0 AS fts_rank, bm.title AS bm_title FROM book b JOIN book_metadata bm ON b.id = "
                        "bm.book_id WHERE {} AND (bm.title LIKE ? ESCAPE '\\' OR bm.search_text LIKE ? ESCAPE '\\') ORDER BY "
                        "bm.title COLLATE NOCASE LIMIT ?",
                        where),
            with_binds(filter, {pattern, pattern, pool}));
    }
    std::vector<SearchHit> hits;
    hits.reserve(rows.size());
    // Each hit carries its position in rows, so rows must stay unchanged until the hits, reordered
    // by then, are mapped back to books.
    for (std::size_t i = 0; i < rows.size(); ++i) hits.push_back({rows[i].title, rows[i].rank, i});
    book_search::rerank_hits(query, hits);
    std::vector<BookRow> out;
    for (const auto& hit : hits) {
        if (static_cast<std::int64_t>(out.size()) >= limit) break;
        out.push_back(rows[hit.index].book);
    }
    return out;
}

std::vector<AuthorHitRow> author_hits(db::Connection& conn, std::string_view query, const BrowseFilter& filter,
                                      std::int64_t limit) {
    // DISTINCT counts a book once even if it is mapped twice to the author. Grouping by id keeps
    // two authors of the same name as separate hits, and the inner joins drop authors with no
    // visible book.
    const auto rows = fetch_rows<std::tuple<std::int64_t, std::string, std::int64_t>>(
        conn,
        // The authors whose names match come first and bring their books through the author
        // index; left to itself the planner walks every mapping row of the library instead.
        fmt::format("SELECT a.id, a.name, COUNT(DISTINCT b.id) AS book_count FROM author a CROSS JOIN "
                    "book_metadata_author_mapping am ON am.author_id = a.id JOIN book b ON b.id = am.book_id JOIN book_metadata bm ON b.id = bm.book_id "
                    "WHERE {} AND a.name LIKE ? ESCAPE '\\' GROUP BY a.id ORDER BY book_count DESC, a.name COLLATE NOCASE "
                    "LIMIT ?",
                    join(filter.conditions, " AND ")),
        with_binds(filter, {like_pattern(query), limit}));
    std::vector<AuthorHitRow> out;
    for (const auto& [id, name, count] : rows) out.push_back({id, name, count});
    return out;
}

std::vector<SeriesHitRow> series_hits(db::Connection& conn, std::string_view query, const BrowseFilter& filter,
                                      std::int64_t limit) {
    // A null series name never satisfies LIKE, so books outside any series drop out. No mapping
    // table multiplies the rows here, so a plain COUNT(*) is enough.
    const auto rows = fetch_rows<std::tuple<std::string, std::int64_t>>(
        conn,
        // The series names are matched on the series index alone; only matching books are then
        // looked up, rather than every live book first.
        fmt::format("SELECT bm.series_name, COUNT(*) AS book_count FROM book_metadata bm CROSS JOIN book b ON b.id = bm.book_id "
                    "WHERE {} AND bm.series_name LIKE ? ESCAPE '\\' GROUP BY bm.series_name ORDER BY book_count DESC, "
                    "bm.series_name COLLATE NOCASE LIMIT ?",
                    join(filter.conditions, " AND ")),
        with_binds(filter, {like_pattern(query), limit}));
    std::vector<SeriesHitRow> out;
    for (const auto& [name, count] : rows) out.push_back({name, count});
    return out;
}

}  // namespace folioark::core::query::global_search

/*
 * Turns a browse context into SQL conditions with their bind values, then counts, pages, samples
 * and groups the books that match. browse_filter builds the condition list, and the reading
 * functions join it with AND into one statement each. Placeholders are positional, so a condition
 * and its binds have to be added together and in the same order. Functions that need placeholders
 * of their own, such as shelf ids or LIMIT, put them after the filter's in the statement and
 * append their binds last.
 */
#include "core/query/browse.hpp"

#include "core/db/id_chunks.hpp"
#include "core/error/api_error.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/facets.hpp"
#include "core/repository/book.hpp"
#include "platform/text/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace folioark::core::query {
namespace book_browse {

// Conditions name the tables by the aliases b and bm, so a statement using them must supply those
// aliases. `excluded` leaves out one key of ctx.facets only; libraries, restrictions, search text
// and scope facets still apply.
BrowseFilter browse_filter(db::Connection& conn, const BrowseContext& ctx, std::optional<std::string_view> excluded) {
    BrowseFilter f;
    f.conditions.emplace_back("COALESCE(b.deleted, 0) = 0");
    if (ctx.library_ids) {
        // An empty list means no library is visible and must match nothing, while an absent list
        // adds no library condition at all.
        if (ctx.library_ids->empty()) f.conditions.emplace_back("1 = 0");
        else f.conditions.push_back(id_in_list("b.library_id", *ctx.library_ids, false, f.binds));
    }
    append_filter(f.conditions, f.binds, content_restriction::restriction_conditions(conn, ctx.user_id));
    if (ctx.search_text) {
        // The check sees the text before trimming; text that is only whitespace then adds no
        // condition.
        check_search_text(*ctx.search_text);
        const std::string_view trimmed = text::trim(*ctx.search_text);
        if (!trimmed.empty()) {
            f.conditions.emplace_back(
                "(bm.title LIKE ? ESCAPE '\\' OR bm.series_name LIKE ? ESCAPE '\\' OR bm.isbn_13 LIKE ? ESCAPE '\\' OR "
                "bm.isbn_10 LIKE ? ESCAPE '\\' OR bm.asin LIKE ? ESCAPE '\\' OR "
                "b.id IN (SELECT qm.book_id FROM book_metadata_author_mapping qm JOIN author qa ON qm.author_id = qa.id "
                "WHERE qa.name LIKE ? ESCAPE '\\') OR b.id IN (SELECT qm.book_id FROM book_metadata_category_mapping qm "
                "JOIN category qc ON qm.category_id = qc.id WHERE qc.name LIKE ? ESCAPE '\\') OR b.id IN (SELECT "
                "qm.book_id FROM book_metadata_tag_mapping qm JOIN tag qt ON qm.tag_id = qt.id WHERE qt.name LIKE ? "
                "ESCAPE '\\'))");
            // What the reader typed is found as typed: "%" and "_" are letters of the text.
            const std::string pattern = fmt::format("%{}%", escape_like(trimmed));
            // One bind for each LIKE above: five book columns, then author, category and tag
            // names. Adding or removing a LIKE means changing this count too.
            for (int i = 0; i < 8; ++i) f.binds.emplace_back(pattern);
        }
    }
    for (const auto& [key, values] : ctx.facets) {
        // A facet's own selection must not narrow its own counts: with file_type set to EPUB, the
        // file_type counts still cover PDF books, while selections under other keys keep applying.
        if (excluded && key == *excluded) continue;
        if (values.empty()) continue;
        facet_condition(ctx, key, values, ctx.match_mode, f.conditions, f.binds);
    }
    // Scope facets ignore both `excluded` and the context's match mode.
    for (const auto& [key, values] : ctx.scope_facets) {
        if (values.empty()) continue;
        facet_condition(ctx, key, values, MatchMode::And, f.conditions, f.binds);
    }
    return f;
}

BrowseFilter visible_books_filter(db::Connection& conn, const BrowseContext& ctx) {
    return browse_filter(conn, ctx, std::nullopt);
}

// The filter needs at least one condition, because WHERE is written unconditionally; browse_filter
// ensures this with its deleted check.
std::int64_t count_where(db::Connection& conn, const BrowseFilter& filter) {
    const std::string sql = fmt::format("SELECT COUNT(*) {} WHERE {}", from_clause(filter.conditions),
                                        join(filter.conditions, " AND "));
    return fetch_count_remembered(conn, sql, filter.binds);
}

// A book on two of the shelves counts once for each. A shelf without a matching book gets no
// entry, so callers must read a missing key as zero.
std::map<std::int64_t, std::int64_t> count_by_shelf(db::Connection& conn, const BrowseFilter& filter,
                                                    std::span<const std::int64_t> shelf_ids) {
    std::map<std::int64_t, std::int64_t> out;
    db::for_each_id_chunk(shelf_ids, [&](std::span<const std::int64_t> piece) {
        const std::string sql = fmt::format(
            "SELECT bsm.shelf_id, COUNT(*) {} JOIN book_shelf_mapping bsm ON bsm.book_id = b.id WHERE {} AND "
            "bsm.shelf_id IN ({}) GROUP BY bsm.shelf_id",
            from_clause(filter.conditions), join(filter.conditions, " AND "), placeholders(piece.size()));
        // Each piece starts from a fresh copy of the filter's binds, so ids of an earlier piece
        // don't pile up.
        std::vector<SqlBind> binds = filter.binds;
        binds.insert(binds.end(), piece.begin(), piece.end());
        // merge keeps an entry that is already there, so a shelf id repeated in two pieces is not
        // counted double.
        out.merge(fetch_id_counts(conn, sql, binds));
    });
    return out;
}

std::int64_t count_books(db::Connection& conn, const BrowseContext& ctx) {
    return count_where(conn, visible_books_filter(conn, ctx));
}

namespace {

// The books at [offset, offset + limit) of an ordered id list, in that order; a negative limit
// reaches the end and a negative offset starts at the front, as LIMIT and OFFSET read them.
std::vector<BookRow> rows_of_slice(db::Connection& conn, const std::vector<std::int64_t>& order, std::int64_t offset,
                                   std::int64_t limit) {
    const auto total = static_cast<std::int64_t>(order.size());
    const std::int64_t from = std::clamp<std::int64_t>(offset, 0, total);
    // With 45 ids, offset 40 and limit 20 this gives 40 + min(20, 5) = 45, so five books; offset
    // 60 is clamped to 45 and gives none. Taking the minimum before adding keeps a huge limit from
    // overflowing.
    const std::int64_t to = limit < 0 ? total : from + std::min(limit, total - from);
    if (from == to) return {};
    return repository::book::find_in_order(conn, std::span(order).subspan(static_cast<std::size_t>(from),
                                                                           static_cast<std::size_t>(to - from)));
}

}  // namespace

BookPage list_page(db::Connection& conn, const BrowseContext& ctx, const std::vector<SortKey>& sort, std::int64_t offset,
                   std::int64_t limit) {
    BrowseFilter f = visible_books_filter(conn, ctx);
    BookPage page;
    page.total = count_where(conn, f);
    const JoinClauses jc = join_clauses(sort, ctx);
    const std::string ordered = fmt::format(" FROM book b JOIN book_metadata bm ON b.id = bm.book_id {} WHERE {} ORDER BY {}",
                                            jc.joins, join(f.conditions, " AND "), jc.order_by);
    // Most orders sort every matching book for each page (the author order groups every
    // author mapping first); the whole order of ids is remembered until the next commit and
    // each page is a slice of it, its rows read by id.
    if (const auto order = fetch_ids_remembered(conn, "SELECT b.id" + ordered, f.binds)) {
        page.books = rows_of_slice(conn, *order, offset, limit);
        return page;
    }
    // Without a remembered order the database cuts the page itself. These binds are added only now
    // because the id query above has no placeholders for them, and limit goes before offset to
    // match the text.
    f.binds.emplace_back(limit);
    f.binds.emplace_back(offset);
    page.books = fetch_rows<BookRow>(conn, "SELECT b.*" + ordered + " LIMIT ? OFFSET ?", f.binds);
    return page;
}

// Every matching book gets a random sort value before the limit applies, so the cost grows with
// the matches, not with `limit`.
std::vector<BookRow> random_books(db::Connection& conn, const BrowseContext& ctx, std::int64_t limit) {
    BrowseFilter f = visible_books_filter(conn, ctx);
    const std::string sql = fmt::format("SELECT b.* {} WHERE {} ORDER BY RANDOM() LIMIT ?", from_clause(f.conditions),
                                        join(f.conditions, " AND "));
    f.binds.emplace_back(limit);
    return fetch_rows<BookRow>(conn, sql, f.binds);
}

std::vector<FacetCountRow> facet_counts(db::Connection& conn, const BrowseContext& ctx, std::string_view key,
                                        const std::optional<std::string>& name_filter, std::int64_t limit) {
    // Zero or a negative limit becomes 1, and 1000 becomes 500.
    limit = std::clamp<std::int64_t>(limit, 1, 500);
    BrowseFilter f = browse_filter(conn, ctx, key);
    // Only the fixed expressions below reach the SQL text; any other key is refused.
    FacetCountExpression e;
    if (const auto t = mapping_facet_tables(key)) {
        // Grouping by id rather than name keeps two entities with the same name as separate rows.
        e = {"ft.name", fmt::format("fm.{}", t->id_column),
             fmt::format("JOIN {} fm ON fm.book_id = b.id JOIN {} ft ON fm.{} = ft.id ", t->mapping_table, t->entity_table,
                         t->id_column),
             "COUNT(*)", std::nullopt};
    } else if (const auto column = facet_column(key)) {
        e = {std::string(*column), std::string(*column), "", "COUNT(*)", std::nullopt};
    } else if (key == "file_type") {
        // A book with two EPUB files joins twice, so distinct books are counted; one with EPUB and
        // PDF counts under both.
        e = {"fbf.book_type", "fbf.book_type", "JOIN book_file fbf ON fbf.book_id = b.id AND fbf.is_book = 1 ",
             "COUNT(DISTINCT b.id)", std::nullopt};
    } else if (key == "read_status") {
        // The LEFT JOIN keeps books without a progress row for this user, which count as UNREAD.
        e = {"COALESCE(fsp.read_status, 'UNREAD')", "COALESCE(fsp.read_status, 'UNREAD')",
             fmt::format("LEFT JOIN user_book_progress fsp ON fsp.book_id = b.id AND fsp.user_id = {} ", ctx.user_id),
             "COUNT(*)", std::nullopt};
    } else if (key == "published_year") {
        e = {"substr(bm.published_date, 1, 4)", "substr(bm.published_date, 1, 4)", "", "COUNT(*)", std::nullopt};
    } else if (key == "personal_rating") {
        // The value is read back as a string, hence the cast, while grouping stays on the number.
        // Ties in count therefore sort as text, "10" before "9".
        e = {"CAST(fsp.personal_rating AS TEXT)", "fsp.personal_rating",
             fmt::format("JOIN user_book_progress fsp ON fsp.book_id = b.id AND fsp.user_id = {} AND fsp.personal_rating IS "
                         "NOT NULL ",
                         ctx.user_id),
             "COUNT(*)", std::nullopt};
    } else {
        e = facet_count_expression(ctx, key);
    }
    if (key == "published_year") {
        // Drops dates that don't start with four digits, which would otherwise form groups such as
        // "n.d.".
        f.conditions.emplace_back("substr(bm.published_date, 1, 4) GLOB '[0-9][0-9][0-9][0-9]'");
    }
    if (name_filter) {
        check_search_text(*name_filter);
        const std::string_view trimmed = text::trim(*name_filter);
        if (!trimmed.empty()) {
            // The filter matches the label where the expression has one, otherwise the value.
            f.conditions.push_back(fmt::format("{} LIKE ? ESCAPE '\\'", e.label ? *e.label : e.value));
            f.binds.emplace_back(fmt::format("%{}%", escape_like(trimmed)));
        }
    }
    const std::string sql = fmt::format(
        "SELECT {} AS value, {} AS count, {} AS label {} {}WHERE {} AND {} IS NOT NULL GROUP BY {} ORDER BY count DESC, "
        "value ASC LIMIT {}",
        e.value, e.count, e.label ? *e.label : "NULL", from_clause(f.conditions, e.value), e.joins,
        join(f.conditions, " AND "), e.value, e.group_by, limit);
    auto rows = fetch_rows<std::tuple<std::string, std::int64_t, std::optional<std::string>>>(conn, sql, f.binds);
    std::vector<FacetCountRow> out;
    out.reserve(rows.size());
    for (auto& [value, count, label] : rows) {
        // The lookup needs `value`, so it has to come before the move below.
        if (!label) label = age_rating_label(key, value);
        out.push_back({std::move(value), count, std::move(label)});
    }
    return out;
}

}  // namespace book_browse

}  // namespace folioark::core::query

/*
 * Builds the dashboard queries on one base, the conditions and binds of visible_books_filter, to
 * which each statement adds its own joins, conditions and order. The random section is the
 * exception: it only widens the request's scope facets and hands over to random_books. The
 * conditions hold placeholders, so their binds must go in first and in the same order.
 */
#include "core/query/sections.hpp"

#include "core/query/facets.hpp"

#include <fmt/format.h>

namespace folioark::core::query {
namespace book_browse {

std::optional<DashboardSection> parse_section(std::string_view segment) {
    if (segment == "continue-reading") return DashboardSection::ContinueReading;
    if (segment == "continue-listening") return DashboardSection::ContinueListening;
    if (segment == "recently-added") return DashboardSection::RecentlyAdded;
    if (segment == "random") return DashboardSection::Random;
    return std::nullopt;
}

std::vector<std::int64_t> list_ids(db::Connection& conn, const BrowseContext& ctx, const std::vector<SortKey>& sort) {
    // Only the filter's binds are passed on, so the joins and the order text must hold no
    // placeholder of their own.
    BrowseFilter f = visible_books_filter(conn, ctx);
    const JoinClauses jc = join_clauses(sort, ctx);
    const std::string sql = fmt::format("SELECT b.id FROM book b JOIN book_metadata bm ON b.id = bm.book_id {} WHERE {} ORDER BY {}",
                                        jc.joins, join(f.conditions, " AND "), jc.order_by);
    return fetch_rows<std::int64_t>(conn, sql, f.binds);
}

}  // namespace book_browse

namespace book_aggregates {

namespace {
constexpr std::string_view in_progress_states = "('READING', 'RE_READING', 'PAUSED')";
constexpr std::string_view book_from = "FROM book b JOIN book_metadata bm ON b.id = bm.book_id";
}  // namespace

std::vector<BookRow> section_books(db::Connection& conn, BrowseContext ctx, DashboardSection section, std::int64_t limit) {
    if (section == DashboardSection::Random) {
        // ctx is a copy, so the added states do not reach the caller's request; they join any
        // read_status values already in its scope facets.
        auto& statuses = ctx.scope_facets["read_status"];
        for (const char* s : {"UNSET", "UNREAD", "RE_READING"}) statuses.emplace_back(s);
        return book_browse::random_books(conn, ctx, limit);
    }
    BrowseFilter f = book_browse::visible_books_filter(conn, ctx);
    const std::string where = join(f.conditions, " AND ");
    const std::string progress =
        fmt::format("LEFT JOIN user_book_progress ubp ON b.id = ubp.book_id AND ubp.user_id = {}", ctx.user_id);
    // With "!=" a file without a book_type matches neither operator, as a comparison with NULL is
    // not true in SQL.
    const auto file_progress = [&](std::string_view op) {
        return fmt::format(
            "EXISTS (SELECT 1 FROM user_book_file_progress ufp JOIN book_file ubf ON ufp.book_file_id = ubf.id WHERE "
            "ubf.book_id = b.id AND ufp.user_id = {} AND ubf.book_type {} 'AUDIOBOOK')",
            ctx.user_id, op);
    };
    std::string sql;
    switch (section) {
        case DashboardSection::ContinueReading:
            // The parentheses around the OR group keep a device percentage from letting a book
            // past the filter. A book with progress in both an EPUB and an audiobook file shows in
            // both sections, at the same last_read_time.
            sql = fmt::format(
                "SELECT b.* {} {} WHERE {} AND ubp.last_read_time IS NOT NULL AND ubp.read_status IN {} AND ({} OR "
                "ubp.koreader_progress_percent IS NOT NULL OR ubp.kobo_progress_percent IS NOT NULL) ORDER BY "
                "ubp.last_read_time DESC, b.id DESC LIMIT ?",
                book_from, progress, where, in_progress_states, file_progress("!="));
            break;
        case DashboardSection::ContinueListening:
            sql = fmt::format(
                "SELECT b.* {} {} WHERE {} AND ubp.last_read_time IS NOT NULL AND ubp.read_status IN {} AND {} ORDER BY "
                "ubp.last_read_time DESC, b.id DESC LIMIT ?",
                book_from, progress, where, in_progress_states, file_progress("="));
            break;
        default:
            sql = fmt::format("SELECT b.* {} WHERE {} AND b.added_on IS NOT NULL ORDER BY b.added_on DESC, b.id DESC LIMIT ?",
                              book_from, where);
            break;
    }
    // The LIMIT placeholder comes last in all three statements, so its value is appended after the
    // filter's binds.
    f.binds.emplace_back(limit);
    return fetch_rows<BookRow>(conn, sql, f.binds);
}

}  // namespace book_aggregates
}  // namespace folioark::core::query

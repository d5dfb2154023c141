/*
 * Answers the app's catalogue reads by assembling SQLite statements as text, with the bind values
 * gathered in a parallel list. A read limited by visibility first returns an empty answer if the
 * caller sees nothing, then adds the shared visibility conditions to its own, joins them with AND
 * and runs the result. Paged reads take the total first and append the limit and offset binds
 * afterwards. Markers are positional, so binds have to be appended in the order their markers
 * appear in the finished text. The conditions refer to the tables by the fixed aliases b, bm and
 * a, which the surrounding FROM has to supply.
 */
#include "core/query/mobile_catalog.hpp"

#include "core/query/browse.hpp"
#include "core/query/sql_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace folioark::core::query::mobile_catalog {

namespace {

// The outer parentheses matter: this is joined to other conditions with AND, and a bare OR would
// let physical books past all of them. A NULL is_physical counts as not physical.
constexpr std::string_view has_book_file_or_physical =
    "(EXISTS (SELECT 1 FROM book_file WHERE book_id = b.id AND is_book = 1) OR COALESCE(b.is_physical, 0) = 1)";

// The live-book, library and restriction conditions over b and bm.
void append_visible(std::vector<std::string>& conditions, std::vector<SqlBind>& binds, const Visibility& v) {
    // A NULL deleted flag counts as live. This condition is always added, so a WHERE built from
    // the list is never left without text.
    conditions.emplace_back("COALESCE(b.deleted, 0) = 0");
    if (v.libraries) {
        // One marker for each library id, with the ids bound in the same order: {3, 7} gives two
        // markers and the binds 3, 7. They go in before the restriction's binds because their
        // markers come first.
        conditions.push_back(fmt::format("b.library_id IN ({})", placeholders(v.libraries->size())));
        for (const std::int64_t id : *v.libraries) binds.emplace_back(id);
    }
    // Restriction conditions may refer to the metadata, so a statement using this helper needs bm
    // in its FROM as well as b.
    append_filter(conditions, binds, v.restrictions);
}

std::vector<std::string> text_column(db::Connection& conn, const std::string& sql, const std::vector<SqlBind>& binds) {
    auto st = conn.prepare(sql);
    bind_list(*st, binds);
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->row().get<std::optional<std::string>>(0).value_or(""));
    return out;
}

// "FROM book b LEFT JOIN book_metadata bm ... WHERE {visible}" as the inner set of visible ids.
std::string visible_ids_subquery(std::vector<SqlBind>& binds, const Visibility& v) {
    // The binds are appended to the caller's list, so whatever belongs to markers earlier in the
    // outer statement must already be there. The LEFT JOIN keeps books that have no metadata row,
    // as long as no restriction condition rejects them.
    std::vector<std::string> conditions;
    append_visible(conditions, binds, v);
    return fmt::format("SELECT b.id FROM book b LEFT JOIN book_metadata bm ON bm.book_id = b.id WHERE {}",
                       join(conditions, " AND "));
}

}  // namespace

// Looks at book_file alone and applies no visibility or deleted check, so a deleted book's file
// type is returned too. Without an ORDER BY, SQLite is free to pick any of several matching files.
std::optional<std::string> primary_file_type(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_optional<std::string>("SELECT book_type FROM book_file WHERE book_id = ? AND is_book = 1 LIMIT 1",
                                            book_id);
}

// The random order is drawn anew by each call, so a later offset does not continue the order of an
// earlier page.
BooksPage random_books(db::Connection& conn, const Visibility& visibility, std::optional<std::int64_t> library_id,
                       std::int64_t size, std::int64_t offset) {
    BooksPage out;
    if (visibility.sees_nothing()) return out;
    std::vector<std::string> conditions{std::string(has_book_file_or_physical)};
    std::vector<SqlBind> binds;
    // The wanted library is an extra condition beside the caller's own list, not a replacement for
    // it: asking for library 5 with {3, 7} visible finds nothing.
    if (library_id) {
        conditions.emplace_back("b.library_id = ?");
        binds.emplace_back(*library_id);
    }
    append_visible(conditions, binds, visibility);
    const std::string from = "FROM book b LEFT JOIN book_metadata bm ON bm.book_id = b.id";
    const std::string where = join(conditions, " AND ");
    // Counted before the size and offset are bound, since this statement has no markers for them.
    // For library 3, visible libraries {3, 7}, no restrictions, size 20 and offset 0, the count
    // binds 3, 3, 7 and the page then binds 3, 3, 7, 20, 0.
    out.total = fetch_count(conn, fmt::format("SELECT COUNT(*) {} WHERE {}", from, where), binds);
    binds.emplace_back(size);
    binds.emplace_back(offset);
    out.rows = fetch_rows<BookRow>(
        conn, fmt::format("SELECT b.* {} WHERE {} ORDER BY RANDOM() LIMIT ? OFFSET ?", from, where), binds);
    return out;
}

std::vector<BookRow> recently_added(db::Connection& conn, const Visibility& visibility, std::int64_t limit) {
    if (visibility.sees_nothing()) return {};
    // SQLite's datetime gives UTC text in the form YYYY-MM-DD HH:MM:SS, and the comparison relies
    // on added_on sorting against that form. A book with a NULL added_on is left out.
    std::vector<std::string> conditions{std::string(has_book_file_or_physical),
                                        "b.added_on >= datetime('now', '-30 days')"};
    std::vector<SqlBind> binds;
    append_visible(conditions, binds, visibility);
    binds.emplace_back(limit);
    return fetch_rows<BookRow>(conn,
                               fmt::format("SELECT b.* FROM book b LEFT JOIN book_metadata bm ON bm.book_id = b.id "
                                           "WHERE {} ORDER BY b.added_on DESC LIMIT ?",
                                           join(conditions, " AND ")),
                               binds);
}

// The two kinds do not exclude each other: a book with both an audiobook file and another typed
// file appears in both lists. A file with a NULL type qualifies for neither, because both
// comparisons with NULL are not true.
std::vector<std::int64_t> continue_book_ids(db::Connection& conn, std::int64_t user_id, bool audiobooks,
                                            const Visibility& visibility, std::int64_t limit) {
    if (visibility.sees_nothing()) return {};
    // EXISTS, not a join with the files: a book with two qualifying files is one entry, and
    // hidden books are filtered before the limit so that they take no place in it.
    std::vector<std::string> conditions{
        "ubp.user_id = ?", "ubp.read_status = 'READING'",
        audiobooks ? "EXISTS (SELECT 1 FROM book_file bf WHERE bf.book_id = b.id AND bf.is_book = 1 "
                     "AND bf.book_type = 'AUDIOBOOK')"
                   : "EXISTS (SELECT 1 FROM book_file bf WHERE bf.book_id = b.id AND bf.is_book = 1 "
                     "AND bf.book_type != 'AUDIOBOOK')"};
    // The user id comes first because its marker is in the first condition; the visibility binds
    // and then the limit follow.
    std::vector<SqlBind> binds{user_id};
    append_visible(conditions, binds, visibility);
    binds.emplace_back(limit);
    // Books in READING state with no last read time come after all dated ones, so they are the
    // first to be cut by the limit.
    auto st = conn.prepare(fmt::format(
        "SELECT ubp.book_id FROM user_book_progress ubp JOIN book b ON ubp.book_id = b.id "
        "LEFT JOIN book_metadata bm ON bm.book_id = b.id WHERE {} ORDER BY ubp.last_read_time DESC NULLS LAST LIMIT ?",
        join(conditions, " AND ")));
    bind_list(*st, binds);
    std::vector<std::int64_t> out;
    while (st->step()) out.push_back(st->row().get<std::int64_t>(0));
    return out;
}

namespace {

// An author's visible live books, read from the author's side; with the whole catalogue in view
// every live book mapped to it.
std::string author_books(std::vector<SqlBind>& binds, const Visibility& visibility) {
    // The returned fragment starts at FROM, so a caller can put SELECT 1 or SELECT COUNT(*) before
    // it. It is correlated through a.id and works only inside a statement that has the author
    // table as a. In SQLite, CROSS JOIN also fixes the join order, so the author's mappings are
    // read first and each leads to its book.
    std::vector<std::string> conditions{"bam.author_id = a.id"};
    // The first branch adds no binds, so with everything in view the caller's bind list stays as
    // it was.
    if (visibility.sees_everything()) conditions.emplace_back("COALESCE(b.deleted, 0) = 0");
    else append_visible(conditions, binds, visibility);
    return fmt::format("FROM book_metadata_author_mapping bam CROSS JOIN book b ON b.id = bam.book_id LEFT JOIN "
                       "book_metadata bm ON bm.book_id = b.id WHERE {}",
                       join(conditions, " AND "));
}

using AuthorTuple = std::tuple<std::int64_t, std::optional<std::string>, std::int64_t>;

// The walk of the filter menu `list`: its statement over the rows after the cursor's place.
struct FilterWalk {
    // Each list selects two columns, the value and an id (0 where the list has none), so that
    // filter_values can read all of them alike. The text ends without a LIMIT, which the reader
    // appends.
    std::string sql;
    std::vector<SqlBind> binds;
};

// `counting` drops only the ORDER BY, which a count of the rows does not need; the conditions are
// the same in both forms, so the total matches the walk.
FilterWalk filter_walk(const Visibility& visibility, FilterList list, const std::optional<FilterCursor>& after,
                       bool counting) {
    FilterWalk w;
    std::vector<std::string> conditions;
    switch (list) {
        case FilterList::Authors: {
            // An author is listed once one book maps to it (only a visible one for a restricted
            // caller); names are unique.
            conditions.emplace_back("a.name IS NOT NULL");
            // With everything in view a mapping alone is enough, even if the mapped book is
            // deleted. Otherwise the author needs at least one live, visible book.
            if (visibility.sees_everything()) {
                conditions.emplace_back("EXISTS (SELECT 1 FROM book_metadata_author_mapping bam WHERE bam.author_id = a.id)");
            } else {
                std::vector<SqlBind> inner;
                conditions.push_back(fmt::format("EXISTS (SELECT 1 {})", author_books(inner, visibility)));
                // These binds go in before the cursor's, as the EXISTS condition precedes the
                // cursor's condition in the text.
                w.binds = std::move(inner);
            }
            if (after) {
                // The names of the cursor's spelling after its id (one seek), then the spellings
                // after it: see filter_values.
                conditions.emplace_back(after->id > 0 ? "a.name COLLATE NOCASE = ? AND a.id > ?" : "a.name COLLATE NOCASE > ?");
                w.binds.emplace_back(after->value);
                if (after->id > 0) w.binds.emplace_back(after->id);
            }
            // INDEXED BY is a demand, not a hint: SQLite refuses to prepare the statement if the
            // index is missing or cannot be used, so renaming or dropping it breaks this list.
            w.sql = fmt::format("SELECT a.name, a.id FROM author a INDEXED BY idx_author_name_order WHERE {}{}",
                                join(conditions, " AND "), counting ? "" : " ORDER BY a.name COLLATE NOCASE, a.id");
            break;
        }
        case FilterList::Languages: {
            conditions.emplace_back("bm.language IS NOT NULL AND bm.language != ''");
            std::string from = "FROM book_metadata bm INDEXED BY idx_bm_language";
            // The book table is joined only when visibility has to be checked, so the full view
            // also lists languages of deleted books. CROSS JOIN keeps bm as the outer table, which
            // preserves the language order of the index walk.
            if (!visibility.sees_everything()) {
                from += " CROSS JOIN book b ON b.id = bm.book_id";
                append_visible(conditions, w.binds, visibility);
            }
            // Grouping gives each language once, so the value alone marks the place and the
            // cursor's id is not needed.
            if (after) {
                conditions.emplace_back("bm.language > ?");
                w.binds.emplace_back(after->value);
            }
            w.sql = fmt::format("SELECT bm.language, 0 {} WHERE {} GROUP BY bm.language{}", from, join(conditions, " AND "),
                                counting ? "" : " ORDER BY bm.language");
            break;
        }
        case FilterList::FileTypes: {
            conditions.emplace_back("f.is_book = 1 AND f.book_type IS NOT NULL");
            std::string from = "FROM book_file f";
            // As with languages, the full view reads one table and includes types found only on
            // deleted books. The restricted form needs bm too, for the restriction conditions.
            if (!visibility.sees_everything()) {
                from += " JOIN book b ON b.id = f.book_id LEFT JOIN book_metadata bm ON bm.book_id = b.id";
                append_visible(conditions, w.binds, visibility);
            }
            if (after) {
                conditions.emplace_back("f.book_type > ?");
                w.binds.emplace_back(after->value);
            }
            w.sql = fmt::format("SELECT f.book_type, 0 {} WHERE {} GROUP BY f.book_type{}", from, join(conditions, " AND "),
                                counting ? "" : " ORDER BY f.book_type");
            break;
        }
    }
    return w;
}

}  // namespace

std::int64_t filter_values_total(db::Connection& conn, const Visibility& visibility, FilterList list) {
    if (visibility.sees_nothing()) return 0;
    const FilterWalk w = filter_walk(visibility, list, std::nullopt, true);
    // The walk gives one row per value, so counting the rows of the wrapped statement counts
    // distinct values, not books or files.
    return fetch_count_remembered(conn, fmt::format("SELECT COUNT(*) FROM ({})", w.sql), w.binds);
}

std::vector<std::pair<std::string, FilterCursor>> filter_values(db::Connection& conn, const Visibility& visibility,
                                                                FilterList list, const std::optional<FilterCursor>& after,
                                                                std::size_t count) {
    std::vector<std::pair<std::string, FilterCursor>> out;
    if (visibility.sees_nothing() || count == 0) return out;
    // Appends the values after `from` until `out` holds `count`. The check at the top saves a
    // second query when the first has filled the step, and keeps the subtraction for the limit
    // from wrapping below zero.
    const auto read = [&](const std::optional<FilterCursor>& from) {
        if (out.size() >= count) return;
        FilterWalk w = filter_walk(visibility, list, from, false);
        w.binds.emplace_back(static_cast<std::int64_t>(count - out.size()));
        auto st = conn.prepare(w.sql + " LIMIT ?");
        bind_list(*st, w.binds);
        while (st->step()) {
            const auto row = st->row();
            std::string value = row.get<std::optional<std::string>>(0).value_or("");
            // The cursor copies the value before the next line moves it away; the two lines cannot
            // change places.
            FilterCursor cursor{value, row.get<std::int64_t>(1)};
            out.emplace_back(std::move(value), std::move(cursor));
        }
    };
    // With authors "Ann" 3, "ann" 7, "ANN" 9 and "Bob" 2, a cursor of {"ann", 7} and a count of 5,
    // this read gives "ANN". The second read, limited to the remaining 4, starts at "Bob".
    read(after);
    // An author's cursor resumes in two seeks: the names of its spelling after its id, then
    // the spellings after it (an id of 0 asks for those alone), so many names of one spelling
    // are passed once, never walked again by every step.
    if (list == FilterList::Authors && after && after->id > 0) read(FilterCursor{after->value, 0});
    return out;
}

AuthorsPage authors_page(db::Connection& conn, const Visibility& visibility,
                         const std::function<bool(std::string_view)>& keep, bool by_count, bool ascending,
                         std::int64_t size, std::int64_t offset) {
    AuthorsPage out;
    if (visibility.sees_nothing()) return out;
    // Kept apart from `binds` because the books fragment may appear twice in the walk and again in
    // the statement that fetches a page by count. Each appearance needs its own copy of these
    // values.
    std::vector<SqlBind> count_binds;
    const std::string books = author_books(count_binds, visibility);
    std::vector<SqlBind> binds = count_binds;
    std::string where;
    if (!visibility.sees_everything()) {
        // Only authors of a visible book.
        where = fmt::format(" WHERE EXISTS (SELECT 1 {})", books);
        // The fragment now stands in both the select column and the WHERE, so its binds are
        // doubled: libraries {3, 7} without restrictions give 3, 7, 3, 7.
        binds.insert(binds.end(), count_binds.begin(), count_binds.end());
    }
    // By count, the walk runs in ascending name order whatever `ascending` says, because it only
    // settles ties and the direction is applied in the later sort. By name, both keys turn
    // together, so names that are equal but for case also reverse their id order.
    const std::string walk = fmt::format(
        "SELECT a.id, a.name, (SELECT COUNT(*) {}) FROM author a INDEXED BY idx_author_name_order{} ORDER BY a.name "
        "COLLATE NOCASE {}, a.id {}",
        books, where, by_count || ascending ? "ASC" : "DESC", by_count || ascending ? "ASC" : "DESC");
    // With neither a count order nor a name test, SQLite can cut the page itself. The other cases
    // have to pass over every listed author.
    if (!by_count && !keep) {
        std::vector<SqlBind> page = binds;
        page.emplace_back(size);
        page.emplace_back(offset);
        for (auto& [id, name, books] : fetch_rows<AuthorTuple>(conn, walk + " LIMIT ? OFFSET ?", page))
            out.rows.push_back({id, std::move(name), books});
        // The total has the WHERE but not the counting column, so the first copy of the binds is
        // skipped. With everything in view both copies are empty, and so is this list.
        std::vector<SqlBind> total_binds(binds.begin() + static_cast<std::ptrdiff_t>(count_binds.size()), binds.end());
        out.total =
            fetch_count_remembered(conn, fmt::format("SELECT COUNT(*) FROM author a{}", where), total_binds);
        return out;
    }
    // Every listed author judged in turn: by name, the page's rows kept as the walk passes them;
    // by count, each author's count and place (a few dozen bytes), sorted stably after.
    struct Placed {
        std::int64_t count = 0;
        std::int64_t id = 0;
    };
    std::vector<Placed> placed;
    auto st = conn.prepare(walk);
    bind_list(*st, binds);
    while (st->step()) {
        auto [id, name, books] = db::decode_row<AuthorTuple>(st->row());
        AuthorCount row{id, std::move(name), books};
        // Without `keep`, an author with a NULL name stays in; with it, such an author is dropped
        // before the test is called.
        if (keep && (!row.name || !keep(*row.name))) continue;
        // `at` is the zero-based place among the kept authors. The loop goes on after the page is
        // full, because the total counts every kept author.
        const std::int64_t at = out.total++;
        if (by_count) placed.push_back({row.book_count, row.id});
        else if (at >= offset && at - offset < size) out.rows.push_back(std::move(row));
    }
    if (!by_count) return out;
    // Descending order swaps the operands instead of reversing the sorted list, which would turn
    // the ties round as well. For A 2, B 5, C 2 the result is B, A, C descending and A, C, B
    // ascending.
    std::stable_sort(placed.begin(), placed.end(), [ascending](const Placed& x, const Placed& y) {
        return ascending ? x.count < y.count : y.count < x.count;
    });
    std::vector<std::int64_t> ids;
    for (std::int64_t i = offset; i < static_cast<std::int64_t>(placed.size()) && i - offset < size; ++i)
        ids.push_back(placed[static_cast<std::size_t>(i)].id);
    // Swapping with an empty vector releases the memory, which clear() would not have to do,
    // before the next query runs.
    std::vector<Placed>().swap(placed);
    // An offset past the end leaves no ids; the page is then empty but still carries the total.
    if (ids.empty()) return out;
    // The counting column stands before the id list in the text, so its binds have to be in `page`
    // first.
    std::vector<SqlBind> page = count_binds;
    const std::string in = id_in_list("a.id", ids, false, page);
    // An IN list promises no order, so the rows are collected by id and then given out in the
    // order of `ids`. An id this second read did not return is skipped.
    std::map<std::int64_t, AuthorCount> by_id;
    for (auto& [id, name, books_of] : fetch_rows<AuthorTuple>(
             conn, fmt::format("SELECT a.id, a.name, (SELECT COUNT(*) {}) FROM author a WHERE {}", books, in), page))
        by_id.emplace(id, AuthorCount{id, std::move(name), books_of});
    for (const std::int64_t id : ids)
        if (auto it = by_id.find(id); it != by_id.end()) out.rows.push_back(std::move(it->second));
    return out;
}

std::int64_t author_book_count(db::Connection& conn, std::int64_t author_id, const Visibility& visibility) {
    if (visibility.sees_everything()) {
        return conn.fetch_one<std::int64_t>(
            "SELECT COUNT(DISTINCT book_id) FROM book_metadata_author_mapping WHERE author_id = ?", author_id);
    }
    if (visibility.sees_nothing()) return 0;
    // The author's marker comes before the subquery, so its id has to be in the list before
    // visible_ids_subquery appends its own binds.
    std::vector<SqlBind> binds{author_id};
    const std::string visible = visible_ids_subquery(binds, visibility);
    return fetch_count(conn,
                       fmt::format("SELECT COUNT(DISTINCT book_id) FROM book_metadata_author_mapping "
                                   "WHERE author_id = ? AND book_id IN ({})",
                                   visible),
                       binds);
}

SeriesPage series_page(db::Connection& conn, const Visibility& visibility, const std::optional<std::string>& search,
                       std::int64_t size, std::int64_t offset) {
    SeriesPage out;
    if (visibility.sees_nothing()) return out;
    std::vector<std::string> conditions;
    std::vector<SqlBind> binds;
    append_visible(conditions, binds, visibility);
    conditions.emplace_back("bm.series_name IS NOT NULL AND bm.series_name != ''");
    if (search) {
        check_search_text(*search);
        // Found as typed: "%" and "_" are letters of the name.
        conditions.emplace_back("bm.series_name LIKE ? COLLATE NOCASE ESCAPE '\\'");
        // The outer percent signs make this a match anywhere in the name, while those typed by the
        // user are escaped. The doubled backslash in the C++ literal above reaches SQL as a single
        // one.
        binds.emplace_back(fmt::format("%{}%", escape_like(*search)));
    }
    // The series index holds the names in the list's order, the rows of one name together: the
    // grouping is one walk of it that stops after the page.
    const std::string groups = fmt::format(
        "FROM book_metadata bm INDEXED BY idx_bm_series_or_title_order CROSS JOIN book b ON b.id = bm.book_id WHERE {} "
        "GROUP BY COALESCE(bm.series_name, bm.title) COLLATE NOCASE, COALESCE(bm.series_name, bm.title)",
        join(conditions, " AND "));
    // The inner statement gives one row per series, so this counts series and not books. It runs
    // before the limit and offset are bound.
    out.total = fetch_count_remembered(conn, fmt::format("SELECT COUNT(*) FROM (SELECT 1 {})", groups), binds);
    binds.emplace_back(size);
    binds.emplace_back(offset);
    // The conditions rule out a NULL series_name, so the COALESCE always gives the series name; it
    // is spelled out to match the order of the index. Grouping by NOCASE and then by the exact
    // name keeps "Dune" and "dune" as two neighbouring entries, each with its own count.
    auto st = conn.prepare(fmt::format(
        "SELECT bm.series_name, COUNT(*) AS book_count {} ORDER BY COALESCE(bm.series_name, bm.title) COLLATE NOCASE, "
        "COALESCE(bm.series_name, bm.title) LIMIT ? OFFSET ?",
        groups));
    bind_list(*st, binds);
    while (st->step()) out.rows.push_back({st->row().get<std::string>(0), st->row().get<std::int64_t>(1)});
    return out;
}

BooksPage series_books(db::Connection& conn, const Visibility& visibility, std::string_view series_name,
                       std::int64_t size, std::int64_t offset) {
    BooksPage out;
    if (visibility.sees_nothing()) return out;
    std::vector<std::string> conditions{"bm.series_name = ?"};
    // The series name is bound first, since its condition opens the WHERE.
    std::vector<SqlBind> binds{std::string(series_name)};
    append_visible(conditions, binds, visibility);
    const std::string where = join(conditions, " AND ");
    out.total = fetch_count(
        conn, fmt::format("SELECT COUNT(*) FROM book b JOIN book_metadata bm ON b.id = bm.book_id WHERE {}", where), binds);
    binds.emplace_back(size);
    binds.emplace_back(offset);
    // SQLite sorts NULL lowest, so books without a series number come before the numbered ones.
    out.rows = fetch_rows<BookRow>(conn,
                                   fmt::format("SELECT b.* FROM book b JOIN book_metadata bm ON b.id = bm.book_id "
                                               "WHERE {} ORDER BY bm.series_number ASC LIMIT ? OFFSET ?",
                                               where),
                                   binds);
    return out;
}

// The library asked for and the caller's own list must both match, so a library outside that list
// counts as 0 rather than raising an error.
std::int64_t library_book_count(db::Connection& conn, std::int64_t library_id, const Visibility& visibility) {
    if (visibility.sees_nothing()) return 0;
    std::vector<std::string> conditions{"b.library_id = ?"};
    std::vector<SqlBind> binds{library_id};
    append_visible(conditions, binds, visibility);
    return fetch_count(
        conn, fmt::format("SELECT COUNT(*) FROM book b LEFT JOIN book_metadata bm ON bm.book_id = b.id WHERE {}",
                          join(conditions, " AND ")),
        binds);
}

std::map<std::int64_t, std::int64_t> shelf_book_counts(db::Connection& conn, std::span<const std::int64_t> shelf_ids,
                                                       const Visibility& visibility) {
    if (visibility.sees_nothing()) return {};
    // Conditions and binds travel together in one filter. The conditions name b and bm, so the
    // statement they are put into has to provide both aliases.
    SqlFilter visible;
    append_visible(visible.conditions, visible.binds, visibility);
    return book_browse::count_by_shelf(conn, visible, shelf_ids);
}

BooksPage magic_shelf_books(db::Connection& conn, const Visibility& visibility, const std::vector<std::string>& joins,
                            const std::optional<std::string>& condition, const std::vector<SqlBind>& filter_binds,
                            std::int64_t size, std::int64_t offset) {
    BooksPage out;
    if (visibility.sees_nothing()) return out;
    std::vector<std::string> conditions;
    std::vector<SqlBind> binds;
    append_visible(conditions, binds, visibility);
    // The condition is inserted as SQL text and joined with AND, so one with an OR at its top
    // level must bring its own parentheses.
    if (condition) conditions.push_back(*condition);
    // The shelf's binds follow the visibility binds, as its condition follows theirs. The joins
    // stand before the WHERE, so they must not contain markers: one there would take the first
    // visibility value and shift all the rest.
    binds.insert(binds.end(), filter_binds.begin(), filter_binds.end());
    // The metadata join comes first so that the shelf's joins can refer to bm. It is an inner
    // join, so a book without a metadata row is never on a magic shelf.
    std::vector<std::string> all_joins{"JOIN book_metadata bm ON b.id = bm.book_id"};
    all_joins.insert(all_joins.end(), joins.begin(), joins.end());
    const std::string join_text = join(all_joins, " ");
    const std::string where = join(conditions, " AND ");
    // The shelf's joins can repeat a book, for example once for each matching row, so the count
    // takes distinct ids. The page uses DISTINCT for the same reason, which keeps the total and
    // the rows in step.
    out.total = fetch_count(conn, fmt::format("SELECT COUNT(DISTINCT b.id) FROM book b {} WHERE {}", join_text, where),
                            binds);
    binds.emplace_back(size);
    binds.emplace_back(offset);
    out.rows = fetch_rows<BookRow>(
        conn,
        fmt::format("SELECT DISTINCT b.* FROM book b {} WHERE {} ORDER BY b.id DESC LIMIT ? OFFSET ?", join_text, where),
        binds);
    return out;
}

}  // namespace folioark::core::query::mobile_catalog

#include "core/query/mobile_catalog.hpp"

#include "core/query/browse.hpp"
#include "core/query/sql_text.hpp"

#include <fmt/format.h>

namespace folioark::core::query::mobile_catalog {

namespace {

constexpr std::string_view has_book_file_or_physical =
    "(EXISTS (SELECT 1 FROM book_file WHERE book_id = b.id AND is_book = 1) OR COALESCE(b.is_physical, 0) = 1)";

// The live-book, library and restriction conditions over b and bm.
void append_visible(std::vector<std::string>& conditions, std::vector<SqlBind>& binds, const Visibility& v) {
    conditions.emplace_back("COALESCE(b.deleted, 0) = 0");
    if (v.libraries) {
        conditions.push_back(fmt::format("b.library_id IN ({})", placeholders(v.libraries->size())));
        for (const std::int64_t id : *v.libraries) binds.emplace_back(id);
    }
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
    std::vector<std::string> conditions;
    append_visible(conditions, binds, v);
    return fmt::format("SELECT b.id FROM book b LEFT JOIN book_metadata bm ON bm.book_id = b.id WHERE {}",
                       join(conditions, " AND "));
}

}  // namespace

std::optional<std::string> primary_file_type(db::Connection& conn, std::int64_t book_id) {
    return conn.fetch_optional<std::string>("SELECT book_type FROM book_file WHERE book_id = ? AND is_book = 1 LIMIT 1",
                                            book_id);
}

BooksPage random_books(db::Connection& conn, const Visibility& visibility, std::optional<std::int64_t> library_id,
                       std::int64_t size, std::int64_t offset) {
    BooksPage out;
    if (visibility.sees_nothing()) return out;
    std::vector<std::string> conditions{std::string(has_book_file_or_physical)};
    std::vector<SqlBind> binds;
    if (library_id) {
        conditions.emplace_back("b.library_id = ?");
        binds.emplace_back(*library_id);
    }
    append_visible(conditions, binds, visibility);
    const std::string from = "FROM book b LEFT JOIN book_metadata bm ON bm.book_id = b.id";
    const std::string where = join(conditions, " AND ");
    out.total = fetch_count(conn, fmt::format("SELECT COUNT(*) {} WHERE {}", from, where), binds);
    binds.emplace_back(size);
    binds.emplace_back(offset);
    out.rows = fetch_rows<BookRow>(
        conn, fmt::format("SELECT b.* {} WHERE {} ORDER BY RANDOM() LIMIT ? OFFSET ?", from, where), binds);
    return out;
}

std::vector<BookRow> recently_added(db::Connection& conn, const Visibility& visibility, std::int64_t limit) {
    if (visibility.sees_nothing()) return {};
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
    std::vector<SqlBind> binds{user_id};
    append_visible(conditions, binds, visibility);
    binds.emplace_back(limit);
    auto st = conn.prepare(fmt::format(
        "SELECT ubp.book_id FROM user_book_progress ubp JOIN book b ON ubp.book_id = b.id "
        "LEFT JOIN book_metadata bm ON bm.book_id = b.id WHERE {} ORDER BY ubp.last_read_time DESC NULLS LAST LIMIT ?",
        join(conditions, " AND ")));
    bind_list(*st, binds);
    std::vector<std::int64_t> out;
    while (st->step()) out.push_back(st->row().get<std::int64_t>(0));
    return out;
}

FilterOptions filter_options(db::Connection& conn, const Visibility& visibility) {
    FilterOptions out;
    if (visibility.sees_everything()) {
        out.authors = text_column(conn,
                                  "SELECT DISTINCT a.name FROM author a JOIN book_metadata_author_mapping bam ON a.id = "
                                  "bam.author_id WHERE a.name IS NOT NULL ORDER BY a.name COLLATE NOCASE",
                                  {});
        out.languages = text_column(conn,
                                    "SELECT DISTINCT language FROM book_metadata WHERE language IS NOT NULL AND "
                                    "language != '' ORDER BY language",
                                    {});
        out.file_types = text_column(conn,
                                     "SELECT DISTINCT book_type FROM book_file WHERE is_book = 1 AND book_type IS NOT "
                                     "NULL ORDER BY book_type",
                                     {});
        return out;
    }
    if (visibility.sees_nothing()) return out;
    std::vector<SqlBind> binds;
    std::string visible = visible_ids_subquery(binds, visibility);
    out.authors = text_column(conn,
                              fmt::format("SELECT DISTINCT a.name FROM author a JOIN book_metadata_author_mapping bam ON "
                                          "a.id = bam.author_id WHERE a.name IS NOT NULL AND bam.book_id IN ({}) "
                                          "ORDER BY a.name COLLATE NOCASE",
                                          visible),
                              binds);
    out.languages = text_column(conn,
                                fmt::format("SELECT DISTINCT language FROM book_metadata WHERE language IS NOT NULL AND "
                                            "language != '' AND book_id IN ({}) ORDER BY language",
                                            visible),
                                binds);
    out.file_types = text_column(conn,
                                 fmt::format("SELECT DISTINCT book_type FROM book_file WHERE is_book = 1 AND book_type IS "
                                             "NOT NULL AND book_id IN ({}) ORDER BY book_type",
                                             visible),
                                 binds);
    return out;
}

std::vector<repository::author::AuthorBookCountRow> authors_with_counts(db::Connection& conn,
                                                                        const Visibility& visibility) {
    if (visibility.sees_everything()) {
        return fetch_rows<repository::author::AuthorBookCountRow>(
            conn,
            "SELECT a.*, COUNT(DISTINCT CASE WHEN COALESCE(b.deleted, 0) = 0 THEN b.id END) AS book_count "
            "FROM author a LEFT JOIN book_metadata_author_mapping bam ON a.id = bam.author_id "
            "LEFT JOIN book b ON b.id = bam.book_id GROUP BY a.id ORDER BY a.name COLLATE NOCASE",
            {});
    }
    if (visibility.sees_nothing()) return {};
    std::vector<SqlBind> binds;
    const std::string visible = visible_ids_subquery(binds, visibility);
    return fetch_rows<repository::author::AuthorBookCountRow>(
        conn,
        fmt::format("SELECT a.*, COUNT(DISTINCT bam.book_id) AS book_count FROM author a "
                    "JOIN book_metadata_author_mapping bam ON a.id = bam.author_id "
                    "WHERE bam.book_id IN ({}) GROUP BY a.id ORDER BY a.name COLLATE NOCASE",
                    visible),
        binds);
}

std::int64_t author_book_count(db::Connection& conn, std::int64_t author_id, const Visibility& visibility) {
    if (visibility.sees_everything()) {
        return conn.fetch_one<std::int64_t>(
            "SELECT COUNT(DISTINCT book_id) FROM book_metadata_author_mapping WHERE author_id = ?", author_id);
    }
    if (visibility.sees_nothing()) return 0;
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
        binds.emplace_back(fmt::format("%{}%", escape_like(*search)));
    }
    const std::string where = join(conditions, " AND ");
    out.total = fetch_count(
        conn,
        fmt::format("SELECT COUNT(DISTINCT bm.series_name) FROM book_metadata bm JOIN book b ON bm.book_id = b.id WHERE {}",
                    where),
        binds);
    binds.emplace_back(size);
    binds.emplace_back(offset);
    auto st = conn.prepare(fmt::format(
        "SELECT bm.series_name, COUNT(DISTINCT bm.book_id) AS book_count FROM book_metadata bm JOIN book b ON "
        "bm.book_id = b.id WHERE {} GROUP BY bm.series_name ORDER BY bm.series_name COLLATE NOCASE ASC LIMIT ? OFFSET ?",
        where));
    bind_list(*st, binds);
    while (st->step()) out.rows.push_back({st->row().get<std::string>(0), st->row().get<std::int64_t>(1)});
    return out;
}

BooksPage series_books(db::Connection& conn, const Visibility& visibility, std::string_view series_name,
                       std::int64_t size, std::int64_t offset) {
    BooksPage out;
    if (visibility.sees_nothing()) return out;
    std::vector<std::string> conditions{"bm.series_name = ?"};
    std::vector<SqlBind> binds{std::string(series_name)};
    append_visible(conditions, binds, visibility);
    const std::string where = join(conditions, " AND ");
    out.total = fetch_count(
        conn, fmt::format("SELECT COUNT(*) FROM book b JOIN book_metadata bm ON b.id = bm.book_id WHERE {}", where), binds);
    binds.emplace_back(size);
    binds.emplace_back(offset);
    out.rows = fetch_rows<BookRow>(conn,
                                   fmt::format("SELECT b.* FROM book b JOIN book_metadata bm ON b.id = bm.book_id "
                                               "WHERE {} ORDER BY bm.series_number ASC LIMIT ? OFFSET ?",
                                               where),
                                   binds);
    return out;
}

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
    if (condition) conditions.push_back(*condition);
    binds.insert(binds.end(), filter_binds.begin(), filter_binds.end());
    std::vector<std::string> all_joins{"JOIN book_metadata bm ON b.id = bm.book_id"};
    all_joins.insert(all_joins.end(), joins.begin(), joins.end());
    const std::string join_text = join(all_joins, " ");
    const std::string where = join(conditions, " AND ");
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

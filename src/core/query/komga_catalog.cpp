#include "core/query/komga_catalog.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

namespace folioark::core::query::komga_catalog {

namespace {

struct Where {
    std::vector<std::string> conditions;
    std::vector<SqlBind> binds;
};

Where visible_books(const LibraryIds& libraries, const ContentRestrictionFilter& restrictions,
                    std::optional<std::int64_t> library_id) {
    Where w;
    w.conditions.emplace_back("COALESCE(b.deleted, 0) = 0");
    if (libraries) {
        w.conditions.push_back(fmt::format("b.library_id IN ({})", placeholders(libraries->size())));
        for (const std::int64_t id : *libraries) w.binds.emplace_back(id);
    }
    append_filter(w.conditions, w.binds, restrictions);
    if (library_id) {
        w.conditions.emplace_back("b.library_id = ?");
        w.binds.emplace_back(*library_id);
    }
    return w;
}

}  // namespace

std::vector<SeriesListRow> series_rows(db::Connection& conn, const LibraryIds& libraries,
                                       const ContentRestrictionFilter& restrictions,
                                       std::optional<std::int64_t> library_id) {
    if (libraries && libraries->empty()) return {};
    const Where w = visible_books(libraries, restrictions, library_id);
    const std::string sql = fmt::format(
        "SELECT DISTINCT COALESCE(bm.series_name, bm.title) AS series_name, b.library_id FROM book b "
        "JOIN book_metadata bm ON b.id = bm.book_id WHERE {} ORDER BY series_name COLLATE NOCASE",
        join(w.conditions, " AND "));
    auto st = conn.prepare(sql);
    bind_list(*st, w.binds);
    std::vector<SeriesListRow> out;
    while (st->step()) {
        const auto& row = st->row();
        out.push_back({row.get<std::optional<std::string>>(0).value_or(""), row.get<std::int64_t>(1)});
    }
    return out;
}

std::vector<std::string> series_names(db::Connection& conn, std::int64_t library_id,
                                      const ContentRestrictionFilter& restrictions) {
    std::vector<std::string> conditions{"b.library_id = ?", "COALESCE(b.deleted, 0) = 0"};
    std::vector<SqlBind> binds{library_id};
    append_filter(conditions, binds, restrictions);
    auto st = conn.prepare(fmt::format(
        "SELECT DISTINCT COALESCE(bm.series_name, bm.title) FROM book b JOIN book_metadata bm ON b.id = bm.book_id "
        "WHERE {}",
        join(conditions, " AND ")));
    bind_list(*st, binds);
    std::vector<std::string> out;
    while (st->step()) out.push_back(st->row().get<std::optional<std::string>>(0).value_or(""));
    return out;
}

namespace {

// The candidates of one library that pass `conditions` besides being live and let through,
// in series order; `keep` decides on each row's series name.
template <class Keep>
std::vector<SeriesCandidate> candidates(db::Connection& conn, std::int64_t library_id,
                                        const ContentRestrictionFilter& restrictions, std::vector<std::string> conditions,
                                        std::vector<SqlBind> binds, Keep keep) {
    std::vector<std::string> all{"b.library_id = ?", "COALESCE(b.deleted, 0) = 0"};
    all.insert(all.end(), std::make_move_iterator(conditions.begin()), std::make_move_iterator(conditions.end()));
    std::vector<SqlBind> all_binds{SqlBind(library_id)};
    all_binds.insert(all_binds.end(), binds.begin(), binds.end());
    conditions = std::move(all);
    binds = std::move(all_binds);
    append_filter(conditions, binds, restrictions);
    const std::string sql = fmt::format(
        "SELECT b.*, COALESCE(bm.series_name, bm.title) AS komga_series_name FROM book b "
        "JOIN book_metadata bm ON b.id = bm.book_id WHERE {} ORDER BY bm.series_number, bm.title COLLATE NOCASE",
        join(conditions, " AND "));
    auto st = conn.prepare(sql);
    bind_list(*st, binds);
    std::vector<SeriesCandidate> out;
    while (st->step()) {
        const auto& row = st->row();
        auto name = row.get<std::optional<std::string>>("komga_series_name").value_or("");
        if (!keep(name)) continue;
        out.push_back({db::decode_row<BookRow>(row), std::move(name)});
    }
    return out;
}

}  // namespace

std::vector<SeriesCandidate> series_candidates(db::Connection& conn, std::int64_t library_id,
                                               std::span<const std::string> names,
                                               const ContentRestrictionFilter& restrictions) {
    if (names.empty()) return {};
    // A long list (an unpaged listing of a large library) would pass SQLite's limit on bound
    // values; the library's books are then read whole and kept by name here.
    const bool in_statement = names.size() <= max_listed_ids;
    std::vector<std::string> conditions;
    std::vector<SqlBind> binds;
    if (in_statement) {
        conditions.push_back(fmt::format("COALESCE(bm.series_name, bm.title) IN ({})", placeholders(names.size())));
        for (const auto& name : names) binds.emplace_back(name);
    }
    const std::unordered_set<std::string_view> wanted(names.begin(), names.end());
    return candidates(conn, library_id, restrictions, std::move(conditions), std::move(binds),
                      [&](const std::string& name) { return in_statement || wanted.contains(name); });
}

std::vector<SeriesCandidate> candidates_among(db::Connection& conn, std::int64_t library_id,
                                              std::span<const std::int64_t> book_ids,
                                              const ContentRestrictionFilter& restrictions) {
    if (book_ids.empty()) return {};
    std::vector<std::string> conditions{fmt::format("b.id IN ({})", placeholders(book_ids.size()))};
    std::vector<SqlBind> binds;
    for (const std::int64_t id : book_ids) binds.emplace_back(id);
    return candidates(conn, library_id, restrictions, std::move(conditions), std::move(binds),
                      [](const std::string&) { return true; });
}

BooksPage books_page(db::Connection& conn, const LibraryIds& libraries, const ContentRestrictionFilter& restrictions,
                     std::optional<std::int64_t> library_id, std::int64_t size, std::int64_t offset) {
    BooksPage out;
    if (libraries && libraries->empty()) return out;
    const Where w = visible_books(libraries, restrictions, library_id);
    const std::string where = join(w.conditions, " AND ");
    // The restrictions speak of the metadata, so only then does the count need it joined.
    const std::string count_sql =
        restrictions.conditions.empty()
            ? fmt::format("SELECT COUNT(*) FROM book b WHERE {}", where)
            : fmt::format("SELECT COUNT(*) FROM book b JOIN book_metadata bm ON b.id = bm.book_id WHERE {}", where);
    out.total = fetch_count(conn, count_sql, w.binds);
    std::vector<SqlBind> binds = w.binds;
    binds.emplace_back(size);
    binds.emplace_back(offset);
    out.rows = fetch_rows<BookRow>(
        conn,
        fmt::format("SELECT b.* FROM book b JOIN book_metadata bm ON b.id = bm.book_id WHERE {} "
                    "ORDER BY bm.title COLLATE NOCASE LIMIT ? OFFSET ?",
                    where),
        binds);
    return out;
}

}  // namespace folioark::core::query::komga_catalog

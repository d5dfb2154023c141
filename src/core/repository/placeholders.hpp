#pragma once
// Statements over a list of ids. A repository writes its SQL once with the marker
// "{placeholders}" where the IN list goes:
//
//   auto files = repository::fetch_all_in<BookFileRow>(
//       conn, "SELECT * FROM book_file WHERE book_id IN ({placeholders}) ORDER BY book_id, id", book_ids);
//   repository::execute_in(conn, "UPDATE user_book_progress SET personal_rating = NULL "
//                                "WHERE user_id = ? AND book_id IN ({placeholders})", user_id, book_ids);
//
// One list gives one statement with one bound parameter per id (the scope value first). An
// empty list returns at once without touching the database. Lists are not split: more ids
// than the engine's 32766 parameters (less one when scoped) fail with "too many SQL variables".

#include "core/db/connection.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace folioark::core::repository {

inline constexpr std::string_view placeholders_marker = "{placeholders}";

// "?, ?, ?" for n = 3; empty for 0.
std::string placeholders(std::size_t n);
// Every occurrence of the marker replaced by the list for n values.
std::string expand_placeholders(std::string_view sql, std::size_t n);

namespace detail {
inline void bind_ids(db::Statement& st, int first_index, std::span<const std::int64_t> ids) {
    int i = first_index;
    for (const std::int64_t id : ids) st.bind_integer(i++, id);
}
template <class Row>
std::vector<Row> fetch_all(db::Connection& conn, std::string_view sql, const std::int64_t* scope, std::span<const std::int64_t> ids) {
    if (ids.empty()) return {};
    auto st = conn.prepare(expand_placeholders(sql, ids.size()));
    if (scope) st->bind_integer(1, *scope);
    bind_ids(*st, scope ? 2 : 1, ids);
    std::vector<Row> out;
    while (st->step()) out.push_back(db::decode_row<Row>(st->row()));
    return out;
}
std::uint64_t execute(db::Connection& conn, std::string_view sql, const std::int64_t* scope, std::span<const std::int64_t> ids);
}  // namespace detail

template <class Row>
std::vector<Row> fetch_all_in(db::Connection& conn, std::string_view sql, std::span<const std::int64_t> ids) {
    return detail::fetch_all<Row>(conn, sql, nullptr, ids);
}

template <class Row>
std::vector<Row> fetch_all_in_scoped(db::Connection& conn, std::string_view sql, std::int64_t scope,
                                     std::span<const std::int64_t> ids) {
    return detail::fetch_all<Row>(conn, sql, &scope, ids);
}

// Returns the number of changed rows.
inline std::uint64_t execute_in(db::Connection& conn, std::string_view sql, std::int64_t scope,
                                std::span<const std::int64_t> ids) {
    return detail::execute(conn, sql, &scope, ids);
}
inline std::uint64_t execute_in_unscoped(db::Connection& conn, std::string_view sql, std::span<const std::int64_t> ids) {
    return detail::execute(conn, sql, nullptr, ids);
}

// (book id, entity id, entity name) of the books' categories, tags, moods …, ordered by book
// and name. The three names are identifiers from our own code, never from a request.
using NameRow = std::tuple<std::int64_t, std::int64_t, std::string>;
std::vector<NameRow> fetch_names_in(db::Connection& conn, std::string_view entity_table, std::string_view mapping_table,
                                    std::string_view key_column, std::span<const std::int64_t> book_ids);

}  // namespace folioark::core::repository

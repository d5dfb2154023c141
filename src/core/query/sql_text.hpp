#pragma once
// Building blocks of the dynamic SQL of the browse, search and listing queries: a query is a
// list of condition texts joined with " AND " and a parallel list of bind values in the order
// of their "?" markers. Values from a request always travel as binds; only integers the
// program holds (user ids, limits, bucket bounds) are written into the text.

#include "core/db/connection.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace folioark::core::query {

// One bind value: an integer, a text or a real, bound with its own type.
using SqlBind = std::variant<std::int64_t, std::string, double>;

// Conditions over the aliases b (book) and bm (book_metadata) with their binds.
struct SqlFilter {
    std::vector<std::string> conditions;
    std::vector<SqlBind> binds;
    bool operator==(const SqlFilter&) const = default;
};
using BrowseFilter = SqlFilter;
using ContentRestrictionFilter = SqlFilter;

// "?, ?, ?" for 3; empty for 0.
std::string placeholders(std::size_t n);

// The longest search text any listing, search or statistic takes, in characters (code points;
// a stray byte counts as one). SQLite refuses LIKE patterns past 50,000 bytes, and the
// full-text and LIKE forms of a longer text only cost time: no one searches with a page.
inline constexpr std::size_t max_search_chars = 1000;
// BadRequest "Search text must not contain NUL characters", or "Search text must be at most
// 1000 characters" for a longer text.
void check_search_text(std::string_view text);
inline void check_search_text(const std::string& text) { check_search_text(std::string_view(text)); }
void check_search_text(const std::optional<std::string>& text);

// A backslash before every "%", "_" and "\", for "LIKE ? ESCAPE '\'".
std::string escape_like(std::string_view text);

// Appends the filter's conditions and then its binds; an empty filter appends nothing.
void append_filter(std::vector<std::string>& conditions, std::vector<SqlBind>& binds, const SqlFilter& filter);

std::string join(const std::vector<std::string>& parts, std::string_view separator);
// The conditions in their order, joined with `separator` (" AND ", " OR ") under parentheses
// that split them in a balanced tree of runs of at most eight. SQLite parses a chain of N terms
// as an expression N deep and refuses a statement past 1,000 ("Expression tree is too large");
// the tree is only as deep as the logarithm of N. Nothing gives the empty text, one condition itself.
std::string balanced_join(const std::vector<std::string>& parts, std::string_view separator);

// Binds one value at the 1-based index.
void bind_value(db::Statement& st, int index, const SqlBind& value);
// Binds the values in order from index 1 and returns the next free index.
int bind_list(db::Statement& st, std::span<const SqlBind> binds);

// A statement's rows decoded as Row, with the binds bound in order.
template <class Row>
std::vector<Row> fetch_rows(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds) {
    auto st = conn.prepare(sql);
    bind_list(*st, binds);
    std::vector<Row> out;
    while (st->step()) out.push_back(db::decode_row<Row>(st->row()));
    return out;
}

// Whether a statement's answer may change with nothing committed: it reads the clock or draws
// random numbers. Such an answer is never remembered.
bool reads_clock_or_chance(std::string_view sql);

// The integer of the first row; no row is a database error.
std::int64_t fetch_count(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds);
// fetch_count, remembered by a read-only connection while nothing is committed to the file
// (Connection::remembered_count): a listing's total costs a pass over every matching book,
// and a user paging through the same listing asks for the same total again and again. A
// statement that reads the clock or draws random numbers is always run.
std::int64_t fetch_count_remembered(db::Connection& conn, std::string_view sql, std::span<const SqlBind> binds);
// The first column of every row, in order, remembered the same way (Connection::remembered_ids)
// under the same rules; nullptr where nothing may be remembered (a writer, a statement reading
// the clock or chance), for the caller to run its own narrower statement instead.
std::shared_ptr<const std::vector<std::int64_t>> fetch_ids_remembered(db::Connection& conn, std::string_view sql,
                                                                      std::span<const SqlBind> binds);
// Rows of (id, count) as a map ordered by id; a repeated id keeps the later count.
std::map<std::int64_t, std::int64_t> fetch_id_counts(db::Connection& conn, std::string_view sql,
                                                      std::span<const SqlBind> binds);

// Id lists. SQLite refuses a statement with more than 32766 parameters, and a magic shelf or
// an id-list request can name far more books than that, so a list longer than
// `max_listed_ids` is bound as one JSON array text read back by json_each: any length, still a
// single bound value. Shorter lists keep one "?" per id.
inline constexpr std::size_t max_listed_ids = 500;
// "{expr} IN (...)" or "{expr} NOT IN (...)" for a non-empty list, with its binds appended.
std::string id_in_list(std::string_view expr, std::span<const std::int64_t> ids, bool negate, std::vector<SqlBind>& binds);

// Statements that take a caller's id list in pieces stay below the parameter limit with this
// many ids per statement.
inline constexpr std::size_t id_chunk_size = 10000;

}  // namespace folioark::core::query

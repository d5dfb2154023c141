/*
 * Keeps one row per marked book, holding a generation number, a comma-separated list of emptied
 * columns and an optional failure text. A worker lists the ids, finds a mark, and later passes the
 * generation it read to clear or set_failed, which match no row if the book was marked again
 * meanwhile. The two list calls split the marks by whether a failure is recorded.
 */
#include "core/repository/write_back_pending.hpp"

#include "core/repository/atomically.hpp"

#include <algorithm>
#include <tuple>

namespace folioark::core::repository::write_back_pending {

namespace {

// Empty pieces are dropped: "title,,isbn" gives title and isbn, and an empty text gives an empty
// list. The names are copied out, so the result does not depend on the text staying alive.
std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto name = text.substr(0, comma);
        if (!name.empty()) out.emplace_back(name);
        // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut
        // off and the loop would never end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

}  // namespace

void mark(db::Connection& writer, std::int64_t book_id, const std::vector<std::string_view>& cleared) {
    // The stored names are read, extended and written back, so both statements share one atomic
    // unit; a change between them could otherwise be lost.
    atomically(writer, [&](db::Connection& c) {
        std::vector<std::string> names;
        if (auto stored = c.fetch_optional<std::string>("SELECT cleared FROM book_write_back_pending WHERE book_id = ?",
                                                         book_id)) {
            names = split_names(*stored);
        }
        for (const auto name : cleared) {
            // A comma inside a name would come back from split_names as two names, so such a name
            // is left out of the list, as is an empty one.
            if (name.empty() || name.find(',') != std::string_view::npos) continue;
            if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
        }
        // A first mark gets generation 1 and a second one 2, so a clear still holding 1 then
        // deletes nothing. The names are overwritten whole because the list already contains the
        // earlier ones.
        c.execute(
            "INSERT INTO book_write_back_pending (book_id, generation, cleared) VALUES (?1, 1, ?2) "
            "ON CONFLICT (book_id) DO UPDATE SET generation = generation + 1, cleared = ?2, failed = NULL",
            book_id, join_names(names));
    });
}

std::optional<PendingWriteBack> find(db::Connection& conn, std::int64_t book_id) {
    const auto row = conn.fetch_optional<std::tuple<std::int64_t, std::string, std::optional<std::string>>>(
        "SELECT generation, cleared, failed FROM book_write_back_pending WHERE book_id = ?", book_id);
    if (!row) return std::nullopt;
    return PendingWriteBack{book_id, std::get<0>(*row), split_names(std::get<1>(*row)), std::get<2>(*row)};
}

void clear(db::Connection& writer, std::int64_t book_id, std::int64_t generation) {
    writer.execute("DELETE FROM book_write_back_pending WHERE book_id = ? AND generation = ?", book_id, generation);
}

void set_failed(db::Connection& writer, std::int64_t book_id, std::int64_t generation, std::string_view failure) {
    writer.execute("UPDATE book_write_back_pending SET failed = ? WHERE book_id = ? AND generation = ?", failure, book_id,
                   generation);
}

std::vector<std::int64_t> list_book_ids(db::Connection& conn) {
    return conn.fetch_all<std::int64_t>(
        "SELECT book_id FROM book_write_back_pending WHERE failed IS NULL ORDER BY book_id");
}

std::vector<std::int64_t> list_failed_book_ids(db::Connection& conn) {
    return conn.fetch_all<std::int64_t>(
        "SELECT book_id FROM book_write_back_pending WHERE failed IS NOT NULL ORDER BY book_id");
}

void clear_failure(db::Connection& writer, std::int64_t book_id) {
    // The generation stays as it is, since the book was not edited: a mark read earlier can still
    // be cleared.
    writer.execute("UPDATE book_write_back_pending SET failed = NULL WHERE book_id = ?", book_id);
}

}  // namespace folioark::core::repository::write_back_pending

/*
 * Keeps at most one row per file whose stored object was not found, holding the time of the first
 * miss and a trashed flag. mark and set_trashed both create the row when it is absent and leave
 * the time of an existing one alone; clear deletes it, so a later miss starts with a new time.
 */
#include "core/repository/book_file_missing.hpp"

#include <tuple>

namespace folioark::core::repository::book_file_missing {

std::unordered_map<std::int64_t, Missing> find_by_library(db::Connection& c, std::int64_t library_id) {
    std::unordered_map<std::int64_t, Missing> out;
    for (auto& [id, first, trashed] : c.fetch_all<std::tuple<std::int64_t, std::string, std::int64_t>>(
             "SELECT m.book_file_id, m.first_missed_at, m.trashed FROM book_file_missing m "
             "JOIN book_file bf ON bf.id = m.book_file_id JOIN book b ON b.id = bf.book_id WHERE b.library_id = ?",
             library_id)) {
        out.emplace(id, Missing{std::move(first), trashed != 0});
    }
    return out;
}

void mark(db::Connection& c, std::int64_t book_file_id) {
    c.execute("INSERT OR IGNORE INTO book_file_missing (book_file_id, first_missed_at) VALUES (?, datetime('now'))",
              book_file_id);
}

void set_trashed(db::Connection& c, std::int64_t book_file_id) {
    // A file marked at 10:00 and trashed at 12:00 keeps 10:00, since the conflict branch writes
    // only the flag.
    c.execute(
        "INSERT INTO book_file_missing (book_file_id, first_missed_at, trashed) VALUES (?, datetime('now'), 1) "
        "ON CONFLICT(book_file_id) DO UPDATE SET trashed = 1",
        book_file_id);
}

bool is_trashed(db::Connection& c, std::int64_t book_file_id) {
    // A file without a row counts as not trashed.
    return c.fetch_optional<std::int64_t>("SELECT trashed FROM book_file_missing WHERE book_file_id = ?", book_file_id)
               .value_or(0) != 0;
}

void clear(db::Connection& c, std::int64_t book_file_id) {
    c.execute("DELETE FROM book_file_missing WHERE book_file_id = ?", book_file_id);
}

}  // namespace folioark::core::repository::book_file_missing

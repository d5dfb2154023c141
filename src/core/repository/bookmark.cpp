/*
 * Keeps a user's bookmarks in book_marks. Reads and deletes go straight to the connection, while
 * create and update pass through the local write helper, which hands kept::write the texts, the
 * user and the statement to run.
 */
#include "core/repository/bookmark.hpp"

#include "core/repository/kept.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

BookmarkRow BookmarkRow::from_row(const db::Row& r) { return fields::decode_strict<BookmarkRow>(r); }

namespace bookmark {

// SQLite sorts NULL first in ascending order, which puts bookmarks without a priority ahead of the
// rest.
std::vector<std::int64_t> find_ids_for_book(db::Connection& c, std::int64_t book_id, std::int64_t user_id) {
    return c.fetch_all<std::int64_t>(
        "SELECT id FROM book_marks WHERE book_id = ? AND user_id = ? ORDER BY priority ASC, created_at DESC", book_id,
        user_id);
}

std::optional<BookmarkRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<BookmarkRow>("SELECT * FROM book_marks WHERE id = ?", id);
}

namespace {
// Shared by create and update so that both name the same four texts with their size entries. A new
// text field belongs in this list too. The result of fn is passed back, which is how create gets
// its row.
template <class F>
auto write(db::Connection& c, std::int64_t user_id, const BookmarkFields& f, F&& fn) {
    namespace size = users::size;
    return kept::write(c, users::kind::bookmarks, user_id,
                       {{size::bookmark_cfi, f.cfi},
                        {size::bookmark_title, f.title},
                        {size::bookmark_color, f.color},
                        {size::bookmark_notes, f.notes}},
                       fn);
}
}  // namespace

BookmarkRow create(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const BookmarkFields& f) {
    return write(c, user_id, f, [&](db::Connection& w) {
        w.execute(
            "INSERT INTO book_marks (user_id, book_id, cfi, position_ms, track_index, title, color, notes, priority) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            user_id, book_id, f.cfi, f.position_ms, f.track_index, f.title, f.color, f.notes, f.priority);
        // Uses w, the connection that ran the insert, because the last rowid is kept per
        // connection.
        auto row = find_by_id(w, w.last_insert_rowid());
        if (!row) throw ApiError::internal("Bookmark not found after insert");
        return std::move(*row);
    });
}

// COALESCE keeps the stored value where the field is absent: with only priority 3 given, the title
// stays and priority becomes 3. An empty string is not NULL and does replace the text. The binds
// follow this statement's order, title before cfi, not the order in create.
void update(db::Connection& c, std::int64_t user_id, const BookmarkFields& f, std::int64_t id) {
    write(c, user_id, f, [&](db::Connection& w) {
        w.execute(
            "UPDATE book_marks SET title = COALESCE(?, title), cfi = COALESCE(?, cfi), "
            "position_ms = COALESCE(?, position_ms), track_index = COALESCE(?, track_index), "
            "color = COALESCE(?, color), notes = COALESCE(?, notes), priority = COALESCE(?, priority), "
            "updated_at = datetime('now') WHERE id = ?",
            f.title, f.cfi, f.position_ms, f.track_index, f.color, f.notes, f.priority, id);
    });
}

void remove(db::Connection& c, std::int64_t id) { c.execute("DELETE FROM book_marks WHERE id = ?", id); }

}  // namespace bookmark
}  // namespace folioark::core::repository

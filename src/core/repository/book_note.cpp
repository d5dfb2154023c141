/*
 * Stores and reads two kinds of user notes on books, each in its own table with the same set of
 * operations. Creating or changing a note goes through kept::write, which receives the note kind,
 * the user, the texts paired with their size entries, and a callback that runs the SQL. Lookups
 * and deletions go straight to the connection. Listing yields ids, which the caller then loads one
 * at a time.
 */
#include "core/repository/book_note.hpp"

#include "core/repository/kept.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

BookNoteRow BookNoteRow::from_row(const db::Row& r) { return fields::decode_strict<BookNoteRow>(r); }

BookNoteV2Row BookNoteV2Row::from_row(const db::Row& r) { return fields::decode_strict<BookNoteV2Row>(r); }

namespace book_note {

// Because update() refreshes updated_at, an edited note moves to the front of this list. Those
// stamps have whole seconds, so notes changed within the same second come in no fixed order.
std::vector<std::int64_t> find_ids_for_book(db::Connection& c, std::int64_t book_id, std::int64_t user_id) {
    return c.fetch_all<std::int64_t>(
        "SELECT id FROM book_notes WHERE book_id = ? AND user_id = ? ORDER BY updated_at DESC", book_id, user_id);
}

// Empty when no note has the id, which can happen if it was removed after its id was listed.
std::optional<BookNoteRow> find_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<BookNoteRow>("SELECT * FROM book_notes WHERE id = ?", id);
}

namespace {
namespace size = users::size;
}  // namespace

BookNoteRow create(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                   const std::optional<std::string>& title, std::string_view content) {
    // The callback works on the connection it is handed, w, rather than on c.
    return kept::write(c, users::kind::book_notes, user_id,
                       {{size::book_note_title, title}, {size::book_note_content, content}}, [&](db::Connection& w) {
                           w.execute("INSERT INTO book_notes (user_id, book_id, title, content) VALUES (?, ?, ?, ?)",
                                     user_id, book_id, title, content);
                           // The insert supplies neither the id nor the timestamps, so the stored
                           // row is read back to return them. The row id belongs to the
                           // connection, so it must be taken from w before another insert there.
                           auto row = find_by_id(w, w.last_insert_rowid());
                           if (!row) throw ApiError::internal("BookNote not found after insert");
                           // The row lives inside the optional, so without the explicit move it
                           // would be copied.
                           return std::move(*row);
                       });
}

void update(db::Connection& c, std::int64_t user_id, const std::optional<std::string>& title, std::string_view content,
            std::int64_t id) {
    kept::write(c, users::kind::book_notes, user_id, {{size::book_note_title, title}, {size::book_note_content, content}},
                [&](db::Connection& w) {
                    // The row is chosen by id alone; user_id serves kept::write. An unknown id
                    // matches nothing and is not reported here.
                    w.execute("UPDATE book_notes SET title = ?, content = ?, updated_at = datetime('now') WHERE id = ?",
                              title, content, id);
                });
}

void remove(db::Connection& c, std::int64_t id) { c.execute("DELETE FROM book_notes WHERE id = ?", id); }

// Ordered by creation, so editing one of these notes does not change its place, unlike the simple
// notes.
std::vector<std::int64_t> find_v2_ids_for_book(db::Connection& c, std::int64_t book_id, std::int64_t user_id) {
    return c.fetch_all<std::int64_t>(
        "SELECT id FROM book_notes_v2 WHERE book_id = ? AND user_id = ? ORDER BY created_at DESC", book_id, user_id);
}

std::optional<BookNoteV2Row> find_v2_by_id(db::Connection& c, std::int64_t id) {
    return c.fetch_optional<BookNoteV2Row>("SELECT * FROM book_notes_v2 WHERE id = ?", id);
}

BookNoteV2Row create_v2(db::Connection& c, const NewBookNoteV2& n) {
    // A new text column has to be added both to this list and to the INSERT below.
    return kept::write(c, users::kind::book_notes_v2, n.user_id,
                       {{size::note_v2_cfi, n.cfi},
                        {size::note_v2_selected_text, n.selected_text},
                        {size::note_v2_content, n.note_content},
                        {size::note_v2_color, n.color},
                        {size::note_v2_chapter_title, n.chapter_title}},
                       [&](db::Connection& w) {
                           // Values are matched to columns by position, so both must keep the same
                           // order. Absent optional texts are stored as NULL.
                           w.execute(
                               "INSERT INTO book_notes_v2 (user_id, book_id, cfi, selected_text, note_content, color, "
                               "chapter_title) VALUES (?, ?, ?, ?, ?, ?, ?)",
                               n.user_id, n.book_id, n.cfi, n.selected_text, n.note_content, n.color, n.chapter_title);
                           auto row = find_v2_by_id(w, w.last_insert_rowid());
                           if (!row) throw ApiError::internal("BookNoteV2 not found after insert");
                           return std::move(*row);
                       });
}

void update_v2(db::Connection& c, std::int64_t user_id, const BookNoteV2Changes& ch, std::int64_t id) {
    kept::write(c, users::kind::book_notes_v2, user_id,
                {{size::note_v2_cfi, ch.cfi},
                 {size::note_v2_selected_text, ch.selected_text},
                 {size::note_v2_content, ch.note_content},
                 {size::note_v2_color, ch.color},
                 {size::note_v2_chapter_title, ch.chapter_title}},
                [&](db::Connection& w) {
                    // An absent change is bound as NULL, and COALESCE then falls back to the
                    // stored column. Passing just a color changes color and updated_at. An empty
                    // string is not NULL and does replace the stored text, while a stored value
                    // cannot be set back to NULL this way. The timestamp moves even when no change
                    // is present.
                    w.execute(
                        "UPDATE book_notes_v2 SET cfi = COALESCE(?, cfi), selected_text = COALESCE(?, selected_text), "
                        "note_content = COALESCE(?, note_content), color = COALESCE(?, color), "
                        "chapter_title = COALESCE(?, chapter_title), updated_at = datetime('now') WHERE id = ?",
                        ch.cfi, ch.selected_text, ch.note_content, ch.color, ch.chapter_title, id);
                });
}

// An id that matches no note deletes nothing, so a repeated call has no further effect.
void remove_v2(db::Connection& c, std::int64_t id) { c.execute("DELETE FROM book_notes_v2 WHERE id = ?", id); }

}  // namespace book_note
}  // namespace folioark::core::repository

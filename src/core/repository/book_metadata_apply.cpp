/*
 * Turns metadata changes into UPDATE statements on a book's row, mostly one per column, by
 * expanding small macros over the field catalogue. Values taken from a book file meet their lock
 * inside the SQL, while an update request is checked in C++ against the row as read at the start.
 * The bulk toggle instead sets the whole list of lock columns for many books in one statement.
 */
#include "core/repository/book_metadata_apply.hpp"

#include "core/repository/metadata_bounds.hpp"
#include "core/repository/placeholders.hpp"

#include <string>

namespace folioark::core::repository {

// Columns marked N for Clear, such as rating, add no term. The names after the expansion have no
// catalogue entry, so a new flag of that sort must be added by hand.
bool MetadataClearFlags::any() const {
    // Each generated term begins with ||, so the chain needs this operand in front.
    return false
#define FOLIOARK_BM_ANY(column, camel, kind, lock, clear, extract) FOLIOARK_BM_IF_##clear(|| column)
        FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_BM_ANY)
#undef FOLIOARK_BM_ANY
        || authors || categories || moods || tags || cover || audiobook_cover || reviews;
}

}  // namespace folioark::core::repository

namespace folioark::core::repository::book_metadata {

void apply_extracted_fields(db::Connection& conn, std::int64_t book_id, const ExtractedFields& fields) {
// An absent value produces no statement and the stored one stays. For title the text ends in "AND
// title_locked = 0", so a locked title matches no row; goodreads_id is marked U and gets no such
// condition.
#define FOLIOARK_BM_EXTRACT(column, camel, kind, lock, clear, extract)                                          \
    FOLIOARK_BM_EXTRACTED_##extract(if (fields.column) {                                                        \
        conn.execute("UPDATE book_metadata SET " #column " = ? WHERE book_id = ?" FOLIOARK_BM_GUARD_##extract(column), \
                     metadata_bounds::bounded(#column, *fields.column), book_id);                               \
    })
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_BM_EXTRACT)
#undef FOLIOARK_BM_EXTRACT
}

void apply_fields_with_mode(db::Connection& conn, std::int64_t book_id, const FieldUpdate& update) {
    // Read once, before any write, so the locks tested below are the ones stored before this call.
    // Since lock changes come last, a request that sets a title and locks it writes both, while
    // one that unlocks a title and sets it changes only the lock.
    const BookMetadataRow stored = get_by_book_id(conn, book_id);
    const MetadataUpdatePayload& p = update.payload;
    const MetadataClearFlags& clear = update.clear_flags;
    const bool fill_only = update.mode == MetadataReplaceMode::ReplaceMissing;

    // The title column is NOT NULL: a request to clear it leaves the title as it is instead of
    // failing the whole update, and the rest of the request still applies.
    constexpr bool clearable_title = false;

// The trailing else takes the value step that follows as its branch, so a clear flag wins over a
// value sent for the same column. Clearing happens in either replace mode.
#define FOLIOARK_BM_CLEAR_STEP(column)                                                         \
    if (clear.column) {                                                                        \
        if constexpr (std::string_view(#column) != "title" || clearable_title) {               \
            conn.execute("UPDATE book_metadata SET " #column " = NULL WHERE book_id = ?", book_id); \
        }                                                                                      \
    } else
// Columns marked N for Lock expand to nothing, which also avoids naming a _locked member they
// lack. When filling, the emptiness test sits in the WHERE clause: a stored '' in a text column is
// replaced, but a page_count of 0 counts as a value and stays.
#define FOLIOARK_BM_FIELD_STEP(column, camel, kind, lock, clear_flag, extract)                                   \
    FOLIOARK_BM_IF_##lock(if (!stored.column##_locked) {                                                         \
        FOLIOARK_BM_IF_##clear_flag(FOLIOARK_BM_CLEAR_STEP(column))                                              \
        if (p.column) {                                                                                          \
            if (fill_only) {                                                                                     \
                conn.execute("UPDATE book_metadata SET " #column " = ? WHERE book_id = ? AND "                   \
                             FOLIOARK_BM_EMPTY_##kind(column), metadata_bounds::bounded(#column, *p.column), book_id); \
            } else {                                                                                             \
                conn.execute("UPDATE book_metadata SET " #column " = ? WHERE book_id = ?",                       \
                             metadata_bounds::bounded(#column, *p.column), book_id);                             \
            }                                                                                                    \
        }                                                                                                        \
    })
    FOLIOARK_BOOK_METADATA_FIELDS(FOLIOARK_BM_FIELD_STEP)
#undef FOLIOARK_BM_FIELD_STEP
#undef FOLIOARK_BM_CLEAR_STEP

#define FOLIOARK_BM_LOCK_STEP(lock, camel) \
    if (p.lock) conn.execute("UPDATE book_metadata SET " #lock " = ? WHERE book_id = ?", *p.lock ? 1 : 0, book_id);
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_BM_LOCK_STEP)
#undef FOLIOARK_BM_LOCK_STEP
}

namespace {
// Gives "UPDATE book_metadata SET title_locked = ?, subtitle_locked = ?, ..." with the placeholder
// mark left in, because the number of ids differs from call to call.
std::string set_all_locks_sql() {
    std::string sql = "UPDATE book_metadata SET ";
    const char* sep = "";
#define FOLIOARK_BM_SET_LOCK(lock, camel) \
    sql += sep;                           \
    sql += #lock " = ?";                  \
    sep = ", ";
    FOLIOARK_BOOK_METADATA_LOCKS(FOLIOARK_BM_SET_LOCK)
#undef FOLIOARK_BM_SET_LOCK
    return sql + " WHERE book_id IN ({placeholders})";
}
}  // namespace

void set_locks_for_books(db::Connection& conn, std::span<const std::int64_t> book_ids, bool locked) {
    if (book_ids.empty()) return;
    // The lock part does not vary, so it is built on the first call and reused.
    static const std::string sql = set_all_locks_sql();
    auto st = conn.prepare(expand_placeholders(sql, book_ids.size()));
    // Parameters count from 1: the locks take 1 to 47 and the ids start at 48, so three books end
    // at 50.
    for (int i = 1; i <= lock_column_count; ++i) st->bind_integer(i, locked ? 1 : 0);
    detail::bind_ids(*st, lock_column_count + 1, book_ids);
    while (st->step()) {
    }
}

}  // namespace folioark::core::repository::book_metadata

/*
 * Keeps one progress row per user and book, which the KOReader, Kobo and web reader code all
 * share. Upserts meet an existing row through the (user_id, book_id) conflict and change only the
 * columns they name, so one reader's write leaves the others' columns alone. The plain updates do
 * nothing for a book without a row. For Kobo, a caller pages through find_pending_for_kobo_after,
 * sends what it finds and records the send time with the mark functions, which takes the row out
 * of the pending set until a newer change.
 */
#include "core/repository/user_book_progress.hpp"

#include "core/repository/kept.hpp"

#include "core/repository/row_fields.hpp"

#include "core/repository/placeholders.hpp"

namespace folioark::core::repository {

UserBookProgressRow UserBookProgressRow::from_row(const db::Row& r) { return fields::decode_strict<UserBookProgressRow>(r); }

namespace user_book_progress {

// The resets below null columns but keep the row, so a row found here does not prove that any
// status or position is set.
std::optional<UserBookProgressRow> find(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_optional<UserBookProgressRow>("SELECT * FROM user_book_progress WHERE user_id = ? AND book_id = ?",
                                                 user_id, book_id);
}

// There is no ORDER BY, and books without a row are simply missing from the result, so match rows
// by book_id and not by their place in book_ids.
std::vector<UserBookProgressRow> find_for_books(db::Connection& c, std::int64_t user_id, Ids book_ids) {
    return fetch_all_in_scoped<UserBookProgressRow>(c, "SELECT * FROM user_book_progress WHERE user_id = ? AND book_id IN ({placeholders})", user_id, book_ids);
}

// The modification time moves even when the status stays the same, which makes the row pending for
// Kobo again: with a status sent at 10:00:00, a call at 10:05:00 passes the "modified > sent"
// test. The finish date is not touched.
void set_read_status(db::Connection& c, std::int64_t user_id, std::int64_t book_id, models::enums::ReadStatus read_status) {
    kept::write(c, users::kind::book_progress, user_id, {}, [&](db::Connection& c) {
        // The lambda's c hides the outer one, so the statement runs on the connection that
        // kept::write hands in.
        c.execute(
            "INSERT INTO user_book_progress (user_id, book_id, read_status, read_status_modified_time) "
            "VALUES (?, ?, ?, datetime('now')) ON CONFLICT(user_id, book_id) DO UPDATE SET "
            "read_status = excluded.read_status, read_status_modified_time = datetime('now')",
            user_id, book_id, read_status);
    });
}

// The first date wins: the IS NULL test leaves a date already stored as it is. A book without a
// row stays without one, unlike in set_date_finished. The arguments follow the placeholders, so
// the date comes before the ids.
void set_date_finished_if_unset(db::Connection& c, std::string_view finished, std::int64_t user_id,
                                std::int64_t book_id) {
    c.execute(
        "UPDATE user_book_progress SET date_finished = ? WHERE user_id = ? AND book_id = ? AND date_finished IS NULL",
        finished, user_id, book_id);
}

// Overwrites any earlier date. After a call with null, set_date_finished_if_unset can fill the
// date again.
void set_date_finished(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                       const std::optional<std::string>& finished) {
    kept::write(c, users::kind::book_progress, user_id, {}, [&](db::Connection& c) {
        c.execute(
            "INSERT INTO user_book_progress (user_id, book_id, date_finished) VALUES (?, ?, ?) "
            "ON CONFLICT(user_id, book_id) DO UPDATE SET date_finished = excluded.date_finished",
            user_id, book_id, finished);
    });
}

// Neither last_read_time nor the status time moves here, so this write alone does not make the row
// pending for Kobo.
void set_koreader_position(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                           const std::optional<std::string>& xpointer, double percent) {
    kept::write(c, users::kind::book_progress, user_id, {{users::size::koreader_progress, xpointer}}, [&](db::Connection& c) {
        c.execute(
            "INSERT INTO user_book_progress (user_id, book_id, koreader_progress, koreader_progress_percent, "
            "koreader_device, koreader_device_id, koreader_last_sync_time) VALUES (?, ?, ?, ?, NULL, NULL, datetime('now')) "
            "ON CONFLICT(user_id, book_id) DO UPDATE SET koreader_progress = excluded.koreader_progress, "
            "koreader_progress_percent = excluded.koreader_progress_percent, koreader_device = NULL, "
            "koreader_device_id = NULL, koreader_last_sync_time = datetime('now')",
            user_id, book_id, xpointer, percent);
    });
}

// SQLite gives every datetime('now') within this statement the same value, so the sync, status and
// read times come out equal. Each upload restamps the status time, and so makes the status pending
// for Kobo even if it did not change. The EPUB columns are left for set_epub_position.
void store_koreader_upload(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const KoreaderUpload& upload) {
    kept::write(c, users::kind::book_progress, user_id, {{users::size::koreader_progress, upload.progress}, {users::size::koreader_device, upload.device}, {users::size::koreader_device_id, upload.device_id}}, [&](db::Connection& c) {
        c.execute(
            "INSERT INTO user_book_progress (user_id, book_id, koreader_progress, koreader_progress_percent, "
            "koreader_device, koreader_device_id, koreader_last_sync_time, read_status, read_status_modified_time, "
            "last_read_time) VALUES (?, ?, ?, ?, ?, ?, datetime('now'), ?, datetime('now'), datetime('now')) "
            "ON CONFLICT(user_id, book_id) DO UPDATE SET koreader_progress = excluded.koreader_progress, "
            "koreader_progress_percent = excluded.koreader_progress_percent, koreader_device = excluded.koreader_device, "
            "koreader_device_id = excluded.koreader_device_id, koreader_last_sync_time = datetime('now'), "
            "read_status = excluded.read_status, read_status_modified_time = datetime('now'), "
            "last_read_time = datetime('now')",
            user_id, book_id, upload.progress, upload.percent, upload.device, upload.device_id, upload.read_status);
    });
}

// Only updates, so the row must exist first; store_koreader_upload creates it when absent. With 40
// stored, a null percent leaves 40 and a percent of 55 replaces it. The read time is not stamped
// here.
void set_epub_position(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::string_view cfi,
                       std::optional<double> percent) {
    kept::write(c, users::kind::book_progress, user_id, {{users::size::epub_progress, cfi}}, [&](db::Connection& c) {
        c.execute(
            "UPDATE user_book_progress SET epub_progress = ?, epub_progress_percent = COALESCE(?, epub_progress_percent) "
            "WHERE user_id = ? AND book_id = ?",
            cfi, percent, user_id, book_id);
    });
}

// The rating cannot be null here; clear_personal_ratings is the way to remove one.
void set_personal_rating(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::int32_t rating) {
    kept::write(c, users::kind::book_progress, user_id, {}, [&](db::Connection& c) {
        c.execute(
            "INSERT INTO user_book_progress (user_id, book_id, personal_rating) VALUES (?, ?, ?) "
            "ON CONFLICT(user_id, book_id) DO UPDATE SET personal_rating = excluded.personal_rating",
            user_id, book_id, rating);
    });
}

void clear_personal_ratings(db::Connection& c, std::int64_t user_id, Ids book_ids) {
    execute_in(c, "UPDATE user_book_progress SET personal_rating = NULL WHERE user_id = ? AND book_id IN ({placeholders})", user_id, book_ids);
}

// When the user has no file progress for the book, the SELECT gives no row, so nothing is inserted
// and an existing row stays as it was. Equal read times are settled by the higher file id: if
// files 7 and 9 were both read at 10:00:00, file 9 is copied. All three position columns come from
// that one file, nulls included, so they never mix two files.
void copy_latest_file_progress(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    kept::write(c, users::kind::book_progress, user_id, {}, [&](db::Connection& c) {
        // The ids are bound twice: the first pair becomes the new row's key, the second filters
        // the files. The last_read_time written is the time of the copy, not the file's own read
        // time. SQLite needs the WHERE clause in an INSERT ... SELECT with an upsert, or it could
        // take ON CONFLICT for a join condition.
        c.execute(
            "INSERT INTO user_book_progress (user_id, book_id, epub_progress, epub_progress_href, epub_progress_percent, "
            "last_read_time) SELECT ?, ?, fp.progress, fp.position_href, fp.progress_percent, datetime('now') "
            "FROM user_book_file_progress fp JOIN book_file bf ON bf.id = fp.book_file_id "
            "WHERE fp.user_id = ? AND bf.book_id = ? ORDER BY fp.last_read_time DESC, fp.book_file_id DESC LIMIT 1 "
            "ON CONFLICT(user_id, book_id) DO UPDATE SET epub_progress = excluded.epub_progress, "
            "epub_progress_href = excluded.epub_progress_href, epub_progress_percent = excluded.epub_progress_percent, "
            "last_read_time = excluded.last_read_time",
            user_id, book_id, user_id, book_id);
    });
}

// The status time is set to now and not to null, because the Kobo check skips rows without one;
// this way the cleared status counts as a change to send.
void reset_read_status(db::Connection& c, std::int64_t user_id, Ids book_ids) {
    execute_in(c, "UPDATE user_book_progress SET read_status = NULL, date_finished = NULL, "
                     "last_read_time = datetime('now'), read_status_modified_time = datetime('now') "
                     "WHERE user_id = ? AND book_id IN ({placeholders})", user_id, book_ids);
}

// Status, finish date and last_read_time stay, so only the KOReader place is forgotten.
void reset_koreader_progress(db::Connection& c, std::int64_t user_id, Ids book_ids) {
    execute_in(c, "UPDATE user_book_progress SET koreader_progress = NULL, koreader_progress_percent = NULL, "
                     "koreader_device = NULL, koreader_device_id = NULL, koreader_last_sync_time = NULL "
                     "WHERE user_id = ? AND book_id IN ({placeholders})", user_id, book_ids);
}

// Clearing the sent times has an effect on the pending check: a row that has a status modification
// time becomes pending again, since its status now counts as never sent. The device's own position
// drops out, because its received time is null too.
void reset_kobo_progress(db::Connection& c, std::int64_t user_id, Ids book_ids) {
    execute_in(c, "UPDATE user_book_progress SET kobo_progress_percent = NULL, kobo_location = NULL, "
                     "kobo_location_type = NULL, kobo_location_source = NULL, kobo_progress_received_time = NULL, "
                     "kobo_status_sent_time = NULL, kobo_progress_sent_time = NULL "
                     "WHERE user_id = ? AND book_id IN ({placeholders})", user_id, book_ids);
}

// To page, pass the book_id of the last row received as after_book. With books 3, 8 and 12 pending
// and a limit of 2, a call after 0 gives 3 and 8, and a call after 8 gives 12. The ORDER BY on
// book_id is what keeps this from skipping rows.
std::vector<UserBookProgressRow> find_pending_for_kobo_after(db::Connection& c, std::int64_t user_id,
                                                             std::string_view snapshot_id, bool web_progress,
                                                             std::int64_t after_book, std::int64_t limit) {
    // This added text is fixed and holds no placeholder, so the four bound values below fit the
    // statement with or without it. A row with no last_read_time passes only while no position has
    // been sent, as a comparison with null is not true.
    const std::string web = web_progress ? " OR (ubp.epub_progress_percent IS NOT NULL AND ubp.epub_progress IS NOT NULL AND "
                                           "(ubp.kobo_progress_sent_time IS NULL OR ubp.last_read_time > ubp.kobo_progress_sent_time))"
                                         : "";
    // The outer brackets keep the OR branches under the user, book and snapshot filters; without
    // them a later branch would match other users' rows. Equal times count as sent. A position
    // received at 10:00:00 and sent at 10:05:00 is not pending, but web reading at 10:10:00 makes
    // it so when web_progress is on.
    return c.fetch_all<UserBookProgressRow>(
        "SELECT ubp.* FROM user_book_progress ubp WHERE ubp.user_id = ? AND ubp.book_id > ? AND ubp.book_id IN ( "
        "SELECT ksb.book_id FROM kobo_snapshot_book ksb WHERE ksb.snapshot_id = ? ) AND ( "
        "(ubp.read_status_modified_time IS NOT NULL AND ( ubp.kobo_status_sent_time IS NULL OR "
        "ubp.read_status_modified_time > ubp.kobo_status_sent_time )) OR "
        "(ubp.kobo_progress_received_time IS NOT NULL AND ( ubp.kobo_progress_sent_time IS NULL OR "
        "ubp.kobo_progress_received_time > ubp.kobo_progress_sent_time))" + web + " ) ORDER BY ubp.book_id LIMIT ?",
        user_id, after_book, snapshot_id, limit);
}

// The caller supplies the time, so a status changed at 10:00:05 stays pending after a mark of
// 10:00:00, even if the mark is written later.
void mark_kobo_status_sent(db::Connection& c, std::string_view sent, std::int64_t user_id, std::int64_t book_id) {
    c.execute("UPDATE user_book_progress SET kobo_status_sent_time = ? WHERE user_id = ? AND book_id = ?", sent,
              user_id, book_id);
}

// One sent time serves both the device's position and the web reader's, so this settles both. The
// status keeps its own time and can be sent separately.
void mark_kobo_progress_sent(db::Connection& c, std::string_view sent, std::int64_t user_id, std::int64_t book_id) {
    c.execute("UPDATE user_book_progress SET kobo_progress_sent_time = ? WHERE user_id = ? AND book_id = ?", sent,
              user_id, book_id);
}

}  // namespace user_book_progress
}  // namespace folioark::core::repository

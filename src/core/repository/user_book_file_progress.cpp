/*
 * Saves and loads how far a user has read in each book file, with one row per user and file. Two
 * writers share that row: the web reader's upsert and the Kobo one, and each overwrites or keeps
 * different columns of the other's data. Both pass their statement through kept::write along with
 * the texts to be stored. Lookups by book go through book_file, since a progress row knows just
 * its file.
 */
#include "core/repository/user_book_file_progress.hpp"

#include "core/repository/kept.hpp"

#include "core/repository/placeholders.hpp"
#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

UserBookFileProgressRow UserBookFileProgressRow::from_row(const db::Row& r) {
    return fields::decode_strict<UserBookFileProgressRow>(r);
}

// Decodes the same row twice: first the book's id and type, then the nested progress. A query for
// this type must therefore select the columns of both declarations.
FileProgressWithBook FileProgressWithBook::from_row(const db::Row& r) {
    auto out = fields::decode_strict<FileProgressWithBook>(r);
    out.progress = UserBookFileProgressRow::from_row(r);
    return out;
}

namespace user_book_file_progress {

std::optional<UserBookFileProgressRow> find(db::Connection& c, std::int64_t user_id, std::int64_t book_file_id) {
    return c.fetch_optional<UserBookFileProgressRow>(
        "SELECT * FROM user_book_file_progress WHERE user_id = ? AND book_file_id = ?", user_id, book_file_id);
}

std::vector<UserBookFileProgressRow> find_for_files(db::Connection& c, std::int64_t user_id, Ids book_file_ids) {
    // Files without a saved position have no entry, and no order is set, so match results by
    // book_file_id and not by place in the list.
    return fetch_all_in_scoped<UserBookFileProgressRow>(c, "SELECT * FROM user_book_file_progress WHERE user_id = ? AND book_file_id IN ({placeholders})", user_id, book_file_ids);
}

std::vector<FileProgressWithBook> find_for_books(db::Connection& c, std::int64_t user_id, Ids book_ids) {
    // The columns are spelled out because both tables have an id, and the decoded one must be the
    // progress row's. A column added to UserBookFileProgressRow has to be added here too.
    return fetch_all_in_scoped<FileProgressWithBook>(c, "SELECT bf.book_id, fp.id, fp.user_id, fp.book_file_id, fp.progress, fp.progress_percent, fp.last_read_time, "
        "fp.position_href, fp.content_source_progress_percent, bf.book_type FROM user_book_file_progress fp "
        "JOIN book_file bf ON bf.id = fp.book_file_id WHERE fp.user_id = ? AND bf.book_id IN ({placeholders})", user_id, book_ids);
}

void upsert(db::Connection& c, std::int64_t user_id, std::int64_t book_file_id,
            const std::optional<std::string>& progress, const std::optional<std::string>& position_href,
            double progress_percent) {
    // The statement travels as a callback and uses the connection handed to it, which hides the
    // outer c. Both texts are listed with their size entries because both are stored.
    kept::write(c, users::kind::book_file_progress, user_id, {{users::size::progress_position_data, progress}, {users::size::progress_position_href, position_href}}, [&](db::Connection& c) {
        // content_source_progress_percent is left out on purpose of the update: if a Kobo sync
        // stored 40 there and the web reader then saves 55 overall, progress_percent becomes 55
        // and the 40 stays.
        c.execute(
            "INSERT INTO user_book_file_progress (user_id, book_file_id, progress, position_href, progress_percent, "
            "last_read_time) VALUES (?, ?, ?, ?, ?, datetime('now')) ON CONFLICT(user_id, book_file_id) DO UPDATE SET "
            "progress = excluded.progress, position_href = excluded.position_href, "
            "progress_percent = excluded.progress_percent, last_read_time = datetime('now')",
            user_id, book_file_id, progress, position_href, progress_percent);
    });
}

void upsert_from_kobo(db::Connection& c, std::int64_t user_id, std::int64_t book_file_id,
                      const std::optional<std::string>& position_href, double progress_percent,
                      std::optional<double> content_source_progress_percent, std::string_view read_time) {
    // Just the href is listed, since this write stores no progress text.
    kept::write(c, users::kind::book_file_progress, user_id, {{users::size::progress_position_href, position_href}}, [&](db::Connection& c) {
        // Here the in-chapter percentage is overwritten, even by NULL when the device sent none.
        // Times are not compared: the given read_time replaces the stored one whether it is
        // earlier or later, so the choice between two positions lies with the caller.
        c.execute(
            "INSERT INTO user_book_file_progress (user_id, book_file_id, progress, position_href, progress_percent, "
            "content_source_progress_percent, last_read_time) VALUES (?, ?, NULL, ?, ?, ?, ?) "
            "ON CONFLICT(user_id, book_file_id) DO UPDATE SET progress = NULL, position_href = excluded.position_href, "
            "progress_percent = excluded.progress_percent, "
            "content_source_progress_percent = excluded.content_source_progress_percent, "
            "last_read_time = excluded.last_read_time",
            user_id, book_file_id, position_href, progress_percent, content_source_progress_percent, read_time);
    });
}

void delete_for_books(db::Connection& c, std::int64_t user_id, Ids book_ids) {
    // Files are found through book_file at the time of the call, so this has to run while the
    // books' file rows still exist. Other users' positions in the same books stay.
    execute_in(c, "DELETE FROM user_book_file_progress WHERE user_id = ? AND book_file_id IN "
                     "(SELECT id FROM book_file WHERE book_id IN ({placeholders}))", user_id, book_ids);
}

}  // namespace user_book_file_progress
}  // namespace folioark::core::repository

#pragma once
// How far each user has read each book: read status, rating, finish date, and the last
// positions reported by KOReader, a Kobo device and (mirrored) the web reader's EPUB view.
// Times are SQLite UTC text "%Y-%m-%d %H:%M:%S"; the Kobo pending check compares them as
// text, so callers write every time in that form.

#include "core/db/connection.hpp"
#include "core/repository/row_columns.hpp"
#include "core/models/enums.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct UserBookProgressRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    std::optional<std::string> last_read_time;
    std::optional<std::string> koreader_progress;
    std::optional<double> koreader_progress_percent;
    std::optional<std::string> koreader_device;
    std::optional<std::string> koreader_device_id;
    std::optional<double> kobo_progress_percent;
    std::optional<std::string> kobo_location;
    std::optional<std::string> kobo_location_type;
    std::optional<std::string> kobo_location_source;
    std::optional<models::enums::ReadStatus> read_status;
    std::optional<std::string> date_finished;
    std::optional<std::string> koreader_last_sync_time;
    std::optional<std::string> kobo_progress_received_time;
    std::optional<std::string> kobo_status_sent_time;
    std::optional<std::string> kobo_progress_sent_time;
    std::optional<std::string> read_status_modified_time;
    std::optional<std::int32_t> personal_rating;
    std::optional<std::string> epub_progress;
    std::optional<std::string> epub_progress_href;
    std::optional<double> epub_progress_percent;
    static constexpr auto columns() {
        using S = UserBookProgressRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("last_read_time", &S::last_read_time),
            fields::column("koreader_progress", &S::koreader_progress),
            fields::column("koreader_progress_percent", &S::koreader_progress_percent),
            fields::column("koreader_device", &S::koreader_device),
            fields::column("koreader_device_id", &S::koreader_device_id),
            fields::column("kobo_progress_percent", &S::kobo_progress_percent),
            fields::column("kobo_location", &S::kobo_location),
            fields::column("kobo_location_type", &S::kobo_location_type),
            fields::column("kobo_location_source", &S::kobo_location_source),
            fields::column("read_status", &S::read_status),
            fields::column("date_finished", &S::date_finished),
            fields::column("koreader_last_sync_time", &S::koreader_last_sync_time),
            fields::column("kobo_progress_received_time", &S::kobo_progress_received_time),
            fields::column("kobo_status_sent_time", &S::kobo_status_sent_time),
            fields::column("kobo_progress_sent_time", &S::kobo_progress_sent_time),
            fields::column("read_status_modified_time", &S::read_status_modified_time),
            fields::column("personal_rating", &S::personal_rating),
            fields::column("epub_progress", &S::epub_progress),
            fields::column("epub_progress_href", &S::epub_progress_href),
            fields::column("epub_progress_percent", &S::epub_progress_percent));
    }

    static UserBookProgressRow from_row(const db::Row& r);
};

namespace user_book_progress {

using Ids = std::span<const std::int64_t>;

std::optional<UserBookProgressRow> find(db::Connection& c, std::int64_t user_id, std::int64_t book_id);
std::vector<UserBookProgressRow> find_for_books(db::Connection& c, std::int64_t user_id, Ids book_ids);
// Creates the row when absent; otherwise changes only the status and its modification time.
// Typed, so that no text a later read cannot decode is ever stored.
void set_read_status(db::Connection& c, std::int64_t user_id, std::int64_t book_id, models::enums::ReadStatus read_status);
void set_date_finished_if_unset(db::Connection& c, std::string_view finished, std::int64_t user_id,
                                std::int64_t book_id);
// Creates the row when absent; null clears the date.
void set_date_finished(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                       const std::optional<std::string>& finished);
void set_personal_rating(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::int32_t rating);
void clear_personal_ratings(db::Connection& c, std::int64_t user_id, Ids book_ids);
// Mirrors the most recently read file position of the book into the EPUB columns.
void copy_latest_file_progress(db::Connection& c, std::int64_t user_id, std::int64_t book_id);
// A position carried over from another reader: the XPointer (NULL when none could be made),
// the percentage and the sync time; the status is left alone. The device fields are cleared,
// so that a pull names the server as the position's device: KOReader ignores a position whose
// device and device id are its own ("Latest progress is coming from this device"), and would
// otherwise never jump to a place set in the web reader after its own last upload.
void set_koreader_position(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                           const std::optional<std::string>& xpointer, double percent);
// What a KOReader device reported. Every KOReader column is replaced (an absent field clears
// the stored one), with the derived status and the read and sync times.
struct KoreaderUpload {
    std::optional<std::string> progress;
    std::optional<double> percent;
    std::optional<std::string> device;
    std::optional<std::string> device_id;
    models::enums::ReadStatus read_status{};
};
void store_koreader_upload(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const KoreaderUpload& upload);
// The web reader's position taken from a KOReader upload; the percentage is kept when none
// is given, and the href is left as it was.
void set_epub_position(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::string_view cfi,
                       std::optional<double> percent);
void reset_read_status(db::Connection& c, std::int64_t user_id, Ids book_ids);
void reset_koreader_progress(db::Connection& c, std::int64_t user_id, Ids book_ids);
void reset_kobo_progress(db::Connection& c, std::int64_t user_id, Ids book_ids);
// Rows of the snapshot's books with a status or position not yet sent to the device, a step at
// a time, by book id after `after_book`, at most `limit`; without
// `web_progress` the web reader's position counts for nothing, only the status and the
// device's own position.
std::vector<UserBookProgressRow> find_pending_for_kobo_after(db::Connection& c, std::int64_t user_id,
                                                             std::string_view snapshot_id, bool web_progress,
                                                             std::int64_t after_book, std::int64_t limit);
void mark_kobo_status_sent(db::Connection& c, std::string_view sent, std::int64_t user_id, std::int64_t book_id);
void mark_kobo_progress_sent(db::Connection& c, std::string_view sent, std::int64_t user_id, std::int64_t book_id);

}  // namespace user_book_progress
}  // namespace folioark::core::repository

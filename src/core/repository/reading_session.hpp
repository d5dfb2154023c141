#pragma once
// Finished reading sessions. The web readers append them; a Kobo session that goes on from one
// report to the next is extended instead, so that a device reporting every page keeps one row.

#include "core/db/connection.hpp"
#include "core/models/enums.hpp"
#include "core/repository/row_columns.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::core::repository {

struct ReadingSessionRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    models::enums::BookFileType book_type{};
    std::string start_time;
    std::string end_time;
    std::int32_t duration_seconds = 0;
    std::optional<std::string> duration_formatted;
    std::optional<double> start_progress;
    std::optional<double> end_progress;
    std::optional<double> progress_delta;
    std::optional<std::string> start_location;
    std::optional<std::string> end_location;
    std::string created_at;

    static constexpr auto columns() {
        using S = ReadingSessionRow;
        return fields::columns(
            fields::column("id", &S::id),
            fields::column("user_id", &S::user_id),
            fields::column("book_id", &S::book_id),
            fields::column("book_type", &S::book_type),
            fields::column("start_time", &S::start_time),
            fields::column("end_time", &S::end_time),
            fields::column("duration_seconds", &S::duration_seconds),
            fields::column("duration_formatted", &S::duration_formatted),
            fields::column("start_progress", &S::start_progress),
            fields::column("end_progress", &S::end_progress),
            fields::column("progress_delta", &S::progress_delta),
            fields::column("start_location", &S::start_location),
            fields::column("end_location", &S::end_location),
            fields::column("created_at", &S::created_at));
    }
    static ReadingSessionRow from_row(const db::Row& r);
};

// A session time as it is stored: RFC 3339 UTC with milliseconds, "2024-03-04T08:00:00.000Z",
// so that text order is time order and SQLite's calendar functions read every row alike.
struct SessionTime {
    std::string text;
    std::int64_t unix_millis = 0;
};

// An ISO 8601 date and time ("T" or a blank between them; seconds, a fraction and a zone
// optional, no zone meaning UTC) in the stored form. Nothing for any other text (a bare date,
// words) or for an instant whose UTC year lies outside 0000..9999, which SQLite cannot read.
std::optional<SessionTime> session_time(std::string_view text);

// The values of a new session; times are in the stored form of session_time.
struct NewReadingSession {
    std::int64_t user_id = 0;
    std::int64_t book_id = 0;
    models::enums::BookFileType book_type{};
    std::string start_time;
    std::string end_time;
    std::int32_t duration_seconds = 0;
    std::optional<std::string> duration_formatted;
    std::optional<double> start_progress;
    std::optional<double> end_progress;
    std::optional<double> progress_delta;
    std::optional<std::string> start_location;
    std::optional<std::string> end_location;
};

namespace reading_session {
void create(db::Connection& c, const NewReadingSession& s);
// Newest start first.
std::vector<ReadingSessionRow> find_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                                             std::int64_t limit, std::int64_t offset);
// The ids of the same rows, in the same order; and one of them, when it is still the user's
// session of the book.
std::vector<std::int64_t> ids_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::int64_t limit,
                                       std::int64_t offset);
std::optional<ReadingSessionRow> find_for_book_by_id(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                                                     std::int64_t id);
std::int64_t count_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id);
// The user's session of the book that ended last.
std::optional<ReadingSessionRow> find_last_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id);
// What a session that went on without a pause has become: its new end, length and progress.
struct SessionExtension {
    std::string end_time;
    std::int32_t duration_seconds = 0;
    std::string duration_formatted;
    double end_progress = 0;
    double progress_delta = 0;
    std::optional<std::string> end_location;
};
void extend(db::Connection& c, std::int64_t user_id, std::int64_t session_id, const SessionExtension& e);
}  // namespace reading_session

}  // namespace folioark::core::repository

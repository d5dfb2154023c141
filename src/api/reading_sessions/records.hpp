/*
 * Describes reading sessions as they come in and go out as JSON, with a json_record() in each
 * struct to map keys to members. create_session turns a ReadingSessionRequest into a stored row,
 * and session_list_items turns stored rows into ReadingSessionDto items for the paged history.
 * ReadingSessionPageQuery carries the paging values as sent, and the handler bounds them.
 */
#pragma once
// The reading-session body, the page query of a book's session history and the session as
// that history lists it.

#include "core/models/enums.hpp"
#include "core/repository/reading_session.hpp"
#include "platform/json/paged.hpp"
#include "platform/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api::reading_sessions {

// POST /api/v1/reading-sessions: the times are stored in one form (RFC 3339 UTC), the rest as sent.
struct ReadingSessionRequest {
    std::int64_t book_id = 0;
    core::models::enums::BookFileType book_type{};
    // Kept as plain text here; the handler parses it through required_time, whose error message
    // names the field.
    std::string start_time;
    std::string end_time;
    // Taken from the client rather than worked out from the two times; create_session checks its
    // range separately.
    std::int32_t duration_seconds = 0;
    std::optional<std::string> duration_formatted;
    // Empty means not reported, which is different from 0; the range checks apply only to a value
    // that is there.
    std::optional<double> start_progress;
    std::optional<double> end_progress;
    std::optional<double> progress_delta;
    std::optional<std::string> start_location;
    std::optional<std::string> end_location;

    static constexpr auto json_record() {
        using S = ReadingSessionRequest;
        using namespace json;
        // The book, its type, both times and the duration must be sent. The six defaulted fields
        // may be left out and then stay empty.
        return record("ReadingSessionRequest", required("bookId", &S::book_id), required("bookType", &S::book_type),
                      required("startTime", &S::start_time), required("endTime", &S::end_time),
                      required("durationSeconds", &S::duration_seconds),
                      defaulted("durationFormatted", &S::duration_formatted),
                      defaulted("startProgress", &S::start_progress), defaulted("endProgress", &S::end_progress),
                      defaulted("progressDelta", &S::progress_delta), defaulted("startLocation", &S::start_location),
                      defaulted("endLocation", &S::end_location));
    }
};

struct ReadingSessionPageQuery {
    // Negative and very large numbers get through this record; get_sessions_for_book raises page
    // to at least 0 and holds size between 1 and 100.
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> size;

    static constexpr auto json_record() {
        using S = ReadingSessionPageQuery;
        using namespace json;
        return record("ReadingSessionPageQuery", optional("page", &S::page), optional("size", &S::size));
    }
};

// One session of a book's history: the row without its owner and formatted duration, with
// the book's title.
struct ReadingSessionDto {
    // session_list_items fills this struct by position, so adding or moving a member here needs
    // the same change there.
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    // Not optional, so a book without a title shows an empty text.
    std::string book_title;
    core::models::enums::BookFileType book_type{};
    // Both times are moved from the row unchanged, so they appear in the form in which they were
    // stored.
    std::string start_time;
    std::string end_time;
    std::int32_t duration_seconds = 0;
    std::optional<double> start_progress;
    std::optional<double> end_progress;
    std::optional<double> progress_delta;
    std::optional<std::string> start_location;
    std::optional<std::string> end_location;
    std::string created_at;

    static constexpr auto json_record() {
        using S = ReadingSessionDto;
        using namespace json;
        return record("ReadingSessionDto", required("id", &S::id), required("bookId", &S::book_id),
                      required("bookTitle", &S::book_title), required("bookType", &S::book_type),
                      required("startTime", &S::start_time), required("endTime", &S::end_time),
                      required("durationSeconds", &S::duration_seconds), optional("startProgress", &S::start_progress),
                      optional("endProgress", &S::end_progress), optional("progressDelta", &S::progress_delta),
                      optional("startLocation", &S::start_location), optional("endLocation", &S::end_location),
                      required("createdAt", &S::created_at));
    }
};

using ReadingSessionPage = json::PagedResponse<ReadingSessionDto>;

// One item per row, in the rows' order; every item carries `book_title` (empty without one).
std::vector<ReadingSessionDto> session_list_items(std::vector<core::repository::ReadingSessionRow> rows,
                                                  const std::optional<std::string>& book_title);

}  // namespace folioark::api::reading_sessions

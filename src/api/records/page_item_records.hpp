/*
 * Describes two JSON items by pairing each key with a pointer to the member that holds its value;
 * nothing here computes or checks a value. Whoever builds an answer fills a struct, and the json
 * layer works from the table that json_record() returns, so a member left out of that table would
 * not reach the client. Renaming a member leaves the JSON as it is, while changing a quoted key
 * changes it for clients.
 */
#pragma once
// The items of the paged answers (json::PagedResponse<T>): reading sessions and notebook
// entries.

#include "platform/json/paged.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace folioark::api {

// GET /api/v1/reading-sessions/book/{bookId}. `book_type` holds the stored BookFileType text.
struct ReadingSessionDto {
    std::int64_t id = 0;
    std::int64_t book_id = 0;
    std::string book_title;
    std::string book_type;
    std::string start_time;
    std::string end_time;
    // Carried on its own, not worked out from start_time and end_time, so whoever fills the record
    // has to make the three agree. The 32-bit range ends at 2147483647 seconds, about 68 years.
    std::int32_t duration_seconds = 0;
    // Empty means that no value is known, which a stored 0.0 would not say.
    std::optional<double> start_progress;
    std::optional<double> end_progress;
    // Not derived here: with start_progress at 10.0 and end_progress at 12.5 this stays empty
    // until it is assigned.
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
                      required("durationSeconds", &S::duration_seconds),
                      optional("startProgress", &S::start_progress), optional("endProgress", &S::end_progress),
                      optional("progressDelta", &S::progress_delta),
                      optional("startLocation", &S::start_location), optional("endLocation", &S::end_location),
                      required("createdAt", &S::created_at));
    }
};

// GET /api/v1/notebook: one highlight, note or bookmark.
struct NotebookEntryDto {
    std::int64_t id = 0;
    std::string type;
    std::int64_t book_id = 0;
    // Optional here although the reading-session record requires its title, so code that serves
    // both items cannot count on one.
    std::optional<std::string> book_title;
    std::optional<std::string> text;
    std::optional<std::string> note;
    std::optional<std::string> color;
    std::optional<std::string> style;
    std::optional<std::string> chapter_title;
    std::optional<std::string> primary_book_type;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::string source;

    static constexpr auto json_record() {
        using S = NotebookEntryDto;
        using namespace json;
        return record("NotebookEntryDto", required("id", &S::id), required("type", &S::type),
                      required("bookId", &S::book_id), optional("bookTitle", &S::book_title),
                      optional("text", &S::text), optional("note", &S::note), optional("color", &S::color),
                      optional("style", &S::style), optional("chapterTitle", &S::chapter_title),
                      optional("primaryBookType", &S::primary_book_type), optional("createdAt", &S::created_at),
                      optional("updatedAt", &S::updated_at), required("source", &S::source));
    }
};

}  // namespace folioark::api

#pragma once
// Finished reading sessions, appended and never changed.

#include "core/db/connection.hpp"
#include "core/models/enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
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

    static ReadingSessionRow from_row(const db::Row& r);
};

// The values of a new session; times are ISO 8601 texts, all in one form.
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
std::int64_t count_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id);
}  // namespace reading_session

}  // namespace folioark::core::repository

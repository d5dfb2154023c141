#include "core/repository/reading_session.hpp"

namespace folioark::core::repository {

ReadingSessionRow ReadingSessionRow::from_row(const db::Row& r) {
    return {r.get<std::int64_t>("id"),
            r.get<std::int64_t>("user_id"),
            r.get<std::int64_t>("book_id"),
            r.get<models::enums::BookFileType>("book_type"),
            r.get<std::string>("start_time"),
            r.get<std::string>("end_time"),
            r.get<std::int32_t>("duration_seconds"),
            r.get<std::optional<std::string>>("duration_formatted"),
            r.get<std::optional<double>>("start_progress"),
            r.get<std::optional<double>>("end_progress"),
            r.get<std::optional<double>>("progress_delta"),
            r.get<std::optional<std::string>>("start_location"),
            r.get<std::optional<std::string>>("end_location"),
            r.get<std::string>("created_at")};
}

namespace reading_session {

void create(db::Connection& c, const NewReadingSession& s) {
    c.execute(
        "INSERT INTO reading_sessions (user_id, book_id, book_type, start_time, end_time, duration_seconds, "
        "duration_formatted, start_progress, end_progress, progress_delta, start_location, end_location) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        s.user_id, s.book_id, s.book_type, s.start_time, s.end_time, s.duration_seconds, s.duration_formatted,
        s.start_progress, s.end_progress, s.progress_delta, s.start_location, s.end_location);
}

std::vector<ReadingSessionRow> find_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id,
                                             std::int64_t limit, std::int64_t offset) {
    return c.fetch_all<ReadingSessionRow>(
        "SELECT * FROM reading_sessions WHERE user_id = ? AND book_id = ? ORDER BY start_time DESC LIMIT ? OFFSET ?",
        user_id, book_id, limit, offset);
}

std::int64_t count_for_book(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    return c.fetch_one<std::int64_t>("SELECT COUNT(*) FROM reading_sessions WHERE user_id = ? AND book_id = ?",
                                     user_id, book_id);
}

}  // namespace reading_session
}  // namespace folioark::core::repository

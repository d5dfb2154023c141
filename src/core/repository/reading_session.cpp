#include "core/repository/reading_session.hpp"

#include "core/repository/row_fields.hpp"

namespace folioark::core::repository {

ReadingSessionRow ReadingSessionRow::from_row(const db::Row& r) {
    return fields::decode_strict<ReadingSessionRow>(r);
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

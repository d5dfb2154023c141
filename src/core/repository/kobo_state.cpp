/*
 * Stores what a Kobo device reports in two tables: its raw state parts by user and entitlement,
 * and its position on the progress row by user and book. Writes carrying bookmark, location or
 * href text pass through `kept::write`, which gets the kind, the user, the texts and the statement
 * as a callback. Only `store_kobo_position` can create a progress row; the web position, last read
 * time and finish date are plain updates that change nothing without one, so the position has to
 * be stored first.
 */
#include "core/repository/kobo_state.hpp"

#include "core/repository/kept.hpp"

#include <tuple>

namespace folioark::core::repository::kobo_state {

// There is no conflict clause, so the caller has to know whether the row exists and choose between
// this and `update_reading_state`.
void insert_reading_state(db::Connection& c, std::int64_t user_id, std::string_view entitlement_id,
                          const std::optional<std::string>& bookmark, const std::optional<std::string>& statistics,
                          const std::optional<std::string>& status, const std::optional<std::string>& priority) {
    // The lambda's `c` hides the outer one: the statement runs on the connection `kept::write`
    // hands it.
    kept::write(c, users::kind::kobo_reading_states, user_id, {{users::size::kobo_state_entitlement, entitlement_id}, {users::size::kobo_state_bookmark, bookmark}, {users::size::kobo_state_statistics, statistics}, {users::size::kobo_state_status, status}, {users::size::kobo_state_stamp, priority}}, [&](db::Connection& c) {
        c.execute(
            "INSERT INTO kobo_reading_state (user_id, entitlement_id, current_bookmark_json, statistics_json, "
            "status_info_json, priority_timestamp, created, last_modified) VALUES (?, ?, ?, ?, ?, ?, datetime('now'), "
            "datetime('now'))",
            user_id, entitlement_id, bookmark, statistics, status, priority);
    });
}

// An absent part is written as NULL rather than kept, so a caller changing only the bookmark must
// pass the stored statistics, status and priority back in. If no row matches, nothing is written.
void update_reading_state(db::Connection& c, std::int64_t user_id, std::string_view entitlement_id,
                          const std::optional<std::string>& bookmark, const std::optional<std::string>& statistics,
                          const std::optional<std::string>& status, const std::optional<std::string>& priority) {
    kept::write(c, users::kind::kobo_reading_states, user_id, {{users::size::kobo_state_entitlement, entitlement_id}, {users::size::kobo_state_bookmark, bookmark}, {users::size::kobo_state_statistics, statistics}, {users::size::kobo_state_status, status}, {users::size::kobo_state_stamp, priority}}, [&](db::Connection& c) {
        c.execute(
            "UPDATE kobo_reading_state SET current_bookmark_json = ?, statistics_json = ?, status_info_json = ?, "
            "priority_timestamp = ?, last_modified = datetime('now') WHERE user_id = ? AND entitlement_id = ?",
            bookmark, statistics, status, priority, user_id, entitlement_id);
    });
}

void store_kobo_position(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const KoboPosition& p) {
    kept::write(c, users::kind::book_progress, user_id, {{users::size::kobo_location, p.location}, {users::size::kobo_location_type, p.location_type}, {users::size::kobo_location_source, p.location_source}}, [&](db::Connection& c) {
        // In the conflict branch a bare column name is the stored value and `excluded` the
        // reported one. With 40 percent and a full location stored, a report of 55 percent alone
        // gives 55 and keeps all three location columns. A report of only a new location keeps 40,
        // but sets type and source to NULL, so a location is never paired with the type or source
        // of an older one.
        c.execute(
            "INSERT INTO user_book_progress (user_id, book_id, kobo_progress_percent, kobo_location, kobo_location_type, "
            "kobo_location_source, kobo_progress_received_time) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user_id, book_id) "
            "DO UPDATE SET kobo_progress_percent = COALESCE(excluded.kobo_progress_percent, kobo_progress_percent), "
            "kobo_location = CASE WHEN excluded.kobo_location IS NULL AND excluded.kobo_location_type IS NULL AND "
            "excluded.kobo_location_source IS NULL THEN kobo_location ELSE excluded.kobo_location END, "
            "kobo_location_type = CASE WHEN excluded.kobo_location IS NULL AND excluded.kobo_location_type IS NULL AND "
            "excluded.kobo_location_source IS NULL THEN kobo_location_type ELSE excluded.kobo_location_type END, "
            "kobo_location_source = CASE WHEN excluded.kobo_location IS NULL AND excluded.kobo_location_type IS NULL AND "
            "excluded.kobo_location_source IS NULL THEN kobo_location_source ELSE excluded.kobo_location_source END, "
            "kobo_progress_received_time = excluded.kobo_progress_received_time",
            user_id, book_id, p.percent, p.location, p.location_type, p.location_source, p.received_time);
    });
}

void set_epub_progress_from_kobo(db::Connection& c, std::int64_t user_id, std::int64_t book_id, double percent,
                                 const std::optional<std::string>& href) {
    kept::write(c, users::kind::book_progress, user_id, {{users::size::epub_progress_href, href}}, [&](db::Connection& c) {
        // The old CFI would still point to the place before the device moved, so it is cleared in
        // the same statement that sets the new percentage. An absent `href` also overwrites the
        // stored one with NULL.
        c.execute(
            "UPDATE user_book_progress SET epub_progress_percent = ?, epub_progress = NULL, epub_progress_href = ? "
            "WHERE user_id = ? AND book_id = ?",
            percent, href, user_id, book_id);
    });
}

void set_last_read_time(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::string_view read_time) {
    c.execute("UPDATE user_book_progress SET last_read_time = ? WHERE user_id = ? AND book_id = ?", read_time, user_id,
              book_id);
}

void mark_finished(db::Connection& c, std::int64_t user_id, std::int64_t book_id) {
    // The NULL test makes repeated calls harmless: a book reported finished again keeps its first
    // finish date.
    c.execute(
        "UPDATE user_book_progress SET date_finished = datetime('now') WHERE user_id = ? AND book_id = ? AND "
        "date_finished IS NULL",
        user_id, book_id);
}

std::optional<SpanMapRow> find_span_map(db::Connection& c, std::int64_t book_file_id) {
    // The hash is read as optional here, so a NULL in that column arrives as an absent hash
    // instead of having to fit a plain string. It is returned unchecked, for the caller to
    // compare.
    auto row = c.fetch_optional<std::tuple<std::optional<std::string>, std::string>>(
        "SELECT file_hash, span_map_json FROM kobo_span_map WHERE book_file_id = ?", book_file_id);
    if (!row) return std::nullopt;
    return SpanMapRow{std::move(std::get<0>(*row)), std::move(std::get<1>(*row))};
}

}  // namespace folioark::core::repository::kobo_state

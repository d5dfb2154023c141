#pragma once
// The statements of a Kobo reading-state report: the device's state kept part by part, the
// device position on the user's progress row, its copy into the web reader's position, and
// the span map of a converted book read back for locating a bookmark.

#include "core/db/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::core::repository::kobo_state {

// Inserts the state row of (user, entitlement) with created and last_modified set to now.
void insert_reading_state(db::Connection& c, std::int64_t user_id, std::string_view entitlement_id,
                          const std::optional<std::string>& bookmark, const std::optional<std::string>& statistics,
                          const std::optional<std::string>& status, const std::optional<std::string>& priority);
// Replaces the three parts and the priority timestamp, moving last_modified.
void update_reading_state(db::Connection& c, std::int64_t user_id, std::string_view entitlement_id,
                          const std::optional<std::string>& bookmark, const std::optional<std::string>& statistics,
                          const std::optional<std::string>& status, const std::optional<std::string>& priority);

struct KoboPosition {
    std::optional<double> percent;
    std::optional<std::string> location;
    std::optional<std::string> location_type;
    std::optional<std::string> location_source;
    std::string received_time;
};
// An absent percentage keeps the stored one; the three location columns change together
// unless all three are absent; the received time always moves.
void store_kobo_position(db::Connection& c, std::int64_t user_id, std::int64_t book_id, const KoboPosition& position);
// The web reader's book position follows the device: the exact CFI is cleared.
void set_epub_progress_from_kobo(db::Connection& c, std::int64_t user_id, std::int64_t book_id, double percent,
                                 const std::optional<std::string>& href);
void set_last_read_time(db::Connection& c, std::int64_t user_id, std::int64_t book_id, std::string_view read_time);
// Sets the finish date to now unless one is set.
void mark_finished(db::Connection& c, std::int64_t user_id, std::int64_t book_id);

struct SpanMapRow {
    std::optional<std::string> file_hash;
    std::string span_map_json;
};
std::optional<SpanMapRow> find_span_map(db::Connection& c, std::int64_t book_file_id);

}  // namespace folioark::core::repository::kobo_state

#pragma once
// A reading state reported by a Kobo device: kept per user and entitlement part by part (a
// part is replaced only by a strictly newer one), and applied to the book: the reported read
// status, a reading session, the device position, with two-way sync the web reader's
// position, the status derived from the percentage, and the push to KOReader.

#include "core/blob/blob_store.hpp"
#include "core/db/database.hpp"
#include "core/repository/kobo_reading_state.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/runtime/runtime.hpp"
#include "service/kobo/reading_state_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace folioark::service::kobo::reading_state {

// Inserts or merges the row of (user, entitlement) and reads it back. Throws ApiError
// Internal "Failed to upsert reading state" when the row is not there afterwards.
core::repository::KoboReadingStateRow upsert_reading_state(core::db::Connection& c, std::int64_t user_id,
                                                           std::string_view entitlement_id,
                                                           const std::optional<std::string>& bookmark,
                                                           const std::optional<std::string>& statistics,
                                                           const std::optional<std::string>& status,
                                                           const std::optional<std::string>& priority);

struct KoboReadingSession {
    std::string start_time;
    std::string end_time;
    double start_progress = 0;
    double end_progress = 0;
    double progress_delta = 0;
    std::int32_t duration_seconds = 0;
};

// The session between two reports: from the growth of the reading minutes, else (when the
// percentage moved) from the time between the reports, 1 second to 4 hours.
std::optional<KoboReadingSession> derive_reading_session(std::optional<std::int32_t> previous_minutes,
                                                         std::optional<std::int32_t> new_minutes,
                                                         std::optional<double> previous_percent, double new_percent,
                                                         Instant end_time, std::optional<Instant> previous_report);
// "1h 0m 0s", "5m 0s", "59s".
std::string format_duration(std::int32_t seconds);

// Whether the read status set on the server has not reached the device yet.
bool is_newer(const core::repository::UserBookProgressRow& row, Instant now);

// Applies one reported state to the user's reading of the book; the caller has checked that
// the user may see it. Returns the percentage to push to Hardcover when it changed. Throws
// database errors (writes before the failure stay).
runtime::Task<std::optional<double>> apply_progress_update(const core::db::Database& db,
                                                           core::blob::BlobStoreHandle store,
                                                           std::optional<std::int32_t> previous_minutes,
                                                           const KoboReadingStateDto& state, std::int64_t user_id,
                                                           std::int64_t book_id, bool two_way);

}  // namespace folioark::service::kobo::reading_state

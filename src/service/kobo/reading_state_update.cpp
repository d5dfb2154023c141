/*
 * Merges a device report into the stored state row and turns the same kind of report into reading
 * progress. The merge runs on one connection, while the progress part is a coroutine that goes
 * through separate awaited reads and writes, so a later step sees what earlier ones wrote. Between
 * them sit pure helpers that work out a session from two reports and decide whether a server-side
 * status still has to reach the device. The order matters: the previous position is read before
 * the new one overwrites it, because the session, the row extension and the final push all compare
 * against it.
 */
#include "service/kobo/reading_state_update.hpp"

#include "core/error/api_error.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/kobo_settings.hpp"
#include "core/repository/kobo_state.hpp"
#include "core/repository/reading_session.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/kept.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "service/koreader/progress_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace folioark::service::kobo::reading_state {

namespace {

namespace repo = core::repository;
using core::models::enums::BookFileType;
using core::models::enums::ReadStatus;

constexpr std::string_view log_target = "folioark_api::kobo::reading_state";
// Tells whether a percentage moved at all. It is far below any step between two whole percentages,
// so 41 against 42 counts as a move and 42 against 42 does not.
constexpr double epsilon = std::numeric_limits<double>::epsilon();

// The longest session one report makes, and the longest pause within a session: a report that
// comes later than that after the session's end starts a session of its own.
constexpr std::int64_t max_session_seconds = 14400;
constexpr std::int64_t max_session_pause_seconds = 600;

// The tick of system_clock differs between standard libraries, so the value is cast to the
// nanoseconds Instant is made of.
Instant now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

// Works on the caller's connection and opens no transaction of its own. The four text arguments
// share one type, and latest_timestamp takes them in a different order from insert_reading_state,
// so a swapped pair would compile without complaint.
repo::KoboReadingStateRow upsert_reading_state(core::db::Connection& c, std::int64_t user_id,
                                               std::string_view entitlement_id,
                                               const std::optional<std::string>& bookmark,
                                               const std::optional<std::string>& statistics,
                                               const std::optional<std::string>& status,
                                               const std::optional<std::string>& priority) {
    const auto stored = repo::kobo_reading_state::find(c, user_id, entitlement_id);
    if (!stored) {
        auto timestamp = latest_timestamp(priority, status, statistics, bookmark);
        // With no latest time to be found, the priority text is stored as it came, even if that is
        // nothing.
        if (!timestamp) timestamp = priority;
        repo::kobo_state::insert_reading_state(c, user_id, entitlement_id, bookmark, statistics, status, timestamp);
    } else {
        // Each part is merged separately, so one report can renew the bookmark while its older
        // statistics are dropped.
        const auto merged_bookmark = newer_part(stored->current_bookmark_json, bookmark);
        const auto merged_statistics = newer_part(stored->statistics_json, statistics);
        const auto merged_status = newer_part(stored->status_info_json, status);
        // The merged parts are compared, not the incoming ones, so a stale part that lost the
        // merge cannot set the row's time.
        auto timestamp = latest_timestamp(priority, merged_status, merged_statistics, merged_bookmark);
        // The fallback keeps the stored time when the report brings none, so an update does not
        // blank it.
        if (!timestamp) timestamp = priority ? priority : stored->priority_timestamp;
        repo::kobo_state::update_reading_state(c, user_id, entitlement_id, merged_bookmark, merged_statistics,
                                               merged_status, timestamp);
    }
    // Read back so the caller gets the row as the database holds it after the merge, not a copy
    // assembled here.
    auto row = repo::kobo_reading_state::find(c, user_id, entitlement_id);
    if (!row) throw core::ApiError::internal("Failed to upsert reading state");
    return std::move(*row);
}

// Growing minutes give the duration; otherwise the time between reports does, provided the
// percentage moved. previous_minutes has to be the total from before this report, since passing
// the new total twice makes the growth zero. Example: 100 to 112 minutes with reports 300 seconds
// apart gives 720 seconds, cut to 300.
std::optional<KoboReadingSession> derive_reading_session(std::optional<std::int32_t> previous_minutes,
                                                         std::optional<std::int32_t> new_minutes,
                                                         std::optional<double> previous_percent, double new_percent,
                                                         Instant end_time, std::optional<Instant> previous_report) {
    const double start = previous_percent.value_or(0.0);
    const double delta = new_percent - start;
    const bool moved = std::abs(delta) >= epsilon;
    std::optional<std::int64_t> duration;
    bool use_time = false;
    // A total lower than the previous one means the counter went back, so its difference says
    // nothing and the time rule decides. With no previous total, growth is counted from zero.
    if (new_minutes && (!previous_minutes || *new_minutes >= *previous_minutes)) {
        // Widened before subtracting, because the difference of two 32-bit values may not fit in
        // 32 bits.
        const std::int64_t m = std::int64_t{*new_minutes} - previous_minutes.value_or(0);
        // A session is told in whole seconds of 32 bits; a longer total is cut before it
        // becomes a time span, which would not fit in nanoseconds.
        if (m > 0) {
            // The minutes are the device's running total, which it may report for the first
            // time after days of reading, or after a reset: a session is never longer than the
            // time since the previous report, nor than the time rule allows.
            duration = std::min<std::int64_t>(m, max_session_seconds / 60) * 60;
            if (previous_report) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(end_time - *previous_report).count();
                // A report at the same second as the previous one, or dated before it, has no time
                // for a session, however much the minutes grew.
                if (elapsed < 1) return std::nullopt;
                duration = std::min<std::int64_t>(*duration, elapsed);
            }
        } else if (m == 0 && !moved) {
            // Same minutes and same percentage: the device repeated itself. Same minutes with a
            // moved percentage goes to the time rule, as less than a whole minute may have passed.
            return std::nullopt;
        } else {
            use_time = true;
        }
    } else {
        if (!moved) return std::nullopt;
        use_time = true;
    }
    if (use_time) {
        // Without an earlier report there is nothing to measure from, so a first report yields a
        // session only through its minutes.
        if (!previous_report) return std::nullopt;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end_time - *previous_report).count();
        // A gap over four hours is dropped rather than cut: without minutes to back it, it is more
        // likely a pause than reading.
        if (seconds < 1 || seconds > max_session_seconds) return std::nullopt;
        duration = seconds;
    }
    KoboReadingSession session;
    session.end_time = format_rfc3339_millis(end_time);
    // The start is computed backwards from the report time, so it is an estimate, not a moment the
    // device named.
    session.start_time = format_rfc3339_millis(end_time - std::chrono::seconds(*duration));
    session.start_progress = start;
    session.end_progress = new_percent;
    session.progress_delta = delta;
    session.duration_seconds = *duration > std::numeric_limits<std::int32_t>::max()
                                   ? std::numeric_limits<std::int32_t>::max()
                                   : static_cast<std::int32_t>(*duration);
    return session;
}

std::string format_duration(std::int32_t seconds) {
    // Negative input is shown as "0s". Example: 3725 gives "1h 2m 5s".
    const std::int64_t s = std::max<std::int64_t>(seconds, 0);
    const auto h = s / 3600, m = (s % 3600) / 60, r = s % 60;
    if (s >= 3600) return fmt::format("{}h {}m {}s", h, m, r);
    if (s >= 60) return fmt::format("{}m {}s", m, r);
    return fmt::format("{}s", r);
}

// Checked before a status is derived from the percentage, so that a pending server-side change is
// not overwritten by it. A row with no modified time has nothing pending, and one never sent is
// pending at once.
bool is_newer(const repo::UserBookProgressRow& row, Instant now) {
    if (!row.read_status_modified_time) return false;
    if (!row.kobo_status_sent_time) return true;
    if (later_than(*row.read_status_modified_time, *row.kobo_status_sent_time)) return true;
    const auto sent = parse_timestamp(row.kobo_status_sent_time);
    // For ten seconds after sending, the status still counts as pending, which leaves the device
    // time to take it in before its reports can override it. Sent at 12:00:00, it is pending at
    // 12:00:09 and no longer at 12:00:10.
    return sent && now < *sent + std::chrono::seconds(10);
}

// db and state are references used after suspension points, so the caller must keep both alive
// until the task finishes. An empty result means there is no percentage to pass on, not that
// nothing was stored: the status, session and position may already be written.
runtime::Task<std::optional<double>> apply_progress_update(const core::db::Database& db,
                                                           core::blob::BlobStoreHandle store,
                                                           std::optional<std::int32_t> previous_minutes,
                                                           const KoboReadingStateDto& state, std::int64_t user_id,
                                                           std::int64_t book_id, bool two_way) {
    // 1. The status the device reported.
    if (state.status_info && state.status_info->status) {
        const auto& text = *state.status_info->status;
        // Any text other than the two named here, including an unknown one, sets the book to
        // Unread.
        const ReadStatus status = text == "Reading"    ? ReadStatus::Reading
                                  : text == "Finished" ? ReadStatus::Read
                                                       : ReadStatus::Unread;
        co_await db.write([&](core::db::Connection& c) {
            repo::user_book_progress::set_read_status(c, user_id, book_id, status);
            if (status == ReadStatus::Read) repo::kobo_state::mark_finished(c, user_id, book_id);
        });
    }
    const auto& bookmark = state.current_bookmark;
    // Placed after the status step, so a report that carries a status alone still takes effect.
    if (!bookmark || (!bookmark->progress_percent && !bookmark->location)) co_return std::nullopt;

    // 3. The received time and the EPUB file.
    const auto reported_at = parse_timestamp(bookmark->last_modified);
    // A missing or unreadable device time falls back to the server clock. reported_at stays
    // separate, because the comparison with the web reader needs a time the device really gave.
    const Instant received = reported_at ? *reported_at : now_utc();
    const std::string received_text = format_db_timestamp(received);
    const auto primary = co_await db.read(
        [&](core::db::Connection& c) { return repo::book_file::find_primary(c, book_id); });
    const bool epub = primary && primary->book_type == BookFileType::Epub;

    // 4. Whether the web reader's own position is newer than this report.
    bool web_newer = false;
    // If any of these is missing, web_newer stays false and the device's position wins.
    if (two_way && reported_at && epub) {
        const std::int64_t file_id = primary->id;
        const auto file_progress = co_await db.read(
            [&](core::db::Connection& c) { return repo::user_book_file_progress::find(c, user_id, file_id); });
        if (file_progress) {
            const auto web = parse_timestamp(file_progress->last_read_time);
            // On equal times the device wins. A newer web position does not stop the session or
            // the stored device position below; it stops the steps after them.
            web_newer = web && *web > *reported_at;
        }
    }

    // 5. What was stored before.
    const auto before = co_await db.read(
        [&](core::db::Connection& c) { return repo::user_book_progress::find(c, user_id, book_id); });
    const std::optional<double> previous_percent = before ? before->kobo_progress_percent : std::nullopt;
    const std::optional<std::string> previous_location = before ? before->kobo_location : std::nullopt;
    const auto previous_report = before ? parse_timestamp(before->kobo_progress_received_time) : std::nullopt;

    const std::optional<double> percent =
        bookmark->progress_percent ? std::optional<double>(static_cast<double>(*bookmark->progress_percent))
                                   : std::nullopt;
    const auto& location = bookmark->location;
    const std::optional<std::string> value = location ? location->value : std::nullopt;

    // 6. A reading session.
    if (percent) {
        const std::optional<std::int32_t> new_minutes =
            state.statistics ? state.statistics->spent_reading_minutes : std::nullopt;
        if (const auto session = derive_reading_session(previous_minutes, new_minutes, previous_percent.value_or(0.0),
                                                        *percent, received, previous_report)) {
            // The row needs a book type even when the book has no primary file, and EPUB stands in
            // then.
            BookFileType type = BookFileType::Epub;
            if (primary) type = primary->book_type;
            core::repository::NewReadingSession row;
            row.user_id = user_id;
            row.book_id = book_id;
            row.book_type = type;
            row.start_time = session->start_time;
            row.end_time = session->end_time;
            row.duration_seconds = session->duration_seconds;
            row.duration_formatted = format_duration(session->duration_seconds);
            row.start_progress = session->start_progress;
            row.end_progress = session->end_progress;
            row.progress_delta = session->progress_delta;
            row.start_location = previous_location;
            row.end_location = value;
            const auto previous_millis =
                previous_report ? std::optional<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  previous_report->time_since_epoch())
                                                                  .count())
                                : std::nullopt;
            // Finding the last session and extending or creating it share one write, so the
            // decision and the change rest on the same data.
            co_await db.write([&](core::db::Connection& c) {
                // A device reports as its reader turns pages: the session the previous report
                // ended goes on, rather than a row per page.
                const auto last = repo::reading_session::find_last_for_book(c, user_id, book_id);
                const auto last_end = last ? repo::session_time(last->end_time) : std::nullopt;
                const auto last_start = last ? repo::session_time(last->start_time) : std::nullopt;
                const auto this_start = repo::session_time(session->start_time);
                const auto this_end = repo::session_time(session->end_time);
                // The last row must have ended at the previous report, within a second because
                // that report's time is stored without a fraction: 08:30:00.750 and 08:30:00 still
                // match. With a row ending at 10:00, a report at 10:05 with two new minutes starts
                // at 10:03 and extends it; one at 10:20 starts at 10:18, past the pause limit, and
                // gets its own row.
                const bool continues = previous_millis && last_end && last_start && this_start && this_end &&
                                       std::abs(last_end->unix_millis - *previous_millis) < 1000 &&
                                       this_start->unix_millis - last_end->unix_millis <= max_session_pause_seconds * 1000 &&
                                       this_end->unix_millis > last_end->unix_millis;
                if (!continues) {
                    // The device's clock is the device's word: reports far apart in its time are
                    // rows of their own, up to the sessions a user may keep; past them the
                    // report still moves the position, it only makes no session.
                    try {
                        repo::reading_session::create(c, row);
                    } catch (const core::repository::kept::Refused& refused) {
                        log::debug(log_target, "Kobo report made no reading session", {{"reason", refused.what()}});
                    }
                    return;
                }
                // The summed durations may not exceed the time from the row's first start to its
                // new end, so overlapping reports cannot inflate it. Example: 600 plus 120 seconds
                // in a span of 900 gives 720.
                const std::int64_t span = (this_end->unix_millis - last_start->unix_millis) / 1000;
                const std::int64_t total = std::min<std::int64_t>(
                    std::int64_t{last->duration_seconds} + session->duration_seconds,
                    std::min<std::int64_t>(span, std::numeric_limits<std::int32_t>::max()));
                repo::reading_session::SessionExtension extension;
                extension.end_time = session->end_time;
                extension.duration_seconds = static_cast<std::int32_t>(std::max<std::int64_t>(total, 0));
                extension.duration_formatted = format_duration(extension.duration_seconds);
                extension.end_progress = session->end_progress;
                // Measured from where the whole row began: a row that started at 20 and now ends
                // at 27 has a delta of 7, whatever the last report added.
                extension.progress_delta = session->end_progress - last->start_progress.value_or(session->start_progress);
                extension.end_location = value;
                repo::reading_session::extend(c, user_id, last->id, extension);
            });
            log::debug(log_target, "Recorded Kobo reading session",
                       {{"user_id", user_id},
                        {"book_id", book_id},
                        {"duration_seconds", session->duration_seconds},
                        {"start_progress", session->start_progress},
                        {"end_progress", session->end_progress}});
        }
    }

    // 7. The device position.
    repo::kobo_state::KoboPosition position{percent, value, location ? location->type : std::nullopt,
                                            location ? location->source : std::nullopt, received_text};
    // Stored even when the web reader is ahead or the report has only a location, and it must come
    // after the read of the previous values.
    co_await db.write(
        [&](core::db::Connection& c) { repo::kobo_state::store_kobo_position(c, user_id, book_id, position); });
    if (!percent || web_newer) co_return std::nullopt;

    // 8. The web reader follows the device.
    if (two_way) {
        const std::optional<std::string> href = location ? location->source : std::nullopt;
        const std::optional<double> in_chapter =
            bookmark->content_source_progress_percent
                ? std::optional<double>(static_cast<double>(*bookmark->content_source_progress_percent))
                : std::nullopt;
        co_await db.write([&](core::db::Connection& c) {
            repo::kobo_state::set_epub_progress_from_kobo(c, user_id, book_id, *percent, href);
            if (epub) {
                // epub is true only when primary holds a file, so the dereference is valid here.
                repo::user_book_file_progress::upsert_from_kobo(c, user_id, primary->id, href, *percent, in_chapter,
                                                                received_text);
            }
            repo::kobo_state::set_last_read_time(c, user_id, book_id, received_text);
        });
    }

    // 9. The status the percentage stands for, unless the device reported one.
    if (!(state.status_info && state.status_info->status)) {
        const auto settings = co_await db.read(
            [&](core::db::Connection& c) { return repo::kobo_settings::find_by_user_id(c, user_id); });
        // Without saved settings, 99 and above is Read, below 1 is Unread and anything between is
        // Reading. The finished test comes first, so it wins if a user's thresholds overlap.
        const double finished = settings ? settings->progress_mark_as_finished_threshold : 99.0;
        const double reading = settings ? settings->progress_mark_as_reading_threshold : 1.0;
        // Read again rather than reusing the earlier row, since the writes above may have changed
        // it.
        const auto row = co_await db.read(
            [&](core::db::Connection& c) { return repo::user_book_progress::find(c, user_id, book_id); });
        if (!(row && is_newer(*row, now_utc()))) {
            const ReadStatus status = *percent >= finished  ? ReadStatus::Read
                                      : *percent < reading ? ReadStatus::Unread
                                                           : ReadStatus::Reading;
            // A book that already has a finish date is not marked finished again, so staying above
            // the threshold does not repeat it with each report.
            const bool first_finish = status == ReadStatus::Read && !(row && row->date_finished);
            co_await db.write([&](core::db::Connection& c) {
                repo::user_book_progress::set_read_status(c, user_id, book_id, status);
                if (first_finish) repo::kobo_state::mark_finished(c, user_id, book_id);
            });
        }
    }

    // 10. KOReader here; Hardcover by the caller, detached.
    if (previous_percent && std::abs(*previous_percent - *percent) <= epsilon) co_return std::nullopt;
    auto pushing = koreader::push_progress_to_koreader(db, store, user_id, book_id, *percent);
    co_await std::move(pushing);
    co_return percent;
}

}  // namespace folioark::service::kobo::reading_state

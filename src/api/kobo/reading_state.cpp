#include "api/kobo/reading_state.hpp"
#include "core/models/value_ranges.hpp"

#include "api/app/app_state.hpp"
#include "api/device_auth/kobo_auth.hpp"
#include "api/app/text_limits.hpp"
#include "api/kobo/book_access.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/kobo_reading_state.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "service/hardcover_sync/hardcover_sync.hpp"
#include "service/kobo/bookmark_location.hpp"
#include "service/kobo/reading_state_update.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace folioark::api::kobo {

namespace {

namespace repo = core::repository;
namespace rs = service::kobo::reading_state;
namespace bl = service::kobo::bookmark_location;
using core::models::enums::BookFileType;
using core::models::enums::ReadStatus;

struct EpubFileProgress {
    std::optional<repo::book_file::BookFileRow> file;
    std::optional<repo::UserBookFileProgressRow> progress;
};

// The book's primary file when it is an EPUB, with the user's progress in it.
runtime::Task<EpubFileProgress> load_epub_file_progress(const AppState& state, std::int64_t user_id,
                                                        std::int64_t book_id) {
    co_return co_await state.db.read([&](core::db::Connection& c) {
        EpubFileProgress out;
        auto primary = repo::book_file::find_primary(c, book_id);
        if (!primary || primary->book_type != BookFileType::Epub) return out;
        out.progress = repo::user_book_file_progress::find(c, user_id, primary->id);
        out.file = std::move(primary);
        return out;
    });
}

// The device's status of a progress row, as the library sync writes it.
service::kobo::StatusInfo kobo_read_status(const repo::UserBookProgressRow& progress, const std::optional<std::string>& last_modified) {
    service::kobo::StatusInfo status;
    status.last_modified = last_modified;
    const auto read_status = progress.read_status;
    if (read_status == ReadStatus::Read) {
        status.status = "Finished";
        status.times_started_reading = 1;
        status.last_time_finished = rs::to_kobo_timestamp(progress.date_finished);
    } else if (read_status == ReadStatus::Reading || read_status == ReadStatus::ReReading ||
               read_status == ReadStatus::PartiallyRead || read_status == ReadStatus::Paused) {
        status.status = "Reading";
        status.times_started_reading = 1;
    } else {
        status.status = "ReadyToRead";
        status.times_started_reading = 0;
    }
    return status;
}

service::kobo::KoboReadingStateDto stored_state(const repo::KoboReadingStateRow& row) {
    service::kobo::KoboReadingStateDto state;
    state.entitlement_id = row.entitlement_id;
    state.created = row.created;
    state.last_modified = row.last_modified;
    state.priority_timestamp = row.priority_timestamp;
    state.status_info = rs::read_status_info(row.status_info_json);
    state.statistics = rs::read_statistics(row.statistics_json);
    state.current_bookmark = rs::read_current_bookmark(row.current_bookmark_json);
    return state;
}

// What a device's report may hold. A Kobo sends one state of a few hundred bytes per call (a
// span id and a chapter's href as its location); whatever is kept is sent back on every read,
// so each text is bounded as the web reader's own positions are, and the body as a whole.
constexpr std::uint64_t max_state_body_bytes = 1024 * 1024;
constexpr std::size_t max_entitlement_bytes = 256;
constexpr std::size_t max_stamp_bytes = 256;

void check_reported_state(const service::kobo::KoboReadingStateDto& reading) {
    check_byte_length("EntitlementId", std::string_view(reading.entitlement_id), max_entitlement_bytes);
    check_byte_length("Created", reading.created, max_stamp_bytes);
    check_byte_length("LastModified", reading.last_modified, max_stamp_bytes);
    check_byte_length("PriorityTimestamp", reading.priority_timestamp, max_stamp_bytes);
    if (const auto& info = reading.status_info) {
        check_byte_length("StatusInfo.LastModified", info->last_modified, max_stamp_bytes);
        check_byte_length("StatusInfo.Status", info->status, max_stamp_bytes);
        check_byte_length("StatusInfo.LastTimeStartedReading", info->last_time_started_reading, max_stamp_bytes);
        check_byte_length("StatusInfo.LastTimeFinished", info->last_time_finished, max_stamp_bytes);
    }
    if (const auto& statistics = reading.statistics) {
        check_byte_length("Statistics.LastModified", statistics->last_modified, max_stamp_bytes);
    }
    if (const auto& mark = reading.current_bookmark) {
        check_byte_length("CurrentBookmark.LastModified", mark->last_modified, max_stamp_bytes);
        if (mark->progress_percent) core::models::ranges::check_percent(static_cast<double>(*mark->progress_percent), "ProgressPercent");
        if (mark->content_source_progress_percent) {
            core::models::ranges::check_percent(static_cast<double>(*mark->content_source_progress_percent),
                                                "ContentSourceProgressPercent");
        }
        if (const auto& location = mark->location) {
            check_text_length("Location.Value", location->value);
            check_text_length("Location.Type", location->type);
            check_text_length("Location.Source", location->source);
        }
    }
}

}  // namespace

runtime::Task<http::Response> get_reading_state(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto& device = kobo_auth::kobo_auth_user(req);
    const std::int64_t user_id = device.user_id;
    const bool two_way = device.two_way_progress_sync;
    const auto params = http::path_param_map(req);
    const auto found_param = params.find("bookId");
    const std::string entitlement = found_param == params.end() ? std::string() : found_param->second;
    const auto book_id = rs::parse_book_id(entitlement);

    // A book the user may not see has no state for the device, whatever was stored before it
    // was hidden: answered as for an unknown book.
    bool visible = false;
    if (book_id) {
        auto checking = user_can_access_book(state.db, user_id, *book_id);
        visible = co_await std::move(checking);
        if (!visible) co_return http::Response::json(200, "[]");
    }
    const auto stored = co_await state.db.read(
        [&](core::db::Connection& c) { return repo::kobo_reading_state::find(c, user_id, entitlement); });

    std::optional<service::kobo::KoboReadingStateDto> answer;
    if (stored && stored->user_id == user_id) {
        answer = stored_state(*stored);
    } else if (book_id) {
        const auto progress = co_await state.db.read(
            [&](core::db::Connection& c) { return repo::user_book_progress::find(c, user_id, *book_id); });
        if (progress && (progress->kobo_progress_percent || progress->kobo_location ||
                         (two_way && progress->epub_progress_percent))) {
            EpubFileProgress epub;
            if (visible) {
                auto loading = load_epub_file_progress(state, user_id, *book_id);
                epub = co_await std::move(loading);
            }
            auto building = bl::build_reading_state(state.db, blob, *progress, epub.file ? &*epub.file : nullptr,
                                                    epub.progress ? &*epub.progress : nullptr, two_way, std::nullopt,
                                                    nullptr);
            const auto bookmark = co_await std::move(building);
            service::kobo::KoboReadingStateDto built;
            built.entitlement_id = entitlement;
            built.created = bookmark.last_modified;
            built.last_modified = bookmark.last_modified;
            built.priority_timestamp = bookmark.last_modified;
            built.status_info = kobo_read_status(*progress, bookmark.last_modified);
            built.current_bookmark = bookmark;
            answer = std::move(built);
        }
    }

    // With two-way sync a newer web-reader position replaces the bookmark of any state.
    if (answer && two_way && book_id) {
        const auto progress = co_await state.db.read(
            [&](core::db::Connection& c) { return repo::user_book_progress::find(c, user_id, *book_id); });
        if (progress && bl::web_reader_is_newer(*progress, true)) {
            EpubFileProgress epub;
            if (visible) {
                auto loading = load_epub_file_progress(state, user_id, *book_id);
                epub = co_await std::move(loading);
            }
            auto deriving = bl::derive_location(state.db, blob, *progress, epub.file ? &*epub.file : nullptr,
                                                epub.progress ? &*epub.progress : nullptr, nullptr);
            const auto location = co_await std::move(deriving);
            answer->current_bookmark = bl::web_reader_bookmark(*progress, epub.progress ? &*epub.progress : nullptr,
                                                               location ? &*location : nullptr, std::nullopt);
        }
    }

    std::vector<service::kobo::KoboReadingStateDto> states;
    if (answer) states.push_back(std::move(*answer));
    co_return http::Response::json(200, json::write_json(states));
}

runtime::Task<http::Response> put_reading_state(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto& device = kobo_auth::kobo_auth_user(req);
    const std::int64_t user_id = device.user_id;
    const bool two_way = device.two_way_progress_sync;
    const auto params = http::path_param_map(req);
    const auto found_param = params.find("bookId");
    const std::string entitlement = found_param == params.end() ? std::string() : found_param->second;
    check_byte_length("EntitlementId", std::string_view(entitlement), max_entitlement_bytes);
    req.body().set_limit(std::min(req.body().limit(), max_state_body_bytes));
    auto body = co_await http::json_body<service::kobo::KoboReadingStateRequest>(req);
    const auto book_id = rs::parse_book_id(entitlement);
    // Before anything is kept, so that a refused report leaves nothing behind.
    for (const auto& reading : body.reading_states) check_reported_state(reading);

    // A state for one of our books is kept only when the user may see the book; for any other
    // number (unknown, deleted, hidden) nothing is stored, and the answer is the same as for a
    // kept state, so that it tells nothing about other users' books. Other ids are the real
    // store's entitlements: their state is kept for the device.
    bool apply = false;
    if (book_id) {
        auto checking = user_can_access_book(state.db, user_id, *book_id);
        apply = co_await std::move(checking);
    }
    bool keep = apply || !book_id;

    rs::KoboStateUpdateResponse response;
    for (const auto& reading : body.reading_states) {
        if (!keep) {
            response.update_results.push_back(rs::KoboStateUpdateResult::success(reading.entitlement_id));
            continue;
        }
        const auto to_text = [](const auto& part) -> std::optional<std::string> {
            if (!part) return std::nullopt;
            return json::write_json(*part);
        };
        const auto bookmark = to_text(reading.current_bookmark);
        const auto statistics = to_text(reading.statistics);
        const auto status = to_text(reading.status_info);
        bool gone = false;
        const auto previous_minutes = co_await state.db.write([&](core::db::Connection& c) {
            std::optional<std::int32_t> minutes;
            // Our book deleted since the check: its state is not kept, as for an unknown number.
            if (apply && !core::repository::book::find_by_id_including_deleted(c, *book_id)) {
                gone = true;
                return minutes;
            }
            if (const auto row = repo::kobo_reading_state::find(c, user_id, entitlement)) {
                if (const auto stats = rs::read_statistics(row->statistics_json)) minutes = stats->spent_reading_minutes;
            } else if (const auto& bound = core::users::bound::kobo_foreign_reading_states;
                       !book_id && repo::kobo_reading_state::count_foreign(c, user_id) >= bound.max) {
                // The vendor store's ids are kept for the device, but any id is accepted as one:
                // without a bound each made-up id would be a row for good. The count and the
                // insert share the writer, so concurrent reports cannot pass the bound together.
                throw core::ApiError::conflict(core::users::user_bound_text(bound));
            }
            rs::upsert_reading_state(c, user_id, entitlement, bookmark, statistics, status, reading.priority_timestamp);
            return minutes;
        });
        if (gone) apply = keep = false;
        if (apply) {
            auto applying =
                rs::apply_progress_update(state.db, blob, previous_minutes, reading, user_id, *book_id, two_way);
            std::optional<double> pushed;
            try {
                pushed = co_await std::move(applying);
            } catch (const core::DatabaseError& e) {
                // Deleted between two of the update's writes: the deletion took what was written
                // before it, and the device hears what it hears for a book that is not there.
                if (!e.is_foreign_key_violation()) throw;
                apply = keep = false;
            }
            if (pushed) {
                // The device is answered without waiting for Hardcover.
                (void)co_await service::hardcover_sync::push_progress(
                    state.db, state.config.metadata.endpoints.hardcover, user_id, *book_id, *pushed, state.secrets);
            }
        }
        response.update_results.push_back(rs::KoboStateUpdateResult::success(reading.entitlement_id));
    }
    co_return http::Response::json(200, json::write_json(response));
}

}  // namespace folioark::api::kobo

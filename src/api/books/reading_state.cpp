// The caller's own reading state of many books at once: the read status, the personal rating
// and the reset of one kind of reading progress. Each acts for the calling user only, checks
// that every listed book is visible before writing anything, writes in one transaction and
// then tells the user's browsers about the changed books.

#include "api/app/app_state.hpp"
#include "core/models/value_ranges.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
#include "api/books/notify.hpp"
#include "api/books/records.hpp"
#include "api/books/write_records.hpp"
#include "api/books/query_records.hpp"
#include "core/db/id_chunks.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "stomp/events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

namespace folioark::api::books {

namespace ubp = core::repository::user_book_progress;
namespace ubfp = core::repository::user_book_file_progress;
using core::ApiError;
using core::models::enums::ReadStatus;

namespace {

// How many books one progress reset may name.
constexpr std::size_t max_reset_ids = 500;

std::optional<ReadStatus> read_status_of(std::string_view text) {
    const auto texts = json_enum_texts(ReadStatus{});
    const auto found = std::find(texts.begin(), texts.end(), text);
    if (found == texts.end()) return std::nullopt;
    return static_cast<ReadStatus>(found - texts.begin());
}

std::string now_rfc3339() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return stomp::events::rfc3339_utc(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}


}  // namespace

runtime::Task<http::Response> update_read_status(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<ReadStatusUpdateRequest>(req);
    co_await auth::require_books_access(state, caller.user_id, body.book_ids);
    // The column is read back as a read status everywhere, so nothing else may be stored.
    const auto status = read_status_of(body.status);
    if (!status) throw ApiError::bad_request(fmt::format("Invalid read status: {}", body.status));

    const std::string now = now_rfc3339();
    const bool finished = *status == ReadStatus::Read;
    const std::int64_t user_id = caller.user_id;
    if (!body.book_ids.empty()) {
        // A book deleted since the check fails its row's reference, and nothing is written.
        co_await state.db.transaction([&](core::db::Connection& c) {
            core::not_found_if_gone(
                [&] {
                    for (const std::int64_t id : body.book_ids) ubp::set_read_status(c, user_id, id, *status);
                    if (finished) {
                        for (const std::int64_t id : body.book_ids) ubp::set_date_finished_if_unset(c, now, user_id, id);
                    }
                },
                "Book not found");
        });
    }

    std::vector<BookReadStatusDto> answer;
    answer.reserve(body.book_ids.size());
    for (const std::int64_t id : body.book_ids) {
        answer.push_back({id, *status, now, finished ? std::optional<std::string>(now) : std::nullopt});
    }
    co_await notify_books_changed(state, caller.user_id, body.book_ids);
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> update_personal_rating(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto body = co_await http::json_body<PersonalRatingUpdateRequest>(req);
    core::models::ranges::check_personal_rating(body.rating);
    co_await auth::require_books_access(state, caller.user_id, body.book_ids);
    const std::int64_t user_id = caller.user_id;
    if (!body.book_ids.empty()) {
        // An administrator's access check looks no book up: an id without a book (or one
        // deleted meanwhile) fails the rating row's reference, and nothing is written.
        co_await state.db.transaction([&](core::db::Connection& c) {
            core::not_found_if_gone(
                [&] {
                    for (const std::int64_t id : body.book_ids) ubp::set_personal_rating(c, user_id, id, body.rating);
                },
                "Book not found");
        });
    }
    std::vector<PersonalRatingDto> answer;
    answer.reserve(body.book_ids.size());
    for (const std::int64_t id : body.book_ids) answer.push_back({id, body.rating});
    co_await notify_books_changed(state, caller.user_id, body.book_ids);
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> reset_personal_rating(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto ids = co_await http::json_body<std::vector<std::int64_t>>(req);
    co_await auth::require_books_access(state, caller.user_id, ids);
    const std::int64_t user_id = caller.user_id;
    if (!ids.empty()) {
        co_await state.db.transaction([&](core::db::Connection& c) {
            core::db::for_each_id_chunk(ids, [&](auto chunk) { ubp::clear_personal_ratings(c, user_id, chunk); });
        });
    }
    std::vector<PersonalRatingDto> answer;
    answer.reserve(ids.size());
    for (const std::int64_t id : ids) answer.push_back({id, std::nullopt});
    co_await notify_books_changed(state, caller.user_id, ids);
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> reset_progress(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<ResetProgressQuery>(req);
    const auto ids = co_await http::json_body<std::vector<std::int64_t>>(req);
    if (ids.empty() || ids.size() > max_reset_ids) throw ApiError::bad_request("Book IDs list must contain 1-500 entries");
    co_await auth::require_books_access(state, caller.user_id, ids);

    // Clearing one book's progress is a reader's own choice; clearing many at once for the
    // synchronised readers is a right of its own. Kobo progress is sent again by the device.
    if (ids.size() >= 2) {
        std::optional<auth::Permission> bulk;
        if (query.type == "KOREADER") bulk = auth::Permission::BulkResetKoreaderReadProgress;
        if (query.type == "FOLIOARK") bulk = auth::Permission::BulkResetFolioarkReadProgress;
        if (bulk && !caller.has(*bulk)) throw ApiError::forbidden("No permission for bulk reset");
    }
    if (query.type != "KOREADER" && query.type != "KOBO" && query.type != "FOLIOARK") {
        throw ApiError::bad_request(fmt::format("Unknown reset type: {}", query.type));
    }

    const std::int64_t user_id = caller.user_id;
    auto rows = co_await state.db.transaction([&](core::db::Connection& c) {
        if (query.type == "KOREADER") ubp::reset_koreader_progress(c, user_id, ids);
        else if (query.type == "KOBO") ubp::reset_kobo_progress(c, user_id, ids);
        else {
            ubfp::delete_for_books(c, user_id, ids);
            ubp::reset_read_status(c, user_id, ids);
        }
        return ubp::find_for_books(c, user_id, ids);
    });

    std::unordered_map<std::int64_t, const core::repository::UserBookProgressRow*> by_book;
    for (const auto& row : rows) by_book.emplace(row.book_id, &row);
    std::vector<BookReadStatusDto> answer;
    answer.reserve(ids.size());
    for (const std::int64_t id : ids) {
        BookReadStatusDto dto{id, std::nullopt, std::nullopt, std::nullopt};
        if (const auto found = by_book.find(id); found != by_book.end()) {
            dto.read_status = found->second->read_status;
            dto.read_status_modified_time = found->second->read_status_modified_time;
            dto.date_finished = found->second->date_finished;
        }
        answer.push_back(std::move(dto));
    }
    co_await notify_books_changed(state, caller.user_id, ids);
    co_return http::Response::json(200, json::write_json(answer));
}

}  // namespace folioark::api::books

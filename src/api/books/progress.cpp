// POST /api/v1/books/progress: where the in-browser readers keep the caller's place in a book
// file and where a finish date is set or cleared. A saved position also moves the read
// status, the book-level web-reader position and, for a KOReader account that mirrors the web
// reader, the KOReader position.

#include "api/app/app_state.hpp"
#include "core/models/value_ranges.hpp"
#include "api/auth/access.hpp"
#include "api/books/handlers.hpp"
#include "api/books/notify.hpp"
#include "api/books/write_records.hpp"
#include "core/error/api_error.hpp"
#include "core/users/user_bounds.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/user_book_file_progress.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/http/extract.hpp"
#include "service/koreader/progress_sync.hpp"
#include "stomp/events.hpp"

#include <chrono>

namespace folioark::api::books {

namespace repo = core::repository;
namespace ubp = core::repository::user_book_progress;
using core::ApiError;
using core::models::enums::ReadStatus;

namespace {

constexpr double finished_percent = 99.5;

ReadStatus status_for_file_percent(double percent) {
    if (percent >= finished_percent) return ReadStatus::Read;
    if (percent > 0.1) return ReadStatus::Reading;
    return ReadStatus::Unread;
}

// A status the user chose (paused, abandoned ...) or reached is not undone by reopening the
// book at its start; a derived READ or READING always applies.
bool keeps_status(const std::optional<repo::UserBookProgressRow>& row, ReadStatus derived) {
    if (derived != ReadStatus::Unread || !row || !row->read_status) return false;
    switch (*row->read_status) {
        case ReadStatus::Reading:
        case ReadStatus::ReReading:
        case ReadStatus::Read:
        case ReadStatus::PartiallyRead:
        case ReadStatus::Paused:
        case ReadStatus::WontRead:
        case ReadStatus::Abandoned:
            return true;
        default:
            return false;
    }
}

std::string finish_time_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return stomp::events::rfc3339_utc(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace

runtime::Task<http::Response> update_progress(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto body = co_await http::json_body<ReadProgressRequest>(req);
    if (body.file_progress) {
        core::models::ranges::check_percent(body.file_progress->progress_percent, "progressPercent");
    }
    const std::int64_t user_id = caller.user_id;
    const std::int64_t book_id = body.book_id;
    co_await auth::check_book_access(state, user_id, book_id);

    // The access check lets administrators through without looking the book up: no row is
    // written for a book or file that is not there, and a file must belong to the book named.
    const auto& file_progress = body.file_progress;
    co_await state.db.read([&](core::db::Connection& c) {
        if (!repo::book::find_by_id(c, book_id)) throw ApiError::not_found("Book not found");
        if (!file_progress) return;
        const auto file = repo::book_file::find_by_id(c, file_progress->book_file_id);
        if (!file || file->book_id != book_id) throw ApiError::not_found("Book file not found");
    });

    const std::string now = finish_time_now();
    // A book deleted since the check fails the rows' references: the caller is told it is gone.
    co_await state.db.transaction([&](core::db::Connection& c) {
        core::not_found_if_gone(
            [&] {
                if (file_progress) {
                    const double percent = file_progress->progress_percent;
                    repo::user_book_file_progress::upsert(c, user_id, file_progress->book_file_id, file_progress->position_data,
                                                          file_progress->position_href, percent);
                    const ReadStatus derived = status_for_file_percent(percent);
                    if (!keeps_status(ubp::find(c, user_id, book_id), derived)) ubp::set_read_status(c, user_id, book_id, derived);
                    ubp::copy_latest_file_progress(c, user_id, book_id);
                    if (percent >= finished_percent) ubp::set_date_finished_if_unset(c, now, user_id, book_id);
                }
                if (body.date_finished) ubp::set_date_finished(c, user_id, book_id, *body.date_finished);
            },
            "Book not found");
    });

    if (file_progress) {
        auto pushing = service::koreader::push_progress_to_koreader(state.db, blob, user_id, book_id,
                                                                    file_progress->progress_percent);
        co_await std::move(pushing);
    }
    if (body.date_finished) {
        const std::int64_t ids[] = {book_id};
        co_await notify_books_changed(state, caller.user_id, ids);
    }
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::books

/*
 * Stores a caller's reading sessions and lists those of one book. create_session checks the body,
 * confirms that the caller may see the book and only then writes the row, with both times in their
 * stored form. get_sessions_for_book bounds the paging values, makes the same visibility check,
 * then reads the total, the ids and the title under one transaction. It hands light_record_answer
 * a loader that fetches rows by id and passes them through session_list_items.
 */
#include "api/reading_sessions/reading_sessions.hpp"
#include "core/models/value_ranges.hpp"
#include "core/users/user_bounds.hpp"

#include "api/app/app_state.hpp"
#include "api/app/text_limits.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "api/auth/access.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book_metadata.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace folioark::api::reading_sessions {

namespace repo = core::repository;
using core::ApiError;
using core::db::Connection;

namespace {

// The stored form of a session time; anything else is refused before it is stored, since the
// statistics could never place it on a calendar.
repo::SessionTime required_time(std::string_view what, const std::string& text) {
    auto time = repo::session_time(text);
    // `what` is the JSON name of the field, so the caller learns which of the two times was
    // refused.
    if (!time) {
        throw ApiError::bad_request(fmt::format(
            "{} must be a date and time in the years 0000 to 9999, such as 2024-03-04T08:00:00Z", what));
    }
    return std::move(*time);
}

}  // namespace

std::vector<ReadingSessionDto> session_list_items(std::vector<repo::ReadingSessionRow> rows,
                                                  const std::optional<std::string>& book_title) {
    std::vector<ReadingSessionDto> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        // Filled by position, so the order must match the members of ReadingSessionDto; neighbours
        // such as the two times share a type, and a swap would still compile. The row's strings
        // are moved, while the title is copied because every item needs it.
        out.push_back({row.id, row.book_id, book_title.value_or(""), row.book_type, std::move(row.start_time),
                       std::move(row.end_time), row.duration_seconds, row.start_progress, row.end_progress,
                       row.progress_delta, std::move(row.start_location), std::move(row.end_location),
                       std::move(row.created_at)});
    }
    return out;
}

runtime::Task<http::Response> create_session(http::Request& req, const Caller& caller) {
    auto body = co_await http::json_body<ReadingSessionRequest>(req);
    auto start = required_time("startTime", body.start_time);
    auto end = required_time("endTime", body.end_time);
    // Compared as milliseconds, not as text. Equal times pass: a start and end of 08:00:00Z are
    // accepted, an end of 07:59:59Z is refused.
    if (end.unix_millis < start.unix_millis) throw ApiError::bad_request("endTime must not be before startTime");
    core::models::ranges::check_session_seconds(body.duration_seconds);
    // The progress values may be absent, and only those sent are checked.
    if (body.start_progress) core::models::ranges::check_percent(*body.start_progress, "startProgress");
    if (body.end_progress) core::models::ranges::check_percent(*body.end_progress, "endProgress");
    if (body.progress_delta) core::models::ranges::check_percent_change(*body.progress_delta, "progressDelta");
    const AppState& state = app_state(req);
    // Placed after the body checks, so a malformed body is refused before the book is looked up.
    co_await auth::require_visible_book(state, caller.user_id, body.book_id);
    // Also filled by position. The strings are moved out of start, end and body, so none of them
    // may be read after this.
    const repo::NewReadingSession session{caller.user_id,
                                          body.book_id,
                                          body.book_type,
                                          std::move(start.text),
                                          std::move(end.text),
                                          body.duration_seconds,
                                          std::move(body.duration_formatted),
                                          body.start_progress,
                                          body.end_progress,
                                          body.progress_delta,
                                          std::move(body.start_location),
                                          std::move(body.end_location)};
    // A book deleted since the check fails the row's reference: the caller is told it is gone.
    co_await state.db.write([&](Connection& c) {
        core::not_found_if_gone([&] { repo::reading_session::create(c, session); }, "Book not found");
    });
    co_return http::Response::empty(202);
}

runtime::Task<http::Response> get_sessions_for_book(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto query = http::query<ReadingSessionPageQuery>(req);
    // Pages count from 0; a missing or negative page becomes 0.
    const std::int64_t page = std::max<std::int64_t>(query.page.value_or(0), 0);
    // A missing size becomes 5, 0 becomes 1 and 500 becomes 100. The lower bound of 1 also keeps
    // the division below from dividing by zero. Page 3 of size 20 then starts at offset 60.
    const std::int64_t size = std::clamp<std::int64_t>(query.size.value_or(default_page_size), 1, max_page_size);
    // A page far past any end reads nothing rather than overflowing the offset.
    const std::int64_t offset =
        page > std::numeric_limits<std::int64_t>::max() / size ? std::numeric_limits<std::int64_t>::max() : page * size;
    const AppState& state = app_state(req);
    co_await auth::require_visible_book(state, caller.user_id, book_id);
    // A page of 100 sessions, each with two reader locations of up to 64 KiB and the book's
    // title: written a piece of about 256 KiB at a time (response/record_pieces.hpp), each
    // piece reading its sessions again.
    const std::int64_t user_id = caller.user_id;
    // Only defined here and passed on below. It holds req and state by reference, so it must not
    // outlive this request.
    const auto claim = [&req, &state, user_id] {
        return state.db.paged_answer(req.client_gone(), auth::caller_key(state, req, user_id));
    };
    co_return co_await state.db.read([&](Connection& c) {
        // One transaction spans the count, the ids and the title, so that all three describe the
        // same state of the database.
        auto snapshot = c.begin(core::db::TransactionMode::Deferred);
        const auto total = repo::reading_session::count_for_book(c, user_id, book_id);
        auto ids = repo::reading_session::ids_for_book(c, user_id, book_id, size, offset);
        const auto metadata = repo::book_metadata::find_by_book_id(c, book_id);
        // Stays empty when the book has no metadata row; the items then carry an empty bookTitle.
        std::optional<std::string> title;
        if (metadata) title = metadata->title;
        // The page is serialised with no items to obtain the JSON that surrounds them; the records
        // belong in its "content" member. The page and size shown are the bounded values, not
        // those sent.
        auto frame = response::frame_around(
            json::write_json(json::make_paged(std::vector<ReadingSessionDto>{}, total, page, size)), "content");
        // Owns its ids and title by value and takes the connection as a parameter, so it does not
        // depend on the locals of this read. The title is looked up once for all batches.
        auto texts = response::records_by_id<ReadingSessionDto>(
            [user_id, book_id, title = std::move(title)](Connection& c, std::span<const std::int64_t> batch) {
                std::vector<repo::ReadingSessionRow> rows;
                for (const std::int64_t id : batch) {
                    // A session that is no longer found is skipped, so a page can hold fewer items
                    // than ids were listed.
                    if (auto row = repo::reading_session::find_for_book_by_id(c, user_id, book_id, id)) rows.push_back(std::move(*row));
                }
                return session_list_items(std::move(rows), title);
            });
        auto answered = response::light_record_answer(c, response::RecordPieces(std::move(ids), std::move(texts), std::move(frame)), claim);
        // Building the answer uses the same connection, so the transaction ends only afterwards.
        snapshot.commit();
        return answered;
    });
}

}  // namespace folioark::api::reading_sessions

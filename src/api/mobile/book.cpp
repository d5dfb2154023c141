// One book's page: its details, and the caller's read status and rating of it.

#include "api/app/app_state.hpp"
#include "core/models/value_ranges.hpp"
#include "api/auth/access.hpp"
#include "api/mobile/handlers.hpp"
#include "api/mobile/summary.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/author.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_metadata.hpp"
#include "core/repository/user_book_progress.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

namespace folioark::api::mobile {

namespace repo = core::repository;

namespace {

// The access check lets an administrator through without looking the book up: a book id that
// names no row at all is 404, as for everyone else, not a failed reference answered 500. A
// soft-deleted book still has its row and takes the write.
void require_book_row(core::db::Connection& c, std::int64_t book_id) {
    if (!repo::book::find_by_id_including_deleted(c, book_id)) throw core::ApiError::not_found("Book not found");
}

}  // namespace

runtime::Task<http::Response> get_book(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto dto = co_await state.db.read([&](core::db::Connection& c) {
        // The access check lets administrators through without a lookup; a soft-deleted book
        // is gone for them too.
        const auto book = repo::book::find_by_id(c, book_id);
        if (!book) throw core::ApiError::not_found("Book not found");
        const auto metadata = repo::book_metadata::find_by_book_id(c, book_id);
        const auto authors = repo::author::find_by_book(c, book_id);
        const auto progress = repo::user_book_progress::find(c, caller.user_id, book_id);
        const auto categories = repo::book_metadata::find_categories(c, book_id);
        MobileBookDetailDto out;
        out.id = book->id;
        if (metadata) {
            const auto& m = *metadata;
            out.title = m.title;
            out.subtitle = m.subtitle;
            out.description = m.description;
            out.publisher = m.publisher;
            out.published_date = m.published_date;
            out.isbn13 = m.isbn_13;
            out.page_count = m.page_count;
            out.language = m.language;
            out.rating = m.rating;
            out.series_name = m.series_name;
            if (m.series_number) out.series_number = series_number_text(*m.series_number);
        }
        for (const auto& author : authors)
            if (author.name) out.authors.push_back(*author.name);
        out.cover_hash = book->book_cover_hash;
        out.library_id = book->library_id;
        out.added_on = book->added_on;
        if (progress) {
            out.read_status = progress->read_status;
            out.personal_rating = progress->personal_rating;
        }
        for (const auto& category : categories) out.categories.push_back(category.name);
        return out;
    });
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> update_book_status(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto body = co_await http::json_body<UpdateStatusRequest>(req);
    // Every reader of the row decodes the column strictly, so nothing else may be stored.
    const auto status = core::models::enums::try_from_str<ReadStatus>(body.status);
    if (!status) throw core::ApiError::bad_request(fmt::format("Invalid read status: {}", body.status));
    co_await auth::check_book_access(state, caller.user_id, book_id);
    co_await state.db.write([&](core::db::Connection& c) {
        require_book_row(c, book_id);
        repo::user_book_progress::set_read_status(c, caller.user_id, book_id, *status);
    });
    co_return http::Response(200);
}

runtime::Task<http::Response> update_book_rating(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto body = co_await http::json_body<UpdateRatingRequest>(req);
    core::models::ranges::check_personal_rating(body.rating);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    co_await state.db.write([&](core::db::Connection& c) {
        require_book_row(c, book_id);
        repo::user_book_progress::set_personal_rating(c, caller.user_id, book_id, body.rating);
    });
    co_return http::Response(200);
}

}  // namespace folioark::api::mobile

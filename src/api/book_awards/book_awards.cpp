#include "api/book_awards/book_awards.hpp"

#include "api/app/app_state.hpp"
#include "api/app/text_limits.hpp"
#include "api/auth/access.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "api/response/response.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::book_awards {

namespace repo = core::repository;
using core::db::Connection;

BookAwardDto book_award_dto(repo::BookAwardRow row) {
    return {row.id,
            row.book_id,
            std::move(row.name),
            std::move(row.awarded_at),
            std::move(row.category),
            std::move(row.designation)};
}

runtime::Task<http::Response> list(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const AppState& state = app_state(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // A book may hold any number of awards its editors add, each of four names: written a
    // piece of about 256 KiB at a time (response/record_pieces.hpp), each piece reading its
    // awards again.
    const std::int64_t user_id = caller.user_id;
    const auto claim = [&req, &state, user_id] {
        return state.db.paged_answer(req.client_gone(), auth::caller_key(state, req, user_id));
    };
    co_return co_await state.db.read([&claim, book_id](Connection& c) {
        auto texts = response::records_by_id<BookAwardDto>([book_id](Connection& c, std::span<const std::int64_t> batch) {
            std::vector<BookAwardDto> out;
            for (const std::int64_t id : batch) {
                auto row = repo::book_award::find_by_id(c, id);
                if (row && row->book_id == book_id) out.push_back(book_award_dto(std::move(*row)));
            }
            return out;
        });
        return response::light_record_answer(c, response::RecordPieces(repo::book_award::ids_for_book(c, book_id), std::move(texts)),
                                             claim);
    });
}

runtime::Task<http::Response> create(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto body = co_await http::json_body<CreateAwardRequest>(req);
    require_edit_metadata(caller);
    // Every user who may see the book reads its awards.
    check_name_length("Award name", body.name);
    check_name_length("Award date", body.awarded_at);
    check_name_length("Award category", body.category);
    check_name_length("Award designation", body.designation);
    const AppState& state = app_state(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // An administrator's access check looks no book up; an id without a book, or one deleted
    // since the check, fails the award's reference.
    auto row = co_await state.db.write([&](Connection& c) {
        return core::not_found_if_gone(
            [&] {
                return core::conflict_if_taken(
                    [&] {
                        return repo::book_award::create(c, book_id, body.name, body.awarded_at, body.category,
                                                        body.designation);
                    },
                    "The book already has this award for that category and date");
            },
            "Book not found");
    });
    co_return http::Response::json(200, json::write_json(book_award_dto(std::move(row))));
}

runtime::Task<http::Response> delete_award(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto award_id = http::path_param<std::int64_t>(req, "awardId");
    require_edit_metadata(caller);
    const AppState& state = app_state(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // An award of another book is as unknown here as one that never existed.
    const bool removed =
        co_await state.db.write([=](Connection& c) { return repo::book_award::remove_for_book(c, book_id, award_id); });
    if (!removed) throw core::ApiError::not_found("Award not found");
    co_return http::Response::json(
        200, json::write_json(response::ApiResponseBody<std::string>(200, "Award deleted")));
}

}  // namespace folioark::api::book_awards

/*
 * Answers the note routes of both versions, which follow the same pattern on separate repository
 * calls. Lists and creations first check that the caller may see the book; work on an existing
 * note instead checks that the caller owns it. Changes run as an ownership read followed by a
 * separate write, so a note can vanish between the two. Rows leave the repository as row structs
 * and become DTOs just before they are written as JSON.
 */
#include "api/book_notes/book_notes.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/response/streamed_list.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::book_notes {

namespace repo = core::repository;
using core::ApiError;
using core::db::Connection;

namespace {

// Someone else's note is answered exactly like one that does not exist.
[[noreturn]] void note_not_found() { throw ApiError::not_found("Note not found"); }

// Throws unless the note exists and belongs to the user; nothing is returned, as the version 1
// handlers only need the check. With note 7 owned by user 3, user 5 gets the same 404 as for a
// note that was never stored.
void require_own_note(Connection& c, std::int64_t user_id, std::int64_t note_id) {
    const auto row = repo::book_note::find_by_id(c, note_id);
    if (!row || row->user_id != user_id) note_not_found();
}

// The version 2 check also hands the row back, so get_note_v2 can answer from a single lookup.
// Update and delete call it for the exception alone and drop the row.
repo::BookNoteV2Row find_owned_note_v2(Connection& c, std::int64_t user_id, std::int64_t note_id) {
    auto row = repo::book_note::find_v2_by_id(c, note_id);
    if (!row || row->user_id != user_id) note_not_found();
    // The expression is the optional's content, not a plain local variable, so without std::move
    // the row would be copied.
    return std::move(*row);
}

}  // namespace

// Values are matched to BookNoteDto by position. The three ids share one type, as do the two
// timestamps, so a swap would compile and only show up in the answer.
BookNoteDto book_note_dto(repo::BookNoteRow row) {
    return {row.id,
            row.user_id,
            row.book_id,
            std::move(row.title),
            std::move(row.content),
            std::move(row.created_at),
            std::move(row.updated_at)};
}

// Filled by position as well: the order here has to follow the member order of BookNoteV2Dto.
BookNoteV2Dto book_note_v2_dto(repo::BookNoteV2Row row) {
    return {row.id,
            row.user_id,
            row.book_id,
            std::move(row.cfi),
            std::move(row.selected_text),
            std::move(row.note_content),
            std::move(row.color),
            std::move(row.chapter_title),
            std::move(row.created_at),
            std::move(row.updated_at)};
}

// --- version 1 ----------------------------------------------------------------------------------

runtime::Task<http::Response> list_for_book(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const AppState& state = app_state(req);
    co_await auth::require_visible_book(state, caller.user_id, book_id);
    // Only ids are collected at this point. The caller's id is part of the query, so the
    // visibility of the book does not open other users' notes on it.
    auto ids = co_await state.db.read(
        [&](Connection& c) { return repo::book_note::find_ids_for_book(c, book_id, caller.user_id); });
    // The lookup and the conversion are passed as functions, along with the user and book the rows
    // must belong to.
    co_return co_await response::streamed_array(
        state.db, std::move(ids), response::own_rows_of_book(&repo::book_note::find_by_id, &book_note_dto, caller.user_id, book_id));
}

// One route serves both creation and update, told apart by whether the body carries an id.
runtime::Task<http::Response> create_or_update(http::Request& req, const Caller& caller) {
    const auto body = co_await http::json_body<CreateOrUpdateNoteV1Request>(req);
    const AppState& state = app_state(req);
    // Presence decides, not the value: an id of 0 goes down the update path and is looked up as
    // note 0.
    if (!body.id) {
        co_await auth::require_visible_book(state, caller.user_id, body.book_id);
        // A book deleted since the check fails the row's reference: the caller is told it is gone.
        auto row = co_await state.db.write([&](Connection& c) {
            // The creation runs inside this wrapper so that a failed book reference becomes a 404
            // rather than a general database error.
            return core::not_found_if_gone(
                [&] { return repo::book_note::create(c, caller.user_id, body.book_id, body.title, body.content); },
                "Book not found");
        });
        co_return http::Response::json(200, json::write_json(book_note_dto(std::move(row))));
    }
    // An update keeps the note's book: "bookId" is not used.
    const std::int64_t note_id = *body.id;
    co_await state.db.read([&](Connection& c) { require_own_note(c, caller.user_id, note_id); });
    auto row = co_await state.db.write([&](Connection& c) {
        // The user id goes along with the note id, although ownership was checked just before in a
        // separate read.
        repo::book_note::update(c, caller.user_id, body.title, body.content, note_id);
        auto updated = repo::book_note::find_by_id(c, note_id);
        // A note deleted after the ownership read is missing here, and the caller gets the usual
        // 404 instead of an empty optional being dereferenced.
        if (!updated) note_not_found();
        return std::move(*updated);
    });
    co_return http::Response::json(200, json::write_json(book_note_dto(std::move(row))));
}

runtime::Task<http::Response> delete_note(http::Request& req, const Caller& caller) {
    const auto note_id = http::path_param<std::int64_t>(req, "noteId");
    const AppState& state = app_state(req);
    // This check has to stay ahead of the write: remove is given only the note id and knows
    // nothing of the caller. Deleting the same note twice gives 204 first and 404 after.
    co_await state.db.read([&](Connection& c) { require_own_note(c, caller.user_id, note_id); });
    co_await state.db.write([&](Connection& c) { repo::book_note::remove(c, note_id); });
    co_return http::Response::empty(204);
}

// --- version 2 ----------------------------------------------------------------------------------

runtime::Task<http::Response> list_for_book_v2(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const AppState& state = app_state(req);
    co_await auth::require_visible_book(state, caller.user_id, book_id);
    // Version 2 notes have their own id query and lookup; the ids are not interchangeable with
    // those of version 1.
    auto ids = co_await state.db.read(
        [&](Connection& c) { return repo::book_note::find_v2_ids_for_book(c, book_id, caller.user_id); });
    co_return co_await response::streamed_array(
        state.db, std::move(ids),
        response::own_rows_of_book(&repo::book_note::find_v2_by_id, &book_note_v2_dto, caller.user_id, book_id));
}

runtime::Task<http::Response> get_note_v2(http::Request& req, const Caller& caller) {
    const auto note_id = http::path_param<std::int64_t>(req, "noteId");
    auto row = co_await app_state(req).db.read(
        [&](Connection& c) { return find_owned_note_v2(c, caller.user_id, note_id); });
    co_return http::Response::json(200, json::write_json(book_note_v2_dto(std::move(row))));
}

// Creation only, unlike its version 1 counterpart: the body has no note id, and updates go through
// update_note_v2.
runtime::Task<http::Response> create_note_v2(http::Request& req, const Caller& caller) {
    auto body = co_await http::json_body<CreateNoteV2Request>(req);
    const AppState& state = app_state(req);
    co_await auth::require_visible_book(state, caller.user_id, body.book_id);
    // The owner is the caller, never a value from the body. The texts are moved out, so body's
    // strings must not be read after this.
    const repo::NewBookNoteV2 created{caller.user_id,          body.book_id,           std::move(body.cfi),
                                      std::move(body.selected_text), std::move(body.note_content),
                                      std::move(body.color),   std::move(body.chapter_title)};
    auto row = co_await state.db.write([&](Connection& c) {
        return core::not_found_if_gone([&] { return repo::book_note::create_v2(c, created); }, "Book not found");
    });
    co_return http::Response::json(200, json::write_json(book_note_v2_dto(std::move(row))));
}

runtime::Task<http::Response> update_note_v2(http::Request& req, const Caller& caller) {
    const auto note_id = http::path_param<std::int64_t>(req, "noteId");
    auto body = co_await http::json_body<UpdateNoteV2Request>(req);
    const AppState& state = app_state(req);
    // Run for its 404 only; the returned row is dropped because the write below reads the note
    // again.
    co_await state.db.read([&](Connection& c) { find_owned_note_v2(c, caller.user_id, note_id); });
    // All five values have the same type and are matched by position, so a swapped pair would
    // compile unnoticed. A value left out of the request is passed on as an empty optional.
    const repo::BookNoteV2Changes changes{std::move(body.cfi), std::move(body.selected_text),
                                          std::move(body.note_content), std::move(body.color),
                                          std::move(body.chapter_title)};
    auto row = co_await state.db.write([&](Connection& c) {
        repo::book_note::update_v2(c, caller.user_id, changes, note_id);
        // Read back within the same write call, so the answer shows the stored note, including
        // fields the request left out.
        auto updated = repo::book_note::find_v2_by_id(c, note_id);
        if (!updated) note_not_found();
        return std::move(*updated);
    });
    co_return http::Response::json(200, json::write_json(book_note_v2_dto(std::move(row))));
}

runtime::Task<http::Response> delete_note_v2(http::Request& req, const Caller& caller) {
    const auto note_id = http::path_param<std::int64_t>(req, "noteId");
    const AppState& state = app_state(req);
    co_await state.db.read([&](Connection& c) { find_owned_note_v2(c, caller.user_id, note_id); });
    // Like version 1, the removal is by note id alone and relies on the ownership check before it.
    co_await state.db.write([&](Connection& c) { repo::book_note::remove_v2(c, note_id); });
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::book_notes

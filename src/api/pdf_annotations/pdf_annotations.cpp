/*
 * Reads, saves and deletes the caller's annotation document for one book. Reading and saving first
 * await require_visible_book and then run one database callback, while deleting goes straight to
 * its statement. The document text is passed between request and repository without being looked
 * into.
 */
#include "api/pdf_annotations/pdf_annotations.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "core/error/api_error.hpp"
#include "core/users/user_bounds.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::pdf_annotations {

namespace repo = core::repository;
using core::db::Connection;

runtime::Task<http::Response> get_annotations(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const AppState& state = app_state(req);
    // Comes before the read, so the 204 below speaks only of a visible book that has no document
    // yet.
    co_await auth::require_visible_book(state, caller.user_id, book_id);
    auto row = co_await state.db.read(
        [&](Connection& c) { return repo::pdf_annotation::find(c, book_id, caller.user_id); });
    if (!row) co_return http::Response::empty(204);
    // Filled by position: the user id comes before the book id, and both have the same type, so a
    // swap would go unnoticed by the compiler.
    const PdfAnnotationDto dto{row->id,   row->user_id, row->book_id, std::move(row->data), row->version,
                               std::move(row->created_at), std::move(row->updated_at)};
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> save_annotations(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    // Parsed ahead of the visibility check, so a malformed body is refused without a database
    // call.
    const auto body = co_await http::json_body<SavePdfAnnotationRequest>(req);
    const AppState& state = app_state(req);
    co_await auth::require_visible_book(state, caller.user_id, book_id);
    // A book deleted since the check fails the row's reference: the caller is told it is gone.
    co_await state.db.write([&](Connection& c) {
        // A body without a version is saved as version 1; one that says 7 is saved as 7.
        core::not_found_if_gone(
            [&] { repo::pdf_annotation::save(c, caller.user_id, book_id, body.data, body.version.value_or(1)); },
            "Book not found");
    });
    co_return http::Response::empty(204);
}

runtime::Task<http::Response> delete_annotations(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    // Book and caller together select the row, so a user can still remove their own document from
    // a book they no longer see. The outcome is not examined: 204 does not tell whether a document
    // existed.
    co_await app_state(req).db.write(
        [&](Connection& c) { repo::pdf_annotation::remove(c, book_id, caller.user_id); });
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::pdf_annotations

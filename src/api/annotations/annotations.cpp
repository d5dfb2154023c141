/*
 * Answers the annotation routes: parse the path and body, check access, run the database jobs and
 * write the row out as JSON. Listing and creating depend on the book being visible to the caller,
 * while reading, editing and deleting one highlight depend on the row belonging to the caller.
 * Rows are answered through annotation_dto, and refusals decided here are thrown as ApiError. In
 * the edit and delete handlers the ownership check is a read job of its own that has to finish
 * before the write job starts.
 */
#include "api/annotations/annotations.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/response/streamed_list.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

namespace folioark::api::annotations {

namespace repo = core::repository;
using core::ApiError;
using core::db::Connection;

namespace {

// Someone else's highlight is answered exactly like one that does not exist.
repo::AnnotationRow find_owned_annotation(Connection& c, std::int64_t user_id, std::int64_t annotation_id) {
    auto row = repo::annotation::find_by_id(c, annotation_id);
    // The missing row is tested first, so user_id is only read from a row that exists. A row of
    // user 7 asked for by user 9 then takes the same throw as an unknown id.
    if (!row || row->user_id != user_id) throw ApiError::not_found("Annotation not found");
    return std::move(*row);
}

}  // namespace

AnnotationDto annotation_dto(repo::AnnotationRow row) {
    // The braces fill AnnotationDto by position, so this order has to follow its field order.
    // Several neighbours share a type: swapping two of them would still compile and send each
    // value under the other's name.
    return {row.id,
            row.user_id,
            row.book_id,
            std::move(row.cfi),
            std::move(row.text),
            std::move(row.color),
            std::move(row.style),
            std::move(row.note),
            std::move(row.chapter_title),
            std::move(row.created_at),
            std::move(row.updated_at),
            std::move(row.source)};
}

runtime::Task<http::Response> list_for_book(http::Request& req, const Caller& caller) {
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const AppState& state = app_state(req);
    co_await auth::require_visible_book(state, caller.user_id, book_id);
    // Only the ids are collected here, once the book check has passed. The stream is handed
    // find_by_id to load the rows, together with the caller and the book.
    auto ids = co_await state.db.read(
        [&](Connection& c) { return repo::annotation::find_ids_for_book(c, book_id, caller.user_id); });
    co_return co_await response::streamed_array(
        state.db, std::move(ids), response::own_rows_of_book(&repo::annotation::find_by_id, &annotation_dto, caller.user_id, book_id));
}

runtime::Task<http::Response> get_annotation(http::Request& req, const Caller& caller) {
    const auto annotation_id = http::path_param<std::int64_t>(req, "annotationId");
    auto row = co_await app_state(req).db.read(
        [&](Connection& c) { return find_owned_annotation(c, caller.user_id, annotation_id); });
    co_return http::Response::json(200, json::write_json(annotation_dto(std::move(row))));
}

runtime::Task<http::Response> create_annotation(http::Request& req, const Caller& caller) {
    auto body = co_await http::json_body<CreateAnnotationRequest>(req);
    const AppState& state = app_state(req);
    co_await auth::require_visible_book(state, caller.user_id, body.book_id);
    // The owner is the signed-in caller, as the request body has no field for one. The list is
    // positional, like the one in annotation_dto.
    const repo::NewAnnotation created{caller.user_id,        body.book_id,          std::move(body.cfi),
                                      std::move(body.text),  std::move(body.color), std::move(body.style),
                                      std::move(body.note),  std::move(body.chapter_title)};
    // A book deleted since the check fails the row's reference: the caller is told it is gone.
    auto row = co_await state.db.write([&](Connection& c) {
        return core::not_found_if_gone([&] { return repo::annotation::create(c, created); }, "Book not found");
    });
    co_return http::Response::json(200, json::write_json(annotation_dto(std::move(row))));
}

runtime::Task<http::Response> update_annotation(http::Request& req, const Caller& caller) {
    const auto annotation_id = http::path_param<std::int64_t>(req, "annotationId");
    auto body = co_await http::json_body<UpdateAnnotationRequest>(req);
    const AppState& state = app_state(req);
    // Called for its throw alone; the row it returns is dropped.
    co_await state.db.read([&](Connection& c) { find_owned_annotation(c, caller.user_id, annotation_id); });
    const repo::AnnotationChanges changes{std::move(body.cfi),  std::move(body.text), std::move(body.color),
                                          std::move(body.style), std::move(body.note), std::move(body.chapter_title)};
    auto row = co_await state.db.write([&](Connection& c) {
        // The update and the re-read share one write job. The answer is built from the re-read
        // row, so it also carries the stored values of fields the request left out.
        repo::annotation::update(c, caller.user_id, changes, annotation_id);
        auto updated = repo::annotation::find_by_id(c, annotation_id);
        // Deleted between the ownership check and the update.
        if (!updated) throw ApiError::not_found("Annotation not found");
        return std::move(*updated);
    });
    co_return http::Response::json(200, json::write_json(annotation_dto(std::move(row))));
}

runtime::Task<http::Response> delete_annotation(http::Request& req, const Caller& caller) {
    const auto annotation_id = http::path_param<std::int64_t>(req, "annotationId");
    const AppState& state = app_state(req);
    // The removal below is given the annotation id and no user, so this check is what keeps a
    // caller from deleting another reader's highlight: it throws before the write job is reached.
    co_await state.db.read([&](Connection& c) { find_owned_annotation(c, caller.user_id, annotation_id); });
    co_await state.db.write([&](Connection& c) { repo::annotation::remove(c, annotation_id); });
    co_return http::Response::empty(204);
}

}  // namespace folioark::api::annotations

// Editing authors by hand, clearing a match, and deleting authors.

#include "api/app/distinct_ids.hpp"
#include "api/app/text_limits.hpp"
#include "api/authors/authors.hpp"
#include "api/response/http_response.hpp"
#include "api/response/response.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/author.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "media/cover/cover_store.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/runtime/cancellation.hpp"

#include <fmt/format.h>

namespace folioark::api::authors {

namespace repo = core::repository;
using core::ApiError;

// The new name and the search texts of the author's books are written in one transaction, so a
// failure in either leaves both as they were. The photo is looked up only after the commit, as it
// is no part of the row.
runtime::Task<http::Response> update_author(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto id = http::path_param<std::int64_t>(req, "id");
    const auto body = co_await http::json_body<AuthorUpdateRequest>(req);
    check_name_length("Author name", body.name);
    check_text_length("Author description", body.description);
    require_edit_metadata(caller);
    const repo::author::AuthorUpdate change{body.name,        body.description,        body.asin,
                                            body.name_locked, body.description_locked, body.asin_locked,
                                            body.photo_locked};
    std::optional<repo::author::AuthorRow> row;
    bool taken = false;
    try {
        row = co_await state.db.transaction([id, &change](core::db::Connection& conn) {
            // The update comes before the search texts, which are then rebuilt from the new name.
            // A change without a name skips the rebuild, since no other field of the author is
            // treated as part of those texts.
            auto updated = repo::author::update(conn, id, change);
            // The author's name is part of each of its books' search text.
            if (change.name) repo::book_metadata::update_search_texts(conn, repo::author::book_ids_of_authors(conn, std::span(&id, 1)));
            return updated;
        });
    } catch (const core::DatabaseError& e) {
        // Names are unique: taking another author's name is the caller's conflict, not a
        // server failure. Nothing was written.
        if (!e.is_unique_violation()) throw;
        // Only the unique violation is turned into an answer; any other database error goes on to
        // the caller unchanged.
        taken = true;
    }
    if (taken) throw ApiError::conflict(fmt::format("Another author is already named {}", body.name.value_or("")));
    const bool photo = co_await has_author_photo(state, id, caller.user_id);
    AuthorDto dto{row->id,          row->name,         row->description, row->asin, row->name_locked, row->description_locked,
                  row->asin_locked, row->photo_locked, photo};
    co_return http::Response::json(200, json::write_json(dto));
}

runtime::Task<http::Response> delete_authors(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    // A repeated id is dropped, so that no author is handled twice.
    const auto ids = distinct_ids(co_await http::json_body<std::vector<std::int64_t>>(req));
    if (!caller.has(auth::Permission::DeleteBook)) throw ApiError::forbidden("No permission to delete authors");
    // The photos go first: a client gone meanwhile leaves every author in place, some of them
    // without their photo.
    const auto gone = req.client_gone();
    // Without a store the photo step is skipped and the authors are still deleted.
    if (blob) {
        core::blob::DeletionRound round(*blob);
        for (const auto id : ids) {
            if (gone.is_cancelled()) throw runtime::Cancelled();
            co_await folioark::media::cover::delete_author_photo(state.db, round, id);
        }
    }
    // An empty list opens no transaction and gets the same answer as a full one.
    if (!ids.empty()) {
        co_await state.db.transaction([&ids](core::db::Connection& conn) {
            // The order matters: the books are collected while their links to the authors still
            // exist, then the authors go, and only then are the texts rebuilt, so that the deleted
            // names are no longer in them.
            const auto books = repo::author::book_ids_of_authors(conn, ids);
            repo::author::delete_by_ids(conn, ids);
            repo::book_metadata::update_search_texts(conn, books);
        });
    }
    co_return response::message_response("Authors deleted");
}

runtime::Task<http::Response> unmatch(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto ids = distinct_ids(co_await http::json_body<std::vector<std::int64_t>>(req));
    require_edit_metadata(caller);
    // One round serves all the authors of the request. It stays empty without a store, and then
    // the matches are cleared but no photo is touched.
    std::optional<core::blob::DeletionRound> round;
    if (blob) round.emplace(*blob);
    // Author by author: what was cleared when the client goes stays cleared, the rest is left.
    const auto gone = req.client_gone();
    for (const auto id : ids) {
        if (gone.is_cancelled()) throw runtime::Cancelled();
        // Each author is its own write, not part of one transaction over the list. The client is
        // checked for only between authors, so a departure noticed there does not split an
        // author's clearing from the removal of his photo.
        co_await state.db.write([id](core::db::Connection& conn) { repo::author::clear_match(conn, id); });
        if (round) co_await folioark::media::cover::delete_author_photo(state.db, *round, id);
    }
    co_return response::message_response("Authors unmatched");
}

}  // namespace folioark::api::authors

// The edits of many books at once: the bulk edit of a few fields and the name lists, the lock
// toggles, and the recalculation of every match score. None of them starts follow-up work on
// the stored files; the bulk edit and the toggles announce the listed books when done.

#include "api/app/app_state.hpp"
#include "api/app/distinct_ids.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/metadata_update/broadcast.hpp"
#include "api/metadata_update/handlers.hpp"
#include "api/metadata_update/records.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/response/http_response.hpp"
#include "api/response/record_pieces.hpp"
#include "core/db/in_steps.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_metadata_apply.hpp"
#include "core/repository/book_metadata_search_text.hpp"
#include "core/repository/match_score.hpp"
#include "core/repository/metadata_bounds.hpp"
#include "core/repository/metadata_locks.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "service/metadata_update/metadata_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace folioark::api::metadata_update {

namespace repo = core::repository;
namespace bm = core::repository::book_metadata;
using core::ApiError;
using bm::RelationKind;

namespace {

// The books one step of a bulk edit changes at most.
constexpr std::size_t bulk_edit_step_books = 100;

// The books one step of a lock toggle changes at most.
constexpr std::size_t lock_step_books = 500;

// The books one step of the recalculation of every match score scores at most.
constexpr std::size_t match_score_step_books = 500;

// One book of a bulk edit; a book without a metadata row is passed over.
void bulk_edit_book(core::db::Connection& c, std::int64_t book_id, const BulkUpdate& update) {
    const auto row = bm::find_by_book_id(c, book_id);
    if (!row) return;
    if (service::metadata_update::has_changes(update.payload, update.clear_flags, *row)) {
        bm::apply_fields_with_mode(c, book_id, {update.payload, update.clear_flags, MetadataReplaceMode::ReplaceAll});
    }
    service::metadata_update::clear_relations(c, book_id, update.clear_flags, *row);
    const struct {
        RelationKind kind;
        const std::optional<core::repository::NameList>& names;
        bool locked;
        bool cleared;
        bool merge;
    } lists[] = {
        {RelationKind::Authors, update.payload.authors, row->authors_locked, update.clear_flags.authors, update.merge_authors},
        {RelationKind::Categories, update.payload.categories, row->categories_locked, update.clear_flags.categories,
         update.merge_categories},
        {RelationKind::Moods, update.payload.moods, row->moods_locked, update.clear_flags.moods, update.merge_moods},
        {RelationKind::Tags, update.payload.tags, row->tags_locked, update.clear_flags.tags, update.merge_tags},
    };
    for (const auto& list : lists) {
        if (list.names && !list.locked && !list.cleared) {
            service::metadata_update::update_relation(c, book_id, list.kind, *list.names, list.merge);
        }
    }
    bm::record_match_score(c, book_id, bm::default_match_weights());
    bm::update_search_text(c, book_id);
}

}  // namespace

runtime::Task<http::Response> bulk_edit_metadata(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    auto request = co_await http::json_body<BulkMetadataUpdateRequest>(req);
    // A book named again is edited once.
    request.book_ids = distinct_ids(std::move(request.book_ids));
    if (!caller.has(auth::Permission::BulkEditMetadata)) throw ApiError::forbidden("Missing bulkEditMetadata permission");
    co_await auth::require_books_access(state, caller.user_id, request.book_ids);

    const BulkUpdate update = bulk_update_from_request(request);
    if (auto refused = repo::metadata_bounds::payload_violation(update.payload)) throw ApiError::bad_request(*refused);
    // In steps of a hundred books, each a transaction of its own, so that other users' writes
    // (their sign-ins among them) wait for one step and not for ten thousand books. A book
    // taken from the caller's reach since the check is passed over. A failure part way leaves
    // the steps before it edited: the edit is the same for every book, so sent again it
    // finishes the rest.
    const std::span<const std::int64_t> books(request.book_ids);
    const std::int64_t user_id = caller.user_id;
    co_await core::db::transactions_in_steps(
        state.db, books.size(), bulk_edit_step_books, "books", [&](core::db::Connection& c, std::size_t from, std::size_t to) {
            for (const auto book_id : auth::accessible_book_ids(c, user_id, books.subspan(from, to - from))) {
                bulk_edit_book(c, book_id, update);
            }
        });
    auto announcing = broadcast_batch_metadata_update(state, caller, request.book_ids);
    co_await std::move(announcing);
    co_return http::Response(204);
}

runtime::Task<http::Response> toggle_all_lock(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto request = co_await http::json_body<ToggleAllLockRequest>(req);
    if (!caller.has(auth::Permission::BulkLockUnlockMetadata)) {
        throw ApiError::forbidden("Missing bulkLockUnlockMetadata permission");
    }
    co_await auth::require_books_access(state, caller.user_id, request.book_ids);
    // The answer is the metadata record of every book, each as large as the texts its file
    // brought (about 290 KB at their bounds, and 10,000 books may be named): it may need pages,
    // whose claim is taken before anything is written, so a caller past its share is refused
    // with nothing changed rather than after its change.
    const std::int64_t user_id = caller.user_id;
    response::WriteAnswerPages pages(state.db, req.client_gone(), auth::caller_key(state, req, user_id));
    if (request.book_ids.size() > 1) pages.claim_now();
    // A few hundred books to a transaction, so that other users' writes go between the steps.
    const std::span<const std::int64_t> books(request.book_ids);
    co_await core::db::transactions_in_steps(
        state.db, books.size(), lock_step_books, "books", [&](core::db::Connection& c, std::size_t from, std::size_t to) {
            bm::set_locks_for_books(c, books.subspan(from, to - from), request.lock);
        });
    auto announcing = broadcast_batch_metadata_update(state, caller, request.book_ids);
    co_await std::move(announcing);

    // The live books among those named, each once in ascending id, their metadata written a
    // piece of about 256 KiB at a time (response/record_pieces.hpp), each piece reading its
    // books again; a book without metadata, or gone since, is left out.
    std::vector<std::int64_t> answered = request.book_ids;
    std::sort(answered.begin(), answered.end());
    answered.erase(std::unique(answered.begin(), answered.end()), answered.end());
    response::RecordPieces pieces(std::move(answered),
                                  [user_id](core::db::Connection& c, std::span<const std::int64_t> batch) {
                                      std::vector<std::string> out(batch.size());
                                      auto records = books::build_book_dtos(c, books::find_books_by_ids(c, batch), user_id);
                                      for (auto& record : records) {
                                          const auto at = std::find(batch.begin(), batch.end(), record.id);
                                          if (at == batch.end() || !record.metadata) continue;
                                          json::append_json(out[static_cast<std::size_t>(at - batch.begin())], *record.metadata);
                                          record = books::BookDto{};
                                      }
                                      return out;
                                  });
    const auto claim = pages.claim();
    co_return co_await state.db.read([&pieces, &claim](core::db::Connection& c) {
        return response::light_record_answer(c, std::move(pieces), claim);
    });
}

runtime::Task<http::Response> toggle_field_locks(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto request = co_await http::json_body<ToggleFieldLocksRequest>(req);
    if (!caller.has(auth::Permission::EditMetadata)) throw ApiError::forbidden("Missing editMetadata permission");
    co_await auth::require_books_access(state, caller.user_id, request.book_ids);
    if (!request.book_ids.empty() && !request.field_actions.empty()) {
        const std::span<const std::int64_t> books(request.book_ids);
        co_await core::db::transactions_in_steps(
            state.db, books.size(), lock_step_books, "books", [&](core::db::Connection& c, std::size_t from, std::size_t to) {
                for (const auto& [field, action] : request.field_actions) {
                    // A name that maps to no lock column is passed over without a word.
                    bm::set_field_lock(c, lock_column_for_field(field), books.subspan(from, to - from), action_locks(action));
                }
            });
    }
    auto announcing = broadcast_batch_metadata_update(state, caller, request.book_ids);
    co_await std::move(announcing);
    co_return response::to_http_response(response::json_reply(
        200, json::write_json(response::ApiResponseBody<std::int64_t>(200, "Field locks updated"))));
}

runtime::Task<http::Response> recalculate_match_scores(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    if (!caller.is_admin) throw ApiError::forbidden("Admin permission required");
    // Every book's score, read from a reader and written a few hundred books to a transaction,
    // so that other users' writes go between the steps rather than wait for the whole catalogue.
    const auto books = co_await state.db.read([](core::db::Connection& c) { return bm::books_with_metadata(c); });
    std::int64_t count = 0;
    co_await core::db::transactions_in_steps(
        state.db, books.size(), match_score_step_books, "books", [&](core::db::Connection& c, std::size_t from, std::size_t to) {
            count += bm::recalculate_match_scores(c, std::span<const std::int64_t>(books).subspan(from, to - from));
        });
    co_return response::to_http_response(response::json_reply(
        200, json::write_json(response::ApiResponseBody<std::int64_t>(200, fmt::format("Recalculated {} match scores", count),
                                                                     count))));
}

}  // namespace folioark::api::metadata_update

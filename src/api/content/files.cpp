#include "api/content/files.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/auth/login_handlers.hpp"
#include "api/response/record_pieces.hpp"
#include "api/content/records.hpp"
#include "core/error/api_error.hpp"
#include "core/blob/deletion_round.hpp"
#include "core/blob/object_key.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/stored_object.hpp"
#include "service/books/book_deletion.hpp"
#include "service/books/book_object_turns.hpp"
#include "service/content/content_resolver.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

namespace folioark::api::content {

namespace file_repo = core::repository::book_file;
using core::ApiError;

namespace {

constexpr std::string_view kFilesTarget = "folioark_api::content";

BookFileEntry entry_of(const file_repo::BookFileRow& file) {
    return {file.book_id,
            std::string(core::models::enums::text(file.book_type)),
            file.file_name,
            file.file_size_kb,
            file.file_sub_path,
            file.id,
            file.is_book};
}

}  // namespace

runtime::Task<http::Response> list_book_files(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto query = http::query<BookFilesQuery>(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // A book keeps as many supplementary files as are attached to it: written a piece of about
    // 256 KiB at a time (response/record_pieces.hpp), each piece reading its files again.
    const std::int64_t user_id = caller.user_id;
    const auto claim = [&req, &state, user_id] {
        return state.db.paged_answer(req.client_gone(), auth::caller_key(state, req, user_id));
    };
    const std::optional<bool> is_book = query.is_book;
    co_return co_await state.db.read([&claim, book_id, is_book](core::db::Connection& c) {
        auto texts = response::records_by_id<BookFileEntry>([book_id, is_book](core::db::Connection& c,
                                                                               std::span<const std::int64_t> batch) {
            std::vector<BookFileEntry> entries;
            for (const std::int64_t id : batch) {
                const auto file = file_repo::find_by_id(c, id);
                if (!file || file->book_id != book_id || (is_book && file->is_book != *is_book)) continue;
                entries.push_back(entry_of(*file));
            }
            return entries;
        });
        return response::light_record_answer(c, response::RecordPieces(file_repo::ids_of_book(c, book_id), std::move(texts)), claim);
    });
}

runtime::Task<http::Response> delete_book_file(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto file_id = http::path_param<std::int64_t>(req, "fileId");
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // The book's turn, as a deletion of books takes it: a write-back or sidecar of the file that
    // is under way ends before its row and object go, and one that comes later finds no row, so
    // the payload is not put back after it was deleted.
    const std::int64_t owned_ids[] = {book_id};
    auto owning = service::books::own_book_objects(owned_ids);
    const auto owned = co_await std::move(owning);
    // Looked up where it is deleted: a detach that moved the file to a new book meanwhile leaves
    // it to that book, and the delete answers as for a file the book does not have. Its objects
    // are released in the same transaction, as a deletion of books releases them: what the store
    // refuses to delete goes with the next collection.
    const auto keys = co_await state.db.transaction([book_id, file_id](core::db::Connection& c) {
        auto row = file_repo::find_by_id(c, file_id);
        if (!row) throw ApiError::not_found("File not found");
        if (row->book_id != book_id) throw ApiError::not_found("File does not belong to this book");
        file_repo::delete_(c, file_id);
        return service::books::release_file_objects(c, *row);
    });
    core::blob::DeletionRound round(*blob);
    auto removing = service::books::remove_released(state.db, round, keys);
    const auto removed = co_await std::move(removing);
    for (const auto& key : removed.removed) log::info(kFilesTarget, "Deleted additional file object", {{"key", key}});
    for (const auto& [key, error] : removed.refused) {
        log::warn(kFilesTarget, "Failed to delete file object from storage", {{"key", key}, {"error", error}});
    }
    if (removed.left.empty()) co_return http::Response(200);
    // The row is gone; the answer says what the store kept, and that it is not kept for good.
    co_return http::Response::json(
        200, json::write_json(FileDeletionAnswer{fmt::format(
                 "The file was deleted; the store did not delete {} of its {} stored objects, which the next orphan "
                 "collection removes",
                 removed.left.size(), keys.size())}));
}

}  // namespace folioark::api::content

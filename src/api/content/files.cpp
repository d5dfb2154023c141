#include "api/content/files.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/content/records.hpp"
#include "core/error/api_error.hpp"
#include "core/blob/object_key.hpp"
#include "core/repository/book_file.hpp"
#include "core/repository/stored_object.hpp"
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
    const auto files = co_await state.db.read([book_id](core::db::Connection& c) { return file_repo::find_by_book(c, book_id); });
    std::vector<BookFileEntry> entries;
    for (const auto& file : files) {
        if (query.is_book && file.is_book != *query.is_book) continue;
        entries.push_back(entry_of(file));
    }
    co_return http::Response::json(200, json::write_json(entries));
}

runtime::Task<http::Response> delete_book_file(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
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
    // it to that book, and the delete answers as for a file the book does not have.
    const auto file = co_await state.db.transaction([book_id, file_id](core::db::Connection& c) {
        auto row = file_repo::find_by_id(c, file_id);
        if (!row) throw ApiError::not_found("File not found");
        if (row->book_id != book_id) throw ApiError::not_found("File does not belong to this book");
        file_repo::delete_(c, file_id);
        // The versions earlier write-backs retired go with the deletion: the user deleted the
        // file. What the store keeps of them the next collection takes without a grace.
        const auto key = core::blob::payload_key_of(*row);
        std::vector<std::string> former;
        for (auto& version : core::repository::stored_object::release_versions(c, core::blob::name_of_key(key))) {
            if (version != key && file_repo::count_by_object_key(c, version) == 0) former.push_back(std::move(version));
        }
        return std::pair{std::move(*row), std::move(former)};
    });

    // The row is gone; a payload the store fails to delete is only reported, as an orphan the
    // storage cleanup collects later.
    std::vector<std::string> keys = std::move(file.second);
    keys.push_back(core::blob::payload_key_of(file.first));
    std::vector<std::string> gone;
    for (const auto& key : keys) {
        try {
            co_await state.blob->delete_if_exists(key);
            log::info(kFilesTarget, "Deleted additional file object", {{"key", key}});
            if (&key != &keys.back()) gone.push_back(key);
        } catch (const std::exception& e) {
            log::warn(kFilesTarget, "Failed to delete file object from storage", {{"key", key}, {"error", e.what()}});
        }
    }
    if (!gone.empty()) {
        // A retirement left behind names nothing: the next collection finds its object gone.
        auto forgetting =
            state.db.write([&gone](core::db::Connection& c) { core::repository::stored_object::forget_retired(c, gone); });
        co_await runtime::failure_of(std::move(forgetting));
    }
    co_return http::Response(200);
}

}  // namespace folioark::api::content

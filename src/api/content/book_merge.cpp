#include "api/content/book_merge.hpp"

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/content/records.hpp"
#include "core/error/api_error.hpp"
#include "core/repository/book.hpp"
#include "core/repository/book_file.hpp"
#include "media/cover/cover_store.hpp"
#include "service/books/book_merge.hpp"
#include "service/books/book_object_turns.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"

#include <fmt/format.h>

namespace folioark::api::content {

namespace book_repo = core::repository::book;
namespace file_repo = core::repository::book_file;
namespace book_files = service::books;
using core::ApiError;

runtime::Task<http::Response> attach_files(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto body = co_await http::json_body<AttachFileRequest>(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto target = co_await state.db.read([book_id](core::db::Connection& c) { return book_repo::find_by_id(c, book_id); });
    if (!target) throw ApiError::not_found("Target book not found");

    // Every source is checked before anything moves, so that a refusal changes nothing.
    for (const auto source_id : body.source_book_ids) {
        if (source_id == book_id) continue;
        const auto source = co_await state.db.read([source_id](core::db::Connection& c) { return book_repo::find_by_id(c, source_id); });
        if (!source) throw ApiError::not_found(fmt::format("Source book {} not found", source_id));
        if (source->library_id != target->library_id) throw ApiError::bad_request("All books must be in the same library");
        co_await auth::check_book_access(state, caller.user_id, source_id);
    }
    // A source that the merge empties is deleted: its writers (a cover, a sidecar, a write-back
    // under way) end first, as for every deletion of books, and later ones find it gone.
    std::vector<std::int64_t> sources;
    for (const auto source_id : body.source_book_ids) {
        if (source_id != book_id) sources.push_back(source_id);
    }
    auto owning = service::books::own_book_objects(sources);
    const auto owned = co_await std::move(owning);
    auto deleted = co_await state.db.transaction([&](core::db::Connection& c) {
        return book_files::merge_books(c, book_id, body.source_book_ids);
    });
    // The covers of a deleted source name no book any more; they go once its row is gone, while
    // the turn still keeps its writers out.
    if (blob) {
        core::blob::DeletionRound round(*blob);
        for (const auto gone : deleted) {
            auto removal = folioark::media::cover::delete_book_covers(state.db, round, gone);
            co_await std::move(removal);
        }
    }
    // Awaited apart: g++ 12 miscompiles a co_await inside a braced initialiser.
    auto updated = co_await books::load_book_dto(state, book_id, caller.user_id);
    AttachFileResponse answer{std::move(updated), std::move(deleted)};
    co_return http::Response::json(200, json::write_json(answer));
}

runtime::Task<http::Response> detach_file(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto file_id = http::path_param<std::int64_t>(req, "fileId");
    const auto body = co_await http::json_body<DetachFileRequest>(req);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // The book's turn, as a delete of the book or of one of its files takes it: the file changes
    // books only while no such delete runs, and whichever comes second reads what the first left.
    const std::int64_t owned_ids[] = {book_id};
    auto owning = service::books::own_book_objects(owned_ids);
    auto owned = co_await std::move(owning);
    // Checked where the new book is made: a delete of the book (or of the file) that overtakes
    // the request leaves nothing to detach, and no empty book is made for it.
    const auto new_id = co_await state.db.transaction([&](core::db::Connection& c) {
        const auto book = book_repo::find_by_id(c, book_id);
        if (!book) throw ApiError::not_found("Book not found");
        const auto files = file_repo::find_by_book(c, book_id);
        const file_repo::BookFileRow* picked = nullptr;
        std::size_t main_files = 0;
        for (const auto& f : files) {
            if (f.id == file_id) picked = &f;
            if (f.is_book) ++main_files;
        }
        if (!picked) throw ApiError::not_found("File not found on this book");
        if (files.size() < 2) throw ApiError::bad_request("Cannot detach the only file from a book");
        if (picked->is_book && main_files == 1) {
            throw ApiError::bad_request(
                "Cannot detach the only book format file. The book would be left with only supplementary files.");
        }
        return book_files::detach_into_new_book(c, *book, *picked, body.copy_metadata);
    });
    owned.clear();
    auto source_book = co_await books::load_book_dto(state, book_id, caller.user_id);
    auto new_book = co_await books::load_book_dto(state, new_id, caller.user_id);
    DetachFileResponse answer{std::move(source_book), std::move(new_book)};
    co_return http::Response::json(200, json::write_json(answer));
}

}  // namespace folioark::api::content

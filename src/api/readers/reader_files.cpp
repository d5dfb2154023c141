/*
 * Picks the stored file a reader endpoint works on and vets request input. find_reader_file loads
 * a book's files and passes them to choose_file_of_type; local_copy then resolves a file row to a
 * path on disk. clean_header filters a single header, and require_reader_path_params wraps the
 * next handler, which runs only when the path parameters parse.
 */
#include "api/readers/reader_files.hpp"

#include "api/readers/routes.hpp"

#include "core/error/api_error.hpp"
#include "service/content/content_resolver.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/rejected.hpp"

namespace folioark::api::readers {

namespace file_repo = core::repository::book_file;

std::optional<BookFileRow> choose_file_of_type(const std::vector<BookFileRow>& files,
                                               core::models::enums::BookFileType type) {
    const BookFileRow* first = nullptr;
    for (const auto& file : files) {
        if (file.book_type != type) continue;
        if (file.is_book) return file;
        // Remembers the fallback but keeps looking: with B and C both of `type` and only C flagged
        // is_book, C is returned; with neither flagged, B is.
        if (!first) first = &file;
    }
    if (first) return *first;
    return std::nullopt;
}

runtime::Task<ReaderFile> find_reader_file(const AppState& state, std::int64_t book_id,
                                           core::models::enums::BookFileType type, std::string_view not_found) {
    auto files = co_await state.db.read([book_id](core::db::Connection& c) { return file_repo::find_by_book(c, book_id); });
    auto chosen = choose_file_of_type(files, type);
    if (!chosen) throw core::ApiError::not_found(std::string(not_found));
    // The chosen row is a copy, so moving the list does not disturb it.
    co_return ReaderFile{std::move(files), std::move(*chosen)};
}

runtime::Task<std::filesystem::path> local_copy(const AppState& state, std::int64_t user, const BookFileRow& file) {
    // The reader's copy is the reader's store work.
    const auto store = request_store(state, user);
    co_return co_await service::content::resolve_local_file(*store, file);
}

std::optional<std::string_view> clean_header(const http::Request& req, std::string_view name) {
    auto value = req.header(name);
    if (value && !http::is_visible_ascii(*value)) return std::nullopt;
    return value;
}

http::Task<http::Response> require_reader_path_params(http::Request& req, const http::Handler& next) {
    try {
        for (const auto& param : req.path_params()) {
            if (param.name == "bookId") (void)http::path_param<std::int64_t>(req, param.name);
            else if (param.name == "pageNumber" || param.name == "trackIndex") (void)http::path_param<std::uint64_t>(req, param.name);
        }
    } catch (const http::Rejected& refused) {
        // Layers sit outside the router's own refusal handling, so answer it here.
        co_return http::Response::text(refused.status(), refused.text());
    }
    // Awaited outside the try block, so a Rejected thrown by the handler itself is not answered
    // here.
    co_return co_await next(req);
}

}  // namespace folioark::api::readers

// Books: the listing, one book, its page list, its page images and its file.

#include "api/auth/access.hpp"
#include "api/komga/builders.hpp"
#include "api/komga/handlers.hpp"
#include "api/komga/protocol.hpp"
#include "api/komga/streamed_page.hpp"
#include "api/media/reader_thumbnail.hpp"
#include "core/error/api_error.hpp"
#include "core/query/content_restrictions.hpp"
#include "core/query/komga_catalog.hpp"
#include "core/repository/book.hpp"
#include "core/models/enums.hpp"
#include "core/repository/book_file.hpp"
#include "platform/http/extract.hpp"
#include "service/content/streaming.hpp"

#include <limits>
#include <memory>
#include <optional>

namespace folioark::api::komga {

namespace {

using core::ApiError;
namespace repo = core::repository;

// The live book after the access check, or 404 "Book not found": administrators pass the
// check without a lookup, and a soft-deleted book must not reach them either.
runtime::Task<BookRow> accessible_live_book(const AppState& state, const Caller& caller, std::int64_t book_id) {
    co_await auth::check_book_access(state, caller.user_id, book_id);
    auto book = co_await state.db.read([book_id](core::db::Connection& c) { return repo::book::find_by_id(c, book_id); });
    if (!book) throw ApiError::not_found("Book not found");
    co_return std::move(*book);
}

}  // namespace

runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto query = http::query<KomgaPageQuery>(req);
    const Paging paging = paging_of(query);
    const auto scope = library_scope(caller);
    // The page's books in one read; their records are built one at a time as the answer goes
    // out, each from the book as it is then (one deleted or hidden since is left out).
    auto [rows, total] = co_await read_snapshot(state, [&](core::db::Connection& c) {
        require_komga_enabled(c);
        if (scope.library_ids && scope.library_ids->empty()) return std::pair{std::vector<BookRow>{}, std::int64_t{0}};
        const auto restrictions = core::query::content_restriction::restriction_conditions(c, caller.user_id);
        // A page beyond what 64 bits can address lists nothing, like any page past the end.
        const std::int64_t offset = paging.offset().value_or(std::numeric_limits<std::int64_t>::max());
        auto found = core::query::komga_catalog::books_page(c, scope.library_ids, restrictions, query.library_id,
                                                            paging.size, offset);
        return std::pair{std::move(found.rows), found.total};
    });
    // Each step's books read again: one deleted or hidden since the page was found is left out.
    struct Page {
        std::vector<BookRow> rows;
        std::int64_t user_id = 0;
        bool clean = false;
    };
    auto page = std::make_shared<Page>(Page{std::move(rows), caller.user_id, query.clean.value_or(false)});
    const std::size_t records = page->rows.size();
    // Named, not temporaries of the awaited call: the answer keeps them after this frame ends.
    response::RecordTexts texts = [page](core::db::Connection& c, std::size_t first, std::size_t count) {
        const auto restrictions = core::query::content_restriction::restriction_conditions(c, page->user_id);
        std::vector<std::string> out(count);
        for (std::size_t i = 0; i < count; ++i) {
            const BookRow& row = page->rows[first + i];
            const auto still = core::query::komga_catalog::candidates_among(
                c, row.library_id, std::span<const std::int64_t>(&row.id, 1), restrictions);
            if (still.empty()) continue;
            auto built = build_book_dtos(c, std::span<const BookRow>(&still.front().book, 1), std::nullopt,
                                         static_cast<std::int64_t>(first + i + 1));
            if (!built.empty()) out[i] = answer_text(built.front(), page->clean);
        }
        return out;
    };
    PageFields fields = paged_fields(paging, total);
    co_return co_await streamed_page(req, records, std::move(texts), std::move(fields), page->clean);
}

runtime::Task<http::Response> get_book(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    const auto query = http::query<KomgaCleanQuery>(req);
    co_await require_komga_enabled(state);
    const BookRow book = co_await accessible_live_book(state, caller, book_id);
    auto records = co_await state.db.read(
        [&book](core::db::Connection& c) { return build_book_dtos(c, std::span<const BookRow>(&book, 1)); });
    if (records.empty()) throw ApiError::internal("Failed to build book DTO");
    co_return json_answer(records.front(), query.clean.value_or(false));
}

runtime::Task<http::Response> get_book_pages(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await require_komga_enabled(state);
    co_await auth::check_book_access(state, caller.user_id, book_id);
    const auto files =
        co_await state.db.read([book_id](core::db::Connection& c) { return repo::book_file::find_by_book(c, book_id); });
    // The catalogue does not split books into pages: one page stands for the whole file.
    std::vector<KomgaPageDto> pages;
    if (const auto* file = primary_file(files)) {
        KomgaPageDto page;
        page.file_name = file->file_name;
        page.media_type = media_type_for(core::models::enums::text(file->book_type));
        // In bytes, as recorded: a Komga client reads `sizeBytes` (and shows `size`).
        page.file_size = file->size_in_bytes();
        page.size_bytes = page.file_size;
        page.size = size_text(page.file_size);
        pages.push_back(std::move(page));
    }
    co_return http::Response::json(200, json::write_json(pages));
}

runtime::Task<http::Response> get_book_page(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await require_komga_enabled(state);
    const BookRow book = co_await accessible_live_book(state, caller, book_id);
    // Every page of a book is its cover: readers that page through get the same image.
    co_return co_await media::serve_reader_thumbnail(state, book, req, caller);
}

runtime::Task<http::Response> get_book_file(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto blob = request_store(req, caller);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await require_komga_enabled(state);
    (void)co_await accessible_live_book(state, caller, book_id);
    auto file = co_await state.db.read([book_id](core::db::Connection& c) {
        auto files = repo::book_file::find_by_book(c, book_id);
        const auto* chosen = primary_file(files);
        if (!chosen) throw ApiError::not_found("No files found");
        return *chosen;
    });
    // Always the whole file through the server: a Range header is not honoured here, and
    // reader apps cannot be relied on to follow a redirect to another host.
    auto place = co_await answer_file_place(req, caller);
    co_return co_await service::content::stream_book_file(*blob, file, std::nullopt, false, std::move(place));
}

runtime::Task<http::Response> get_book_thumbnail(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "bookId");
    co_await require_komga_enabled(state);
    const BookRow book = co_await accessible_live_book(state, caller, book_id);
    co_return co_await media::serve_reader_thumbnail(state, book, req, caller);
}

}  // namespace folioark::api::komga

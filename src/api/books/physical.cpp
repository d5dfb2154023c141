// Physical books: catalogue entries for books that exist on paper only (a book row flagged
// physical, its metadata, authors, categories and an optional cover, no files), and the flag
// itself on any book.

#include "api/app/app_state.hpp"
#include "api/auth/access.hpp"
#include "api/books/assembly.hpp"
#include "api/books/handlers.hpp"
#include "api/books/notify.hpp"
#include "api/books/write_records.hpp"
#include "api/books/query_records.hpp"
#include "core/error/api_error.hpp"
#include "core/error/error_text.hpp"
#include "core/repository/book.hpp"
#include "core/repository/metadata_bounds.hpp"
#include "service/remote_fetch/remote_fetch.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "service/covers/cover_apply.hpp"
#include "service/covers/cover_download.hpp"

#include <fmt/format.h>

namespace folioark::api::books {

namespace repo = core::repository;
using core::ApiError;

namespace {

constexpr std::string_view kPhysicalTarget = "folioark_api::books";

// Downloads and stores the cover; a failure is logged and the book stays without one. The
// book is written by then, so the picture is decoded within the caller's share whether or not
// the client stays.
runtime::Task<void> add_cover(const AppState& state, std::int64_t book_id, const std::string& url, std::int64_t user) {
    // Declared outside the first try so that the second can use it; the early return on a failed
    // download ensures it holds a picture there.
    std::optional<folioark::media::image::DecodedImage> image;
    try {
        image = co_await service::covers::download_cover_with_fallback(state.db, remote_url_policy(state), url,
                                                                       runtime::FileWorkFor({}, user));
    } catch (const std::exception& e) {
        log::warn(kPhysicalTarget, "Failed to download cover for new physical book",
                  {{"book_id", book_id}, {"url", url}, {"error", core::error_text(e)}});
        co_return;
    }
    try {
        // Thrown into the catch below, so a missing object store ends as a log line and not as a
        // failed request.
        if (!state.blob) throw ApiError::internal("No object store configured");
        const auto store = request_store(state, user);
        co_await service::covers::apply_cover_image({state.db, *store, state.events}, book_id, *image, false);
    } catch (const std::exception& e) {
        log::warn(kPhysicalTarget, "Failed to save cover for new physical book", {{"book_id", book_id}, {"error", core::error_text(e)}});
    }
}

}  // namespace

// Turns the wire form into a request that always has a title, and an ISBN only if something is
// left of it after trimming. The other fields pass through unchanged.
CreatePhysicalBookRequest physical_book_from_wire(CreatePhysicalBookWire wire) {
    CreatePhysicalBookRequest out;
    out.library_id = wire.library_id;
    if (wire.isbn) {
        const auto trimmed = text::trim(*wire.isbn);
        if (!trimmed.empty()) out.isbn = std::string(trimmed);
    }
    // Blanks decide only whether the title counts as given; a title that does is kept exactly as
    // sent. With a blank title and the ISBN " 9780306406157 " the title becomes "9780306406157",
    // and with neither it becomes "Untitled".
    if (wire.title && !text::trim(*wire.title).empty()) out.title = std::move(*wire.title);
    else out.title = out.isbn.value_or("Untitled");
    out.authors = std::move(wire.authors);
    out.description = std::move(wire.description);
    out.publisher = std::move(wire.publisher);
    out.published_date = std::move(wire.published_date);
    out.language = std::move(wire.language);
    out.page_count = wire.page_count;
    out.categories = std::move(wire.categories);
    out.thumbnail_url = std::move(wire.thumbnail_url);
    return out;
}

// The order matters: bounds and library access are checked before anything is written, the row is
// committed before the cover is fetched, and the record is loaded last so that the event and the
// answer show the finished book.
runtime::Task<http::Response> create_physical_book(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    // The bounds below therefore see the derived title, including one taken from the ISBN.
    const auto request = physical_book_from_wire(co_await http::json_body<CreatePhysicalBookWire>(req));
    {
        namespace bounds = core::repository::metadata_bounds;
        // The bounds of every metadata edit.
        for (const auto& [key, value] : {std::pair{"title", std::optional<std::string>(request.title)},
                                         std::pair{"description", request.description}, std::pair{"publisher", request.publisher},
                                         std::pair{"publishedDate", request.published_date}, std::pair{"language", request.language}}) {
            // The first field out of bounds ends the request with a message for its wire key, such
            // as "publishedDate".
            if (auto refused = bounds::text_violation(key, value)) throw ApiError::bad_request(*refused);
        }
        if (auto refused = bounds::names_violation("authors", request.authors)) throw ApiError::bad_request(*refused);
        if (auto refused = bounds::names_violation("categories", request.categories)) throw ApiError::bad_request(*refused);
    }
    co_await auth::check_library_access(state, caller.user_id, request.library_id);

    // The insert is one transaction, so a failure inside it leaves no partial book. It ends before
    // the download, which would otherwise hold it open for as long as a remote server takes.
    const std::int64_t book_id =
        co_await state.db.transaction([&request](core::db::Connection& c) {
            return service::books::insert_physical_book(c, request);
        });

    // An absent or empty URL means no cover was asked for. When one was, the request waits for it,
    // but add_cover logs ordinary failures itself, so the created book is still answered.
    if (request.thumbnail_url && !request.thumbnail_url->empty()) {
        co_await add_cover(state, book_id, *request.thumbnail_url, caller.user_id);
    }

    BookDto book;
    try {
        book = co_await load_book_dto(state, book_id, caller.user_id);
    } catch (const ApiError& e) {
        // The book can vanish between the commit and this load, for instance when it is deleted
        // during the cover download. That case gets its own message; other errors pass on
        // unchanged.
        if (e.kind() == core::ApiErrorKind::NotFound) throw ApiError::not_found("Book not found after create");
        throw;
    }
    co_await state.events.notify_book_added(request.library_id, book_id, book);
    co_return http::Response::json(200, json::write_json(book));
}

runtime::Task<http::Response> set_physical(http::Request& req, const Caller& caller) {
    const AppState& state = app_state(req);
    const auto book_id = http::path_param<std::int64_t>(req, "id");
    const auto query = http::query<PhysicalFlagQuery>(req);
    // Access is settled before the write begins, so a caller who may not reach the book changes
    // nothing.
    co_await auth::check_book_access(state, caller.user_id, book_id);
    // Looked up where the flag is written, so that a book deleted meanwhile is not found.
    co_await state.db.write([book_id, &query](core::db::Connection& c) {
        // Throwing inside the write lambda skips the update and the notification after it.
        if (!repo::book::find_by_id(c, book_id)) throw ApiError::not_found(fmt::format("Book {} not found", book_id));
        repo::book::set_physical(c, book_id, query.physical);
    });
    // The array lives in the coroutine frame, so the span made from it stays valid across the
    // await. The old flag is not compared, so setting the same value again also notifies.
    const std::int64_t ids[] = {book_id};
    co_await notify_books_changed(state, caller.user_id, ids);
    co_return http::Response(200);
}

}  // namespace folioark::api::books

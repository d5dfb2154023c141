#include "api/komga/thumbnail.hpp"

#include "core/blob/object_cache.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/headers.hpp"

#include <fmt/format.h>

namespace folioark::api::komga {

runtime::Task<http::Response> serve_book_thumbnail(const AppState& state, const core::repository::book::BookRow& book,
                                                   const http::Request& req) {
    std::optional<std::string> etag;
    // A hash that cannot stand in a header gets no tag, and so is never revalidated.
    if (book.book_cover_hash && http::is_visible_ascii(*book.book_cover_hash)) {
        etag = fmt::format("\"{}\"", *book.book_cover_hash);
        // Only the one exact tag matches: no lists, weak tags or "*".
        const auto inm = req.header("if-none-match");
        if (inm && http::is_visible_ascii(*inm) && *inm == *etag) co_return http::Response(304);
    }
    std::string bytes;
    try {
        bytes = co_await core::blob::get_bytes_cached(*state.blob, fmt::format("thumbnails/{}.jpg", book.id),
                                                      book.book_cover_hash.value_or(""));
    } catch (const core::ApiError& e) {
        if (e.kind() != core::ApiErrorKind::NotFound) throw;
        throw core::ApiError::not_found("Cover not found");
    }
    auto out = http::Response::bytes(200, std::move(bytes), "image/jpeg");
    out.headers().set("Cache-Control", "public, max-age=86400");
    if (etag) out.headers().set("ETag", *etag);
    co_return out;
}

}  // namespace folioark::api::komga

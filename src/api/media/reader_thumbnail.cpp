/*
 * Decides which picture a book's row allows, finds its stored record and serves the JPEG thumbnail
 * to reading apps. book_picture_key is the gate: without the matching cover hash there is no key,
 * and the other two functions stop there. book_picture_record turns key and hash into a record,
 * and serve_reader_thumbnail reads the bytes of that record unless the client's tag already
 * matches.
 */
#include "api/media/reader_thumbnail.hpp"

#include "core/blob/object_cache.hpp"
#include "core/error/api_error.hpp"
#include "media/cover/cover_store.hpp"
#include "platform/http/headers.hpp"

#include <fmt/format.h>

namespace folioark::api::media {

std::optional<std::string> book_picture_key(const core::repository::book::BookRow& book, BookPicture which,
                                            std::string_view extension) {
    namespace cover = folioark::media::cover;
    // A thumbnail has no hash of its own in the row; it depends on the hash of the cover it
    // belongs to. Book and audiobook hashes are never exchanged here, so a book with only
    // audiobook art has no key for Cover or Thumbnail.
    switch (which) {
        case BookPicture::Cover:
            if (book.book_cover_hash) return cover::book_cover_key(book.id, extension);
            break;
        case BookPicture::Thumbnail:
            if (book.book_cover_hash) return cover::book_thumbnail_key(book.id, extension);
            break;
        case BookPicture::AudiobookCover:
            if (book.audiobook_cover_hash) return cover::audiobook_cover_key(book.id, extension);
            break;
        case BookPicture::AudiobookThumbnail:
            if (book.audiobook_cover_hash) return cover::audiobook_thumbnail_key(book.id, extension);
            break;
    }
    return std::nullopt;
}

runtime::Task<std::optional<core::blob::StoredRecord>> book_picture_record(const AppState& state,
                                                                          const core::repository::book::BookRow& book,
                                                                          BookPicture which, runtime::FileWorkFor requester) {
    namespace cover = folioark::media::cover;
    const bool audiobook = which == BookPicture::AudiobookCover || which == BookPicture::AudiobookThumbnail;
    const auto& hash = audiobook ? book.audiobook_cover_hash : book.book_cover_hash;
    auto key = book_picture_key(book, which, "jpg");
    // Having no store configured counts as having no picture, which also makes the dereference of
    // the store below possible.
    if (!key || !hash || !state.blob) co_return std::nullopt;
    // A thumbnail cut again is the reader's: its pictures and store work count in the reader's shares.
    const auto store = request_store(state, requester.user);
    if (which == BookPicture::Cover || which == BookPicture::AudiobookCover) {
        co_return co_await cover::cover_record(state.db, *store, std::move(*key), *hash);
    }
    // The cover key must be of the same kind as the hash chosen above: AudiobookThumbnail goes
    // with the audiobook cover, Thumbnail with the book cover. Mixing them would check one picture
    // against the other's hash.
    auto cover_key = book_picture_key(book, audiobook ? BookPicture::AudiobookCover : BookPicture::Cover, "jpg");
    co_return co_await cover::thumbnail_record(state.db, *store, std::move(*key), std::move(*cover_key), *hash,
                                               std::move(requester));
}

runtime::Task<http::Response> serve_reader_thumbnail(const AppState& state, const core::repository::book::BookRow& book,
                                                     const http::Request& req, const Caller& caller) {
    // An M4B's art is stored as the audiobook's cover only; without it such a book would show
    // no picture in any reading app.
    const bool audiobook_art = !book.book_cover_hash && book.audiobook_cover_hash;
    const auto& hash = audiobook_art ? book.audiobook_cover_hash : book.book_cover_hash;
    const auto which = audiobook_art ? BookPicture::AudiobookThumbnail : BookPicture::Thumbnail;
    if (!book_picture_key(book, which, "jpg")) throw core::ApiError::not_found("Cover not found");
    std::optional<std::string> etag;
    // A hash that cannot stand in a header gets no tag, and so is never revalidated.
    if (hash && http::is_visible_ascii(*hash)) {
        etag = fmt::format("\"{}\"", *hash);
        // Only the one exact tag matches: no lists, weak tags or "*".
        const auto inm = req.header("if-none-match");
        if (inm && http::is_visible_ascii(*inm) && *inm == *etag) co_return http::Response(304);
    }
    std::string bytes;
    try {
        const auto record = co_await book_picture_record(state, book, which, work_for(req, caller));
        if (!record) throw core::ApiError::not_found("Cover not found");
        const auto store = request_store(req, caller);
        bytes = co_await core::blob::get_bytes_cached(*store, *record);
    } catch (const core::ApiError& e) {
        if (e.kind() != core::ApiErrorKind::NotFound) throw;
        // A missing record, thrown just above, and a NotFound from the lookup or the store all
        // leave with the same message.
        throw core::ApiError::not_found("Cover not found");
    }
    auto out = http::Response::bytes(200, std::move(bytes), "image/jpeg");
    out.headers().set("Cache-Control", "public, max-age=86400");
    if (etag) out.headers().set("ETag", *etag);
    co_return out;
}

}  // namespace folioark::api::media

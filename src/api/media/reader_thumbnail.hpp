#pragma once
// The JPEG thumbnail of a book as reading apps fetch it: Komga clients for books, series and
// pages, OPDS readers for an entry's cover and thumbnail links.

#include "api/app/app_state.hpp"
#include "api/app/route.hpp"
#include "core/blob/stored_record.hpp"
#include "core/repository/book.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace folioark::api::media {

enum class BookPicture { Cover, Thumbnail, AudiobookCover, AudiobookThumbnail };

// The store key of one of a book's pictures ("jpg" or "webp"), only when the book's row says
// it has that picture (its cover hash for the kind). Ids come back when an older catalogue is
// restored, and the pictures of the book that had the id before may still be in the store:
// they are never served as this book's.
std::optional<std::string> book_picture_key(const core::repository::book::BookRow& book, BookPicture which,
                                            std::string_view extension);

// The record of the book's JPEG picture as its row allows it (the cover's hash is the cover
// hash the row keeps; a thumbnail must name that cover, else it is cut again from it), or
// nothing when the book has no such picture or it cannot be had
// (media::cover::cover_record / thumbnail_record). A thumbnail cut again is file work of
// `requester`.
runtime::Task<std::optional<core::blob::StoredRecord>> book_picture_record(const AppState& state,
                                                                          const core::repository::book::BookRow& book,
                                                                          BookPicture which, runtime::FileWorkFor requester);

// The book's own thumbnail, or for a book with none the audiobook's (its embedded art), with
// the hash of the picture chosen. 304 (nothing else, no store read) when If-None-Match equals
// that quoted hash exactly; else the bytes (kept in the artifact cache for remote stores) with
// "image/jpeg", a day of public caching and the tag; 404 "Cover not found" without a picture.
runtime::Task<http::Response> serve_reader_thumbnail(const AppState& state, const core::repository::book::BookRow& book,
                                                     const http::Request& req, const Caller& caller);

}  // namespace folioark::api::media

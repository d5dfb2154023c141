#pragma once
// The JPEG thumbnail of a book as Komga clients fetch it for books, series and pages.

#include "api/app/app_state.hpp"
#include "core/repository/book.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace folioark::api::komga {

// 304 (nothing else, no store read) when If-None-Match equals the quoted cover hash exactly;
// else the bytes of "thumbnails/{id}.jpg" (kept in the artifact cache for remote stores) with
// "image/jpeg", a day of public caching and the tag; 404 "Cover not found" without the object.
runtime::Task<http::Response> serve_book_thumbnail(const AppState& state, const core::repository::book::BookRow& book,
                                                   const http::Request& req);

}  // namespace folioark::api::komga

#pragma once
// The Kobo device's book download: the book's main file as the device can read it, an EPUB
// turned into a KEPUB and a comic archive into an EPUB when the conversion settings ask for
// it, each conversion made once and kept in the converted-file cache.

#include "api/app/route.hpp"

namespace folioark::api::kobo {

// GET /books/{bookId}/download under the device's token prefix. 404 "Invalid book ID",
// "Book not found" (also for books the user may not see), "No book file found".
runtime::Task<http::Response> download_book(http::Request& req, const Caller& caller);

}  // namespace folioark::api::kobo

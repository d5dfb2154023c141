#pragma once
// The Kobo device's book download: the book's main file as the device can read it, an EPUB
// turned into a KEPUB and a comic archive into an EPUB when the conversion settings ask for
// it, each conversion made once and kept in the converted-file cache.

#include "api/app/route.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace folioark::api::kobo {

// A book id as the device sends it: an optional sign, then digits, within 64 bits.
std::optional<std::int64_t> parse_book_id(std::string_view text);

// GET /books/{bookId}/download under the device's token prefix. 404 "Invalid book ID",
// "Book not found" (also for books the user may not see), "No book file found".
runtime::Task<http::Response> download_book(http::Request& req, const Caller& caller);

}  // namespace folioark::api::kobo

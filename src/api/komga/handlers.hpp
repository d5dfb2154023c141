#pragma once
// The Komga-compatible API, nested at "/komga/api": libraries, series derived from the books'
// metadata, books (each one page long), thumbnails, the file download, magic shelves as
// collections and the signed-in account. Every route runs as the owner of an OPDS account and
// only while the API is switched on.

#include "api/app/route.hpp"

namespace folioark::api::komga {

runtime::Task<http::Response> list_libraries(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_library(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_series(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_series(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_series_books(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_series_thumbnail(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_book(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_book_pages(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_book_page(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_book_file(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_book_thumbnail(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_collections(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_current_user(http::Request& req, const Caller& caller);
// The protocol paths this server does not offer: 501 "Not Implemented", any method.
runtime::Task<http::Response> not_implemented(http::Request& req, const Caller& caller);
// Every other path under the nest: 404 "Not Found".
runtime::Task<http::Response> not_found(http::Request& req, const Caller& caller);

}  // namespace folioark::api::komga

#pragma once
// The companion mobile app's API, nested at "/api/mobile/v1": book lists, one book, the
// caller's read status and rating, shelves, libraries, authors, series and filter values.
// Every route takes a bearer token; answers are bare JSON records.

#include "api/app/route.hpp"

namespace folioark::api::mobile {

runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller);
runtime::Task<http::Response> search_books(http::Request& req, const Caller& caller);
runtime::Task<http::Response> random_books(http::Request& req, const Caller& caller);
runtime::Task<http::Response> recently_added(http::Request& req, const Caller& caller);
runtime::Task<http::Response> continue_reading(http::Request& req, const Caller& caller);
runtime::Task<http::Response> continue_listening(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_magic_shelf_books(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_book(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_book_status(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_book_rating(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_shelves(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_magic_shelves(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_libraries(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_authors(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_author(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_series(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_series_books(http::Request& req, const Caller& caller);
runtime::Task<http::Response> filter_options(http::Request& req, const Caller& caller);

}  // namespace folioark::api::mobile

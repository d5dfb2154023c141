#pragma once
// Handlers of the books read routes (routes.cpp): each takes the request and the resolved
// caller, reads its inputs through the extractors and answers JSON.

#include "api/app/route.hpp"

namespace folioark::api::books {

// GET /api/v1/books: every visible live book matching the filters, unpaged.
runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller);
// GET /api/v1/books/{id}: one book's full record with the caller's reading state.
runtime::Task<http::Response> get_book(http::Request& req, const Caller& caller);
// GET /api/v1/books/batch: the records of the visible books among `ids`, ascending id.
runtime::Task<http::Response> get_books_batch(http::Request& req, const Caller& caller);
// GET /api/v1/books/{id}/recommendations: books sharing categories or authors.
runtime::Task<http::Response> get_recommendations(http::Request& req, const Caller& caller);
// GET and PUT /api/v1/books/{bookId}/viewer-setting.
runtime::Task<http::Response> get_viewer_setting(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_viewer_setting(http::Request& req, const Caller& caller);

}  // namespace folioark::api::books

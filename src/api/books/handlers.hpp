#pragma once
// Handlers of the books routes (routes.cpp): each takes the request and the resolved
// caller, reads its inputs through the extractors and answers JSON.

#include "api/app/route.hpp"

namespace folioark::api::books {

// GET /api/v1/books: every visible live book matching the filters, unpaged.
runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller);
// GET /api/v1/books/{id}: one book's full record with the caller's reading state.
http::Response get_book(http::Request& req, const Caller& caller, core::db::Connection& conn);
// GET /api/v1/books/batch: the records of the visible books among `ids`, ascending id.
http::Response get_books_batch(http::Request& req, const Caller& caller, core::db::Connection& conn);
// GET /api/v1/books/{id}/recommendations: books sharing categories or authors.
runtime::Task<http::Response> get_recommendations(http::Request& req, const Caller& caller);
// GET and PUT /api/v1/books/{bookId}/viewer-setting.
runtime::Task<http::Response> get_viewer_setting(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_viewer_setting(http::Request& req, const Caller& caller);

// DELETE /api/v1/books?ids=: the live books among `ids` removed for good, rows and objects.
runtime::Task<http::Response> delete_books(http::Request& req, const Caller& caller);
// POST /api/v1/books/shelves: books put on and taken off the caller's own shelves.
runtime::Task<http::Response> assign_shelves(http::Request& req, const Caller& caller);
// POST /api/v1/books/physical: a catalogue entry for a paper book, optionally with a cover URL.
runtime::Task<http::Response> create_physical_book(http::Request& req, const Caller& caller);
// PATCH /api/v1/books/{id}/physical?physical=: the physical flag of one book.
runtime::Task<http::Response> set_physical(http::Request& req, const Caller& caller);
// POST /api/v1/books/progress: the caller's position in one file and the finish date.
runtime::Task<http::Response> update_progress(http::Request& req, const Caller& caller);
// POST /api/v1/books/status: one read status on many books, for the caller.
runtime::Task<http::Response> update_read_status(http::Request& req, const Caller& caller);
// PUT /api/v1/books/personal-rating and POST /api/v1/books/reset-personal-rating.
runtime::Task<http::Response> update_personal_rating(http::Request& req, const Caller& caller);
runtime::Task<http::Response> reset_personal_rating(http::Request& req, const Caller& caller);
// POST /api/v1/books/reset-progress?type=: one kind of the caller's reading progress cleared.
runtime::Task<http::Response> reset_progress(http::Request& req, const Caller& caller);
// POST /api/v1/books/isbn-check: which of the given ISBNs the caller's catalogue holds.
runtime::Task<http::Response> check_isbns(http::Request& req, const Caller& caller);
// POST /api/v1/books/duplicates: groups of visible books sharing an ISBN-13.
runtime::Task<http::Response> find_duplicates(http::Request& req, const Caller& caller);

}  // namespace folioark::api::books

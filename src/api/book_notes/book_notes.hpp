#pragma once
// Private notes on books. Every route sees only the caller's own notes (administrators
// included), and a note is only made on, or listed for, a book the caller may see.

#include "api/app/route.hpp"
#include "api/book_notes/records.hpp"

namespace folioark::api::book_notes {

runtime::Task<http::Response> list_for_book(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_or_update(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_note(http::Request& req, const Caller& caller);

runtime::Task<http::Response> list_for_book_v2(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_note_v2(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_note_v2(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_note_v2(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_note_v2(http::Request& req, const Caller& caller);

}  // namespace folioark::api::book_notes

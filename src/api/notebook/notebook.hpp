#pragma once
// The notebook: the caller's highlights, anchored notes and bookmarks across books as one
// filtered list, as one export and as the list of books that hold entries. Read only, and
// only the caller's own rows; a list narrowed to one book is answered only for a book the
// caller may see.

#include "api/app/route.hpp"
#include "api/notebook/records.hpp"

namespace folioark::api::notebook {

runtime::Task<http::Response> list_entries(http::Request& req, const Caller& caller);
runtime::Task<http::Response> export_entries(http::Request& req, const Caller& caller);
runtime::Task<http::Response> list_books(http::Request& req, const Caller& caller);

}  // namespace folioark::api::notebook

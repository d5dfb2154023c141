#pragma once
// Private bookmarks: every route sees only the caller's own rows (administrators included),
// and a bookmark is only ever made on, or listed for, a book the caller may see.

#include "api/app/route.hpp"
#include "api/bookmarks/records.hpp"

namespace folioark::api::bookmarks {

runtime::Task<http::Response> get_bookmarks_for_book(http::Request& req, const Caller& caller);
runtime::Task<http::Response> get_bookmark(http::Request& req, const Caller& caller);
runtime::Task<http::Response> create_bookmark(http::Request& req, const Caller& caller);
runtime::Task<http::Response> update_bookmark(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_bookmark(http::Request& req, const Caller& caller);

}  // namespace folioark::api::bookmarks

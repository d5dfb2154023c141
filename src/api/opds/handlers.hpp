#pragma once
// The OPDS catalogue handlers: navigation feeds (root, libraries, shelves, magic shelves,
// authors, series), acquisition feeds (catalogue with filters and search, recent, surprise),
// the OpenSearch description, and a book's file and cover. Every route but the description
// runs as the owner of an OPDS account and only while the catalogue is switched on.

#include "api/app/route.hpp"

namespace folioark::api::opds {

runtime::Task<http::Response> root(http::Request& req, const Caller& caller);
runtime::Task<http::Response> libraries(http::Request& req, const Caller& caller);
runtime::Task<http::Response> shelves(http::Request& req, const Caller& caller);
runtime::Task<http::Response> magic_shelves(http::Request& req, const Caller& caller);
runtime::Task<http::Response> authors(http::Request& req, const Caller& caller);
runtime::Task<http::Response> series(http::Request& req, const Caller& caller);
runtime::Task<http::Response> catalog(http::Request& req, const Caller& caller);
runtime::Task<http::Response> recent(http::Request& req, const Caller& caller);
runtime::Task<http::Response> surprise(http::Request& req, const Caller& caller);
runtime::Task<http::Response> search_description(http::Request& req, const Caller& caller);
runtime::Task<http::Response> download_book(http::Request& req, const Caller& caller);
runtime::Task<http::Response> cover(http::Request& req, const Caller& caller);

}  // namespace folioark::api::opds

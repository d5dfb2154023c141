#pragma once
// GET /api/v1/search: one text, six short groups of matches, each holding only what the
// caller may see (books of the caller's libraries that pass the content restrictions, authors
// and series counted through those books, the caller's libraries, own and public shelves).

#include "api/app/route.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/runtime/runtime.hpp"

#include <string_view>

namespace folioark::api::search {

http::Response global_search(http::Request& req, const Caller& caller, core::db::Connection& conn);

// Whether the name contains the query, both fully lower-cased.
bool name_matches(std::string_view name, std::string_view query);

}  // namespace folioark::api::search

#pragma once
// The browse routes under /api/v1/books: a page of books, every matching id, facet values
// with counts, the sidebar counts and the dashboard sections.

#include "api/app/route.hpp"
#include "api/browse/params.hpp"
#include "api/response/record_pieces.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/runtime/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace folioark::api::browse {

http::Response browse_page(http::Request& req, const Caller& caller, core::db::Connection& conn);
runtime::Task<http::Response> browse_ids(http::Request& req, const Caller& caller);
runtime::Task<http::Response> counts(http::Request& req, const Caller& caller);
runtime::Task<http::Response> facets(http::Request& req, const Caller& caller);
runtime::Task<http::Response> dashboard_section(http::Request& req, const Caller& caller);

// The texts of a step's books under the caller's access, in the order their ids are named and
// each once: the grid form when `fields` asks for it, else the whole record, its description
// left out when `withDescription` is false.
response::IdRecordTexts book_record_texts(const BrowseParams& params, std::int64_t user_id);

// Whether the sort text orders randomly: any comma piece that is "random" after trimming and
// dropping leading "-".
bool is_random_sort(const std::optional<std::string>& sort);
// A seed from the clock: seconds x 1000 + nanoseconds within the second, modulo 2147483647,
// at least 1.
std::int64_t default_seed();

}  // namespace folioark::api::browse

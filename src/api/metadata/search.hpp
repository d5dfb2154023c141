#pragma once

#include "api/app/route.hpp"

namespace folioark::api::metadata {

runtime::Task<http::Response> stream_candidate_search(http::Request& req, const Caller& caller);
runtime::Task<http::Response> provider_detail(http::Request& req, const Caller& caller);
runtime::Task<http::Response> isbn_lookup(http::Request& req, const Caller& caller);

// 403 "Edit metadata permission required" unless the caller holds the right.
void require_metadata_fetch_right(const Caller& caller);

}  // namespace folioark::api::metadata

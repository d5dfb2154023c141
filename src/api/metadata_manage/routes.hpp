#pragma once

#include "api/app/route.hpp"

namespace folioark::api::metadata_manage {

// The catalogue-wide consolidation and deletion of metadata values, mounted under
// "/api/v1/books".
RouteTable routes();

// POST /metadata/manage/consolidate and /metadata/manage/delete.
runtime::Task<http::Response> consolidate_metadata(http::Request& req, const Caller& caller);
runtime::Task<http::Response> delete_metadata(http::Request& req, const Caller& caller);

}  // namespace folioark::api::metadata_manage
